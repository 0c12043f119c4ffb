/*
 * Tests FEMIntegrator systems and constraints with the <5, 1> parameters: the weight records that
 * init builds, the integrals between two functions at one depth or across a parent and child, and
 * the stencils that cache those integrals for interior nodes. Expected values are built from
 * one-dimensional BSplineIntegrationData dot products, so each 3D integral is checked as a product
 * of per-axis terms. The restriction and prolongation stencils are checked against the per-axis
 * two-scale weights.
 */
#include <gtest/gtest.h>

#include "poisson/bspline_integration.h"
#include "poisson/fem_integrator.h"

using namespace poisson;

namespace {

using System5 = FEMIntegrator::System<5, 1>;
using Divergence = FEMIntegrator::Constraint<5, 1, 7, 0, 3>;

// Puts unit weights at [0][4], [1][2] and [2][1]. The next tests show that component 0, 1 and 2
// then takes the derivative along x, y and z respectively.
Divergence divergence() {
    Divergence d;
    d.weights[0][4][0] = d.weights[1][2][0] = d.weights[2][1][0] = 1.0;
    return d;
}

}  // namespace

TEST(FEMIntegratorTest, SystemWeightsAndConstants) {
    // Weights {0, 1} put nothing on values and 1 on first derivatives, so the system vanishes on
    // constants; a nonzero first weight breaks that.
    System5 laplacian({0.0, 1.0});
    EXPECT_TRUE(laplacian.vanishesOnConstants());
    EXPECT_FALSE(System5({1.0, 1.0}).vanishesOnConstants());
    laplacian.init(3);
    const auto& records = laplacian.constraint.weightedIndices;
    // init keeps one record per nonzero weighted index, three here, with d1 equal to 1, 2 and 4.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].d1, 1u);
    EXPECT_EQ(records[1].d1, 2u);
    EXPECT_EQ(records[2].d1, 4u);
    // grad.grad of one interior hat with itself: 3 x 16 x (1/12)^2 = 1/3.
    const int o[3] = {4, 4, 4};
    EXPECT_NEAR(laplacian.ccIntegrate(o, o), 1.0 / 3.0, 1e-12);

    // Empty list: no weights, every integral 0; entries beyond the orders are ignored.
    FEMIntegrator::ScalarConstraint<5, 1, 5, 1> none({});
    none.init(3);
    EXPECT_TRUE(none.weightedIndices.empty());
    EXPECT_EQ(none.ccIntegrate(o, o)[0], 0);
    FEMIntegrator::ScalarConstraint<5, 0, 0, 0> value({1.0, 5.0});
    value.init(3);
    ASSERT_EQ(value.weightedIndices.size(), 1u);
    EXPECT_EQ(value.weights[0][0][0], 1.0);

    // A negative weight is dropped like a zero.
    Divergence d = divergence();
    d.weights[0][0][0] = -1;
    d.init(3);
    ASSERT_EQ(d.weightedIndices.size(), 3u);
    EXPECT_EQ(d.weightedIndices[0].d1, 1u);
    EXPECT_EQ(d.weightedIndices[0].indices[0].first, 2u);

    testing::internal::CaptureStderr();
    // Integration type 3 is undefined here: _integrate prints the error checked below to stderr
    // and throws std::logic_error.
    EXPECT_THROW(d._integrate(3, o, o), std::logic_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[ERORR] FEMIntegrator::Test::Constraint::_integral: Undefined integration type"),
              std::string::npos);
}

TEST(FEMIntegratorTest, DivergenceComponentsAreProductsOfOneDimensionalIntegrals) {
    Divergence d = divergence();
    d.init(4);
    using D57 = BSplineIntegrationData<5, 7>;
    const int o1[3] = {5, 6, 7}, o2[3] = {4, 7, 7};
    Point3d v = d.ccIntegrate(o1, o2);
    // Each component is the product of three per-axis dots, using Dot<1,0> on that component's own
    // axis and Dot<0,0> on the other two.
    EXPECT_NEAR(v[0], (D57::Dot<1, 0>(4, 5, 4, 4)) * (D57::Dot<0, 0>(4, 6, 4, 7)) * (D57::Dot<0, 0>(4, 7, 4, 7)), 1e-12);
    EXPECT_NEAR(v[1], (D57::Dot<0, 0>(4, 5, 4, 4)) * (D57::Dot<1, 0>(4, 6, 4, 7)) * (D57::Dot<0, 0>(4, 7, 4, 7)), 1e-12);
    EXPECT_NEAR(v[2], (D57::Dot<0, 0>(4, 5, 4, 4)) * (D57::Dot<0, 0>(4, 6, 4, 7)) * (D57::Dot<1, 0>(4, 7, 4, 7)), 1e-12);
    // Parent-child and child-parent integrals, with the coarse function at depth 3.
    const int parent[3] = {3, 3, 4}, child[3] = {6, 7, 8};
    // In the expected dots the depth-3 parent comes first for pcIntegrate, and cpIntegrate swaps
    // the pair so the depth-4 child comes first.
    Point3d pc = d.pcIntegrate(parent, child);
    EXPECT_NEAR(pc[0], (D57::Dot<1, 0>(3, 3, 4, 6)) * (D57::Dot<0, 0>(3, 3, 4, 7)) * (D57::Dot<0, 0>(3, 4, 4, 8)), 1e-12);
    Point3d cp = d.cpIntegrate(child, parent);
    EXPECT_NEAR(cp[2], (D57::Dot<0, 0>(4, 6, 3, 3)) * (D57::Dot<0, 0>(4, 7, 3, 3)) * (D57::Dot<1, 0>(4, 8, 3, 4)), 1e-12);
}

