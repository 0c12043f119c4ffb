#include <gtest/gtest.h>

#include <cmath>

#include "poisson/sparse_matrix.h"

using namespace poisson;

namespace {

// The 1D Laplacian with a unit mass term on n rows (symmetric positive definite).
SparseMatrix tridiagonal(int n) {
    SparseMatrix m;
    m.resize(n);
    for (int i = 0; i < n; i++) {
        int count = 1 + (i > 0) + (i < n - 1);
        m.setRowSize(i, count);
        SparseMatrix::Entry* e = m.begin(i);
        *e++ = {i, 3.f};
        if (i > 0) *e++ = {i - 1, -1.f};
        if (i < n - 1) *e++ = {i + 1, -1.f};
    }
    return m;
}

}  // namespace

TEST(SparseMatrixTest, KernelsAndEmptyRows) {
    SparseMatrix m = tridiagonal(4);
    m.setRowSize(2, 0);  // an empty row
    const float x[4] = {1, 2, 3, 4};
    float y[4] = {9, 9, 9, 9};
    m.multiply(x, y);
    EXPECT_EQ(y[0], 1.f);
    EXPECT_EQ(y[2], 0.f);
    m.multiply(x, y, true);
    EXPECT_EQ(y[0], 2.f);
    float d[4];
    m.setDiagonalR(d);
    EXPECT_FLOAT_EQ(d[0], 1.f / 3);
    EXPECT_EQ(d[2], 0.f);
    float z[4] = {0, 0, 5, 0};
    const float b[4] = {1, 1, 1, 1};
    m.gsIteration({{0, 2}, {1, 3}}, d, b, z, true);
    EXPECT_EQ(z[2], 5.f);  // an empty row never changes
    EXPECT_FLOAT_EQ(z[0], 1.f / 3);
    m.gsIteration({}, d, b, z, true);
    EXPECT_EQ(z[2], 5.f);
    EXPECT_THROW(m.setRowSize(4, 1), std::out_of_range);
}

TEST(SparseMatrixTest, ConjugateGradients) {
    const int n = 20;
    SparseMatrix m = tridiagonal(n);
    auto M = [&](const float* in, float* out) { m.multiply(in, out); };
    std::vector<float> truth(n), b(n), x(n, 0.f);
    for (int i = 0; i < n; i++) truth[i] = std::sin(0.3f * i);
    m.multiply(truth.data(), b.data());
    EXPECT_EQ(SolveCG(M, n, b.data(), 0, x.data(), 1e-6), 0);
    EXPECT_EQ(x[3], 0.f);
    int iterations = SolveCG(M, n, b.data(), 100, x.data(), 1e-6);
    EXPECT_GT(iterations, 0);
    EXPECT_LE(iterations, n);
    for (int i = 0; i < n; i++) EXPECT_NEAR(x[i], truth[i], 1e-4f);
    // An exact initial guess stops before the first iteration.
    std::vector<float> exact = truth;
    EXPECT_EQ(SolveCG(M, n, b.data(), 100, exact.data(), 1e-6), 0);
    std::vector<float> few(n, 0.f);
    EXPECT_EQ(SolveCG(M, n, b.data(), 3, few.data(), 1e-9), 3);
}
