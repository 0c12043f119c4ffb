// Removal of an open smile, glasses and stubble from the 512 x 512 face region before
// the head network sees it.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

// For each requested feature (the flags, in) decides whether it is present (the smile
// from the landmarks, glasses and stubble by their classifiers in "deep_learning"),
// runs the removal networks on the face warped onto an enlarged canonical layout (a
// 512 x 512 crop), blends the processed crop into the crop under weights that are 1 on
// a 9-pixel band along its edges and fall to 0.001 inside, and warps the result back
// into `faceRegion` (8-bit BGR, changed in place). A glasses removal that the check
// network rejects is dropped. On return a flag is true only when its feature was
// requested, found and removed. `landmarks`: the 68 points in face-region pixels.
// Failures of the networks or of the blend throw, leaving the face region unchanged.
void imageSmileAndGlassesRemove(cv::Mat& faceRegion, cv::InputArray landmarks, bool& smile, bool& glasses,
                                bool& stubble);

// Linear smile score of 68 CV_32FC2 landmarks on the enlarged layout (any layout of the
// matrix); true when it exceeds `threshold`. Logs "Smile value : " and the score.
bool checkSmileByLandmarks(const cv::Mat& landmarks, float threshold);

// The blending weights of the crop: 1 within 8 pixels of an edge, then falling by
// 0.125 a pixel to the floor 0.001 (CV_32FC1, `size` square).
cv::Mat faceEditBlendingWeights(int size);

}  // namespace vantor
