// The lips mask of an avatar texture: 255 on the lips, a smooth fall-off at their
// border, 0 elsewhere, in the avatar's UV layout.
//
// The finished avatar is rendered by a fixed frontal camera, its face and 68 landmarks
// are found on the rendering, and the mouth landmarks are drawn as smooth contours.
// Each texel of interest (from the template's lips mask) is carried to its point on the
// mesh surface, projected into the rendering and weighted by its distance to the lips
// border; texels without a weight are filled smoothly.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

#include "core/pose_rt.h"
#include "geometry/pinhole_camera.h"

namespace vantor {

class Mesh;

// How the face and its landmarks are found on the rendering; tests inject their own.
struct LipsLandmarkDetectors {
    // The face box on an 8-bit BGR image; false when no face is found.
    std::function<bool(const cv::Mat& image, cv::Rect& face)> detectFace;
    // The 68 landmarks of the face in the box, in image pixels.
    std::function<void(const cv::Mat& image, const cv::Rect& face, std::vector<cv::Point2f>& landmarks)>
        findLandmarks;
};

// The SSD face detector ("face_analysis/facenet.bin", default thresholds, square boxes)
// and the two-stage landmark detector ("face_analysis", averaged over shifted crops),
// each loaded from the resources anew on every call.
LipsLandmarkDetectors defaultLipsLandmarkDetectors();

// Computes the lips mask of one avatar mesh: construct, `precompute(mesh)`, then
// `compute(mesh, templateLipsMask)`. A failure inside either step (a check, an OpenCV
// error, a missing or damaged resource) is thrown to the caller, who decides what the
// avatar does without the mask; `lipsMask` is then empty.
class LipsInfoComputer {
public:
    // Frontal camera (300 by 400, fov2focal(45, 400), principal point (150, 200)) at the
    // pose: half a turn about x, translation (0, 0, 0.4). The real detectors.
    LipsInfoComputer();
    explicit LipsInfoComputer(LipsLandmarkDetectors detectors);

    // Renders the textured mesh and finds the 68 landmarks on the rendering. When no
    // face is found, the landmarks are taken in the centred square of the rendering.
    void precompute(const Mesh& mesh);

    // Fills `lipsMask` (8-bit, the template mask's size) and `lipsColor` for the mesh
    // given to `precompute`, then releases the rendering and the landmarks.
    // `initialTextureMask` (CV_8UC1 in the mesh's UV layout): 0 or 85 take no part, 255
    // marks where the lips can be (the only texels that can end non-zero), any other
    // value takes part in the fill but ends 0.
    void compute(const Mesh& mesh, const cv::Mat& initialTextureMask);

    PinholeCamera camera;
    PoseRT pose;
    cv::Rect renderedRect;               // where `render` lies in the camera image
    cv::Mat render;                      // 8-bit BGR rendering of the mesh
    std::vector<cv::Point2f> landmarks;  // 68 landmarks in `render` pixels
    cv::Mat lipsMask;                    // the result
    cv::Scalar lipsColor;                // mean BGR colour of the lips on the rendering

private:
    LipsLandmarkDetectors detectors_;
};

// The texture-space mask from a rendering `image`, its 68 `landmarks`, the rendering
// position of every taking-part texel (`texelProjections`, by rank; NaN when unknown)
// and the texel index table (`texelIndices`, x + W * y -> rank or -1). Texels projected
// deep inside the dilated mouth outline (more than 3.5 % of the rendering's larger side
// from its border) weigh 1, those near the border 0.95 r + 0.05, those outside 0; the
// box of positive weights plus 10 texels is then filled and smoothed
// (interpolateWeights), everything else is 0. `lipsColor`: the mean colour of the lips
// (mouth opening excluded) on the rendering. All zeros when no texel falls inside.
void computeLipsMask(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const cv::Size& textureSize,
                     const std::vector<cv::Point2f>& texelProjections, const std::vector<int>& texelIndices,
                     cv::Mat& mask, cv::Scalar& lipsColor);

// Draws the lips of 68 landmarks into an 8-bit mask: the outer lip contour (48..59)
// resampled to 120 points filled with 255, then the inner contour (60..67) resampled to
// 80 points filled with 127. Fewer than 68 landmarks fail a check.
void fillLipsMask(cv::Mat& mask, const std::vector<cv::Point2f>& landmarks);

// Fills one closed polygon (points rounded half to even, 8-connected edges).
void fillContour(const std::vector<cv::Point2f>& contour, const cv::Scalar& colour, cv::Mat& mask);

}  // namespace vantor