TEST(FEMIntegratorTest, StencilsEqualTheDirectIntegralsOfAnyInteriorNode) {
    const int depth = 4;
    System5 laplacian({0.0, 1.0});
    laplacian.init(depth);
    System5::CCStencil cc;
    laplacian.setStencil<false>(cc);
    System5::PCStencils pc;
    laplacian.setStencils<true>(pc);
    const int o[3] = {3, 9, 12};
    // Asserted first because stencil entries only match the direct integrals for interior nodes.
    ASSERT_TRUE((BaseFEMIntegrator::_IsInteriorlyOverlapped<1, 1>(depth, o)));
    double sum = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) {
                // Stencil index (i, j, k) maps to neighbour o - 1 + (i, j, k), so cc(1, 1, 1) is o
                // integrated with itself.
                const int n[3] = {o[0] - 1 + i, o[1] - 1 + j, o[2] - 1 + k};
                EXPECT_NEAR(cc(i, j, k), laplacian.ccIntegrate(o, n), 1e-12);
                sum += cc(i, j, k);
            }
    EXPECT_NEAR(sum, 0, 1e-12);  // the Laplacian annihilates constants away from the boundary
    for (int b = 0; b < 8; b++) {
        // The bits of b choose the child's parity: bit 0 for x, bit 1 for y, bit 2 for z. For
        // example, b = 5 gives the child (7, 8, 11).
        const int c[3] = {6 + (b & 1), 8 + ((b >> 1) & 1), 10 + (b >> 2)};
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                for (int k = 0; k < 3; k++) {
                    // Parents are centred on c/2, the child's own parent, so pc[b](1, 1, 1) pairs
                    // the child with its parent.
                    const int p[3] = {c[0] / 2 - 1 + i, c[1] / 2 - 1 + j, c[2] / 2 - 1 + k};
                    EXPECT_NEAR(pc[b](i, j, k), laplacian.pcIntegrate(p, c), 1e-12);
                }
    }

    Divergence d = divergence();
    d.init(depth);
    Divergence::CCStencil dcc;
    d.setStencil<false>(dcc);
    Divergence::PCStencils dpc;
    d.setStencils<true>(dpc);
    Divergence::CPStencils dcp;
    d.setStencils<false>(dcp);
    const int q[3] = {3, 7, 12};
    ASSERT_TRUE((BaseFEMIntegrator::_IsInteriorlyOverlapped<1, 2>(depth, q)));
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            for (int k = 0; k < 4; k++) {
                // Divergence stencils are 4 wide, so neighbours run from q - 2 to q + 1 on each
                // axis.
                const int n[3] = {q[0] - 2 + i, q[1] - 2 + j, q[2] - 2 + k};
                Point3d direct = d.ccIntegrate(q, n);
                for (int c = 0; c < 3; c++) EXPECT_NEAR(dcc(i, j, k)[c], direct[c], 1e-12);
            }
    for (int b = 0; b < 8; b++) {
        const int c[3] = {8 + (b & 1), 6 + ((b >> 1) & 1), 10 + (b >> 2)};
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                for (int k = 0; k < 4; k++) {
                    // The pc windows start one below the parent c/2, and the cp windows start two
                    // below.
                    const int p1[3] = {c[0] / 2 - 1 + i, c[1] / 2 - 1 + j, c[2] / 2 - 1 + k};
                    const int p2[3] = {c[0] / 2 - 2 + i, c[1] / 2 - 2 + j, c[2] / 2 - 2 + k};
                    for (int a = 0; a < 3; a++) {
                        EXPECT_NEAR(dpc[b](i, j, k)[a], d.pcIntegrate(p1, c)[a], 1e-12);
                        EXPECT_NEAR(dcp[b](i, j, k)[a], d.cpIntegrate(c, p2)[a], 1e-12);
                    }
                }
    }

    // Restriction: the two-scale weights (1/2, 1, 1/2) per axis.
    FEMIntegrator::RestrictionProlongation<5> rp;
    rp.init(depth);
    BaseFEMIntegrator::RestrictionProlongation<1>::UpSampleStencil up;
    rp.setStencil(up);
    const double w[3] = {0.5, 1, 0.5};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) EXPECT_DOUBLE_EQ(up(i, j, k), w[i] * w[j] * w[k]);
    BaseFEMIntegrator::RestrictionProlongation<1>::DownSampleStencils down;
    rp.setStencils(down);
    // Child 8 (even) lies under parent 4 with weight 1 and parent 5 with weight 0.
    EXPECT_DOUBLE_EQ(down[0](0, 0, 0), 1);
    EXPECT_DOUBLE_EQ(down[0](1, 0, 0), 0);
    // An odd child lies evenly between its two parents, so each parent gets 0.5.
    EXPECT_DOUBLE_EQ(down[1](0, 0, 0), 0.5);
    EXPECT_DOUBLE_EQ(down[1](1, 0, 0), 0.5);
}
