// Iris and sclera colours of the eyes in a photo, from its 68 landmarks.
//
// Each eye outline (landmarks 36-41 and 42-47, p0..p5 in outline order, rounded to
// the nearest pixel) is split into the triangles (p0, p1, p5) and (p2, p3, p4), where
// the sclera shows, and the quadrilateral (p1, p2, p4, p5), where the iris shows.
// Sclera: the mean of the brightest 5 % of the triangles' pixels, brightness counted
// as 3 B + G + R so that bluish white wins. Iris: the mean of the middle fifth
// (ranks round(0.4 n) up to round(0.6 n)) of the quadrilaterals' pixels ordered by
// B + G + R. Equal keys rank by the pixel's row-major index.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vantor {

// `image` is 8-bit BGR; `landmarks` must hold at least 48 points (checked, where a
// shorter list would be read past its end). Either output may be null: it is then
// neither computed nor touched. A region too small for its share (fewer than 20 sclera
// pixels, or an empty middle fifth) gives (NaN, NaN, NaN, 0). Landmarks outside the
// image are clipped by the polygon fill.
void computeEyeColors(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Scalar* irisColor,
                      cv::Scalar* scleraColor);

}  // namespace vantor
