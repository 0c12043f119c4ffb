// vantor-hog-convert <output.cpp>
//
// Writes the source file that embeds the HOG face model (src/attributes/hog_model_text.cpp).
// The model is the front-facing filter (weight vector 0) of the frontal face detector
// that the dlib library ships, taken through its public interface: the weight vector
// (31 planes of 10 by 10 cell weights, plane by plane and row by row, then the bias)
// and the filter bank the scanner builds from it. Each plane's 10 by 10 filter is
// split into separable terms by a singular value decomposition; terms whose singular
// value is negligible next to the largest of the bank are dropped. The file holds the
// model in the detector's binary format (see attributes/hog_model.h) as standard
// Base64, in pieces of at most 16000 characters.
//
// Prints the bias, the rank of every plane and the largest reconstruction error.
// Exit code 0 on success, 1 on any failure.
#include <dlib/image_processing/frontal_face_detector.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "resources/encoding.h"

namespace {

constexpr int kPlanes = 31;
constexpr int kCells = 10;
// A term is kept when its singular value is above this fraction of the bank's largest.
constexpr double kRelativeRankThreshold = 1e-4;
constexpr size_t kPieceLength = 16000;
constexpr size_t kLineLength = 100;

template <typename T>
void appendRaw(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

struct Model {
    std::vector<double> weights;  // bias last
    std::vector<int32_t> ranks;
    std::vector<std::vector<float>> taps;  // per plane: per term 10 row taps, then 10 column taps
    double maxError = 0;
};

bool buildModel(Model& model) {
    const dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    if (detector.num_detectors() < 1) {
        std::cerr << "vantor-hog-convert: the detector holds no filter\n";
        return false;
    }
    const auto& w = detector.get_w(0);
    const long dims = detector.get_scanner().get_num_dimensions();
    if (dims != kPlanes * kCells * kCells || w.size() != dims + 1) {
        std::cerr << "vantor-hog-convert: unexpected model size: " << w.size() << " weights, " << dims
                  << " dimensions\n";
        return false;
    }
    const auto bank = detector.get_scanner().build_fhog_filterbank(w);
    const auto& filters = bank.get_filters();
    if (filters.size() != static_cast<size_t>(kPlanes)) {
        std::cerr << "vantor-hog-convert: unexpected plane count " << filters.size() << "\n";
        return false;
    }

    model.weights.assign(w.begin(), w.end());
    std::vector<Eigen::JacobiSVD<Eigen::MatrixXd>> svds;
    std::vector<Eigen::MatrixXd> planes;
    double largest = 0;
    for (int p = 0; p < kPlanes; ++p) {
        if (filters[p].nr() != kCells || filters[p].nc() != kCells) {
            std::cerr << "vantor-hog-convert: plane " << p << " is not 10 by 10\n";
            return false;
        }
        Eigen::MatrixXd f(kCells, kCells);  // row = vertical cell offset, column = horizontal
        for (int r = 0; r < kCells; ++r)
            for (int c = 0; c < kCells; ++c) f(r, c) = filters[p](r, c);
        planes.push_back(f);
        svds.emplace_back(f, Eigen::ComputeFullU | Eigen::ComputeFullV);
        largest = std::max(largest, svds.back().singularValues()(0));
    }

    for (int p = 0; p < kPlanes; ++p) {
        const auto& svd = svds[p];
        Eigen::MatrixXd rebuilt = Eigen::MatrixXd::Zero(kCells, kCells);
        std::vector<float> taps;
        int rank = 0;
        for (int k = 0; k < kCells; ++k) {
            const double sigma = svd.singularValues()(k);
            if (sigma <= kRelativeRankThreshold * largest) break;
            const double root = std::sqrt(sigma);
            const Eigen::VectorXd columnTaps = svd.matrixU().col(k) * root;  // vertical
            const Eigen::VectorXd rowTaps = svd.matrixV().col(k) * root;     // horizontal
            for (int g = 0; g < kCells; ++g) taps.push_back(static_cast<float>(rowTaps(g)));
            for (int g = 0; g < kCells; ++g) taps.push_back(static_cast<float>(columnTaps(g)));
            rebuilt += columnTaps * rowTaps.transpose();
            ++rank;
        }
        model.maxError = std::max(model.maxError, (rebuilt - planes[p]).cwiseAbs().maxCoeff());
        model.ranks.push_back(rank);
        model.taps.push_back(std::move(taps));
    }
    return true;
}

std::string serialise(const Model& model) {
    std::string bytes;
    appendRaw<int32_t>(bytes, static_cast<int32_t>(model.weights.size()) - 1);
    for (double v : model.weights) appendRaw<double>(bytes, v);
    for (int32_t r : model.ranks) appendRaw<int32_t>(bytes, r);
    for (const auto& plane : model.taps)
        for (float v : plane) appendRaw<float>(bytes, v);
    return bytes;
}

std::string sourceFile(const std::string& text) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < text.size(); i += kPieceLength) pieces.push_back(text.substr(i, kPieceLength));
    std::string out;
    out += "// The embedded HOG face model. Generated by tools/vantor-hog-convert; do not edit.\n";
    out += "//\n";
    out += "// The weights are those of the front-facing filter of the frontal face detector\n";
    out += "// distributed with the dlib library (Boost Software License 1.0).\n";
    out += "#include \"attributes/hog_model.h\"\n\n";
    out += "namespace vantor {\n\n";
    out += "const std::string file_dlib_classifier_dat[" + std::to_string(pieces.size()) + "] = {\n";
    for (const std::string& piece : pieces) {
        for (size_t i = 0; i < piece.size(); i += kLineLength) {
            out += "    \"" + piece.substr(i, kLineLength) + "\"";
            out += i + kLineLength < piece.size() ? "\n" : ",\n";
        }
    }
    out += "};\n\n";
    out += "std::string get_file_dlib_classifier_dat() {\n";
    out += "    std::string text;\n";
    out += "    for (const std::string& piece : file_dlib_classifier_dat) text += piece;\n";
    out += "    return text;\n";
    out += "}\n\n";
    out += "}  // namespace vantor\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vantor-hog-convert <output.cpp>\n";
        return 1;
    }
    try {
        Model model;
        if (!buildModel(model)) return 1;
        const std::string bytes = serialise(model);
        const std::string text = vantor::base64Encode(bytes.data(), bytes.size(), false);

        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out << sourceFile(text);
        out.close();
        if (!out) {
            std::cerr << "vantor-hog-convert: could not write " << argv[1] << "\n";
            return 1;
        }

        int terms = 0;
        std::cout << "bias " << model.weights.back() << "\nranks";
        for (int32_t r : model.ranks) {
            std::cout << " " << r;
            terms += r;
        }
        std::cout << "\nterms " << terms << ", largest reconstruction error " << model.maxError << "\n"
                  << bytes.size() << " bytes, " << text.size() << " Base64 characters\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vantor-hog-convert: " << e.what() << "\n";
        return 1;
    }
}
