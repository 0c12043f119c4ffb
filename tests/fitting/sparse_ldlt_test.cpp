#include <gtest/gtest.h>

#include <Eigen/SparseCore>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fitting/sparse_ldlt.h"

namespace {

// A screened graph Laplacian (SPD) over the cells of a rows x cols grid where `keep`
// holds, columns wrapping when asked, plus extra long links; lower triangle only.
SparseMatrixF screenedLaplacian(int rows, int cols, bool wrap, const std::vector<bool>& keep,
                                const std::vector<std::pair<int, int>>& extraLinks) {
    const int n = rows * cols;
    std::vector<Eigen::Triplet<float>> entries;
    std::vector<float> diagonal(n, 0.01f);
    auto link = [&](int a, int b) {
        if (a == b || !keep[a] || !keep[b]) return;
        entries.emplace_back(std::max(a, b), std::min(a, b), -1.0f);
        diagonal[a] += 1;
        diagonal[b] += 1;
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int p = r * cols + c;
            if (c + 1 < cols) link(p, p + 1);
            else if (wrap && cols > 2) link(p, r * cols);
            if (r + 1 < rows) link(p, p + cols);
        }
    for (const auto& [a, b] : extraLinks) link(a, b);
    for (int p = 0; p < n; ++p) entries.emplace_back(p, p, keep[p] ? diagonal[p] + 0.5f * (p % 3) : 1.0f);
    SparseMatrixF matrix(n, n);
    matrix.setFromTriplets(entries.begin(), entries.end());
    return matrix;
}

struct LdltCase {
    std::string name;
    int rows, cols;
    bool wrap;
    int holeEvery;   // every holeEvery-th cell is cut from the graph (0: none)
    int randomLinks;  // long links between random cells
};

// Both orders solve every system to the same answer (up to float rounding), with a small
// residual, for the first factorisation and for a refactorisation of new values.
TEST(SparseLdlt, NestedDissectionSolvesAsMinimumDegreeDoes) {
    const std::vector<LdltCase> cases = {
        {"grid", 100, 100, false, 0, 0},         {"cylinder", 60, 90, true, 0, 0},
        {"holes and parts", 50, 70, false, 7, 0}, {"middle row cut", 41, 40, false, 0, 0},
        {"seams", 80, 80, false, 0, 200},         {"single column", 300, 1, false, 0, 0},
        {"below one part", 5, 5, false, 0, 0},
    };
    std::mt19937 random(7);
    for (const LdltCase& test : cases) {
        SCOPED_TRACE(test.name);
        const int n = test.rows * test.cols;
        std::vector<bool> keep(n, true);
        for (int p = 0; test.holeEvery > 0 && p < n; p += test.holeEvery) keep[p] = false;
        if (test.name == "middle row cut")
            for (int c = 0; c < test.cols; ++c) keep[(test.rows / 2) * test.cols + c] = false;
        std::vector<std::pair<int, int>> links;
        std::uniform_int_distribution<int> cell(0, n - 1);
        for (int i = 0; i < test.randomLinks; ++i) links.emplace_back(cell(random), cell(random));
        SparseMatrixF matrix = screenedLaplacian(test.rows, test.cols, test.wrap, keep, links);
        std::uniform_real_distribution<float> value(-1, 1);
        Eigen::VectorXf rhs(n);
        for (int p = 0; p < n; ++p) rhs[p] = value(random);

        SparseLdlt reference;
        SparseLdlt dissected(SparseLdlt::Ordering::kNestedDissection);
        reference.compute(matrix);
        dissected.compute(matrix);
        EXPECT_FALSE(reference.usesNestedDissection());
        if (test.name == "grid" || test.name == "cylinder") EXPECT_TRUE(dissected.usesNestedDissection());
        for (int round = 0; round < 2; ++round) {
            const Eigen::VectorXf expected = reference.solve(rhs);
            const Eigen::VectorXf x = dissected.solve(rhs);
            const Eigen::VectorXf residual = matrix.selfadjointView<Eigen::Lower>() * x - rhs;
            EXPECT_LT(residual.norm(), 1e-3f * rhs.norm());
            EXPECT_LT((x - expected).norm(), 1e-4f * expected.norm());
            // The same pattern with new values reuses the analysis.
            matrix.coeffs() *= 2.0f;
            reference.factorize(matrix);
            dissected.factorize(matrix);
        }
    }
}

// The pattern analysis is redone when a new pattern is given.
TEST(SparseLdlt, NewPatternIsAnalysedAgain) {
    SparseLdlt solver(SparseLdlt::Ordering::kNestedDissection);
    for (int side : {60, 9}) {
        const SparseMatrixF matrix = screenedLaplacian(side, side, false, std::vector<bool>(side * side, true), {});
        solver.compute(matrix);
        const Eigen::VectorXf rhs = Eigen::VectorXf::Ones(side * side);
        const Eigen::VectorXf x = solver.solve(rhs);
        ASSERT_EQ(x.size(), side * side);
        EXPECT_LT((matrix.selfadjointView<Eigen::Lower>() * x - rhs).norm(), 1e-3f * rhs.norm());
    }
}

}  // namespace
