#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "attributes/hog_detect.h"
#include "compute/task_pool.h"

namespace {

using vantor::fvec;
using vantor::rect_detection;

TEST(HogDetect, PyramidLevelCount) {
    struct Case {
        int cols, rows, levels;
    };
    // Levels shrink by 5/6 while both sides stay at least 64 pixels; level 0 always counts.
    const Case cases[] = {{640, 480, 12}, {50, 50, 1}, {64, 64, 1}, {77, 77, 2}, {1920, 1080, 16}, {2000, 40, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << " x " << c.rows);
        EXPECT_EQ(vantor::dlib_level_count(c.cols, c.rows), c.levels);
    }
}

// The separable passes equal the full 10 by 10 filter col[r] * row[c] applied with its
// top-left cell 5 cells up and left of the output position.
TEST(HogDetect, SeparableFilterMatchesTheFullFilter) {
    const int rows = 17, cols = 23;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> plane(rows * cols), rowTaps(10), colTaps(10), tmp(rows * cols);
    for (float& v : plane) v = d(rng);
    for (float& v : rowTaps) v = d(rng);
    for (float& v : colTaps) v = d(rng);
    std::vector<float> out(rows * cols, 0.5f);

    cv::Rect valid;
    vantor::filter_image_separable(&valid, plane.data(), rows, cols, out.data(), rowTaps.data(), colTaps.data(), 10,
                                   10, tmp.data());
    EXPECT_EQ(valid, cv::Rect(5, 5, cols - 9, rows - 9));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            float expected = 0.5f;
            if (valid.contains({x, y}))
                for (int r = 0; r < 10; ++r)
                    for (int c = 0; c < 10; ++c) expected += plane[(y - 5 + r) * cols + (x - 5 + c)] * colTaps[r] * rowTaps[c];
            ASSERT_NEAR(out[y * cols + x], expected, 1e-4f) << x << ", " << y;
        }
    }
}

TEST(HogDetect, OverlapRule) {
    struct Case {
        const char* name;
        cv::Rect kept, candidate;
        bool overlapping;
    };
    const Case cases[] = {
        {"apart on both axes", {0, 0, 10, 10}, {20, 20, 10, 10}, false},
        {"touching edges", {0, 0, 10, 10}, {10, 0, 10, 10}, false},
        {"identical", {5, 5, 10, 10}, {5, 5, 10, 10}, true},
        // 10 / 100 over the enclosing box, but the candidate is fully covered.
        {"small candidate inside", {0, 0, 100, 100}, {40, 40, 10, 10}, true},
        {"small kept inside the candidate", {40, 40, 10, 10}, {0, 0, 100, 100}, true},
        // 50 / 150 = 0.333 over the enclosing box (> 0.33008), half of either box.
        {"half shifted", {0, 0, 100, 100}, {50, 0, 100, 100}, true},
        // 40 / 160 = 0.25 over the enclosing box, 0.4 of either box.
        {"sixty shifted", {0, 0, 100, 100}, {60, 0, 100, 100}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vantor::overlaps(c.kept, c.candidate, 0.33008212f, 0.78857142f), c.overlapping);
    }
    fvec<rect_detection> kept;
    EXPECT_FALSE(vantor::overlaps_any_box(kept, {0, 0, 10, 10}, 0.33008212f, 0.78857142f));
    kept.append(2);
    kept[0].rect = {100, 100, 10, 10};
    kept[1].rect = {0, 0, 10, 10};
    EXPECT_TRUE(vantor::overlaps_any_box(kept, {1, 1, 9, 9}, 0.33008212f, 0.78857142f));
    EXPECT_FALSE(vantor::overlaps_any_box(kept, {50, 50, 10, 10}, 0.33008212f, 0.78857142f));
}

// A model without filters scores every window 0, so every window passes when the
// threshold is below the bias: what is kept shows the levels and boxes scanned.
struct FlatModel {
    std::unique_ptr<vantor::dlib_classifier, void (*)(vantor::dlib_classifier*)> model{new vantor::dlib_classifier(),
                                                                                      vantor::free_dlib_classifier};
    explicit FlatModel(double bias) {
        model->weights.append(3101);
        model->weights[3100] = bias;
    }
};

