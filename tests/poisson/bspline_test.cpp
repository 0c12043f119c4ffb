/*
 * Tests the piecewise-polynomial building blocks. BSplineElements keeps, for each cell, integer
 * coefficients of the basis pieces that are divided by denominator. The cases check how boundary
 * conditions fold the function into the domain, then upsampling and differentiation, then the
 * Polynomial helpers: component values, shift, integral, binomial coefficients, and the tables of
 * element integrals.
 */
#include <gtest/gtest.h>

#include "poisson/bspline.h"

using namespace poisson;

namespace {

// Returns the cells member so EXPECT_EQ can compare whole vectors.
template <int D>
std::vector<std::array<int, D + 1>> cellsOf(const BSplineElements<D>& e) {
    return e.cells;
}

}  // namespace

TEST(BSplineElementsTest, BoundaryFolding) {
    using C1 = std::vector<std::array<int, 2>>;
    using C2 = std::vector<std::array<int, 3>>;
    // Neumann degree 1 centred on the boundary: only the falling half, no mirror image.
    EXPECT_EQ(cellsOf(BSplineElements<1>(4, 0, BOUNDARY_NEUMANN)), (C1{{0, 1}, {0, 0}, {0, 0}, {0, 0}}));
    EXPECT_EQ(cellsOf(BSplineElements<1>(4, 1, BOUNDARY_NEUMANN)), (C1{{1, 0}, {0, 1}, {0, 0}, {0, 0}}));
    EXPECT_EQ(cellsOf(BSplineElements<1>(4, 4, BOUNDARY_NEUMANN)), (C1{{0, 0}, {0, 0}, {0, 0}, {1, 0}}));
    // Dirichlet degree 2 at the left end: own middle piece minus the mirror's last piece.
    EXPECT_EQ(cellsOf(BSplineElements<2>(4, 0, BOUNDARY_DIRICHLET)), (C2{{0, 1, -1}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}}));
    // At resolution 1 every piece lands in the single cell. Neumann adds the mirrored pieces (+1),
    // Dirichlet subtracts them (-1), and free drops them.
    EXPECT_EQ(cellsOf(BSplineElements<2>(1, 0, BOUNDARY_NEUMANN)), (C2{{1, 1, 1}}));
    EXPECT_EQ(cellsOf(BSplineElements<2>(1, 0, BOUNDARY_DIRICHLET)), (C2{{-1, 1, -1}}));
    EXPECT_EQ(cellsOf(BSplineElements<2>(1, 0, BOUNDARY_FREE)), (C2{{0, 1, 0}}));
}

TEST(BSplineElementsTest, UpSampleAndDifferentiate) {
    BSplineElements<1> hat(2, 1, BOUNDARY_FREE);
    BSplineElements<1> fine;
    // Upsampling doubles the number of cells, and the result here carries denominator 2.
    hat.upSample(fine);
    EXPECT_EQ(fine.cells, (std::vector<std::array<int, 2>>{{1, 0}, {2, 1}, {1, 2}, {0, 1}}));
    EXPECT_EQ(fine.denominator, 2);
    BSplineElements<0> slope;
    // The hat's two cells become constant pieces +1 and -1.
    Differentiator<1, 0>::Differentiate(hat, slope);
    EXPECT_EQ(slope.cells, (std::vector<std::array<int, 1>>{{1}, {-1}}));

    // Refining preserves the function: compare values at a few points.
    BSplineElements<2> q(2, 0, BOUNDARY_DIRICHLET), qFine;
    q.upSample(qFine);
    // The quadratic refines to denominator 4.
    EXPECT_EQ(qFine.denominator, 4);
    // Evaluates an element set: finds the cell holding x, clamps x = 1 into the last cell, sums
    // the pieces and divides by the denominator.
    auto value = [](const BSplineElements<2>& e, double x) {
        int cell = std::min(e.res() - 1, static_cast<int>(x * e.res()));
        double t = x * e.res() - cell, v = 0;
        for (int i = 0; i < 3; i++) v += e.cells[cell][i] * BSplinePiece<2>(i)(t);
        return v / e.denominator;
    };
    for (double x : {0.0, 0.1, 0.3, 0.5, 0.77, 1.0}) EXPECT_NEAR(value(q, x), value(qFine, x), 1e-12) << x;
}

TEST(PolynomialTest, ComponentsValuesAndIntegrals) {
    double v[3];
    // Quadratic components at 0 are (0.5, 0.5, 0) and at 0.5 are (1/8, 3/4, 1/8). At every x they
    // sum to 1 and match the separate component polynomials.
    Polynomial<2>::BSplineComponentValues(0, v);
    EXPECT_DOUBLE_EQ(v[0], 0.5);
    EXPECT_DOUBLE_EQ(v[1], 0.5);
    EXPECT_DOUBLE_EQ(v[2], 0);
    Polynomial<2>::BSplineComponentValues(0.5, v);
    EXPECT_DOUBLE_EQ(v[0], 0.125);
    EXPECT_DOUBLE_EQ(v[1], 0.75);
    EXPECT_DOUBLE_EQ(v[2], 0.125);
    for (double x : {0.2, 0.9}) {
        Polynomial<2>::BSplineComponentValues(x, v);
        EXPECT_NEAR(v[0] + v[1] + v[2], 1.0, 1e-15);
        for (int i = 0; i < 3; i++) EXPECT_NEAR(v[i], Polynomial<2>::BSplineComponent(i)(x), 1e-15);
    }
    // Component 0 of degree 1 is the falling piece 1 - x.
    EXPECT_DOUBLE_EQ(Polynomial<1>::BSplineComponent(0)(0.25), 0.75);
    Polynomial<1> line = Polynomial<1>::BSplineComponent(1);  // x
    // Shifting x by 0.5 and evaluating at 1 gives 1 - 0.5 = 0.5.
    EXPECT_DOUBLE_EQ(line.shift(0.5)(1.0), 0.5);
    Polynomial<2> p2 = Polynomial<2>::BSplineComponent(1);
    EXPECT_NEAR(p2.integral(0, 1), 2.0 / 3.0, 1e-15);
    int binom[4];
    // The row for degree 3 is 1 3 3 1.
    Polynomial<3>::BinomialCoefficients(binom);
    EXPECT_EQ(binom[1], 3);
    EXPECT_EQ(binom[3], 1);

    double t12[2][3], t21[3][2], t11[2][2];
    // Entry [i][j] is the integral over the unit cell of piece i of one degree times piece j of
    // the other, so swapping the degrees transposes the table. For degree 1, ∫(1-x)² = 1/3 and
    // ∫(1-x)x = 1/6.
    SetBSplineElementIntegrals<1, 2>(t12);
    SetBSplineElementIntegrals<2, 1>(t21);
    SetBSplineElementIntegrals<1, 1>(t11);
    const double expected12[2][3] = {{1. / 8, 1. / 3, 1. / 24}, {1. / 24, 1. / 3, 1. / 8}};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++) {
            EXPECT_NEAR(t12[i][j], expected12[i][j], 1e-15);
            EXPECT_NEAR(t21[j][i], expected12[i][j], 1e-15);
        }
    EXPECT_NEAR(t11[0][0], 1. / 3, 1e-15);
    EXPECT_NEAR(t11[0][1], 1. / 6, 1e-15);
}
