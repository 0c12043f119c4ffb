// The hair masks of the head network's prediction, and the hair colour of the photo.
//
// Masks are CV_32FC1 images of the head texture layout, rows counted from the top. A
// 0/1 mask holds 0 (no hair) and 1 (hair).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vantor {

// Refines the predicted hair mask and rescales the multipliers in place (both CV_32FC1,
// one size; checked, with "scale > 0.0f" first) and replaces `haircutMask` with a new
// matrix:
// - without the rotation network the mask's last row becomes 0;
// - masks of at least 413 rows get a solid top: every value of rows 0..rows-414 is
//   raised to the largest value of its column between it and row rows-413 (never
//   below 0);
// - every positive (or NaN) value m becomes min(scale * min(m, 1), 1), its multiplier
//   rescaled so that mask times multiplier stays min(m, 1) times the multiplier; other
//   texels get mask and multiplier 0;
// - the haircut mask is a copy of the mask; with the rotation network, and unless the
//   mask binarised at 0.42857 has no row fully of hair (a bald head), the mask's border
//   is rebuilt from the cleaned binarised mask (10 rows of the mask either side of each
//   border texel, a 25-row ramp above), the gaps filled from the mask, the result
//   smoothed with a 10 x 10 box filter, the haircut mask becomes the binarised mask
//   smoothed with a 7 x 7 box filter, and both last rows become 0.
void processPredictedHair(cv::Mat& predictedHairMask, cv::Mat& predictedHairMultipliers, cv::Mat& haircutMask,
                          bool useRotationNetwork, float scale);

// Every value below `threshold` becomes 0, every other value (NaN too) 1.
void binarizeMaskByThreshold(cv::Mat& mask, float threshold);

// False when some row of the 0/1 mask is entirely hair (its sum within 1e-5 of the
// column count), true otherwise (also for a mask without rows).
bool checkBaldHeadInBinarizedMask(const cv::Mat& mask);

// Cleans a 0/1 mask in place: only the largest hair region (8-connected) stays; holes
// (non-hair regions other than the one that holds most of the middle row, everything
// touching the bottom row counting as one region) are filled in the upper half, and in
// the lower half when smaller than a tenth of that main region.
void colorExtraAreasInBinarizedMask(cv::Mat& mask);

// Hair colour (BGR) of the photo from the hair segmentation around the 68 landmarks; a
// negative first component when no valid colour was measured. With `haircutName` the
// haircut is classified too (its probabilities into `haircutScores` when given). Both
// networks are read from the default resources on every call.
cv::Scalar computeHairColor(const cv::Mat& photo, const std::vector<cv::Point2f>& landmarks, std::string* haircutName,
                            std::map<std::string, float>* haircutScores);

}  // namespace vantor
