/*
 * Checks the affine and bounding-box transforms, the tensor-product Evaluate, Point construction
 * and the in-memory point streams. The bounding-box tests map points into the unit cube and back
 * through the inverse. The stream test reads the same array twice with a reset in between, then
 * reads it as a batch and through a transforming wrapper.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "poisson/geometry.h"
#include "poisson/point_stream.h"

using namespace poisson;

TEST(XFormTest, InverseUndoesAGeneralAffineMap) {
    XForm4f m = XForm4f::Identity();
    // The rows are written row by row but stored through m(c, r), column first. The fourth row
    // stays 0, 0, 0, 1, so m is affine.
    const float entries[3][4] = {{2, 0.5f, 0, 3}, {0.25f, 1.5f, -1, -2}, {1, 0, 3, 0.5f}};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++) m(c, r) = entries[r][c];
    // The product with the inverse must be the identity in all sixteen entries, including the
    // affine row.
    XForm4f product = m * m.inverse();
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) EXPECT_NEAR(product(c, r), c == r ? 1.f : 0.f, 1e-5f) << c << "," << r;
    // Determinant of the linear block (the affine row adds a factor 1).
    EXPECT_NEAR(m.determinant(), 2 * (1.5f * 3 - 0) - 0.5f * (0.25f * 3 + 1) + 0, 1e-5f);
}

TEST(BoundingBoxTest, ScaleFormMapsTheWorkedBoxExample) {
    // The expected values fit a uniform scale of 1 / (2 * 1.1) that puts the box centre (1, 0.5,
    // 0.5) at 0.5. The origin then goes to 0.5 - 1/2.2 = 0.04545 in x and to 0.5 - 0.5/2.2 =
    // 0.2727 in y and z.
    XForm4f x = GetBoundingBoxXForm(Point3f({0, 0, 0}), Point3f({2, 1, 1}), 1.1f);
    Point3f q = applyAffine(x, Point3f({0, 0, 0}));
    EXPECT_NEAR(q[0], 0.0454545f, 1e-6f);
    EXPECT_NEAR(q[1], 0.272727f, 1e-6f);
    EXPECT_NEAR(q[2], 0.272727f, 1e-6f);
    Point3f back = applyAffine(x.inverse(), q);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(back[k], 0.f, 1e-6f);
    // The far corner of the box lands symmetric to the near one on the longest axis.
    Point3f far = applyAffine(x, Point3f({2, 1, 1}));
    EXPECT_NEAR(far[0], 1 - 0.0454545f, 1e-6f);
}

TEST(BoundingBoxTest, SpherePointsGoIntoTheUnitCubeAndBack) {
    std::vector<Point3f> points, normals;
    poisson_test::spherePoints(2000, 3.5f, Point3f({10, -4, 7}), points, normals);
    // The box starts at the first point rather than at zero, so it stays tight around a sphere
    // centred away from the origin.
    Point3f min = points[0], max = points[0];
    for (const Point3f& p : points)
        for (int k = 0; k < 3; k++) {
            min[k] = std::min(min[k], p[k]);
            max[k] = std::max(max[k], p[k]);
        }
    XForm4f x = GetBoundingBoxXForm(min, max, 1.1f);
    XForm4f inverse = x.inverse();
    for (const Point3f& p : points) {
        Point3f q = applyAffine(x, p);
        for (int k = 0; k < 3; k++) {
            // The points fill the middle 1/1.1 of the cube.
            EXPECT_GE(q[k], 0.5f - 0.5f / 1.1f - 1e-6f);
            EXPECT_LE(q[k], 0.5f + 0.5f / 1.1f + 1e-6f);
        }
        Point3f back = applyAffine(inverse, q);
        // The tolerance grows with the coordinate, because values reach 13.5 and the float
        // rounding error grows with them.
        for (int k = 0; k < 3; k++) EXPECT_NEAR(back[k], p[k], 2e-6f * std::max(1.f, std::fabs(p[k])));
    }
    // A uniform scale plus translation leaves normals unchanged.
    XForm3f n = NormalTransform(x);
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++) EXPECT_NEAR(n(c, r), c == r ? 1.f : 0.f, 1e-6f);
}

TEST(BoundingBoxTest, WidthFormPicksThePowerOfTwoDepth) {
    int depth = -1;
    XForm4f x = GetBoundingBoxXForm(Point3f({0, 0, 0}), Point3f({1, 0.5f, 0.5f}), 0.1f, 1.f, depth);
    EXPECT_EQ(depth, 4);  // 10 voxel widths need 16
    // The cube side is 16 widths of 0.1, that is 1.6, so x is scaled by 1/1.6.
    EXPECT_NEAR(x(0, 0), 1 / 1.6f, 1e-6f);
    // A box of side 0.05 fits in one width, so it takes 2^0 cells and depth 0.
    GetBoundingBoxXForm(Point3f({0, 0, 0}), Point3f({0.05f, 0.05f, 0.05f}), 0.1f, 1.f, depth);
    EXPECT_EQ(depth, 0);
}

TEST(EvaluateTest, CombinesPerAxisValuesAndDerivatives) {
    const double values[3][2] = {{2, 3}, {5, 7}, {11, 13}};
    // Each entry after the first swaps one axis's value for its derivative. Entry 0 is 2*5*11 =
    // 110, entry 1 is 3*5*11 = 165, entry 2 is 2*7*11 = 154 and entry 3 is 2*5*13 = 130.
    Point<double, 4> r = Evaluate<1>(values);
    EXPECT_EQ(r[0], 110);
    EXPECT_EQ(r[1], 165);
    EXPECT_EQ(r[2], 154);
    EXPECT_EQ(r[3], 130);
    const double v0[3][1] = {{2}, {5}, {11}};
    EXPECT_EQ(Evaluate<0>(v0)[0], 110);
}

TEST(PointTest, ShortInitialiserListIsRefused) {
    // Two values for a three-coordinate point must throw.
    EXPECT_THROW((Point<float, 3>({1.f, 2.f})), std::logic_error);
}

TEST(PointStreamTest, MemoryStreamDeliversResetsAndBatches) {
    using Pair = std::pair<Point3f, MultiPointStreamData>;
    std::vector<Pair> pairs(3);
    for (int i = 0; i < 3; i++) {
        pairs[i].first = Point3f({float(i), 0, 0});
        pairs[i].second.normal() = Point3f({0, float(i), 0});
    }
    MemoryInputPointStreamWithData<float, 3, MultiPointStreamData> stream(pairs.size(), pairs.data());
    Point3f p;
    MultiPointStreamData d;
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(stream.nextPoint(p, d));
            EXPECT_EQ(p[0], i);
            EXPECT_EQ(d.normal()[1], i);
        }
        // After the three pairs the stream reports the end. reset then makes the second round
        // replay the pairs from the start.
        EXPECT_FALSE(stream.nextPoint(p, d));
        stream.reset();
    }
    Point3f batch[10];
    // nextPoints returns how many points it delivered: 3, although the buffer holds 10.
    EXPECT_EQ(stream.nextPoints(batch, 10), 3);

    // The transformed stream applies its callback; an empty callback throws.
    stream.reset();
    TransformedInputPointStreamWithData<float, 3, MultiPointStreamData> doubled(
        [](Point3f& q, MultiPointStreamData&) { q *= 2.f; }, stream);
    doubled.nextPoint(p, d);
    doubled.nextPoint(p, d);
    // The second read yields the point at x = 1, doubled to 2.
    EXPECT_EQ(p[0], 2.f);
    TransformedInputPointStreamWithData<float, 3, MultiPointStreamData> empty(nullptr, stream);
    EXPECT_THROW(empty.nextPoint(p, d), std::bad_function_call);
}
