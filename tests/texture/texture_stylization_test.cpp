#include "texture/texture_stylization.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "texture/fast_guided_filter.h"
#include "test_support.h"

namespace {

// A small colour image with smooth shading, a sharp vertical edge and noise.
cv::Mat testImage(cv::Size size = cv::Size(64, 48)) {
    cv::Mat image(size, CV_8UC3);
    cv::RNG rng(3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const int base = x < size.width / 2 ? 60 + y : 180 - y / 2;
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(base + rng.uniform(-12, 12)),
                                                  cv::saturate_cast<uchar>(base / 2 + rng.uniform(-12, 12)),
                                                  cv::saturate_cast<uchar>(255 - base + rng.uniform(-12, 12)));
        }
    return image;
}

double maxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

}  // namespace

// At full scale the filter is the guided filter: it agrees with OpenCV's contrib filter
// (used here as a black-box reference) for colour and grey guides.
TEST(FastGuidedFilter, FullScaleMatchesTheReferenceGuidedFilter) {
    const cv::Mat image = testImage();
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    for (const cv::Mat& guide : {image, grey}) {
        for (int radius : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << guide.channels() << " channels, radius " << radius);
            cv::Mat ours, reference;
            vantor::fastGuidedFilter(guide, image, ours, radius, 400.0, -1, 1.0);
            cv::ximgproc::guidedFilter(guide, image, reference, radius, 400.0, -1);
            ASSERT_EQ(ours.type(), CV_8UC3);
            EXPECT_LE(maxDifference(ours, reference), 1.0);
        }
    }
}

// The subsampled variant approximates the full filter, smooths noise and keeps the edge.
TEST(FastGuidedFilter, SubsampledVariantSmoothsAndKeepsEdges) {
    const cv::Mat image = testImage(cv::Size(128, 96));
    cv::Mat fast, full;
    vantor::fastGuidedFilter(image, image, fast, 10, 400.0, -1, 0.25);
    vantor::fastGuidedFilter(image, image, full, 10, 400.0, -1, 1.0);
    ASSERT_EQ(fast.size(), image.size());
    cv::Mat difference;
    cv::absdiff(fast, full, difference);
    EXPECT_LT(cv::mean(difference.reshape(1))[0], 3.0);

    // Noise: the local spread inside a flat-shaded strip drops.
    const cv::Rect strip(8, 40, 40, 16);
    cv::Scalar mean, before, after;
    cv::meanStdDev(image(strip), mean, before);
    cv::meanStdDev(fast(strip), mean, after);
    EXPECT_LT(after[0], before[0] * 0.7);
    // Edge: the two columns either side of the step keep most of the jump.
    const double jumpBefore = cv::mean(image.col(68))[0] - cv::mean(image.col(59))[0];
    const double jumpAfter = cv::mean(fast.col(68))[0] - cv::mean(fast.col(59))[0];
    EXPECT_GT(jumpAfter, 0.8 * jumpBefore);

    cv::Mat floats;
    vantor::fastGuidedFilter(image, image, floats, 10, 400.0, CV_32F, 0.25);
    EXPECT_EQ(floats.type(), CV_32FC3);
}

TEST(StylizeTexture, DefaultRegionsScaleWithTheTexture) {
    EXPECT_EQ(vantor::stylizationRegions(cv::Size(1024, 1024)),
              (std::vector<cv::Rect>{{0, 0, 768, 768}, {818, 358, 105, 105}, {867, 156, 108, 102}}));
    EXPECT_EQ(vantor::stylizationRegions(cv::Size(2048, 2048)),
              (std::vector<cv::Rect>{{0, 0, 1536, 1536}, {1635, 717, 210, 210}, {1734, 312, 216, 204}}));
    EXPECT_EQ(vantor::stylizationRegions(cv::Size(1024, 512))[1], cv::Rect(818, 179, 105, 52));  // 52.5 to even
}

