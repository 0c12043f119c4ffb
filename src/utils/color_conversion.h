// Conversion of Adobe RGB (1998) and Display P3 photos to sRGB, and the transfer
// curves it uses. Values of the curves are normalised to 0..1.
#pragma once

#include <opencv2/core.hpp>

#include "utils/image_reading.h"

// Converts an 8-bit BGR image (any row stride, regions of interest included) in place
// from `colorSpace` to sRGB: decode the source curve, apply the 3 by 3 primaries
// matrix in linear light, encode with the sRGB curve to the nearest code (values out
// of gamut clip to 0 and 255). ICC_NONE leaves the image untouched, and so does any
// image that is not CV_8UC3, silently. Another value logs the ERROR "Unknown icc
// profile color space!" and leaves the image untouched. Rows are shared out over
// cv::parallel_for_.
void convertColorSpace(cv::Mat& image, const cv::ICCProfileColorSpace& colorSpace);

// Adobe RGB code value to linear: 0 at or below 0, else x^(563/256).
float linearAdobeRGB(float x);
// sRGB code value to linear: x / 12.92 up to 0.04045, else ((x + 0.055) / 1.055)^2.4.
float linearsRGB(float x);
// Linear to sRGB code value: 12.92 x up to 0.0031308, else 1.055 x^(1/2.4) - 0.055.
float gammasRGB(float x);
