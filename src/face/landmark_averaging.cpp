/*
 * Averages a landmark pass over six crops of a face box and, on request, measures how far the six
 * results disagree. Each crop's result is summed into the caller's matrix, then divided by six.
 * The spread is taken from the per-crop results divided by the enlarged box's shorter side.
 */
#include "face/landmark_averaging.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vantor {

void averageLandmarksOverSixCrops(const cv::Rect& faceRect, const LandmarkPass& pass, cv::Mat& out,
                                  float* medianStdDev) {
    // The box enlarged by 10 % on every side, then six crops grown from it.
    const float dx = 0.1f * faceRect.width;
    // With faceRect (100, 100, 200, 200): dx = dy = 20 and the enlarged box is (80, 80, 240, 240);
    // casting truncates toward zero.
    const float dy = 0.1f * faceRect.height;
    const int X = static_cast<int>(faceRect.x - dx);
    const int Y = static_cast<int>(faceRect.y - dy);
    const int W = static_cast<int>(faceRect.width + 2 * dx);
    const int H = static_cast<int>(faceRect.height + 2 * dy);
    // The crops are the enlarged box, then that box grown by dx and dy toward the top-left,
    // top-right, bottom-right and bottom-left, then grown on every side, e.g. (60, 60, 260, 260)
    // and (60, 60, 280, 280).
    const float offsets[6][4] = {{0, 0, 0, 0},     {-dx, -dy, dx, dy}, {0, -dy, dx, dy},
                                 {0, 0, dx, dy},   {-dx, 0, dx, dy},   {-dx, -dy, 2 * dx, 2 * dy}};
    const float side = static_cast<float>(std::min(W, H));

    // The caller's matrix is reused as the running sum, so it must already be 1 x 68 CV_32FC2 and
    // match each result for cv::add.
    out.setTo(cv::Scalar::all(0));
    std::vector<cv::Mat> normalisedResults;
    for (const auto& o : offsets) {
        const cv::Rect crop(static_cast<int>(X + o[0]), static_cast<int>(Y + o[1]), static_cast<int>(W + o[2]),
                            static_cast<int>(H + o[3]));
        cv::Mat result;
        pass(crop, result);
        cv::add(out, result, out);
        // note: the box centre cancels in the variance, so plain coordinates over the side suffice.
        if (medianStdDev) normalisedResults.push_back(result.reshape(1, 1) / side);
    }
    // The sum of the six results becomes their mean.
    out *= 1.0 / 6.0;

    if (medianStdDev) {
        // The mean is divided by the same side as each result, so the differences below are in
        // side units.
        const cv::Mat mean = out.reshape(1, 1) / side;
        // There are 136 entries: x and y of the 68 points, as reshape(1, 1) lays them out.
        std::vector<float> variances(136, 0.0f);
        for (const cv::Mat& r : normalisedResults)
            for (int j = 0; j < 136; ++j) {
                const float d = r.at<float>(0, j) - mean.at<float>(0, j);
                variances[j] += d * d;
            }
        // Dividing by 6 gives the population variance over the six crops.
        for (float& v : variances) v /= 6.0f;
        // The element at rank 68 of 136 is the upper of the two middle values, not their average;
        // sqrt is monotonic, so its root is the median standard deviation.
        std::nth_element(variances.begin(), variances.begin() + 68, variances.end());
        *medianStdDev = std::sqrt(variances[68]);
    }
}

}  // namespace vantor
