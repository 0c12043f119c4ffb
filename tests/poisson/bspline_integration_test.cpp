/*
 * Checks BSplineIntegrationData::Dot against hand-computed fractions. Dot gives the integral of a
 * product of two basis functions or their derivatives, which may sit at different depths. It also
 * checks that the precomputed Integrator and ChildIntegrator tables agree with Dot for every
 * neighbouring pair at depths 0 to 4. Dot takes the two derivative orders first, then depth and
 * function index for each side.
 */
#include <gtest/gtest.h>

#include "poisson/bspline_integration.h"

using namespace poisson;

using D55 = BSplineIntegrationData<5, 5>;

TEST(BSplineIntegrationTest, DotGivesTheExactIntegrals) {
    struct Case {
        int d1, d2, depth1, f1, depth2, f2;
        double expected;
    };
    // Worked with half-width h = 1/8. For values, ∫φ² = 2h/3 = 1/12 and a neighbour gives h/6 =
    // 1/48. For slopes, 2/h = 16 and -1/h = -8. The half hat at the boundary gives h/3 = 1/24 and
    // 1/h = 8.
    const Case cases[] = {
        // Interior neighbours at depth 3.
        {0, 0, 3, 4, 3, 3, 1. / 48}, {0, 0, 3, 4, 3, 4, 1. / 12}, {0, 0, 3, 4, 3, 5, 1. / 48},
        {1, 1, 3, 4, 3, 3, -8}, {1, 1, 3, 4, 3, 4, 16}, {1, 1, 3, 4, 3, 5, -8},
        {1, 0, 3, 4, 3, 3, 0.5}, {1, 0, 3, 4, 3, 4, 0}, {1, 0, 3, 4, 3, 5, -0.5},
        // The Neumann boundary function (half hat).
        {0, 0, 3, 0, 3, 0, 1. / 24}, {0, 0, 3, 0, 3, 1, 1. / 48}, {1, 1, 3, 0, 3, 0, 8}, {1, 1, 3, 0, 3, 1, -8},
        // Parent and child.
        {0, 0, 2, 2, 3, 2, 1. / 96}, {0, 0, 2, 2, 3, 3, 1. / 16}, {0, 0, 2, 2, 3, 4, 5. / 48},
        {0, 0, 2, 2, 3, 5, 1. / 16}, {0, 0, 2, 2, 3, 6, 1. / 96},
        {0, 0, 2, 0, 3, 0, 5. / 96}, {0, 0, 2, 0, 3, 1, 1. / 16}, {0, 0, 2, 0, 3, 2, 1. / 96},
        // No overlap.
        {0, 0, 3, 1, 3, 6, 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(D55::Dot(c.d1, c.d2, c.depth1, c.f1, c.depth2, c.f2), c.expected, 1e-12)
            << c.d1 << c.d2 << " " << c.depth1 << ":" << c.f1 << " " << c.depth2 << ":" << c.f2;
    using D50 = BSplineIntegrationData<5, 0>;
    // This form takes the derivative orders as template arguments. Index -1 lies outside the range
    // and integrates to 0.
    EXPECT_NEAR((D50::Dot<0, 0>(3, 4, 3, 3)), 1. / 16, 1e-12);
    EXPECT_NEAR((D50::Dot<0, 0>(3, 4, 3, 4)), 1. / 16, 1e-12);
    EXPECT_EQ((D50::Dot<0, 0>(3, 4, 3, -1)), 0);
}

TEST(BSplineIntegrationTest, TablesAgreeWithDotAtEveryDepth) {
    // Every valid lookup, including the boundary rows at res 1 and 2, equals the direct integral.
    for (int depth = 0; depth <= 4; depth++) {
        const int res = 1 << depth;
        // Each integrator must be set to a depth before dot is called.
        D55::FunctionIntegrator::Integrator<1, 1> same;
        D55::FunctionIntegrator::ChildIntegrator<1, 1> child;
        same.set(depth);
        child.set(depth);
        BSplineIntegrationData<5, 7>::FunctionIntegrator::ChildIntegrator<1, 0> mixed;
        mixed.set(depth);
        for (int f1 = 0; f1 <= res; f1++) {
            // Same-depth table: each function against itself and its two neighbours, with indices
            // kept in [0, res].
            for (int f2 = f1 - 1; f2 <= f1 + 1; f2++) {
                if (f2 < 0 || f2 > res) continue;
                for (int d1 = 0; d1 < 2; d1++)
                    for (int d2 = 0; d2 < 2; d2++)
                        EXPECT_NEAR(same.dot(f1, f2, d1, d2), D55::Dot(d1, d2, depth, f1, depth, f2), 1e-12);
            }
            // Child table: parent f1 against children 2f1-2 to 2f1+2 on the finer grid, kept in
            // [0, 2res].
            for (int c = 2 * f1 - 2; c <= 2 * f1 + 2; c++) {
                if (c < 0 || c > 2 * res) continue;
                EXPECT_NEAR(child.dot(f1, c, 1, 1), D55::Dot(1, 1, depth, f1, depth + 1, c), 1e-12);
            }
            // The mixed-degree table uses children 2f1-3 to 2f1+2, limited to c < 2res.
            for (int c = 2 * f1 - 3; c <= 2 * f1 + 2; c++) {
                if (c < 0 || c >= 2 * res) continue;
                EXPECT_NEAR(mixed.dot(f1, c, 1, 0), (BSplineIntegrationData<5, 7>::Dot<1, 0>(depth, f1, depth + 1, c)),
                            1e-12)
                    << depth << " " << f1 << " " << c;
            }
        }
        // One past the valid range reads 0.
        EXPECT_EQ(same.dot(res + 1, res, 0, 0), 0);
        EXPECT_EQ(same.dot(0, -1, 0, 0), 0);
    }
}
