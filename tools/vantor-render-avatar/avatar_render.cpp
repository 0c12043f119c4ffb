/*
 * Renders a textured mesh from a fixed frontal pinhole camera onto a full-size background canvas,
 * and places a photo beside such a rendering. renderFront checks its inputs and works on a local
 * copy of the mesh, dropping alpha and optionally re-centring the vertices. It then calls
 * vantor::renderMesh and pastes the returned patch and mask into the canvas and coverage image.
 * photoBesideRendering needs only the rendering's height.
 */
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

cv::Mat renderFront(const vantor::Mesh& mesh, double scale, const cv::Scalar& background, cv::Mat* coverage,
                    bool frame) {
    // The negated form also rejects NaN, because every comparison with NaN is false.
    if (!(scale > 0.0 && scale <= 16.0)) throw std::runtime_error("the scale must lie in (0, 16]");
    if (mesh.parametrization.texture.empty() || mesh.parametrization.uvMapping.size() != mesh.faces.size()) {
        throw std::runtime_error("the model has no texture or no UVs");
    }
    if (mesh.parametrization.texture.depth() != CV_8U || (mesh.parametrization.texture.channels() != 3 && mesh.parametrization.texture.channels() != 4)) {
        throw std::runtime_error("the model's texture is not an 8-bit colour image");
    }
    // The alpha drop and the framing shift happen on this copy, not on `mesh`.
    vantor::Mesh colour(mesh);
    if (colour.parametrization.texture.channels() == 4) {
        cv::Mat bgr;
        cv::cvtColor(colour.parametrization.texture, bgr, cv::COLOR_BGRA2BGR);
        colour.parametrization.texture = bgr;
    }

    if (frame && !colour.vertices.empty()) {
        cv::Point3f low(colour.vertices[0]), high(colour.vertices[0]);
        for (const cv::Point3f& v : colour.vertices) {
            low = {std::min(low.x, v.x), std::min(low.y, v.y), std::min(low.z, v.z)};
            high = {std::max(high.x, v.x), std::max(high.y, v.y), std::max(high.z, v.z)};
        }
        // Half the view's height at 0.4 m is 0.4 tan(22.5 degrees).
        const float top = static_cast<float>(0.4 * std::tan(CV_PI / 8) - 0.01);
        // Centres x and z on the bounding-box midpoints and moves high.y to `top` (about 0.156);
        // e.g. x spanning -0.2 to 0.1 shifts by +0.05.
        const cv::Point3f shift(-(low.x + high.x) / 2, top - high.y, -(low.z + high.z) / 2);
        for (cv::Point3f& v : colour.vertices) v += shift;
    }

    // Scale 1 gives 300 x 400; scale 1.5 gives 450 x 600.
    const cv::Size size(static_cast<int>(std::lround(300 * scale)), static_cast<int>(std::lround(400 * scale)));
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1));
    // The focal length follows from a 45-degree vertical field over the image height, and the
    // principal point sits at the image centre.
    const double focal = fov2focal(45.f, size.height);
    camera.imageSize = size;
    camera.setIntrinsicParameters(focal, focal, size.width / 2.0, size.height / 2.0);
    // Rotation vector (π, 0, 0) is half a turn about x, and the translation puts the model 0.4 m
    // along the camera's z.
    const PoseRT pose(cv::Mat((cv::Mat_<double>(3, 1) << CV_PI, 0, 0)),
                      cv::Mat((cv::Mat_<double>(3, 1) << 0, 0, 0.4)));

    cv::Rect rect;
    cv::Mat mask, image;
    // `image` and `mask` cover only `rect`, so they are pasted into the full-size canvases below.
    vantor::renderMesh(colour, camera, pose, rect, &mask, nullptr, nullptr, &image);

    cv::Mat picture(size, CV_8UC3, background);
    cv::Mat seen(size, CV_8UC1, cv::Scalar(0));
    // If the model is wholly out of view, the result is the plain background and an all-zero
    // coverage.
    if (!rect.empty() && !image.empty()) {
        image.copyTo(picture(rect), mask);
        mask.copyTo(seen(rect));
    }
    if (coverage) *coverage = seen;
    return picture;
}

cv::Mat photoBesideRendering(const cv::Mat& photo, const cv::Mat& rendering) {
    if (photo.type() != CV_8UC3 || rendering.type() != CV_8UC3 || photo.empty() || rendering.empty()) {
        throw std::runtime_error("the photo and the rendering must be 8-bit BGR images");
    }
    // Keeps the photo's aspect ratio: a 600 x 800 photo beside a 400-row rendering becomes 300 x
    // 400, and the width never drops below 1.
    const int width =
        std::max(1, static_cast<int>(std::lround(double(photo.cols) * rendering.rows / photo.rows)));
    cv::Mat resized;
    cv::resize(photo, resized, cv::Size(width, rendering.rows), 0, 0, cv::INTER_AREA);
    cv::Mat both;
    cv::hconcat(resized, rendering, both);
    return both;
}

}  // namespace avatar_render
