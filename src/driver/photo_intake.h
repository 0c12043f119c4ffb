// Taking the caller's photo into the head pipeline: reading it and bringing it to the
// working size and colour space.
#pragma once

#include <opencv2/core.hpp>

#include "pipeline/avatar_data.h"
#include "utils/image_reading.h"

namespace vantor {

// The shorter side of the photo every later stage works on, in pixels.
constexpr int kWorkingPhotoShortSide = 960;

// Takes the photo of `input`: the in-memory image when it has data (shared, colour
// space ICC_NONE); otherwise a non-empty wide-character path is refused; otherwise the
// file is read in colour with its ICC colour space. Returns 0, or 13 after an ERROR
// line ("Wide-characters names are allowed only on Windows platform." or
// "Empty image: " + path) with `photo` left empty.
int takeInputPhoto(const InputImageData& input, cv::Mat& photo, cv::ICCProfileColorSpace& colorSpace);

// Scales `photo` so that its shorter side is exactly kWorkingPhotoShortSide (up or
// down, bicubic, factor 960 / shorter side in single precision, same in both
// directions; a photo already at 960 keeps its pixels), then converts it from
// `colorSpace` to sRGB in place.
void normalizeInputPhoto(cv::Mat& photo, cv::ICCProfileColorSpace colorSpace);

}  // namespace vantor
