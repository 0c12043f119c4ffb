/*
 * Scales two fixed 68-point layouts to a square output size and crops photos to them, either by
 * warping with a transform estimated from detected landmarks or by cutting a square box derived
 * from the landmarks' spread. Both layout getters go through scaledLayout, so the tables
 * themselves stay in their own frames. The warp variant of image2roi takes such a scaled layout as
 * its target points. The box variant gathers only the box's pixels through per-axis index tables
 * and resizes them once.
 */
#include "face/canonical_landmarks.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/check.h"
#include "geometry/point_set_fitting.h"

namespace {

// Head layout in a 512 by 512 frame.
const float kHeadLayout[68][2] = {
    {178.919f, 198.128f},
    {180.047f, 218.769f},
    {182.639f, 239.108f},
    {186.433f, 259.235f},
    {193.305f, 278.135f},
    {204.537f, 294.858f},
    {219.273f, 308.591f},
    {236.384f, 319.018f},
    {256.238f, 322.037f},
    {276.053f, 318.903f},
    {293.165f, 308.459f},
    {307.916f, 294.740f},
    {319.160f, 278.012f},
    {326.016f, 259.132f},
    {329.749f, 238.997f},
    {332.260f, 218.649f},
    {333.365f, 197.907f},
    {191.340f, 182.116f},
    {200.248f, 171.180f},
    {214.432f, 166.978f},
    {229.451f, 168.242f},
    {243.458f, 173.583f},
    {268.542f, 173.352f},
    {282.671f, 167.921f},
    {297.702f, 166.620f},
    {311.890f, 170.852f},
    {320.830f, 181.736f},
    {256.115f, 190.040f},
    {256.105f, 203.343f},
    {256.096f, 216.409f},
    {256.094f, 230.113f},
    {239.602f, 241.381f},
    {247.645f, 243.891f},
    {256.119f, 246.140f},
    {264.604f, 243.898f},
    {272.582f, 241.455f},
    {206.869f, 194.636f},
    {215.512f, 189.234f},
    {225.879f, 189.144f},
    {235.370f, 195.843f},
    {225.590f, 197.674f},
    {215.149f, 197.894f},
    {276.900f, 195.772f},
    {286.572f, 189.061f},
    {296.881f, 189.091f},
    {305.357f, 194.502f},
    {297.297f, 197.753f},
    {286.903f, 197.579f},
    {224.534f, 268.216f},
    {236.319f, 263.276f},
    {247.778f, 260.536f},
    {256.097f, 262.605f},
    {264.529f, 260.572f},
    {276.010f, 263.399f},
    {287.748f, 268.227f},
    {276.250f, 277.474f},
    {265.015f, 281.547f},
    {256.032f, 282.420f},
    {247.133f, 281.559f},
    {235.982f, 277.504f},
    {229.336f, 268.550f},
    {247.666f, 267.474f},
    {256.094f, 268.425f},
    {264.643f, 267.486f},
    {282.929f, 268.573f},
    {264.644f, 271.488f},
    {256.027f, 272.510f},
    {247.537f, 271.485f}};

// Tighter face layout in a 256 by 256 frame.
const float kFaceLayout[68][2] = {
    {82.90023f, 110.67488f},
    {83.22322f, 123.085335f},
    {84.47072f, 135.4307f},
    {86.75285f, 147.68384f},
    {90.809326f, 159.2537f},
    {97.34135f, 169.40443f},
    {105.877686f, 177.78998f},
    {116.192116f, 183.91545f},
    {128.16042f, 185.98103f},
    {140.0685f, 184.00696f},
    {150.32971f, 177.89096f},
    {159.02441f, 169.56679f},
    {165.52925f, 159.41684f},
    {169.5393f, 147.9404f},
    {172.03545f, 135.65337f},
    {173.43039f, 123.31554f},
    {173.74275f, 110.83739f},
    {89.42493f, 100.6789f},
    {94.797554f, 94.50132f},
    {102.995026f, 92.06293f},
    {111.6119f, 92.87481f},
    {119.782875f, 95.91087f},
    {136.6855f, 95.7244f},
    {144.94225f, 92.76647f},
    {153.73872f, 92.00017f},
    {161.92758f, 94.43385f},
    {167.26498f, 100.70296f},
    {128.21661f, 106.17214f},
    {128.18298f, 114.37866f},
    {128.14717f, 122.17109f},
    {128.15654f, 130.36649f},
    {117.61493f, 137.4601f},
    {122.58911f, 139.19933f},
    {128.14513f, 140.4523f},
    {133.81406f, 139.179f},
    {138.7472f, 137.54182f},
    {98.17038f, 109.29621f},
    {103.44719f, 105.98245f},
    {109.91292f, 105.89628f},
    {115.67222f, 109.82959f},
    {109.58616f, 111.20315f},
    {103.366005f, 111.26591f},
    {140.67989f, 109.895645f},
    {146.60141f, 105.92774f},
    {152.9716f, 106.02035f},
    {158.35631f, 109.224014f},
    {152.99763f, 111.255295f},
    {146.8585f, 111.16664f},
    {109.3473f, 153.72766f},
    {116.19991f, 150.69073f},
    {123.22206f, 149.10994f},
    {128.15526f, 150.30867f},
    {133.06465f, 149.05745f},
    {140.11885f, 150.77834f},
    {147.0913f, 153.84396f},
    {140.4599f, 159.13786f},
    {133.84592f, 161.67036f},
    {128.2508f, 162.28343f},
    {122.54482f, 161.69795f},
    {115.92008f, 158.95747f},
    {111.87914f, 153.98709f},
    {122.992035f, 153.51335f},
    {128.14847f, 154.03154f},
    {133.4192f, 153.46712f},
    {144.57138f, 153.98459f},
    {133.49919f, 155.80072f},
    {128.20016f, 156.35832f},
    {122.87997f, 155.82014f}};

// Builds a fresh 68 by 2 matrix on every call, so callers may modify the result without touching
// the tables. Both axes are scaled by the width alone, which is why a non-square resolution is
// rejected.
cv::Mat scaledLayout(const float (&table)[68][2], double frame, const cv::Size& resolution) {
    CHECK_EQ(resolution.width, resolution.height);
    cv::Mat layout(68, 2, CV_32F);
    for (int i = 0; i < 68; ++i)
        for (int k = 0; k < 2; ++k)
            layout.at<float>(i, k) = static_cast<float>(static_cast<double>(table[i][k]) * resolution.width / frame);
    return layout;
}

}  // namespace

