// Landmark drawing and left-right mirroring of the 68-point layout, for visual checks.
//
// Landmark matrices hold the 68 points (x, y) in pixels in index order as 136 floats:
// 68 by 2 CV_32F (`landmarksSize`); the drawing routine also takes 1 by 68 CV_32FC2.
// Left and right are the subject's own (the subject's right eye, 36-41, lies on the
// image's left).
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

// Marks every point with a ring of radius 1 (thickness 1, 8-connected) at its rounded
// position and, with `drawIndices`, writes its index in FONT_HERSHEY_SIMPLEX at
// `fontScale` with the baseline starting at the point. The matrix must be continuous
// and hold 136 floats (an OpenCV error otherwise).
void drawLandmarks(cv::Mat& image, const cv::Mat& landmarks, const cv::Scalar& color, bool drawIndices,
                   double fontScale);

// The landmarks of the mirror image of a face in an image `width` pixels wide: point i
// becomes point P[i] of `mirrored` at (width - x, y), where P swaps each point with its
// anatomical counterpart (left eye corner with right eye corner, ...); points on the
// face's axis (chin 8, nose 27 to 30 and 33, lips 51, 57, 62, 66) keep their index.
// P is its own inverse, so mirroring twice with one width is the identity.
// `landmarks` must be 68 by 2 (failed check otherwise); its elements are read as
// floats. `mirrored` is a new 68 by 2 matrix of the input's type.
void mirrorLandmarks(const cv::Mat& landmarks, int width, cv::Mat& mirrored);

}  // namespace vantor
