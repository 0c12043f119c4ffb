/*
 * Converts depth images between millimetre integers and metre floats, builds masks of
 * missing-depth and edge pixels, and takes per-column medians of sample rows. Missing depth is 0
 * in integer images and NaN in float ones. Each converter turns one marker into the other, so a
 * round trip keeps holes as holes.
 */
#include "geometry/depth_maps.h"

#include <opencv2/imgproc.hpp>

#include <limits>

#include "core/cv_assert.h"

cv::Mat depth2float(const cv::Mat& srcDepth) {
    if (srcDepth.type() == CV_32FC1) {
        // No copy is made: the result shares pixels with the input, so writing to it changes the
        // caller's image.
        return srcDepth;
    }
    VANTOR_ASSERT(srcDepth.type() == CV_16UC1);
    cv::Mat metres;
    // Example: 1500 becomes 1.5 metres; 0 becomes 0.0 here and is replaced by NaN on the next
    // line.
    srcDepth.convertTo(metres, CV_32F, 0.001);
    metres.setTo(std::numeric_limits<float>::quiet_NaN(), metres == 0);
    return metres;
}

cv::Mat depth2ushort(const cv::Mat& depth32F) {
    VANTOR_ASSERT(depth32F.type() == CV_32FC1);
    cv::Mat cleaned = depth32F.clone();
    // NaN is the only value unequal to itself, so this mask selects the NaN pixels; they are set
    // to 0 so they come out as the 0 no-measurement marker.
    cleaned.setTo(0, cleaned != cleaned);
    cv::Mat millimetres;
    cleaned.convertTo(millimetres, CV_16U, 1000.0);
    return millimetres;
}

cv::Mat getInvalidDepthMask(const cv::Mat& depthMat, const cv::Mat& registrationMask) {
    cv::Mat invalid;
    if (depthMat.type() == CV_32FC1 || depthMat.type() == CV_64FC1) {
        // Self-inequality picks out the NaN pixels of float or double images; other types use 0 as
        // the marker.
        invalid = depthMat != depthMat;
    } else {
        invalid = depthMat == 0;
    }
    VANTOR_ASSERT(!registrationMask.empty());
    VANTOR_ASSERT(registrationMask.size() == depthMat.size());
    VANTOR_ASSERT(registrationMask.type() == CV_8UC1);
    invalid.setTo(0, registrationMask != 0);
    return invalid;
}

void findDepthEdges(const cv::Mat& depth, float threshold, cv::Mat& edges) {
    cv::Mat rowKernel;
    cv::Mat columnKernel;
    // Order-1 derivative, aperture 1: the kernel (-1, 0, 1) along y, 1 along x.
    cv::getDerivKernels(rowKernel, columnKernel, 0, 1, 1, false, CV_32F);
    // getDerivKernels returns the derivative kernel as a column; reshaping it to 3 rows gives the
    // vertical filter and its transpose the horizontal one.
    const cv::Mat verticalKernel = columnKernel.reshape(1, 3);
    const cv::Mat horizontalKernel = verticalKernel.t();
    cv::Mat vertical;
    cv::Mat horizontal;
    // filter2D correlates, so the response is the next row minus the previous row. Example: values
    // 1.0, 1.2, 1.5 down a column give 0.5 at the middle pixel, an edge for any threshold below
    // 0.5.
    cv::filter2D(depth, vertical, CV_32F, verticalKernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    cv::filter2D(depth, horizontal, CV_32F, horizontalKernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    const double limit = threshold;
    edges = (cv::abs(vertical) > limit) | (cv::abs(horizontal) > limit);
}

float depth2Confidence(float) { return 1.0f; }

void computeMedianPerColumn(const cv::Mat& samples, cv::Mat& medians) {
    if (samples.empty()) {
        medians = cv::Mat();
        return;
    }
    VANTOR_ASSERT(samples.type() == CV_32FC1 || samples.type() == CV_8UC1);
    cv::Mat order;
    cv::sortIdx(samples, order, cv::SORT_EVERY_COLUMN | cv::SORT_ASCENDING);
    medians.create(1, samples.cols, samples.type());
    // Example: 4 rows give middle 2, the third smallest value; 5 rows also give 2, the true
    // middle.
    const int middle = samples.rows / 2;
    for (int j = 0; j < samples.cols; ++j) {
        // sortIdx stores, per column, the row indices in ascending order of value, so the index at
        // position middle names the median's row.
        const int row = order.at<int>(middle, j);
        if (samples.type() == CV_32FC1) {
            medians.at<float>(0, j) = samples.at<float>(row, j);
        } else {
            medians.at<uchar>(0, j) = samples.at<uchar>(row, j);
        }
    }
}
