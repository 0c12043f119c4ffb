// Named camera image sizes (width, height). Internal linkage: each including unit
// has its own copy, set before main.
#pragma once

#include <opencv2/core/types.hpp>

static const cv::Size IMAGE_SIZE_QVGA(320, 240);
static const cv::Size IMAGE_SIZE_VGA(640, 480);
static const cv::Size IMAGE_SIZE_QXGA(2048, 1536);
static const cv::Size IMAGE_SIZE_QSXGA(2560, 1920);
static const cv::Size IMAGE_SIZE_5MP(2592, 1936);           // note: 1936, not 1944
static const cv::Size IMAGE_SIZE_8MP(3264, 2448);
static const cv::Size IMAGE_SIZE_12MP(4032, 3024);
static const cv::Size IMAGE_SIZE_BORDERED_FHD(1920, 1440);  // a 4:3 frame of full-HD width
static const cv::Size IMAGE_SIZE_FHD(1920, 1080);
