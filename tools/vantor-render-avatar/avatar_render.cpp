#include "avatar_render.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "geometry/conversions.h"
#include "geometry/pinhole_camera.h"
#include "geometry/pose.h"
#include "mesh/mesh.h"
#include "meshtools/mesh_rendering.h"

namespace avatar_render {

cv::Mat renderFront(const vantor::Mesh& mesh, double scale, const cv::Scalar& background, cv::Mat* coverage) {
    if (!(scale > 0.0 && scale <= 16.0)) throw std::runtime_error("the scale must lie in (0, 16]");
    if (mesh.parametrization.texture.empty() || mesh.parametrization.uvMapping.size() != mesh.faces.size()) {
        throw std::runtime_error("the model has no texture or no UVs");
    }
    if (mesh.parametrization.texture.depth() != CV_8U || (mesh.parametrization.texture.channels() != 3 && mesh.parametrization.texture.channels() != 4)) {
        throw std::runtime_error("the model's texture is not an 8-bit colour image");
    }
    vantor::Mesh colour(mesh);
    if (colour.parametrization.texture.channels() == 4) {
        cv::Mat bgr;
        cv::cvtColor(colour.parametrization.texture, bgr, cv::COLOR_BGRA2BGR);
        colour.parametrization.texture = bgr;
    }

    const cv::Size size(static_cast<int>(std::lround(300 * scale)), static_cast<int>(std::lround(400 * scale)));
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1));
    const double focal = fov2focal(45.f, size.height);
    camera.imageSize = size;
    camera.setIntrinsicParameters(focal, focal, size.width / 2.0, size.height / 2.0);
    const PoseRT pose(cv::Mat((cv::Mat_<double>(3, 1) << CV_PI, 0, 0)),
                      cv::Mat((cv::Mat_<double>(3, 1) << 0, 0, 0.4)));

    cv::Rect rect;
    cv::Mat mask, image;
    vantor::renderMesh(colour, camera, pose, rect, &mask, nullptr, nullptr, &image);

    cv::Mat frame(size, CV_8UC3, background);
    cv::Mat seen(size, CV_8UC1, cv::Scalar(0));
    if (!rect.empty() && !image.empty()) {
        image.copyTo(frame(rect), mask);
        mask.copyTo(seen(rect));
    }
    if (coverage) *coverage = seen;
    return frame;
}

cv::Mat photoBesideRendering(const cv::Mat& photo, const cv::Mat& rendering) {
    if (photo.type() != CV_8UC3 || rendering.type() != CV_8UC3 || photo.empty() || rendering.empty()) {
        throw std::runtime_error("the photo and the rendering must be 8-bit BGR images");
    }
    const int width =
        std::max(1, static_cast<int>(std::lround(double(photo.cols) * rendering.rows / photo.rows)));
    cv::Mat resized;
    cv::resize(photo, resized, cv::Size(width, rendering.rows), 0, 0, cv::INTER_AREA);
    cv::Mat both;
    cv::hconcat(resized, rendering, both);
    return both;
}

}  // namespace avatar_render