// With a region only that region is filtered (and nothing is darkened): outside it the
// texture is untouched, and a flat patch inside stays flat.
TEST(StylizeTexture, ExplicitRegionFiltersOnlyThatRegion) {
    cv::Mat texture = testImage(cv::Size(96, 96));
    texture(cv::Rect(24, 24, 48, 48)).setTo(cv::Scalar(20, 120, 220));
    const cv::Mat before = texture.clone();
    const cv::Rect region(8, 8, 80, 80);
    vantor_test::VerboseLog verbose;
    const std::string log = vantor_test::captureStderr([&] { vantor::stylizeTexture(texture, &region); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "filter time: "));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "cartoonify time: "));
    cv::Mat outside = cv::Mat(texture.size(), CV_8UC1, cv::Scalar(255));
    outside(region).setTo(0);
    cv::Mat difference, changed;
    cv::absdiff(texture, before, difference);
    cv::cvtColor(difference, changed, cv::COLOR_BGR2GRAY);
    changed = changed > 0;
    EXPECT_EQ(cv::countNonZero(changed & outside), 0);
    EXPECT_GT(cv::countNonZero(changed), 0);
    EXPECT_LE(maxDifference(texture(cv::Rect(42, 42, 12, 12)), before(cv::Rect(42, 42, 12, 12))), 1.0);
}

// Flat and black regions have nothing to darken; a thin dark line on a bright ground is
// darkened further while the ground far from it keeps its colour.
TEST(Cartoonify, DarkensLinesOnlyWhereThereAreEdges) {
    cv::Mat texture(64, 96, CV_8UC3, cv::Scalar(0, 0, 0));
    texture(cv::Rect(32, 0, 32, 64)).setTo(cv::Scalar(90, 150, 200));  // flat
    cv::Mat lined(64, 32, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::line(lined, cv::Point(16, 0), cv::Point(16, 63), cv::Scalar(120, 120, 120), 1);
    lined.copyTo(texture(cv::Rect(64, 0, 32, 64)));
    const cv::Mat before = texture.clone();
    const std::vector<cv::Rect> regions{{0, 0, 32, 64}, {32, 0, 32, 64}, {64, 0, 32, 64}};
    vantor::cartoonify(regions, texture);

    EXPECT_EQ(maxDifference(texture(regions[0]), before(regions[0])), 0.0);  // black stays black
    // Flat: the HLS round trip may move a value by one step, nothing more.
    EXPECT_LE(maxDifference(texture(regions[1]), before(regions[1])), 1.0);
    const cv::Mat result = texture(regions[2]);
    EXPECT_LT(result.at<cv::Vec3b>(32, 16)[0], 100);                            // the line darkens
    EXPECT_LE(maxDifference(result.colRange(0, 8), lined.colRange(0, 8)), 1.0);  // the far ground does not
}

TEST(StylizeTexture, WrongTextureOrRegionRaisesOpenCVErrors) {
    cv::Mat grey(32, 32, CV_8UC1, cv::Scalar(9));
    const cv::Rect inside(0, 0, 16, 16);
    EXPECT_THROW(vantor::stylizeTexture(grey, &inside), cv::Exception);
    cv::Mat texture(32, 32, CV_8UC3, cv::Scalar::all(9));
    const cv::Rect outside(20, 20, 16, 16);
    EXPECT_THROW(vantor::stylizeTexture(texture, &outside), cv::Exception);
    EXPECT_EQ(cv::countNonZero(texture.reshape(1) != 9), 0);
}

// Without a region: the first default region is filtered and every default region is
// darkened along its lines; pixels outside all of them stay. At 256 by 256 the regions
// are (0, 0, 192, 192), (204, 90, 26, 26) and (217, 39, 27, 26).
TEST(StylizeTexture, DefaultRegionsAreFilteredAndCartoonified) {
    cv::Mat texture(256, 256, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::line(texture, cv::Point(217, 90), cv::Point(217, 115), cv::Scalar(120, 120, 120), 1);  // in region 1
    cv::line(texture, cv::Point(240, 130), cv::Point(240, 250), cv::Scalar(120, 120, 120), 1);  // in none
    testImage(cv::Size(192, 192)).copyTo(texture(cv::Rect(0, 0, 192, 192)));
    const cv::Mat before = texture.clone();
    vantor::stylizeTexture(texture, nullptr);
    EXPECT_LT(texture.at<cv::Vec3b>(100, 217)[0], 100);  // darkened
    EXPECT_EQ(maxDifference(texture(cv::Rect(232, 120, 24, 136)), before(cv::Rect(232, 120, 24, 136))), 0.0);
    EXPECT_GT(maxDifference(texture(cv::Rect(0, 0, 192, 192)), before(cv::Rect(0, 0, 192, 192))), 0.0);
}
