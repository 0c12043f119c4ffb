// vantor-cnn-convert <folder> <precision> <name>
//
// Converts the layer dumps <folder>/tmp/conv<i>.bin, dconv<i>.bin and fc<i>.bin into
// the engine's network file <folder>/<name>.bin and the reference inputs
// <folder>/netin.bin. precision: -1 float32 without precision records, 0 float32,
// 1 8-bit, 2 16-bit weights. Exit code 0 on success, 1 on any failure.
#include <exception>
#include <iostream>
#include <string>

#include "cnn/converter.h"
#include "core/config.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: vantor-cnn-convert <folder> <precision: -1, 0, 1 or 2> <name>\n";
        return 1;
    }
    const std::string precision = argv[2];
    if (precision != "-1" && precision != "0" && precision != "1" && precision != "2") {
        std::cerr << "vantor-cnn-convert: precision must be -1, 0, 1 or 2, not " << precision << "\n";
        return 1;
    }
    try {
        ensureVantorInitialized(argv[0], "", false);
        vantor::mxnet_conv_net(argv[1], std::stoi(precision), argv[3]);
        std::cout << "Wrote " << argv[1] << "/" << argv[3] << ".bin and " << argv[1] << "/netin.bin\n";
        return 0;
    } catch (const std::exception&) {
        // The failed check has already written its reason to standard error.
        std::cerr << "vantor-cnn-convert: failed\n";
    }
    return 1;
}
