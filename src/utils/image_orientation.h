// Turning images, rectangles and points between the photo as stored (unrotated) and
// the photo as the device was held (rotated), and small rectangle helpers.
//
// W and H are the width and height of the unrotated image; every function that takes
// a size expects the unrotated image's size. Under DEVICE_ORIENTATION_PORTRAIT (1) the
// image turns 90 degrees clockwise (pixel (x, y) lands at (H - 1 - y, x)); under
// PORTRAIT_UPSIDE_DOWN (2) 90 degrees counter-clockwise ((x, y) lands at (y, W - 1 - x));
// under LANDSCAPE_RIGHT (4) by 180 degrees. LANDSCAPE_LEFT, FACE_UP and FACE_DOWN are
// upright: outputs equal inputs, images shared without copying. UNKNOWN and values
// outside the enumeration behave like upright but log the WARNING "Unknown device
// orientation". Rectangles map pixel edges, points pixel centres.
#pragma once

#include <opencv2/core.hpp>

#include "core/types.h"

// Rotates `input` into `output` (any type); upright values share the pixels.
void orientImage(const cv::Mat& input, DeviceOrientation orientation, cv::Mat& output);
// The inverse of orientImage for the same value.
void deorientImage(const cv::Mat& input, DeviceOrientation orientation, cv::Mat& output);

// A rectangle of the unrotated image in the rotated image; `size` is (W, H).
void orientRectangle(const cv::Rect& rect, const cv::Size& size, DeviceOrientation orientation, cv::Rect& output);
// A rectangle of the rotated image back in the unrotated image.
void deorientRectangle(const cv::Rect& rect, const cv::Size& size, DeviceOrientation orientation, cv::Rect& output);
// A point of the rotated image back in the unrotated image, in single precision. The
// unknown-orientation warning is logged only on the first such call in the process.
void deorientPoint(cv::Point2f point, const cv::Size& size, DeviceOrientation orientation, cv::Point2f& output);
// The same for integer points, rounded to the nearest integer (ties to even).
void deorientPoint(cv::Point point, const cv::Size& size, DeviceOrientation orientation, cv::Point& output);

// Each coordinate rounded to the nearest integer, ties to even.
cv::Point cvRound(cv::Point2f point);

// The square around the rectangle's centre with the longer side; offsets truncate
// toward zero, so the centre may move by less than a pixel.
cv::Rect rect2square(cv::Rect rect);
// The rectangle scaled by `factor` about its centre (offsets in double precision, new
// sides in single precision, all truncated toward zero).
cv::Rect scaleRect(cv::Rect rect, float factor);
// Whether the two rectangles share interior area; touching edges do not count.
bool areRectsIntersected(const cv::Rect& a, const cv::Rect& b);

// Single-channel version of `input`: BGR and BGRA are converted to grey; a
// single-channel input is deep-copied when `copy` is set, else shared. Any other
// channel count logs a FATAL message (which throws) and leaves `output` alone.
void cvtColor2Grayscale(const cv::Mat& input, cv::Mat& output, bool copy);
