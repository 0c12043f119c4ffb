/*
 * Tests interpolateContour, which replaces a closed contour in place with a denser curve. The
 * curve holds the third argument's count of points for each input point, and input point k stays
 * at index k times that count. Cases cover an ellipse, a two-point contour that runs out and back,
 * degree one giving the polygon, and the three-dimensional overload. Argument checks log a fatal
 * line, throw and leave the vector as it was.
 */
#include "texture/contour_spline.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"

namespace {

// count points spaced evenly in angle, starting at (centre.x + a, centre.y).
std::vector<cv::Point2f> ellipse(int count, float a, float b, cv::Point2f centre) {
    std::vector<cv::Point2f> points;
    for (int i = 0; i < count; ++i) {
        const double t = 2 * CV_PI * i / count;
        points.emplace_back(centre.x + a * static_cast<float>(std::cos(t)), centre.y + b * static_cast<float>(std::sin(t)));
    }
    return points;
}

}  // namespace

// The lips' call: 12 points, degree 9, 10 points per edge. The curve passes through the
// input points and stays on (close to) the ellipse between them.
TEST(InterpolateContour, TwelvePointEllipseGivesAClosedCurveThroughTheInputs) {
    const std::vector<cv::Point2f> input = ellipse(12, 50.f, 20.f, cv::Point2f(100.f, 60.f));
    std::vector<cv::Point2f> points = input;
    vantor::interpolateContour(points, 5, 10);
    ASSERT_EQ(points.size(), 120u);
    for (int k = 0; k < 12; ++k) {
        EXPECT_NEAR(points[10 * k].x, input[k].x, 1e-3) << k;
        EXPECT_NEAR(points[10 * k].y, input[k].y, 1e-3) << k;
    }
    for (size_t i = 0; i < points.size(); ++i) {
        // u and v rescale the point onto the unit circle, so u * u + v * v is 1 exactly on the
        // ellipse.
        const double u = (points[i].x - 100.0) / 50.0, v = (points[i].y - 60.0) / 20.0;
        EXPECT_NEAR(u * u + v * v, 1.0, 0.02) << i;  // on the ellipse
        // Evenly advancing in angle: the curve neither stalls nor turns back.
        const cv::Point2f& next = points[(i + 1) % points.size()];
        const double step = std::atan2((next.y - 60.0) / 20.0, (next.x - 100.0) / 50.0) - std::atan2(v, u);
        // remainder wraps the angle step into [-pi, pi], so crossing the atan2 cut between
        // neighbours is not read as a turn of nearly a full circle; the expected step is 2 * pi /
        // 120, about 0.052.
        const double wrapped = std::remainder(step, 2 * CV_PI);
        EXPECT_NEAR(wrapped, 2 * CV_PI / 120, 0.01) << i;
    }
}

TEST(InterpolateContour, TwoPointsRunAlongTheSegmentAndBack) {
    std::vector<cv::Point2f> points{{0.f, 0.f}, {10.f, 0.f}};
    vantor::interpolateContour(points, 3, 5);
    // 2 inputs times 5 give 10 points, with the second input at index 5.
    ASSERT_EQ(points.size(), 10u);
    EXPECT_NEAR(points[0].x, 0.f, 1e-4);
    EXPECT_NEAR(points[5].x, 10.f, 1e-4);
    for (int i = 1; i < 5; ++i) {
        EXPECT_NEAR(points[i].y, 0.f, 1e-5);
        EXPECT_GT(points[i].x, points[i - 1].x);                   // out along the segment
        EXPECT_NEAR(points[10 - i].x, points[i].x, 1e-4);          // and back the same way
    }
    EXPECT_LT(points[1].x - points[0].x, points[3].x - points[2].x);  // closer near the ends
}

TEST(InterpolateContour, DegreeOneIsThePolygonInEqualSteps) {
    std::vector<cv::Point2f> points{{0.f, 0.f}, {4.f, 0.f}, {4.f, 8.f}, {0.f, 8.f}};
    // Edges of length 4 and 8 split into 4 steps of 1 and 2.
    vantor::interpolateContour(points, 1, 4);
    ASSERT_EQ(points.size(), 16u);
    const std::vector<cv::Point2f> expected{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 2}, {4, 4}, {4, 6},
                                            {4, 8}, {3, 8}, {2, 8}, {1, 8}, {0, 8}, {0, 6}, {0, 4}, {0, 2}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(points[i].x, expected[i].x, 1e-4) << i;
        EXPECT_NEAR(points[i].y, expected[i].y, 1e-4) << i;
    }
}

TEST(InterpolateContour, ThreeDimensionalFormInterpolatesEveryCoordinate) {
    std::vector<cv::Point3f> points;
    for (int i = 0; i < 8; ++i) {
        const double t = 2 * CV_PI * i / 8;
        points.emplace_back(static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t)),
                            static_cast<float>(0.5 * std::cos(t)));
    }
    const std::vector<cv::Point3f> input = points;
    vantor::interpolateContour(points, 2, 3);
    ASSERT_EQ(points.size(), 24u);
    for (int k = 0; k < 8; ++k) EXPECT_LT(cv::norm(points[3 * k] - input[k]), 1e-4) << k;
    // Every input has z = 0.5 x, so a curve built by the same weights on each coordinate keeps it.
    for (const cv::Point3f& p : points) EXPECT_NEAR(p.z, 0.5f * p.x, 1e-4);  // stays in the plane
}

TEST(InterpolateContour, BadArgumentsFailTheirChecksInOrderAndKeepTheContour) {
    // The first case breaks all three checks yet must report the point count, and the second
    // breaks two and must report r, which fixes the order of the checks.
    struct Case {
        std::vector<cv::Point2f> points;
        int r, n;
        const char* check;
    } cases[] = {
        {{{1.f, 2.f}}, 0, 1, "Check failed: points.size() > 1"},
        {{{1.f, 2.f}, {3.f, 4.f}}, 0, 1, "Check failed: r > 0"},
        {{{1.f, 2.f}, {3.f, 4.f}}, 5, 1, "Check failed: n > 1"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.check);
        const std::vector<cv::Point2f> before = c.points;
        bool thrown = false;
        const std::string log = vantor_test::captureStderr([&] {
            try {
                vantor::interpolateContour(c.points, c.r, c.n);
            } catch (const std::exception&) {
                thrown = true;
            }
        });
        EXPECT_TRUE(thrown);
        // The log must hold a line tagged 'F' with the failed check's text.
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'F', c.check)) << log;
        EXPECT_EQ(c.points, before);
    }
}
