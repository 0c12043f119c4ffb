// vantor-render-avatar <model file> <output.png> [--photo <image>] [--scale <factor>]
//
// Renders a textured model file (the program's model.ply with its texture, or any
// textured template) from the front with the program's own renderer and camera, and
// writes a PNG. The model is framed: centred across, its top just below the top of the
// view. With --photo the photo stands on the left, scaled to the rendering's
// height, and the rendering on the right. --scale enlarges the 300 x 400 view (default
// 1). Exit code 0 on success, 1 on any failure (nothing is written then).
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "avatar_render.h"
#include "core/config.h"
#include "mesh/mesh.h"

namespace {

int usage() {
    std::cerr << "usage: vantor-render-avatar <model file> <output.png> [--photo <image>] [--scale <factor>]\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string photoPath;
    double scale = 1.0;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if ((arg == "--photo" || arg == "--scale") && k + 1 < argc) {
            const std::string value = argv[++k];
            if (arg == "--photo") {
                photoPath = value;
            } else {
                try {
                    size_t used = 0;
                    scale = std::stod(value, &used);
                    if (used != value.size()) return usage();
                } catch (const std::exception&) {
                    return usage();
                }
            }
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return usage();
    const std::string& modelPath = positional[0];
    const std::string& outputPath = positional[1];

    try {
        ensureVantorInitialized(argv[0], "", false);
        if (!std::filesystem::is_regular_file(modelPath)) throw std::runtime_error("no such model file: " + modelPath);
        const vantor::Mesh mesh(modelPath, false, false, true);
        cv::Mat picture = avatar_render::renderFront(mesh, scale, cv::Scalar(0, 0, 0), nullptr, true);
        if (!photoPath.empty()) {
            const cv::Mat photo = cv::imread(photoPath, cv::IMREAD_COLOR);
            if (photo.empty()) throw std::runtime_error("cannot read the photo: " + photoPath);
            picture = avatar_render::photoBesideRendering(photo, picture);
        }
        if (!cv::imwrite(outputPath, picture)) throw std::runtime_error("cannot write " + outputPath);
    } catch (const std::exception& e) {
        std::cerr << "vantor-render-avatar: " << e.what() << "\n";
        std::error_code ignored;
        std::filesystem::remove(outputPath, ignored);
        return 1;
    }
    return 0;
}
