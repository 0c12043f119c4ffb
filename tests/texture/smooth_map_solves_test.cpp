#include "texture/smooth_map_solves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Message of the check that `body` fails; empty when nothing throws.
std::string failedCheck(const std::function<void()>& body) {
    std::string message;
    const std::string log = vantor_test::captureStderr([&] {
        try {
            body();
        } catch (const std::exception&) {
            message = "thrown";
        }
    });
    return message.empty() ? std::string() : log;
}

}  // namespace

TEST(InterpolateWeights, ConstantMapStaysAndEnclosedHoleIsFilledHarmonically) {
    // A constant map with a NaN hole: the hole takes the constant, nothing else moves.
    cv::Mat constant(6, 7, CV_32FC1, cv::Scalar(0.25f));
    constant(cv::Rect(2, 2, 3, 2)).setTo(kNaN);
    vantor::interpolateWeights(constant, 1.0f);
    EXPECT_LT(cv::norm(constant - 0.25f, cv::NORM_INF), 1e-5);

    // A row 0, NaN, NaN, NaN, 4 pinned hard at its ends: the harmonic (linear) ramp.
    cv::Mat row = (cv::Mat_<float>(1, 5) << 0.f, kNaN, kNaN, kNaN, 4.f);
    vantor::interpolateWeights(row, 1e4f);
    for (int x = 0; x < 5; ++x) EXPECT_NEAR(row.at<float>(0, x), x, 2e-3) << x;
}

TEST(InterpolateWeights, DefinedValuesAreSmoothedAndAViewIsSolvedAlone) {
    // One spike of 1 among zeros is pulled down by its neighbours, which rise.
    cv::Mat big(8, 8, CV_32FC1, cv::Scalar(7.f));
    cv::Mat view = big(cv::Rect(2, 2, 5, 5));
    view.setTo(0.f);
    view.at<float>(2, 2) = 1.f;
    vantor::interpolateWeights(view, 1.0f);
    EXPECT_GT(view.at<float>(2, 2), 0.2f);
    EXPECT_LT(view.at<float>(2, 2), 0.9f);
    EXPECT_GT(view.at<float>(2, 1), 0.f);
    EXPECT_NEAR(cv::sum(view)[0], 1.0, 1e-4);  // the screened Laplacian keeps the total
    // Outside the view the map is untouched.
    EXPECT_EQ(big.at<float>(0, 0), 7.f);
    EXPECT_EQ(big.at<float>(7, 7), 7.f);
    EXPECT_EQ(big.at<float>(2, 7), 7.f);
}

TEST(InterpolateWeights, BadInputsFailBeforeTheMapIsWritten) {
    cv::Mat empty;
    EXPECT_TRUE(vantor_test::hasLogLine(failedCheck([&] { vantor::interpolateWeights(empty, 1.f); }), 'F',
                                        "Check failed: !weights.empty() "));
    cv::Mat doubles(3, 3, CV_64FC1, cv::Scalar(1));
    EXPECT_TRUE(vantor_test::hasLogLine(failedCheck([&] { vantor::interpolateWeights(doubles, 1.f); }), 'F',
                                        "weights.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))"));
    // Nothing defined: the system is singular.
    cv::Mat undefined(3, 3, CV_32FC1, cv::Scalar(kNaN));
    EXPECT_FALSE(failedCheck([&] { vantor::interpolateWeights(undefined, 1.f); }).empty());
    EXPECT_TRUE(std::isnan(undefined.at<float>(1, 1)));
}

TEST(RegularizeHairMultipliers, ValuesUpToOneAreKeptExactly) {
    cv::Mat map(5, 6, CV_32FC1);
    cv::randu(map, 0.f, 1.f);
    map.at<float>(1, 1) = 1.f;
    const cv::Mat before = map.clone();
    vantor::regularizeHairMultipliers(map);
    EXPECT_EQ(cv::norm(map, before, cv::NORM_INF), 0.0);

    cv::Mat empty;
    vantor::regularizeHairMultipliers(empty);  // returns at once
    EXPECT_TRUE(empty.empty());
}

