// Fuzz target: Photos: the ICC profile walk over the JPEG segments, then the decoding
// with colour-space detection.
#include "fuzz_support.h"

#include <cstdlib>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "utils/image_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    // Decoders allocate what an image header declares: keep that within the fuzzer's
    // memory (OpenCV reads this once, before its first decoding).
    static const int limited = setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "4194304", 1);
    (void)limited;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    vantor_fuzz::runReader([&] {
        cv::ICCProfileReader reader(in);
        reader.getColorSpace();
    });
    const std::string path = vantor_fuzz::writeScratchFile("photo.jpg", data, size);
    vantor_fuzz::runReader([&] {
        cv::ICCProfileColorSpace colorSpace;
        cv::imread(path, cv::IMREAD_COLOR, &colorSpace);
    });
    return 0;
}
