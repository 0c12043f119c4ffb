#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <vector>

#include "attributes/hog_features.h"

namespace {

using vantor::hog_data;

float at(const hog_data& hog, int plane, int row, int col) {
    return hog.values[(static_cast<size_t>(plane) * hog.rows + row) * hog.cols + col];
}

hog_data features(const cv::Mat& image, const int* point = nullptr) {
    hog_data hog;
    vantor::compute_hog_features(image, &hog, 8, 10, 10, point);
    return hog;
}

// An image whose columns from `edge` on have `right`, the others `left`.
cv::Mat verticalStep(int rows, int cols, int edge, uint8_t left, uint8_t right) {
    cv::Mat image(rows, cols, CV_8UC1, cv::Scalar(left));
    image.colRange(edge, cols).setTo(right);
    return image;
}

TEST(HogFeatures, OrientationBins) {
    vantor::compute_bins();
    ASSERT_TRUE(vantor::bins_computed);
    struct Case {
        int dx, dy, bin;
    };
    const Case cases[] = {
        {0, 0, 0},    {10, 0, 0},  {-10, 0, 9},  {0, 10, 4},      // (0.1736, 0.9848) comes before its mirror
        {0, -10, 13}, {10, 10, 2}, {-10, 10, 7}, {255, -255, 16},  // 45 degrees: 40 beats 60
        {-255, -255, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
        EXPECT_EQ(vantor::grad_bins[(c.dy + 256) * 512 + (c.dx + 256)], c.bin);
    }
}

TEST(HogFeatures, PlaneSizesFollowTheCellCount) {
    struct Case {
        int rows, cols, outRows, outCols;
    };
    // cells = round(side / 8); planes are cells + 7; fewer than 3 cells give nothing.
    const Case cases[] = {{64, 64, 15, 15}, {20, 20, 10, 10}, {16, 16, 0, 0}, {50, 90, 13, 18}, {60, 19, 15, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
        cv::Mat image(c.rows, c.cols, CV_8UC1);
        cv::randu(image, 0, 256);
        const hog_data hog = features(image);
        if (c.outCols == 0) {
            EXPECT_EQ(hog.rows, 0);
            EXPECT_EQ(hog.cols, 0);
            EXPECT_EQ(hog.values.size, 0u);
            continue;
        }
        ASSERT_EQ(hog.rows, c.outRows);
        ASSERT_EQ(hog.cols, c.outCols);
        ASSERT_EQ(hog.values.size, 31u * c.outRows * c.outCols);
        // Features only at the interior cells, from (4, 4); the border is 0.
        const int cellsR = c.outRows - 7, cellsC = c.outCols - 7;
        for (int p = 0; p < 31; ++p)
            for (int r = 0; r < hog.rows; ++r)
                for (int col = 0; col < hog.cols; ++col) {
                    const bool inside = r >= 4 && r < 4 + cellsR - 2 && col >= 4 && col < 4 + cellsC - 2;
                    if (!inside) {
                        ASSERT_EQ(at(hog, p, r, col), 0.0f) << p << " " << r << " " << col;
                    }
                }
        float total = 0;
        for (uint64_t i = 0; i < hog.values.size; ++i) total += hog.values[i];
        EXPECT_GT(total, 0.0f);
    }
}

TEST(HogFeatures, ConstantImageHasNoFeatures) {
    const hog_data hog = features(cv::Mat(64, 80, CV_8UC1, cv::Scalar(200)));
    ASSERT_EQ(hog.values.size, 31u * 15 * 17);
    for (uint64_t i = 0; i < hog.values.size; ++i) ASSERT_EQ(hog.values[i], 0.0f) << i;
}

// A step between columns 31 and 32 of a 64 by 64 image puts all gradient energy (100
// per pixel, at x = 31 and 32) into image cell columns 3 and 4, each receiving the
// full weight of eight pixel rows per cell. In every 2 by 2 block around such a cell
// the cell holds at least half of the energy, so each normalised value h / sqrt(block)
// is at least 0.5 and truncates to 0.2: every block adds 0.5 * 0.2, four blocks 0.4.
// The gradient-energy planes hold 0.4714 * 0.1 per block.
TEST(HogFeatures, VerticalEdgeMatchesHandComputedCells) {
    struct Case {
        uint8_t left, right;
        int sensitivePlane;
    };
    for (const Case& c : {Case{0, 100, 0}, Case{100, 0, 9}}) {
        SCOPED_TRACE(c.sensitivePlane);
        const hog_data hog = features(verticalStep(64, 64, 32, c.left, c.right));
        ASSERT_EQ(hog.rows, 15);
        for (int p = 0; p < 31; ++p) {
            for (int r = 4; r < 10; ++r) {
                for (int col = 0; col < 15; ++col) {
                    const bool edgeCell = col == 6 || col == 7;  // image cells 3 and 4
                    float expected = 0.0f;
                    if (edgeCell && (p == c.sensitivePlane || p == 18)) expected = 0.4f;
                    if (edgeCell && p >= 27) expected = 0.4714f * 0.1f;
                    ASSERT_NEAR(at(hog, p, r, col), expected, 1e-6f) << "plane " << p << " at " << r << ", " << col;
                }
            }
        }
    }
}

// With a point, gradients are gathered only within rows / 8 and cols / 8 pixels of it:
// of two edges only the one near the point leaves features, and only in the cells
// that the window covers. A cell whose pixels all lie in the window keeps its value.
TEST(HogFeatures, PointWindowGathersOnlyNearThePoint) {
    cv::Mat image = verticalStep(128, 128, 32, 0, 100);
    image.colRange(96, 128).setTo(0);  // a falling edge between columns 95 and 96
    const hog_data full = features(image);
    const int point[2] = {32, 64};  // window: rows 48..79, columns 17..48
    const hog_data near = features(image, point);
    ASSERT_EQ(near.rows, full.rows);
    ASSERT_EQ(near.cols, full.cols);

    // Right edge (image cells 11 and 12, output columns 14 and 15): only the full scan.
    EXPECT_NEAR(at(full, 9, 10, 14), 0.4f, 1e-6f);
    EXPECT_EQ(at(near, 9, 10, 14), 0.0f);
    EXPECT_EQ(at(near, 9, 10, 15), 0.0f);
    // Left edge in image cell row 7 (y 56..63, votes from y 52..67, all in the window).
    EXPECT_NEAR(at(near, 0, 10, 6), 0.4f, 1e-6f);
    EXPECT_NEAR(at(near, 0, 10, 6), at(full, 0, 10, 6), 1e-6f);
    // Far above the window (image cell row 2) nothing was gathered.
    EXPECT_NEAR(at(full, 0, 5, 6), 0.4f, 1e-6f);
    for (int p = 0; p < 31; ++p) EXPECT_EQ(at(near, p, 5, 6), 0.0f) << p;
}

TEST(HogFeatures, ReusedRecordKeepsItsStorage) {
    hog_data hog;
    cv::Mat big(200, 200, CV_8UC1), small(64, 64, CV_8UC1);
    cv::randu(big, 0, 256);
    cv::randu(small, 0, 256);
    vantor::compute_hog_features(big, &hog, 8, 10, 10, nullptr);
    const float* storage = hog.values.data;
    hog.rows = hog.cols = 0;
    vantor::compute_hog_features(small, &hog, 8, 10, 10, nullptr);
    EXPECT_EQ(hog.values.data, storage);
    const hog_data fresh = features(small);
    ASSERT_EQ(hog.values.size, fresh.values.size);
    for (uint64_t i = 0; i < fresh.values.size; ++i) ASSERT_EQ(hog.values[i], fresh.values[i]) << i;
}

}  // namespace