// A peak at the left border spreads to the right border of the same row (columns wrap)
// but not from the top row to the bottom row (rows are open).
TEST(RegularizeHairMultipliers, PeakIsLoweredWithColumnWrapAndOpenRows) {
    cv::Mat map(6, 9, CV_32FC1, cv::Scalar(1.f));
    map.at<float>(0, 0) = 3.f;
    vantor::regularizeHairMultipliers(map);
    const auto correction = [&](int r, int c) { return map.at<float>(r, c) - (r == 0 && c == 0 ? 3.f : 1.f); };
    EXPECT_LT(correction(0, 0), -1e-4f);
    EXPECT_NEAR(correction(0, 8), correction(0, 1), 1e-7);  // wrapped neighbour = inner neighbour
    EXPECT_LT(correction(0, 8), correction(0, 4));           // and nearer than the middle column
    // Wrapped rows would make row 5 as near as row 1; open, it gets less. (The weak
    // screening spreads the correction over the whole map, so the gap is small.)
    EXPECT_GT(correction(5, 0) - correction(1, 0), 1e-4f);
}

// The correction x = after - before must satisfy (0.001 + L) x = 0.001 * min(0, 1 - v)
// at every pixel, L the grid Laplacian with wrapped columns and open rows (a map one
// column wide has no column edge, two columns wide a doubled one). Shapes cover odd and
// even sizes on both axes and the one- and two-column maps.
TEST(RegularizeHairMultipliers, CorrectionSolvesTheWrappedScreenedLaplacian) {
    const cv::Size shapes[] = {{1, 1}, {7, 1}, {1, 6}, {2, 5}, {9, 6}, {8, 7}, {64, 48}};
    for (const cv::Size& shape : shapes) {
        cv::Mat before(shape, CV_32FC1);
        cv::RNG rng(static_cast<uint64_t>(shape.area()));
        rng.fill(before, cv::RNG::UNIFORM, 0.5f, 2.5f);
        cv::Mat after = before.clone();
        vantor::regularizeHairMultipliers(after);
        cv::Mat x;
        cv::subtract(after, before, x, cv::noArray(), CV_64F);
        const int rows = shape.height, cols = shape.width;
        double worst = 0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                double lhs = 0.001 * x.at<double>(r, c);
                const int neighbours[4][2] = {{r, c - 1}, {r, c + 1}, {r - 1, c}, {r + 1, c}};
                for (const auto& n : neighbours) {
                    if (n[0] < 0 || n[0] >= rows) continue;
                    const int nc = (n[1] + cols) % cols;
                    if (n[0] == r && nc == c) continue;  // a one-column map: no column edge
                    lhs += x.at<double>(r, c) - x.at<double>(n[0], nc);
                }
                const float v = before.at<float>(r, c);
                const double rhs = v > 1.f ? 0.001 * (1.0 - v) : 0.0;
                worst = std::max(worst, std::abs(lhs - rhs));
            }
        }
        // x is stored through float maps near 1..3, so each term carries about 2e-7.
        EXPECT_LT(worst, 4e-6) << shape;
        EXPECT_LT(cv::norm(x, cv::NORM_INF), 2.0) << shape;
        EXPECT_LT(cv::sum(x)[0], 0.0) << shape;  // values above one are lowered
    }
}

