/*
 * Exercises resizeImagePyramidal, resizeImagePyramidalIfNecessary and applySimilarityToImage from
 * outside. The cases cover exact output sizes, when halving happens, buffer sharing when nothing
 * changes, the scale-up warning, warp positions and borders, and the exact check text for each
 * refused argument. Failed checks are caught with failsWithCheck, and logged warnings are read
 * back through warningsOf.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/check.h"
#include "test_support.h"
#include "utils/pyramidal_resize.h"

using vantor::applySimilarityToImage;
using vantor::resizeImagePyramidal;
using vantor::resizeImagePyramidalIfNecessary;
using vantor_test::failsWithCheck;

namespace {

// Full text of the warning logged on enlargement, compared against captured WARNING lines by
// hasLogLine in two tests.
const char kScaleUpWarning[] = "resizeImagePyramidal is used to scale up. But pyramidal way was tested to scale "
                               "down only. So cv::resize with given interpolation will be applied once.";

// Runs `body` with WARNING lines shown and returns what was logged.
std::string warningsOf(const std::function<void()>& body) {
    // The glog threshold is saved and restored so later tests keep their level. Lowering it to
    // WARNING is what lets the warning reach the captured stderr.
    const int saved = FLAGS_minloglevel;
    FLAGS_minloglevel = google::GLOG_WARNING;
    const std::string log = vantor_test::captureStderr(body);
    FLAGS_minloglevel = saved;
    return log;
}

// Builds [a -b tx; b a ty], a rotation scaled by hypot(a, b) plus a translation. For example, (0,
// 1, 45, 2) maps (x, y) to (-y + 45, x + 2).
cv::Mat similarity(double a, double b, double tx, double ty) {
    return (cv::Mat_<double>(2, 3) << a, -b, tx, b, a, ty);
}

}  // namespace

TEST(PyramidalResize, HitsTheExactTarget) {
    struct Case {
        cv::Size input, size;
        double f;
        cv::Size expected;
    };
    // Rows with size {0, 0} take the target from f on both axes, and the expected sizes round to
    // the nearest pixel: 1003 * 960 / 1001 = 961.9 becomes 962. Rows with f = 0 give the size
    // directly, including an uneven change (1000 by 800 to 999 by 801), a tiny 1 by 1 target, and
    // a doubling by f = 2.
    const Case cases[] = {
        {{4000, 3000}, {0, 0}, 960.0 / 3000, {1280, 960}},
        {{3000, 4000}, {0, 0}, 960.0 / 3000, {960, 1280}},
        {{1001, 1003}, {0, 0}, 960.0 / 1001, {960, 962}},
        {{1000, 800}, {200, 160}, 0, {200, 160}},
        {{1000, 800}, {600, 500}, 0, {600, 500}},
        {{1000, 800}, {999, 801}, 0, {999, 801}},
        {{480, 640}, {0, 0}, 2.0, {960, 1280}},
        {{7, 5}, {1, 1}, 0, {1, 1}},
    };
    for (const Case& c : cases) {
        const cv::Mat input(c.input, CV_8UC3, cv::Scalar(1, 2, 3));
        const cv::Mat out = resizeImagePyramidal(input, c.size, c.f, c.f, cv::INTER_CUBIC);
        EXPECT_EQ(out.size(), c.expected) << c.input << " " << c.size << " " << c.f;
        // The element type must come through every path unchanged, enlargement included.
        EXPECT_EQ(out.type(), CV_8UC3);
    }
}

TEST(PyramidalResize, HalvesWhileBothSidesAreMoreThanTwiceTheTarget) {
    // Nearest-neighbour halving picks every other pixel, so a checkerboard of 2 by 2
    // blocks turns uniform after two halvings and stays a checkerboard after none.
    cv::Mat board(800, 1000, CV_8UC1);
    for (int y = 0; y < board.rows; ++y) {
        // Each 2 by 2 block has one value and neighbouring blocks alternate between 0 and 255. For
        // example, (0, 0) and (1, 1) are 0 while (2, 0) is 255.
        for (int x = 0; x < board.cols; ++x) board.at<uchar>(y, x) = ((x / 2 + y / 2) % 2) * 255;
    }
    // Starting at 1000 by 800, both sides exceed twice 200 by 160, and after one halving 500 by
    // 400 still does. At 250 by 200 they no longer do, so a final resize reaches the target.
    const cv::Mat small = resizeImagePyramidal(board, cv::Size(200, 160), 0, 0, cv::INTER_NEAREST);
    EXPECT_EQ(small.size(), cv::Size(200, 160));
    double low, high;
    cv::minMaxLoc(small, &low, &high);
    EXPECT_EQ(low, high);  // halved twice: 500 by 400, then 250 by 200

    // 1000 is less than twice 600, so no halving step runs and the 2 by 2 blocks survive into the
    // output.
    const cv::Mat near = resizeImagePyramidal(board, cv::Size(600, 500), 0, 0, cv::INTER_NEAREST);
    cv::minMaxLoc(near, &low, &high);
    EXPECT_NE(low, high);  // a single resize straight to the target
}

TEST(PyramidalResize, SameSizeSharesAndScalingUpWarns) {
    const cv::Mat input(20, 30, CV_8UC1, cv::Scalar(9));
    // An unchanged size returns a header over the input's own buffer, so writing to the result
    // also changes the input.
    EXPECT_EQ(resizeImagePyramidal(input, cv::Size(30, 20), 0, 0, cv::INTER_LINEAR).data, input.data);
    cv::Mat out;
    // The IfNecessary variant shares the buffer the same way when the sizes match, and resizes
    // into out otherwise.
    resizeImagePyramidalIfNecessary(input, out, cv::Size(30, 20));
    EXPECT_EQ(out.data, input.data);
    resizeImagePyramidalIfNecessary(input, out, cv::Size(10, 5));
    EXPECT_EQ(out.size(), cv::Size(10, 5));

    // f = 2 with a zero size doubles the image and must log the fixed warning. Shrinking to 15 by
    // 10 must log nothing about scaling up.
    std::string log = warningsOf([&] { resizeImagePyramidal(input, cv::Size(0, 0), 2.0, 2.0, cv::INTER_CUBIC); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', kScaleUpWarning));
    log = warningsOf([&] { resizeImagePyramidal(input, cv::Size(15, 10), 0, 0, cv::INTER_CUBIC); });
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'W', "scale up"));
}

// Interpolation 1 is cv::INTER_LINEAR. Each call breaks exactly one precondition, and the expected
// text names it.
TEST(PyramidalResize, BadArgumentsFailTheChecks) {
    const cv::Mat input(20, 30, CV_8UC1);
    EXPECT_TRUE(failsWithCheck([&] { resizeImagePyramidal(cv::Mat(), cv::Size(5, 5), 0, 0, 1); },
                               "Check failed: srcImage.rows >= 1 && srcImage.cols >= 1 "));
    // A size with one zero side is treated as the zero-size form, so it fails the check that both
    // sides be zero.
    EXPECT_TRUE(failsWithCheck([&] { resizeImagePyramidal(input, cv::Size(100, 0), 0, 0, 1); },
                               "Check failed: finalSize.width == 0 && finalSize.height == 0 "));
    // fx = 0 next to fy = 0.5 fails because under a zero size both factors must be positive.
    EXPECT_TRUE(failsWithCheck(
        [&] { resizeImagePyramidal(input, cv::Size(0, 0), 0, 0.5, 1); },
        "Check failed: fx > std::numeric_limits<double>::epsilon() && fy > std::numeric_limits<double>::epsilon() "
        "fx and fy must be positive when dst size is zero."));
    EXPECT_TRUE(failsWithCheck([&] { resizeImagePyramidal(input, cv::Size(100, 100), 0.5, 0.5, 1); },
                               "Check failed: std::abs(fx) < std::numeric_limits<double>::epsilon() && "
                               "std::abs(fy) < std::numeric_limits<double>::epsilon() fx and fy must be zero when dst "
                               "size is positive."));
    EXPECT_TRUE(failsWithCheck([&] { resizeImagePyramidal(input, cv::Size(-4, 5), 0, 0, 1); },
                               "Check failed: finalSize.width >= 1 && finalSize.height >= 1 "));
}

TEST(SimilarityWarp, TranslatesAndRotatesSyntheticImages) {
    cv::Mat image = cv::Mat::zeros(40, 50, CV_8UC1);
    image.at<uchar>(10, 5) = 200;  // x 5, y 10

    // Scale one with translation (7, -3) moves the lit pixel from (5, 10) to (12, 7). A zero size
    // keeps the input size.
    cv::Mat out = applySimilarityToImage(image, similarity(1, 0, 7, -3), cv::Size(0, 0), cv::Scalar(0),
                                         cv::INTER_NEAREST);
    ASSERT_EQ(out.size(), image.size());
    cv::Point at;
    cv::minMaxLoc(out, nullptr, nullptr, nullptr, &at);
    EXPECT_EQ(at, cv::Point(12, 7));

    // 90 degrees: (x, y) goes to (-y + 45, x + 2).
    out = applySimilarityToImage(image, similarity(0, 1, 45, 2), cv::Size(0, 0), cv::Scalar(0), cv::INTER_NEAREST);
    cv::minMaxLoc(out, nullptr, nullptr, nullptr, &at);
    // (5, 10) maps to (-10 + 45, 5 + 2).
    EXPECT_EQ(at, cv::Point(35, 7));

    // The worked example: scale 0.5 with a fixed size, the translation applied at
    // scale one first (moves the point by (20, 40) before halving).
    cv::Mat big = cv::Mat::zeros(128, 128, CV_8UC1);
    // An 8 by 8 white square with its top-left at (10, 20).
    big(cv::Rect(10, 20, 8, 8)).setTo(255);
    out = applySimilarityToImage(big, similarity(0.5, 0, 10, 20), cv::Size(64, 64), cv::Scalar(0), cv::INTER_NEAREST);
    ASSERT_EQ(out.size(), cv::Size(64, 64));
    // Either way, (10, 20) lands on (0.5 * 10 + 10, 0.5 * 20 + 20) = (15, 30), and the 8 pixel
    // side halves to 4.
    EXPECT_EQ(cv::boundingRect(out), cv::Rect(15, 30, 4, 4));
}

TEST(SimilarityWarp, OutputSizeAndBorders) {
    const cv::Mat image(50, 100, CV_8UC3, cv::Scalar(100, 100, 100));
    std::string log = warningsOf([&] {
        // Scale 2 with a zero size gives twice the input, 200 by 100, and logs the same scale-up
        // warning as resizeImagePyramidal.
        const cv::Mat out = applySimilarityToImage(image, similarity(2, 0, 0, 0), cv::Size(0, 0), cv::Scalar(), 1);
        EXPECT_EQ(out.size(), cv::Size(200, 100));
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', kScaleUpWarning));

    const cv::Mat square(9, 9, CV_8UC1, cv::Scalar(100));
    // Scale 3: 10 / 3 rounds to 3, scaled back to 9, so the last row and column stay border.
    cv::Mat out = applySimilarityToImage(square, similarity(3, 0, 0, 0), cv::Size(10, 10), cv::Scalar(7),
                                         cv::INTER_NEAREST);
    ASSERT_EQ(out.size(), cv::Size(10, 10));
    // Row 9 and column 9 must hold only the border value 7, and the 9 by 9 corner only the image
    // value 100.
    EXPECT_EQ(cv::countNonZero(out.row(9) != 7), 0);
    EXPECT_EQ(cv::countNonZero(out.col(9) != 7), 0);
    EXPECT_EQ(cv::countNonZero(out(cv::Rect(0, 0, 9, 9)) != 100), 0);
    // 11 / 3 rounds to 4, scaled to 12 and cut to 11: no border left.
    out = applySimilarityToImage(square, similarity(3, 0, 0, 0), cv::Size(11, 11), cv::Scalar(7), cv::INTER_NEAREST);
    EXPECT_EQ(out.size(), cv::Size(11, 11));
    EXPECT_EQ(cv::countNonZero(out != 100), 0);
}

// A scale so small that the image at scale one would take terabytes (dstSize / scale,
// as from landmarks collapsed into a speck): the whole image falls on one pixel.
TEST(SimilarityWarp, TinyScaleWarpsInOneStep) {
    const cv::Mat image(100, 100, CV_8UC1, cv::Scalar(200));
    const cv::Mat out = applySimilarityToImage(image, similarity(1e-5, 0, 20, 30), cv::Size(64, 64), cv::Scalar(0),
                                               cv::INTER_LINEAR);
    ASSERT_EQ(out.size(), cv::Size(64, 64));
    // The origin maps to (20, 30). At scale 1e-5 every source pixel falls within a fraction of a
    // pixel of it, so exactly one output pixel is set and it keeps the full value 200.
    EXPECT_EQ(out.at<uchar>(30, 20), 200);
    EXPECT_EQ(cv::countNonZero(out), 1);
}

// Each call breaks one rule: empty image, wrong matrix shape, float instead of double, a
// non-similarity, a zero-sided size, and zero scale.
TEST(SimilarityWarp, RefusesWhatIsNotASimilarity) {
    const cv::Mat image(10, 10, CV_8UC1);
    const cv::Scalar border;
    EXPECT_TRUE(failsWithCheck([&] { applySimilarityToImage(cv::Mat(), similarity(1, 0, 0, 0), {}, border, 1); },
                               "Check failed: !srcImage.empty() "));
    EXPECT_TRUE(failsWithCheck([&] { applySimilarityToImage(image, cv::Mat::eye(3, 3, CV_64F), {}, border, 1); },
                               "Check failed: sRT.rows == 2 && sRT.cols == 3 "));
    cv::Mat floats;
    similarity(1, 0, 0, 0).convertTo(floats, CV_32F);
    EXPECT_TRUE(failsWithCheck([&] { applySimilarityToImage(image, floats, {}, border, 1); },
                               "Check failed: sRT.type() == CV_64FC1 "));
    // Here both off-diagonal entries are +0.1, which does not fit the [a -b; b a] pattern a
    // similarity needs.
    const cv::Mat shear = (cv::Mat_<double>(2, 3) << 1, 0.1, 0, 0.1, 1, 0);
    EXPECT_TRUE(failsWithCheck([&] { applySimilarityToImage(image, shear, {}, border, 1); },
                               "This is not similarity matrix."));
    EXPECT_TRUE(failsWithCheck(
        [&] { applySimilarityToImage(image, similarity(1, 0, 0, 0), cv::Size(5, 0), border, 1); },
        "Check failed: dstSize.width > 0 && dstSize.height > 0 "));
    // a = b = 0 gives zero scale, and it is refused even though the size is valid.
    EXPECT_TRUE(failsWithCheck(
        [&] { applySimilarityToImage(image, similarity(0, 0, 3, 4), cv::Size(5, 5), border, 1); },
        "Similarity matrix has no usable scale"));
}
