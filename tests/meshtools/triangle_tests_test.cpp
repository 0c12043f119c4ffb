/*
 * Checks the 2D triangle predicates (overlap, neighbours, UV intersection and cone containment),
 * the side-length degeneracy test and the per-face plane computation. Each row of the shape table
 * runs through all three pairwise predicates, so one shape's three answers can be read side by
 * side. Failing precondition checks are matched on their exact message through
 * vantor_test::failsWithCheck.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "meshtools/triangle_tests.h"
#include "test_support.h"

namespace {

using Tri = std::vector<cv::Point2d>;

}  // namespace

TEST(TriangleTests, OverlapNeighboursAndUvIntersection) {
    struct Case {
        const char* name;
        Tri t, s;
        bool overlap, neighbours, uvIntersect;
    };
    // In every row uvIntersect equals overlap && !neighbours. For example, "shared edge, folded
    // over" overlaps without being neighbours, so it counts as a UV intersection. The last row
    // shows that shared corners are compared exactly: an offset of 1e-12 is enough to make them
    // differ.
    const Case cases[] = {
        {"shared edge, opposite sides", {{0, 0}, {1, 0}, {0, 1}}, {{1, 0}, {0, 1}, {1, 1}}, true, true, false},
        {"shared edge, folded over", {{0, 0}, {1, 0}, {0, 1}}, {{1, 0}, {0, 1}, {0.2, 0.2}}, true, false, true},
        {"touching at one corner", {{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {-1, 0}, {0, -1}}, true, true, false},
        {"poking into the corner's angle", {{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {0.5, 0.2}, {-1, -1}}, true, false, true},
        {"one inside the other", {{0, 0}, {4, 0}, {0, 4}}, {{0.5, 0.5}, {1, 0.5}, {0.5, 1}}, true, false, true},
        {"the other inside the one", {{0.5, 0.5}, {1, 0.5}, {0.5, 1}}, {{0, 0}, {4, 0}, {0, 4}}, true, false, true},
        {"disjoint", {{0, 0}, {1, 0}, {0, 1}}, {{2, 2}, {3, 2}, {2, 3}}, false, false, false},
        {"corner on an edge", {{0, 0}, {2, 0}, {0, 2}}, {{1, 1}, {2, 2}, {3, 1}}, true, false, true},
        {"edges on one line, far apart", {{0, 0}, {1, 0}, {0, 1}}, {{5, 0}, {6, 0}, {5, -1}}, true, false, true},
        {"corners shared", {{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {-1, -0.5}, {-0.5, -1}}, true, true, false},
        {"corners 1e-12 apart are not shared", {{0, 0}, {1, 0}, {0, 1}}, {{1e-12, 0}, {-1, -0.5}, {-0.5, -1}}, true,
         false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantor::triTriOverlapTest2D(c.t, c.s), c.overlap) << c.name;
        EXPECT_EQ(vantor::areFacesNeighbours(c.t, c.s), c.neighbours) << c.name;
        EXPECT_EQ(vantor::doUVTrianglesIntersect(c.t, c.s), c.uvIntersect) << c.name;
    }
    // An empty first triangle answers false here rather than failing a size check.
    EXPECT_FALSE(vantor::areFacesNeighbours({}, {{0, 0}, {1, 0}, {0, 1}}));
}

// The cone is open and symmetric in its two rays: swapping a and b gives the same answer, and
// points lying exactly on a ray count as outside.
TEST(TriangleTests, PointInsideCone) {
    const cv::Point2d apex(0, 0), a(1, 0), b(0, 1);
    EXPECT_TRUE(vantor::isPointInsideCone(apex, a, b, {1, 1}));
    EXPECT_TRUE(vantor::isPointInsideCone(apex, b, a, {1, 1}));
    EXPECT_FALSE(vantor::isPointInsideCone(apex, a, b, {2, 0}));  // on a ray
    EXPECT_FALSE(vantor::isPointInsideCone(apex, b, a, {0, 3}));
    EXPECT_FALSE(vantor::isPointInsideCone(apex, a, b, {-1, 1}));
    EXPECT_FALSE(vantor::isPointInsideCone(apex, a, b, {-1, -1}));
}

TEST(TriangleTests, DegenerateTrianglesAndPlanes) {
    // Sides 1, 1 and 1.99 (degenerate: 1.99 >= 1.98); 1, 1 and 1.97 (not).
    auto isosceles = [](double base) {
        // The apex at (base/2, h) with h = sqrt(1 - base²/4) lies at distance 1 from both base
        // ends. For base 1.99, h is about 0.0999; for base 1.97, h is about 0.1726.
        const double h = std::sqrt(1 - base * base / 4);
        return Tri{{0, 0}, {base / 2, h}, {base, 0}};
    };
    EXPECT_TRUE(vantor::checkIsTriangleDegenerative(isosceles(1.99)));
    EXPECT_FALSE(vantor::checkIsTriangleDegenerative(isosceles(1.97)));
    // Two points are rejected by the size check before any side lengths are computed.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [] { vantor::checkIsTriangleDegenerative({{0, 0}, {1, 0}}); },
        "Check failed: triangleVertexCoordinates.size() == 3 (2 vs. 3) This function works only with triangles: "
        "checkIsTriangleDegenerative"));

    // Vertices 1 and 3 coincide, so face {0, 1, 3} has a zero-area corner pair and is flagged
    // degenerate; face 0 lies in the plane z = 1.
    const std::vector<cv::Point3f> vertices = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 0, 1}};
    const std::vector<std::vector<size_t>> faces = {{0, 1, 2}, {0, 1, 3}};
    std::vector<bool> degenerate(2, false);
    // Filling planes with 9s shows that a degenerate face's entry is left unwritten rather than
    // zeroed.
    const cv::Vec4f previous(9, 9, 9, 9);
    std::vector<cv::Vec4f> planes(2, previous);
    // {0, 1} maps the position in the plane list to the face index in faces.
    vantor::computePlaneCoeffForTriangles(vertices, faces, {0, 1}, degenerate, planes);
    EXPECT_EQ(degenerate, (std::vector<bool>{false, true}));
    // The normal is (1,0,0) × (0,1,0) = (0,0,1), and d = -n·p0 = -1.
    EXPECT_EQ(planes[0], cv::Vec4f(0, 0, 1, -1));  // right-hand rule, through the first corner
    EXPECT_EQ(planes[1], previous);
    // The plane vector must be as long as the index list, so one slot for two faces fails the
    // check.
    std::vector<cv::Vec4f> shortPlanes(1);
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computePlaneCoeffForTriangles(vertices, faces, {0, 1}, degenerate, shortPlanes); },
        "Check failed: planeCoefficient.size() == faceNotCulledIndex2initialIndex.size() (1 vs. 2)"));
}
