// Canonical 68-point layouts and the warp of a photo onto them.
//
// A layout is a 68 by 2 CV_32F matrix, one row (x, y) per point, in pixels of a square
// frame with y downwards. Point order: 0-16 face contour (the subject's right side at
// eye height, over the chin at 8, up to the left side), 17-21 right and 22-26 left brow,
// 27-30 nose bridge, 31-35 lower nose, 36-41 right and 42-47 left eye (from the corner
// on the image's left over the upper lid), 48-59 outer lips (from the right corner 48
// over the upper lip to 54 and back), 60-67 inner lips (60 to 64 over the upper lip and
// back). Right and left are the subject's own: the subject's right lies on the image's
// left.
#pragma once

#include <opencv2/core.hpp>

// The head layout (defined in a 512 frame) scaled to the square `resolution`: every
// value times resolution.width / 512 in double precision. A non-square size fails the
// check "resolution.width == resolution.height".
cv::Mat getCanonicLandmarks_head(cv::Size resolution);
// The tighter face layout (defined in a 256 frame), scaled the same way.
cv::Mat getCanonicLandmarks_face(cv::Size resolution);

// Warps `image` by the least-squares similarity T taking `landmarks` (68 float points)
// onto `canonicLandmarks`, to exactly `size`: bicubic, grey 127 where the warp reaches
// outside the image. When both `secondImage` and `secondRoi` are given, the second
// image is warped by the same T with nearest-neighbour sampling and a white (255)
// border into `*secondRoi`. `*transform` receives T (2 by 3 CV_64F) when given.
cv::Mat image2roi(const cv::Mat& image, cv::InputArray landmarks, cv::InputArray canonicLandmarks,
                  const cv::Mat* secondImage, cv::Mat* secondRoi, cv::Mat* transform, cv::Size size);

// The older crop: a square box from the landmarks' statistics instead of a warp. With m
// the landmarks' mean, C their covariance (2 by 2, divided by the point count) and L the
// image's larger side, the box has the side s = round(sideScale * det(C)^(1/4)) (for an
// even spread of points the fourth root is their standard deviation) and is centred on
// m + (shiftX, shiftY) * L: top-left (round(cx - s / 2), round(cy - s / 2)). The box is
// logged at INFO level as "roi: " followed by the box. Where it leaves the image, the
// image is extended by mirroring without repeating the edge texel (BORDER_REFLECT_101);
// the box is cropped and resized bilinearly to `size`.
// `landmarks`: float points (N by 2 CV_32F, N two-channel points, or a vector of
// cv::Point2f). A box without pixels (landmarks that all coincide or lie on one line),
// a side beyond four times L, or a non-finite centre fails a check.
cv::Mat image2roi(const cv::Mat& image, cv::InputArray landmarks, float shiftX, float shiftY, float sideScale,
                  cv::Size size);
