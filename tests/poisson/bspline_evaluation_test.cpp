/*
 * Checks the tables of BSplineEvaluationData against values worked out by hand. These are the
 * centre and corner tables of Evaluator and ChildEvaluator, the row sums of UpSampleEvaluator at
 * several depths, and BSplineData's per-cell polynomials compared with direct Value calls. Each
 * evaluator is set to a depth before value is read. Its arguments are function index, then cell or
 * corner index, then derivative order.
 */
#include <gtest/gtest.h>

#include "poisson/bspline_evaluation.h"

using namespace poisson;

using Data5 = BSplineEvaluationData<5>;

TEST(BSplineEvaluationTest, CentreAndCornerTables) {
    const int depth = 3, res = 8;
    Data5::Evaluator<1> e;
    // set(3) builds the tables for resolution 2^3 = 8.
    e.set(depth);
    // Interior function 4: 1/2 at the centres of cells 3 and 4, slopes +res and -res.
    EXPECT_DOUBLE_EQ(e.centerEvaluator.value(4, 3, 0), 0.5);
    EXPECT_DOUBLE_EQ(e.centerEvaluator.value(4, 4, 0), 0.5);
    // Cell 3 lies on the rising side of function 4, so its centre slope is +res = 8.
    EXPECT_DOUBLE_EQ(e.centerEvaluator.value(4, 3, 1), res);
    EXPECT_DOUBLE_EQ(e.centerEvaluator.value(4, 5, 0), 0);  // not in the support
    // Function 0: 1/2 at the centre of cell 0, nothing outside the interval.
    EXPECT_DOUBLE_EQ(e.centerEvaluator.value(0, 0, 0), 0.5);
    EXPECT_DOUBLE_EQ(e.centerEvaluator.value(0, -1, 0), 0);
    // Corners: values [0, 1, 0], derivatives [res/2, 0, -res/2]; function 0 at corner 0: -res/2.
    const double values[3] = {0, 1, 0}, slopes[3] = {res / 2.0, 0, -res / 2.0};
    // At corners 3, 4 and 5 the values are 0, 1, 0. Each derivative is the mean of the two
    // one-sided slopes, for example (0 + 8) / 2 = 4 = res/2 at corner 3.
    for (int j = 0; j < 3; j++) {
        EXPECT_DOUBLE_EQ(e.cornerEvaluator.value(4, 3 + j, 0), values[j]);
        EXPECT_DOUBLE_EQ(e.cornerEvaluator.value(4, 3 + j, 1), slopes[j]);
    }
    EXPECT_DOUBLE_EQ(e.cornerEvaluator.value(0, 0, 1), -res / 2.0);
    EXPECT_DOUBLE_EQ(e.cornerEvaluator.value(res, res, 0), 1);

    // ChildEvaluator indexes corners and cells of the next finer grid (resolution 16). Corners 6
    // to 10 span function 4, halfway corners read 0.5, and the centre of child cell 7 reads 0.75.
    Data5::ChildEvaluator<1> c;
    c.set(depth);
    const double child[5] = {0, 0.5, 1, 0.5, 0};
    for (int j = 0; j < 5; j++) EXPECT_DOUBLE_EQ(c.cornerEvaluator.value(4, 6 + j, 0), child[j]);
    EXPECT_DOUBLE_EQ(c.centerEvaluator.value(4, 7, 0), 0.75);

    // At depth 0 function 1 is the right end (row 2), not the interior row.
    Data5::Evaluator<0> top;
    top.set(0);
    EXPECT_DOUBLE_EQ(top.cornerEvaluator.value(1, 1, 0), 1);
    EXPECT_DOUBLE_EQ(top.cornerEvaluator.value(1, 0, 0), 0);
}

TEST(BSplineEvaluationTest, UpSamplingRows) {
    Data5::UpSampleEvaluator u5;
    BSplineEvaluationData<7>::UpSampleEvaluator u7;
    // The degree-5 rows sum three children from 2p-1 and the degree-7 rows sum four. Interior rows
    // total 2 and end rows 1.5 at every depth tried.
    for (int depth = 2; depth <= 4; depth++) {
        const int res = 1 << depth;
        u5.set(depth);
        u7.set(depth);
        auto sum5 = [&](int p) {
            double s = 0;
            for (int c = 2 * p - 1; c <= 2 * p + 1; c++) s += u5.value(p, c);
            return s;
        };
        auto sum7 = [&](int p) {
            double s = 0;
            for (int c = 2 * p - 1; c <= 2 * p + 2; c++) s += u7.value(p, c);
            return s;
        };
        EXPECT_DOUBLE_EQ(sum5(1), 2);
        EXPECT_DOUBLE_EQ(sum5(0), 1.5);
        EXPECT_DOUBLE_EQ(sum5(res), 1.5);
        EXPECT_DOUBLE_EQ(sum7(1), 2);
        EXPECT_DOUBLE_EQ(sum7(0), 1.5);
        EXPECT_DOUBLE_EQ(sum7(res - 1), 1.5);
        EXPECT_DOUBLE_EQ(u7.value(0, 0), 0.5);
        EXPECT_DOUBLE_EQ(u7.value(0, 1), 0.75);
    }
    // At depth 0 the two degree-5 rows are (1, 0.5) and (0.5, 1).
    u5.set(0);
    EXPECT_DOUBLE_EQ(u5.value(0, 0), 1);
    EXPECT_DOUBLE_EQ(u5.value(0, 1), 0.5);
    EXPECT_DOUBLE_EQ(u5.value(1, 1), 0.5);
    EXPECT_DOUBLE_EQ(u5.value(1, 2), 1);
    u7.set(0);
    EXPECT_DOUBLE_EQ(u7.value(0, 0), 0.5);
    EXPECT_DOUBLE_EQ(u7.value(0, 1), 0.5);
    BSplineEvaluationData<0>::UpSampleEvaluator u0;
    // For the degree-0 table, parent 1 at depth 2 maps only to children 2 and 3.
    u0.set(2);
    EXPECT_DOUBLE_EQ(u0.value(1, 2), 1);
    EXPECT_DOUBLE_EQ(u0.value(1, 3), 1);
    EXPECT_DOUBLE_EQ(u0.value(1, 4), 0);
}

TEST(BSplineEvaluationTest, SparseEvaluatorMatchesDirectValues) {
    BSplineData<5, 1> data;
    data.reset(4);
    // For each function, evaluates three points inside every cell of its support. moved starts as
    // x and is the argument the returned piece polynomials are evaluated at. The value must match
    // Value to 1e-12 and the first derivative to 1e-9.
    for (int depth : {0, 2, 4}) {
        const int res = 1 << depth;
        for (int f = 0; f <= res; f++)
            for (int cell = f - 1; cell <= f; cell++) {
                // Cells outside [0, res) are skipped, so the end functions are checked in one cell
                // only.
                if (cell < 0 || cell >= res) continue;
                for (double t : {0.1, 0.5, 0.9}) {
                    double x = (cell + t) / res, moved = x;
                    const auto& polys = data[depth].polynomialsAndOffset(moved, cell, f);
                    EXPECT_NEAR(polys[0](moved), Data5::Value(depth, f, x, 0), 1e-12) << depth << " " << f;
                    EXPECT_NEAR(polys[1](moved), Data5::Value(depth, f, x, 1), 1e-9);
                }
            }
    }
    // At depth 0 every function is served by the left table.
    EXPECT_EQ(data[0].leftEnd, 2);
}
