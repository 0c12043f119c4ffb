/*
 * Tests the plane and triangle helpers, where a plane (a, b, c, d) means a x + b y + c z + d = 0.
 * The cases cover distances, normals, in-plane bases, triangle areas, projections onto lines and
 * planes, and intersections of two or three planes. Degenerate input gives NaN points, zero
 * vectors, a log line or a failed check, and each such result is fixed here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/check.h"
#include "geometry_test_support.h"
#include "geometry/planes.h"
#include "test_support.h"

using vantor_test::failsWithCheck;

using geometry_test::expectPointNear;
using vantor_test::VerboseLog;

TEST(Planes, ValuesNormalsAndBases) {
    EXPECT_EQ(distFromPointToPlane({1, 2, 3}, {0, 0, 1, -1}), 2);
    // The normal is not normalised, so doubling the plane doubles the value: 2 * 3 - 2 = 4.
    EXPECT_EQ(distFromPointToPlane({1, 2, 3}, {0, 0, 2, -2}), 4);

    expectPointNear(getPlaneNormal({0, 3, 4, 7}, true), {0, 0.6f, 0.8f}, 1e-7f);
    EXPECT_EQ(getPlaneNormal({0, 3, 4, 7}, false), cv::Point3f(0, 3, 4));
    VerboseLog verbose;
    // A zero normal is returned as zero, and with verbose logging on it is reported at info level.
    const std::string log = vantor_test::captureStderr([] { EXPECT_EQ(getPlaneNormal({0, 0, 0, 1}, true), cv::Point3f()); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "zero plane normal:[0, 0, 0]")) << log;

    cv::Point3f u;
    cv::Point3f v;
    const std::string quiet = vantor_test::captureStderr([&] { getPlanarBasis({0, 0, 1}, u, v); });
    // For normal (0, 0, 1), u and v are unit vectors at 45 degrees in the xy plane.
    expectPointNear(u, {0.7071068f, 0.7071068f, 0}, 1e-7f);
    expectPointNear(v, {-0.7071068f, 0.7071068f, 0}, 1e-7f);
    EXPECT_EQ(quiet.find("Incorrect basis"), std::string::npos);
    getPlanarBasis({1, 0, 0}, u, v);  // equal candidates: the second wins
    expectPointNear(u, {0, -1, 0}, 0);
    expectPointNear(v, {0, 0, -1}, 0);
    getPlanarBasis({3, -2, 7}, u, v);
    // For a general normal, u lies in the plane, u and v are orthogonal and v has unit length.
    EXPECT_NEAR(u.dot(cv::Point3f(3, -2, 7)), 0, 1e-5);
    EXPECT_NEAR(u.dot(v), 0, 1e-6);
    EXPECT_NEAR(cv::norm(v), 1, 1e-6);
}

TEST(Planes, TrianglesAndProjections) {
    // Legs 4 and 3 give area 6 in either vertex order, so the area is unsigned.
    EXPECT_EQ(calcTriangleArea({0, 0}, {4, 0}, {0, 3}), 6);
    EXPECT_EQ(calcTriangleArea({0, 3}, {4, 0}, {0, 0}), 6);
    // The normal follows the right-hand rule, so swapping two vertices flips its sign.
    EXPECT_EQ(triangleNormal({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), cv::Point3f(0, 0, 1));
    EXPECT_EQ(triangleNormal({0, 0, 0}, {0, 1, 0}, {1, 0, 0}), cv::Point3f(0, 0, -1));

    std::vector<cv::Point3f> projections;
    // Projecting (3, 4, 5) onto the x axis keeps x = 3. The direction need not be unit length, but
    // a zero direction fails the check.
    projectPointsToLine({{3, 4, 5}}, {0, 0, 0}, {2, 0, 0}, projections);
    ASSERT_EQ(projections.size(), 1u);
    EXPECT_EQ(projections[0], cv::Point3f(3, 0, 0));
    EXPECT_TRUE(failsWithCheck([&] { projectPointsToLine({{3, 4, 5}}, {0, 0, 0}, {0, 0, 0}, projections); },
                               "Check failed: norm(lineTangentVector) > 1e-8 (0 vs. 1e-08) "));

    EXPECT_EQ(projectPointsToPlane(cv::Point3f(3, 4, 5), cv::Vec4f(0, 0, 1, -1)), cv::Point3f(3, 4, 1));
    // Projection onto a plane needs a unit normal, so (0, 0, 2) fails the check.
    EXPECT_TRUE(failsWithCheck([] { projectPointsToPlane(cv::Point3f(3, 4, 5), cv::Vec4f(0, 0, 2, -2)); },
                               "Check failed: fabs(norm(Point3f(plane[0], plane[1], plane[2])) - 1.0) < eps"));
}

TEST(Planes, Intersections) {
    expectPointNear(intersectPlanes({1, 0, 0, -1}, {0, 1, 0, -2}, {0, 0, 1, -3}), {1, 2, 3}, 1e-6f);
    // The normal is normalised but d is not.
    expectPointNear(intersectPlanes({2, 0, 0, -2}, {0, 1, 0, -2}, {0, 0, 1, -3}), {2, 2, 3}, 1e-6f);
    // Two parallel planes have no common point, so all three coordinates are NaN.
    const cv::Point3f none = intersectPlanes({0, 0, 1, -1}, {0, 0, 1, -2}, {1, 0, 0, 0});
    EXPECT_TRUE(std::isnan(none.x) && std::isnan(none.y) && std::isnan(none.z));

    struct Case {
        cv::Vec4f plane1;
        cv::Vec4f plane2;
        cv::Point3f direction;
        cv::Point3f point;
    };
    const Case cases[] = {
        {{1, 0, 0, -1}, {0, 1, 0, -2}, {0, 0, 1}, {1, 2, 0}},
        {{1, 0, 0, -1}, {0, 0, 1, -3}, {0, -1, 0}, {1, 0, 3}},
        {{0, 1, 0, -2}, {0, 0, 1, -3}, {1, 0, 0}, {0, 2, 3}},
    };
    for (const Case& c : cases) {
        cv::Point3f point;
        cv::Point3f direction;
        intersectPlanes(c.plane1, c.plane2, point, direction);
        // The direction is the cross product of the two normals in order, for example x then z
        // gives (0, -1, 0), and it is exact.
        expectPointNear(direction, c.direction, 0);
        expectPointNear(point, c.point, 1e-6f);
    }
    cv::Point3f point;
    cv::Point3f direction;
    // Parallel planes give a zero direction and a NaN point.
    intersectPlanes({0, 0, 1, -1}, {0, 0, 1, -2}, point, direction);
    EXPECT_EQ(direction, cv::Point3f(0, 0, 0));
    EXPECT_TRUE(std::isnan(point.x));
}
