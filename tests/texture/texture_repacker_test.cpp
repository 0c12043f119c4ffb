#include "texture/texture_repacker.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using UvLists = std::vector<std::vector<cv::Point2d>>;

// The repacker the pipeline fills for a 4096 by 2048 atlas whose right half holds the
// reconstructed head's own texture: the left half, one block of the right half and a
// 32-pixel square around a chosen point, packed into 2048 by 2048.
vantor::TextureRepacker bustRepacker(cv::Point2d point) {
    vantor::TextureRepacker repacker;
    repacker.sourceRects = {cv::Rect(0, 0, 2048, 2048), cv::Rect(2128, 48, 624, 528),
                            cv::Rect(static_cast<int>(2048 + point.x - 16), static_cast<int>(point.y - 16), 32, 32)};
    repacker.destinationRects = {cv::Rect(0, 0, 2048, 2048), cv::Rect(1024, 0, 624, 528), cv::Rect(0, 0, 32, 32)};
    repacker.outputSize = cv::Size(2048, 2048);
    repacker.fallbackUv = cv::Point2d(16, 48);
    return repacker;
}

}  // namespace

TEST(TextureRepacker, BustAtlasRepackedTo2048) {
    cv::Mat atlas(2048, 4096, CV_8UC3, cv::Scalar(10, 20, 30));
    atlas(cv::Rect(2048, 0, 2048, 2048)).setTo(cv::Scalar(200, 100, 50));
    atlas.at<cv::Vec3b>(48, 2128) = cv::Vec3b(1, 2, 3);
    const vantor::TextureRepacker repacker = bustRepacker(cv::Point2d(300.7, 1000.2));
    repacker.repackTexture(atlas);
    ASSERT_EQ(atlas.size(), cv::Size(2048, 2048));
    EXPECT_EQ(atlas.at<cv::Vec3b>(48 + 10, 100), cv::Vec3b(10, 20, 30));
    EXPECT_EQ(atlas.at<cv::Vec3b>(0, 1024), cv::Vec3b(1, 2, 3));          // copied exactly
    EXPECT_EQ(atlas.at<cv::Vec3b>(100, 1100), cv::Vec3b(200, 100, 50));
    EXPECT_EQ(atlas.at<cv::Vec3b>(5, 5), cv::Vec3b(200, 100, 50));        // the square, over the left half

    UvLists uv = {{{100, 100}, {3000, 300}, {2400, 100}},    // left half, rest block... and one outside
                  {{2128, 48}, {2751, 575}, {2300, 200}},    // inside the block, both last pixels
                  {{2752, 100}, {2200, 100}, {2200, 100}},   // x + w: outside
                  {}};
    repacker.repackUvMapping(uv);
    EXPECT_EQ(uv[0], (std::vector<cv::Point2d>(3, cv::Point2d(16, 48))));
    EXPECT_EQ(uv[1][0], cv::Point2d(1024, 0));
    EXPECT_EQ(uv[1][1], cv::Point2d(1647, 527));
    EXPECT_EQ(uv[1][2], cv::Point2d(1196, 152));
    EXPECT_EQ(uv[2], (std::vector<cv::Point2d>(3, cv::Point2d(16, 48))));
    EXPECT_TRUE(uv[3].empty());
}

TEST(TextureRepacker, ResizedPairsResampleBicubically) {
    cv::Mat texture(8, 8, CV_8UC1, cv::Scalar(0));
    texture(cv::Rect(0, 0, 4, 4)).setTo(90);
    vantor::TextureRepacker repacker;
    repacker.sourceRects = {cv::Rect(0, 0, 4, 4), cv::Rect(4, 4, 4, 4)};
    repacker.destinationRects = {cv::Rect(0, 0, 8, 8), cv::Rect(2, 2, 2, 2)};
    repacker.outputSize = cv::Size(10, 10);
    repacker.repackTexture(texture);
    ASSERT_EQ(texture.size(), cv::Size(10, 10));
    EXPECT_EQ(texture.at<uchar>(0, 0), 90);
    EXPECT_EQ(texture.at<uchar>(7, 7), 90);
    EXPECT_EQ(texture.at<uchar>(2, 2), 0);  // later pair over the earlier one
    EXPECT_EQ(texture.at<uchar>(9, 9), 0);  // outside every destination

    UvLists uv = {{{1, 1}, {3, 2}, {0, 0}}};
    repacker.repackUvMapping(uv);
    EXPECT_EQ(uv[0][0], cv::Point2d(2, 2));
    EXPECT_EQ(uv[0][1], cv::Point2d(6, 4));
}

// A rectangle outside either image must be refused before anything is written, and a
// repacker with fewer source than destination rectangles must not read past them.
TEST(TextureRepacker, RectanglesOutsideTheImagesAreRefused) {
    const cv::Mat original(64, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    const std::vector<std::pair<vantor::TextureRepacker, std::string>> cases = {
        {{{cv::Rect(40, 0, 32, 32)}, {cv::Rect(0, 0, 32, 32)}, cv::Size(32, 32), {}}, "source rectangle"},
        {{{cv::Rect(0, 0, 32, 32)}, {cv::Rect(8, 0, 32, 32)}, cv::Size(32, 32), {}}, "destination rectangle"},
        {{{cv::Rect(-1, 0, 8, 8)}, {cv::Rect(0, 0, 8, 8)}, cv::Size(32, 32), {}}, "source rectangle"},
        {{{}, {cv::Rect(0, 0, 8, 8)}, cv::Size(32, 32), {}}, "sourceRects.size() >= destinationRects.size()"},
    };
    for (const auto& entry : cases) {
        cv::Mat texture = original.clone();
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { entry.first.repackTexture(texture); }, entry.second))
            << entry.second;
        EXPECT_EQ(texture.size(), original.size());
        EXPECT_EQ(cv::norm(texture, original, cv::NORM_INF), 0.0);
    }
    UvLists uv = {{{1, 1}}};
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { cases[3].first.repackUvMapping(uv); }, "sourceRects.size()"));

    // An empty repacker: a black output and every face with corners on the fallback.
    vantor::TextureRepacker empty;
    empty.outputSize = cv::Size(4, 2);
    empty.fallbackUv = cv::Point2d(1, 1);
    cv::Mat texture = original.clone();
    empty.repackTexture(texture);
    EXPECT_EQ(texture.size(), cv::Size(4, 2));
    EXPECT_EQ(cv::countNonZero(texture.reshape(1)), 0);
}
