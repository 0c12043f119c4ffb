/*
 * Runs the guided filter in 32-bit float. The guide and source are converted, optionally shrunk by
 * `scale`, and the guide's window statistics are computed once: the variance for one channel, or
 * the inverted 3 by 3 covariance (six planes) for three. Each source channel then gets its own
 * coefficient planes a and b, which are box-averaged, enlarged back when shrunk, and combined with
 * the full-resolution guide. Every window average goes through boxMean, so all statistics share
 * one window shape and border rule.
 */
#include "texture/fast_guided_filter.h"

#include <opencv2/imgproc.hpp>

#include <vector>

#include "core/check.h"

namespace vantor {
namespace {

// The window is (2 radius + 1) square, so radius 2 averages 5 by 5 pixels; normalised, with
// reflected borders, and the output is always CV_32F.
cv::Mat boxMean(const cv::Mat& image, int radius) {
    cv::Mat mean;
    cv::boxFilter(image, mean, CV_32F, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT);
    return mean;
}

// Per-pixel coefficients a (one plane per guide channel) and b of one source channel,
// already averaged over the windows.
void grayCoefficients(const cv::Mat& guide, const cv::Mat& meanGuide, const cv::Mat& varGuide, const cv::Mat& source,
                      int radius, double eps, std::vector<cv::Mat>& a, cv::Mat& b) {
    const cv::Mat meanSource = boxMean(source, radius);
    const cv::Mat cov = boxMean(guide.mul(source), radius) - meanGuide.mul(meanSource);
    // Where the guide is flat its variance is 0 and eps keeps the division finite; a then tends to
    // 0 and b to the source mean, so flat regions are smoothed.
    cv::Mat aPlane = cov / (varGuide + eps);
    b = meanSource - aPlane.mul(meanGuide);
    // Each pixel takes the mean of a and b over all windows that cover it.
    a = {boxMean(aPlane, radius)};
    b = boxMean(b, radius);
}

void colorCoefficients(const std::vector<cv::Mat>& guide, const std::vector<cv::Mat>& meanGuide,
                       const std::vector<cv::Mat>& inverse, const cv::Mat& source, int radius,
                       std::vector<cv::Mat>& a, cv::Mat& b) {
    const cv::Mat meanSource = boxMean(source, radius);
    cv::Mat cov[3];
    for (int i = 0; i < 3; ++i) cov[i] = boxMean(guide[i].mul(source), radius) - meanGuide[i].mul(meanSource);
    // a = (Sigma + eps I)^-1 cov, with the symmetric inverse stored as its six planes
    // (00, 01, 02, 11, 12, 22).
    static const int kIndex[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    a.assign(3, cv::Mat());
    // b starts from the source mean, and each guide channel's term a_i * mean_i is subtracted
    // inside the loop.
    b = meanSource.clone();
    for (int i = 0; i < 3; ++i) {
        // kIndex reads row i of the symmetric inverse from the six stored planes; for example, row
        // 1 uses planes 1, 3 and 4, which are 01, 11 and 12.
        a[i] = inverse[kIndex[i][0]].mul(cov[0]) + inverse[kIndex[i][1]].mul(cov[1]) + inverse[kIndex[i][2]].mul(cov[2]);
        b -= a[i].mul(meanGuide[i]);
    }
    for (cv::Mat& plane : a) plane = boxMean(plane, radius);
    b = boxMean(b, radius);
}

}  // namespace

void fastGuidedFilter(cv::InputArray guideArray, cv::InputArray srcArray, cv::OutputArray dstArray, int radius,
                      double eps, int dDepth, double scale) {
    const cv::Mat guideInput = guideArray.getMat();
    const cv::Mat srcInput = srcArray.getMat();
    CHECK(guideInput.channels() == 1 || guideInput.channels() == 3);
    CHECK(guideInput.size() == srcInput.size());
    CHECK_GE(radius, 1);
    CHECK_GT(eps, 0.0);
    CHECK(scale > 0.0 && scale <= 1.0);
    const int depth = dDepth < 0 ? srcInput.depth() : dDepth;
    const cv::Size fullSize = srcInput.size();

    cv::Mat guide, source;
    guideInput.convertTo(guide, CV_32F);
    srcInput.convertTo(source, CV_32F);
    cv::Mat smallGuide = guide, smallSource = source;
    int smallRadius = radius;
    if (scale < 1.0) {
        cv::resize(guide, smallGuide, cv::Size(), scale, scale, cv::INTER_LINEAR);
        cv::resize(source, smallSource, cv::Size(), scale, scale, cv::INTER_LINEAR);
        // The radius is truncated: radius 4 at scale 0.3 gives 1, while radius 3 at scale 0.25
        // gives 0 and fails the check below.
        smallRadius = static_cast<int>(radius * scale);
        CHECK(!smallGuide.empty() && smallRadius >= 1) << "guided filter scale " << scale << " too small";
    }

    std::vector<cv::Mat> guidePlanes, smallGuidePlanes, sourcePlanes;
    cv::split(guide, guidePlanes);
    cv::split(smallGuide, smallGuidePlanes);
    cv::split(smallSource, sourcePlanes);
    std::vector<cv::Mat> meanGuide(smallGuidePlanes.size());
    for (size_t i = 0; i < smallGuidePlanes.size(); ++i) meanGuide[i] = boxMean(smallGuidePlanes[i], smallRadius);

    // Window statistics of the guide, shared by every source channel.
    cv::Mat varGuide;
    std::vector<cv::Mat> inverse;
    if (smallGuidePlanes.size() == 1) {
        varGuide = boxMean(smallGuidePlanes[0].mul(smallGuidePlanes[0]), smallRadius) - meanGuide[0].mul(meanGuide[0]);
    } else {
        cv::Mat var[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = i; j < 3; ++j) {
                var[i][j] = boxMean(smallGuidePlanes[i].mul(smallGuidePlanes[j]), smallRadius) -
                            meanGuide[i].mul(meanGuide[j]);
                // eps goes on the diagonal only, which makes the matrix Sigma + eps I.
                if (i == j) var[i][j] += eps;
            }
        // Inverse by cofactors (adjugate over determinant).
        const cv::Mat c00 = var[1][1].mul(var[2][2]) - var[1][2].mul(var[1][2]);
        const cv::Mat c01 = var[0][2].mul(var[1][2]) - var[0][1].mul(var[2][2]);
        const cv::Mat c02 = var[0][1].mul(var[1][2]) - var[0][2].mul(var[1][1]);
        const cv::Mat c11 = var[0][0].mul(var[2][2]) - var[0][2].mul(var[0][2]);
        const cv::Mat c12 = var[0][2].mul(var[0][1]) - var[0][0].mul(var[1][2]);
        const cv::Mat c22 = var[0][0].mul(var[1][1]) - var[0][1].mul(var[0][1]);
        // Determinant by expansion along the first row with the cofactors above.
        const cv::Mat det = var[0][0].mul(c00) + var[0][1].mul(c01) + var[0][2].mul(c02);
        // The push order 00, 01, 02, 11, 12, 22 is the layout that kIndex assumes.
        for (const cv::Mat* c : {&c00, &c01, &c02, &c11, &c12, &c22}) inverse.push_back(*c / det);
    }

    std::vector<cv::Mat> outputPlanes(sourcePlanes.size());
    for (size_t channel = 0; channel < sourcePlanes.size(); ++channel) {
        std::vector<cv::Mat> a;
        cv::Mat b;
        if (smallGuidePlanes.size() == 1)
            grayCoefficients(smallGuidePlanes[0], meanGuide[0], varGuide, sourcePlanes[channel], smallRadius, eps, a, b);
        else
            colorCoefficients(smallGuidePlanes, meanGuide, inverse, sourcePlanes[channel], smallRadius, a, b);
        if (scale < 1.0) {
            // The coefficients are enlarged to the original size so that they can be applied to
            // the full-resolution guide planes.
            for (cv::Mat& plane : a) cv::resize(plane, plane, fullSize, 0, 0, cv::INTER_LINEAR);
            cv::resize(b, b, fullSize, 0, 0, cv::INTER_LINEAR);
        }
        // q shares b's buffer (a Mat assignment copies no pixels), so the sum accumulates into b
        // itself.
        cv::Mat q = b;
        for (size_t i = 0; i < a.size(); ++i) q += a[i].mul(guidePlanes[i]);
        outputPlanes[channel] = q;
    }
    cv::Mat output;
    cv::merge(outputPlanes, output);
    // For integer depths convertTo rounds and saturates, for example -3.2 becomes 0 in 8 bits.
    output.convertTo(dstArray, depth);
}

}  // namespace vantor
