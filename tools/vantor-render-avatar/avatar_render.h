// A frontal view of a finished avatar, as the program itself sees its output when it
// looks for the face on it: a 300 x 400 pinhole camera (45 degrees vertically) at the
// origin, the model turned half a turn about x (model y up and face toward +z become
// image y down and face toward the camera) and pushed 0.4 m in front of it.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {
class Mesh;
}

namespace avatar_render {

// The camera image (8-bit BGR, 300·scale wide and 400·scale high) of `mesh`, whose
// texture is 8-bit BGR or BGRA (alpha ignored) with UVs in texture pixels; pixels the
// model does not cover are `background`. `coverage`, when not null, receives a CV_8UC1
// image of the same size, 255 where the model is seen. With `frame` the model is first
// moved so that its bounding box is centred across and in depth and its top lies 1 cm
// below the top of the view (model files place their origin differently per kind; this
// keeps the head in view). Throws std::runtime_error for a mesh without texture or UVs,
// or a scale outside (0, 16].
cv::Mat renderFront(const vantor::Mesh& mesh, double scale = 1.0, const cv::Scalar& background = cv::Scalar(0, 0, 0),
                    cv::Mat* coverage = nullptr, bool frame = false);

// The photo, resized to the rendering's height (aspect ratio kept), on the left and the
// rendering on the right. Both 8-bit BGR.
cv::Mat photoBesideRendering(const cv::Mat& photo, const cv::Mat& rendering);

}  // namespace avatar_render