TEST(HogDetect, ScoresAreRelativeToTheBiasAndBoxesAreSquare) {
    FlatModel flat(1.0);
    cv::Mat image(300, 400, CV_8UC1);
    cv::randu(image, 0, 256);
    fvec<rect_detection> out;
    out.append(3);  // emptied by the call
    vantor::dlib_detect(flat.model.get(), image, out, nullptr, -1.0);
    ASSERT_GT(out.size, 0u);
    std::vector<int> levels(vantor::dlib_level_count(image.cols, image.rows), 0);
    for (uint64_t i = 0; i < out.size; ++i) {
        EXPECT_DOUBLE_EQ(out[i].score, -1.0);
        EXPECT_EQ(out[i].rect.width, out[i].rect.height);
        ASSERT_LT(out[i].level, static_cast<int>(levels.size()));
        ++levels[out[i].level];
        for (uint64_t j = 0; j < i; ++j)
            EXPECT_FALSE(vantor::overlaps(out[j].rect, out[i].rect, 0.33008212f, 0.78857142f)) << i << " " << j;
    }
    // A window at level 0 is 72 pixels wide (80 at the left border).
    for (uint64_t i = 0; i < out.size; ++i)
        if (out[i].level == 0) {
            EXPECT_TRUE(out[i].rect.width == 72 || out[i].rect.width == 80) << out[i].rect;
        }

    // Just above the threshold nothing passes.
    vantor::dlib_detect(flat.model.get(), image, out, nullptr, -0.999);
    EXPECT_EQ(out.size, 0u);
}

TEST(HogDetect, FaceDataLimitsTheLevelsAndThePixels) {
    FlatModel flat(0.0);
    cv::Mat image(480, 640, CV_8UC1);
    cv::randu(image, 0, 256);
    fvec<rect_detection> all, nearOnly;
    vantor::dlib_detect(flat.model.get(), image, all, nullptr, -1.0);
    bool outside = false;
    for (uint64_t i = 0; i < all.size; ++i) outside |= all[i].level < 4 || all[i].level > 6;
    EXPECT_TRUE(outside);

    vantor::dlib_face_data face{5, 240, 320};
    vantor::dlib_detect(flat.model.get(), image, nearOnly, &face, -1.0);
    ASSERT_GT(nearOnly.size, 0u);
    for (uint64_t i = 0; i < nearOnly.size; ++i) {
        EXPECT_GE(nearOnly[i].level, 4);
        EXPECT_LE(nearOnly[i].level, 6);
    }
}

TEST(HogDetect, ATinyImageHasOneLevelOfFourByFourWindows) {
    FlatModel flat(0.0);
    cv::Mat image(50, 50, CV_8UC1, cv::Scalar(9));
    fvec<rect_detection> out;
    vantor::dlib_detect(flat.model.get(), image, out, nullptr, -1.0);
    // Windows at x, y = 5..8 cells (X = 8x + 9): left edges q(X - 72) = -27, -19, -11
    // (80 wide, the left border) and 5 (72 wide); they overlap heavily, so few remain.
    ASSERT_GE(out.size, 1u);
    const std::vector<std::pair<int, int>> edges = {{-27, 80}, {-19, 80}, {-11, 80}, {5, 72}};
    for (uint64_t i = 0; i < out.size; ++i) {
        EXPECT_EQ(out[i].level, 0);
        const std::pair<int, int> xw(out[i].rect.x, out[i].rect.width);
        EXPECT_NE(std::find(edges.begin(), edges.end(), xw), edges.end()) << out[i].rect;
        // The top comes from the row; the side is the width.
        EXPECT_TRUE(out[i].rect.y == -27 || out[i].rect.y == -19 || out[i].rect.y == -11 || out[i].rect.y == 5)
            << out[i].rect;
    }
}

}  // namespace