cv::Mat getCanonicLandmarks_head(cv::Size resolution) { return scaledLayout(kHeadLayout, 512.0, resolution); }

// At resolution 256 the factor is 1, so the face table comes back unchanged.
cv::Mat getCanonicLandmarks_face(cv::Size resolution) { return scaledLayout(kFaceLayout, 256.0, resolution); }

cv::Mat image2roi(const cv::Mat& image, cv::InputArray landmarks, cv::InputArray canonicLandmarks,
                  const cv::Mat* secondImage, cv::Mat* secondRoi, cv::Mat* transform, cv::Size size) {
    // T is estimated once and reused for the second image, so both outputs stay pixel-aligned with
    // each other.
    const cv::Mat T = estimateAffineTransform(landmarks, canonicLandmarks, false);
    cv::Mat roi;
    // Four border components are given so images with up to four channels all get 127 in every
    // channel.
    cv::warpAffine(image, roi, T, size, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar(127, 127, 127, 127));
    // Nearest-neighbour sampling copies existing values instead of mixing neighbours, so a label
    // or mask image keeps only values it already had.
    if (secondImage && secondRoi)
        cv::warpAffine(*secondImage, *secondRoi, T, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                       cv::Scalar(255, 255, 255, 255));
    if (transform) *transform = T;
    return roi;
}

cv::Mat image2roi(const cv::Mat& image, cv::InputArray landmarks, float shiftX, float shiftY, float sideScale,
                  cv::Size size) {
    CHECK(!image.empty());
    const cv::Mat points = landmarks.getMat();
    CHECK_EQ(points.depth(), CV_32F);
    // The count comes from elements times channels over two, so an N by 2 matrix, N two-channel
    // points and a vector of cv::Point2f all yield N points.
    CHECK_EQ(points.total() * points.channels() % 2, size_t(0));
    const int count = static_cast<int>(points.total() * points.channels() / 2);
    CHECK_GT(count, 0);
    // The clone gives continuous data, which reshape needs to turn the input into count rows of
    // (x, y).
    const cv::Mat xy = points.clone().reshape(1, count);

    // Box from the points' mean and covariance.
    cv::Mat covariance, mean;
    // Each row is one sample; COVAR_SCALE divides the sums by the count, and the mean comes out as
    // a 1 by 2 row.
    cv::calcCovarMatrix(xy, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
    const double larger = std::max(image.cols, image.rows);
    // Shifts are fractions of the larger image side: shiftX 0.1 on a 1000 by 800 image moves the
    // centre 100 pixels right.
    const double cx = mean.at<double>(0) + static_cast<double>(shiftX) * larger;
    const double cy = mean.at<double>(1) + static_cast<double>(shiftY) * larger;
    // note: rounding can leave the determinant of a degenerate spread slightly negative.
    const double side = static_cast<double>(sideScale) * std::pow(std::max(cv::determinant(covariance), 0.0), 0.25);
    CHECK(std::isfinite(cx) && std::isfinite(cy)) << "landmarks or shifts are not numbers";
    // note: a larger box would hold mostly mirrored copies and could exhaust memory.
    CHECK(side >= 0.5 && side <= 4.0 * larger) << "roi side " << side << " for an image of " << image.size();
    const int s = static_cast<int>(std::lround(side));
    // With cx = 100.3 and s = 60 the box starts at x = round(70.3) = 70.
    const cv::Rect box(static_cast<int>(std::lround(cx - 0.5 * s)), static_cast<int>(std::lround(cy - 0.5 * s)), s, s);
    LOG(INFO) << "roi: " << box;

    // Crop with the image mirrored where the box leaves it; only the box is built.
    std::vector<int> columns(static_cast<size_t>(s)), rows(static_cast<size_t>(s));
    // Each output row and column maps to a source index; with REFLECT_101 on 100 columns, index -1
    // reads column 1 and index 100 reads column 98.
    for (int i = 0; i < s; ++i) {
        columns[static_cast<size_t>(i)] = cv::borderInterpolate(box.x + i, image.cols, cv::BORDER_REFLECT_101);
        rows[static_cast<size_t>(i)] = cv::borderInterpolate(box.y + i, image.rows, cv::BORDER_REFLECT_101);
    }
    // Copying elemSize bytes per texel carries all channels, so any image type is cropped without
    // conversion.
    cv::Mat crop(s, s, image.type());
    const size_t texel = image.elemSize();
    for (int r = 0; r < s; ++r) {
        const uchar* source = image.ptr(rows[static_cast<size_t>(r)]);
        uchar* target = crop.ptr(r);
        for (int c = 0; c < s; ++c)
            std::memcpy(target + c * texel, source + static_cast<size_t>(columns[static_cast<size_t>(c)]) * texel, texel);
    }
    cv::Mat roi;
    // Only this resize changes the scale; the crop before it is exactly s by s.
    cv::resize(crop, roi, size, 0, 0, cv::INTER_LINEAR);
    return roi;
}