TEST(FixGeometryMap, PinnedAndFreePixels) {
    const cv::Size size(8, 5);
    cv::Mat bald(size, CV_32FC1);
    cv::randu(bald, 0.f, 1.f);

    // Mask of zeros: exactly the bald map.
    cv::Mat hair = bald + 0.5f;
    vantor::fixGeometryMap(bald, hair, cv::Mat::zeros(size, CV_32FC1));
    EXPECT_EQ(cv::norm(hair, bald, cv::NORM_INF), 0.0);

    // Mask of ones and hair above bald + 0.001 everywhere: unchanged.
    const cv::Mat above = bald + 0.01f;
    hair = above.clone();
    vantor::fixGeometryMap(bald, hair, cv::Mat::ones(size, CV_32FC1));
    EXPECT_EQ(cv::norm(hair, above, cv::NORM_INF), 0.0);

    // A mask value between 0 and 1 pins at bald + 0.001 * mask, whatever the hair.
    cv::Mat mask = cv::Mat::ones(size, CV_32FC1);
    mask.at<float>(2, 3) = 0.5f;
    hair = above.clone();
    vantor::fixGeometryMap(bald, hair, mask);
    EXPECT_FLOAT_EQ(hair.at<float>(2, 3), bald.at<float>(2, 3) + 0.0005f);
    // Hair below the bald surface is pinned too.
    hair = above.clone();
    hair.at<float>(4, 4) = bald.at<float>(4, 4) - 0.2f;
    vantor::fixGeometryMap(bald, hair, cv::Mat::ones(size, CV_32FC1));
    EXPECT_FLOAT_EQ(hair.at<float>(4, 4), bald.at<float>(4, 4) + 0.001f);
}

// The last column is pinned to the bald surface 1 below the hair; the free hair pixels
// take up that offset smoothly, as much in column 0 (its wrapped neighbour) as in
// column 6 (its inner neighbour), and less further away.
TEST(FixGeometryMap, OffsetFieldWrapsAcrossColumns) {
    const cv::Size size(10, 4);
    const cv::Mat bald = cv::Mat::zeros(size, CV_32FC1);
    cv::Mat hair(size, CV_32FC1, cv::Scalar(1.f));
    cv::Mat mask = cv::Mat::ones(size, CV_32FC1);
    mask.col(7).setTo(0.f);
    vantor::fixGeometryMap(bald, hair, mask);
    EXPECT_FLOAT_EQ(hair.at<float>(1, 7), 0.f);
    EXPECT_NEAR(hair.at<float>(1, 8), hair.at<float>(1, 6), 1e-5);
    EXPECT_NEAR(hair.at<float>(1, 0), hair.at<float>(1, 4), 1e-5);  // equally far on both sides
    EXPECT_LT(hair.at<float>(1, 8), hair.at<float>(1, 9));
    EXPECT_LT(hair.at<float>(1, 9), 1.f);
    EXPECT_GT(hair.at<float>(1, 8), 0.f);
}

TEST(FixGeometryMap, MismatchedMapsFailTheirChecks) {
    const cv::Mat mask = cv::Mat::ones(4, 4, CV_32FC1);
    const cv::Mat bald = cv::Mat::zeros(4, 4, CV_32FC1);
    struct Case {
        cv::Mat bald, hair, mask;
        const char* check;
    } cases[] = {
        {cv::Mat::zeros(4, 5, CV_32FC1), cv::Mat::zeros(4, 4, CV_32FC1), mask, "baldMap.size() == size"},
        {bald, cv::Mat::zeros(3, 4, CV_32FC1), mask, "hairMap.size() == size"},
        {cv::Mat::zeros(4, 4, CV_64FC1), cv::Mat::zeros(4, 4, CV_32FC1), mask,
         "baldMap.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))"},
        {bald, cv::Mat::zeros(4, 4, CV_8UC1), mask, "hairMap.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))"},
        {bald, cv::Mat::zeros(4, 4, CV_32FC1), cv::Mat::ones(4, 4, CV_8UC1),
         "hairMask.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.check);
        const cv::Mat before = c.hair.clone();
        EXPECT_TRUE(vantor_test::hasLogLine(failedCheck([&] { vantor::fixGeometryMap(c.bald, c.hair, c.mask); }), 'F',
                                            std::string("Check failed: ") + c.check));
        EXPECT_EQ(cv::norm(c.hair, before, cv::NORM_INF), 0.0);
    }
}
