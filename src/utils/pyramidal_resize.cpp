#include "utils/pyramidal_resize.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "core/check.h"

namespace vantor {
namespace {

// The most pixels, as a multiple of the larger of the input and the result, that the
// image at scale one may take before the scale is applied. The program's own warps stay
// below 9 (a landmark stage's crop of a face, its mean shape within the input); a
// similarity fitted to landmarks that collapsed into a speck asks for hundreds to
// billions, gigabytes to terabytes at once.
constexpr double kMaxIntermediateShare = 64;

}  // namespace

cv::Mat resizeImagePyramidal(const cv::Mat& srcImage, const cv::Size& finalSize, double fx, double fy,
                             int interpolation) {
    CHECK(srcImage.rows >= 1 && srcImage.cols >= 1);
    cv::Size target = finalSize;
    if (finalSize.width == 0 || finalSize.height == 0) {
        CHECK(finalSize.width == 0 && finalSize.height == 0);
        CHECK(fx > std::numeric_limits<double>::epsilon() && fy > std::numeric_limits<double>::epsilon())
            << "fx and fy must be positive when dst size is zero.";
        target = cv::Size(cvRound(fx * srcImage.cols), cvRound(fy * srcImage.rows));
    } else {
        CHECK(std::abs(fx) < std::numeric_limits<double>::epsilon() &&
              std::abs(fy) < std::numeric_limits<double>::epsilon())
            << "fx and fy must be zero when dst size is positive.";
        CHECK(finalSize.width >= 1 && finalSize.height >= 1);
    }
    if (target.width > srcImage.cols || target.height > srcImage.rows) {
        LOG(WARNING) << "resizeImagePyramidal is used to scale up. But pyramidal way was tested to scale down only. "
                        "So cv::resize with given interpolation will be applied once.";
    }

    cv::Mat working = srcImage;
    while (working.rows * 0.5 > target.height && working.cols * 0.5 > target.width) {
        cv::Mat half;
        cv::resize(working, half, cv::Size(), 0.5, 0.5, interpolation);
        working = half;
    }
    if (working.size() == target) return working;
    cv::Mat result;
    cv::resize(working, result, target, 0, 0, interpolation);
    return result;
}

void resizeImagePyramidalIfNecessary(const cv::Mat& input, cv::Mat& output, const cv::Size& size) {
    if (input.cols != size.width || input.rows != size.height) {
        output = resizeImagePyramidal(input, size, 0, 0, cv::INTER_CUBIC);
    } else {
        output = input;
    }
}

cv::Mat applySimilarityToImage(const cv::Mat& srcImage, const cv::Mat& sRT, const cv::Size& dstSize,
                               const cv::Scalar& borderValue, int interpolation) {
    CHECK(!srcImage.empty());
    CHECK(sRT.rows == 2 && sRT.cols == 3);
    CHECK(sRT.type() == CV_64FC1);
    CHECK(std::abs(sRT.at<double>(0,0) - sRT.at<double>(1,1)) < std::numeric_limits<double>::epsilon() && std::abs(sRT.at<double>(0,1) + sRT.at<double>(1,0)) < std::numeric_limits<double>::epsilon())
        << "This is not similarity matrix.";
    const bool fixedSize = dstSize.width > 0 || dstSize.height > 0;
    if (fixedSize) CHECK(dstSize.width > 0 && dstSize.height > 0);

    const double scale = std::sqrt(sRT.at<double>(0, 1) * sRT.at<double>(0, 1) + sRT.at<double>(0, 0) * sRT.at<double>(0, 0));
    // A zero (or non-finite) scale has no inverse: the sizes below would be undefined.
    CHECK(scale > std::numeric_limits<double>::epsilon() && std::isfinite(scale))
        << "Similarity matrix has no usable scale: " << scale;
    const double inverse = 1.0 / scale;

    if (fixedSize) {
        // The image at scale one would hold dstSize / scale, mostly border when the scale is
        // tiny: warped in one step instead, the whole input falling on a few pixels.
        const double intermediateArea = dstSize.width * inverse * (dstSize.height * inverse);
        const double larger = std::max(srcImage.size().area(), dstSize.area());
        if (!(intermediateArea <= kMaxIntermediateShare * larger)) {
            cv::Mat result;
            cv::warpAffine(srcImage, result, sRT, dstSize, interpolation, cv::BORDER_CONSTANT, borderValue);
            return result;
        }
    }
    const cv::Size intermediate = dstSize.width > 0
                                      ? cv::Size(cvRound(dstSize.width * inverse), cvRound(dstSize.height * inverse))
                                      : srcImage.size();
    const cv::Mat rotation = sRT * inverse;
    cv::Mat warped;
    cv::warpAffine(srcImage, warped, rotation, intermediate, interpolation, cv::BORDER_CONSTANT, borderValue);
    const cv::Mat scaled = resizeImagePyramidal(warped, cv::Size(0, 0), scale, scale, interpolation);
    if (!fixedSize) return scaled;

    cv::Mat result(dstSize, srcImage.type(), borderValue);
    const cv::Rect common(0, 0, std::min(scaled.cols, dstSize.width), std::min(scaled.rows, dstSize.height));
    scaled(common).copyTo(result(common));
    return result;
}

}  // namespace vantor
