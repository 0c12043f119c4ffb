/*
 * Checks the dense and block-sparse routines of compute/linalg.h against plain reference loops
 * written out in each test. The matrices are row-major double vectors built by randomMatrix from
 * fixed seeds, so every run sees the same numbers. The routines covered are a symmetric product, a
 * symmetric add, transposes in and out of place, a triangular inverse, a triangular solve with
 * optional row permutation, a block scatter, a blocked sparse symmetric product, a 3x3 smallest
 * eigenpair and a checksum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "compute/linalg.h"
#include "compute/task_pool.h"

namespace {

// Returns n values drawn uniformly from [-1, 1) by an mt19937 seeded with `seed`, so the same seed
// always gives the same matrix.
std::vector<double> randomMatrix(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// A well-conditioned n x n matrix whose diagonal blocks of the solver are stored in
// both triangles: T = symmetric with a dominant positive diagonal.
std::vector<double> triangularSystem(size_t n, unsigned seed) {
    std::vector<double> T = randomMatrix(n * n, seed);
    for (size_t i = 0; i < n; ++i) {
        // Copies each lower entry T[i][j] (j < i) into T[j][i], so the upper triangle read by an
        // upper solve matches the lower triangle read by a lower solve.
        for (size_t j = 0; j < i; ++j) T[j * n + i] = T[i * n + j];
        T[i * n + i] = 4.0 + std::fabs(T[i * n + i]);
    }
    return T;
}

}  // namespace

TEST(DenseUtilities, SymmetricProductSumAndTranspose) {
    const size_t n = 5, k = 7;
    // S starts at 9.0 and is compared with the bare dot product, so mul_trans must overwrite S
    // rather than add to it. The reference is S[i][j] = sum over t of A[i][t]·A[j][t], that is
    // A·Aᵀ for A of n x k.
    std::vector<double> A = randomMatrix(n * k, 1), S(n * n, 9.0);
    mul_trans(A.data(), S.data(), n, k, 0, 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            for (size_t t = 0; t < k; ++t) s += A[i * k + t] * A[j * k + t];
            ASSERT_NEAR(S[i * n + j], s, 1e-12);
        }
    std::vector<double> M = randomMatrix(9, 2), M0 = M;
    // Expected result is M0 + M0ᵀ, so each diagonal entry doubles and M[0][1] becomes M0[0][1] +
    // M0[1][0].
    sym_add(M.data(), 3, 0);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(M[i * 3 + j], M0[i * 3 + j] + M0[j * 3 + i]);
    std::vector<double> R = randomMatrix(12, 3), Rt(12);
    // R is 3 x 4 and Rt is 4 x 3, with Rt[j][i] = R[i][j].
    transpose(Rt.data(), R.data(), 3, 4, 0, 0);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 4; ++j) EXPECT_EQ(Rt[j * 3 + i], R[i * 4 + j]);
    std::vector<double> Q = randomMatrix(16, 4), Q0 = Q;
    // The same pointer is passed as source and destination, so a square matrix must be transposed
    // in place.
    transpose(Q.data(), Q.data(), 4, 4, 0, 0);
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) EXPECT_EQ(Q[j * 4 + i], Q0[i * 4 + j]);
}

TEST(DenseUtilities, TriangularInverseIsTransposedInverseOfUpperPart) {
    const size_t n = 6;
    // X starts at 7.0, so the zeros expected above the diagonal must actually be written by
    // _tr_invert.
    std::vector<double> T = triangularSystem(n, 5), X(n * n, 7.0);
    _tr_invert(X.data(), T.data(), n, 0, 0);
    // Xᵀ·U = I with U the upper triangle of T, and X strictly upper is 0.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            if (j > i) {
                EXPECT_EQ(X[i * n + j], 0.0);
            }
            double s = 0;
            // s is entry (i, j) of Xᵀ·U, summing X[k][i]·T[k][j] over the rows k ≤ j where U is
            // nonzero.
            for (size_t k = 0; k <= j; ++k) s += X[k * n + i] * (k <= j ? T[k * n + j] : 0.0);
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
        }
}

TEST(TriangularSolve, DirectAndBlockedPathsSolveTheSystem) {
    // n = 16 direct, 17 blocked with G = 8, 200 with G = 32 and n*n*m above 5,000,000 (all tasks).
    struct Case {
        size_t n, m;
        int upper;
        bool permuted;
    };
    const Case cases[] = {{16, 5, 0, false}, {16, 5, 1, true}, {17, 9, 0, false}, {17, 9, 1, false},
                          {70, 33, 0, true}, {200, 200, 0, false}, {200, 130, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " m=" + std::to_string(c.m) + " upper=" + std::to_string(c.upper));
        // Each row carries 3 columns beyond m, so the solve has to honour the row stride ldb and
        // not assume m.
        const size_t ldb = c.m + 3;
        const std::vector<double> T = triangularSystem(c.n, 6);
        std::vector<double> X = randomMatrix(c.n * ldb, 7), B(c.n * ldb, 0.0);
        std::vector<unsigned> perm(c.n);
        // Row i goes to (3i + 1) mod n. For n = 16: 0→1, 1→4, 5→0. Without permutation it is the
        // identity, so the checks below index through perm either way.
        for (size_t i = 0; i < c.n; ++i) perm[i] = static_cast<unsigned>(c.permuted ? (i * 3 + 1) % c.n : i);
        if (c.permuted) {
            ASSERT_EQ(std::gcd(c.n, size_t(3)), 1u);  // a permutation
        }
        // B's system row i (array row perm[i]) = sum over the triangle of T[i][j]·X[j].
        for (size_t i = 0; i < c.n; ++i)
            for (size_t col = 0; col < c.m; ++col) {
                double s = 0;
                for (size_t j = 0; j < c.n; ++j)
                    if (c.upper == 1 ? j >= i : j <= i) s += T[i * c.n + j] * X[j * ldb + col];
                // B's array row perm[i] holds system row i of T·X. The solve must leave X's row i
                // in that same array row.
                B[perm[i] * ldb + col] = s;
            }
        // The solve receives the triangle through a non-const pointer, so it gets a copy and T
        // stays as built.
        std::vector<double> T2 = T;
        mat_back_subst(B.data(), T2.data(), c.n, c.m, ldb, c.n, c.upper, c.permuted ? perm.data() : nullptr);
        for (size_t i = 0; i < c.n; ++i)
            for (size_t col = 0; col < c.m; ++col)
                ASSERT_NEAR(B[perm[i] * ldb + col], X[i * ldb + col], 1e-9) << i << "," << col;
    }
}

TEST(TriangularSolve, NonPositiveDiagonalRowIsNotDivided) {
    // Lower 2 x 2: row 1 has diagonal -2; after subtracting 3·x0 it keeps its value.
    double T[4] = {2, 0, 3, -2};
    double B[2] = {4, 10};
    // Row 0 gives 4 / 2 = 2. Row 1 becomes 10 − 3·2 = 4 and is not divided by −2, which would have
    // given −2.
    mat_back_subst(B, T, 2, 1, 1, 2, 0, nullptr);
    EXPECT_DOUBLE_EQ(B[0], 2.0);
    EXPECT_DOUBLE_EQ(B[1], 10.0 - 3.0 * 2.0);
}

TEST(BlockSparse, ScatterAddsTilesByRecords) {
    // Two block rows of bs = 2, one group each; records place them in packed storage.
    bofs offs[2] = {{0, 0, 2, 5}, {3, 1, 1, 5}};
    // Since dst starts at 1 and src[i] = i, each touched element must become 1 plus its own index.
    // This shows that values are added, not copied, and that source and destination use the same
    // positions.
    std::vector<double> dst(40, 1.0), src(40);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<double>(i);
    process_dense_sparse_bl(2, dst.data(), 0, src.data(), 2, 0, offs, 2, 1, 0);
    // Block row 0: base 0, 2 rows of 4 values at stride 5. Block row 1: base 3, offset 18, 2 rows of 2.
    std::vector<double> expected(40, 1.0);
    for (size_t i = 0; i < 2; ++i)
        for (size_t c = 0; c < 4; ++c) expected[i * 5 + c] += static_cast<double>(i * 5 + c);
    for (size_t i = 0; i < 2; ++i)
        for (size_t c = 0; c < 2; ++c) expected[18 + i * 5 + c] += static_cast<double>(18 + i * 5 + c);
    EXPECT_EQ(dst, expected);
    // Mode 1 adds into the diagonal block of a dense matrix; other modes do nothing.
    std::vector<double> dense(16, 0.0);
    bofs one[1] = {{0, 0, 1, 4}};
    // In the 4 x 4 dense matrix, element 5 (row 1, column 1) must receive src[5], while element 0
    // stays 0.
    process_dense_sparse_bl(1, dense.data(), 4, src.data(), 1, 0, one, 2, 1, 0);
    EXPECT_EQ(dense[0], 0.0);
    EXPECT_EQ(dense[5], 5.0);
    std::vector<double> untouched = dense;
    process_dense_sparse_bl(3, dense.data(), 4, src.data(), 1, 0, one, 2, 1, 0);
    EXPECT_EQ(dense, untouched);
}

TEST(BlockSparse, SymmetricProductVariantsAgreeWithReference) {
    const size_t bs = 6, nblk = 4, K = 30, N = bs * nblk, Dc = 3;
    const std::vector<double> A0 = randomMatrix(N * K, 8), D0 = randomMatrix(Dc * K, 9);
    // Block row r keeps blocks r..r+1 (clipped at the last one) followed by the 3 dense
    // border columns; rows 15 apart in packed storage, base = 15r: element 90r.
    std::vector<bofs> offs(nblk);
    // Each block row's record spans 15 packed columns: two 6-wide blocks plus the 3 dense border
    // columns.
    for (size_t r = 0; r < nblk; ++r) offs[r] = {16 * r, 0, 2, 15};
    int calls = 0;
    for (bool withDense : {false, true}) {
        std::vector<double> D = D0;
        // The callback counts its calls through the user pointer, and each bl_sparse_syrk call is
        // expected to make exactly 2 of them.
        sparse_res_data res{offs.data(), 0, bs, 2, [](int, size_t, void* u) { ++*static_cast<int*>(u); }, &calls,
                            withDense ? D.data() : nullptr, Dc, 0};
        for (int direct : {0, 1}) {
            // R starts at 0.5 and the product uses alpha 2.0, so each covered element must become
            // 0.5 + 2·(row dot row), and uncovered ones must stay 0.5.
            std::vector<double> A = A0, R(90 * nblk, 0.5);
            calls = 0;
            bl_sparse_syrk(R.data(), A.data(), nblk, K, 0, 2.0, &res, direct);
            EXPECT_EQ(calls, 2);
            for (size_t r = 0; r < nblk; ++r) {
                // The last block row is clipped. For r = 3, N − 18 = 6, so only its first 6
                // columns pair with A rows, and columns 6..11 keep 0.5.
                const size_t cols = std::min<size_t>(2 * bs, N - r * bs);
                for (size_t i = 0; i < bs; ++i)
                    for (size_t c = 0; c < 15; ++c) {
                        double expected = 0.5;
                        const double* a = &A0[(r * bs + i) * K];
                        // A column below cols pairs with A row r·bs + c. Columns 12..14 pair with
                        // dense rows 0..2 only when D was given, and anything else is expected
                        // untouched.
                        const double* b = c < cols ? &A0[(r * bs + c) * K]
                                          : (c >= 12 && withDense) ? &D0[(c - 12) * K]
                                                                   : nullptr;
                        if (b) {
                            double s = 0;
                            for (size_t k = 0; k < K; ++k) s += a[k] * b[k];
                            expected += 2.0 * s;
                        }
                        ASSERT_NEAR(R[90 * r + i * 15 + c], expected, 1e-12)
                            << "dense " << withDense << " direct " << direct << " at " << r << "," << i << "," << c;
                    }
            }
        }
    }
}

TEST(Eigen3x3, SmallestEigenpair) {
    struct Case {
        float A[9];
        float value;
        float v[3];
    };
    const Case cases[] = {
        {{3, 0, 0, 0, 1, 0, 0, 0, 2}, 1.0f, {0, 1, 0}},
        {{2, 1, 0, 1, 2, 0, 0, 0, 5}, 1.0f, {0.7071068f, -0.7071068f, 0}},
        {{1, 2, 0, 2, 1, 0, 0, 0, 3}, 0.0f, {0.7071068f, -0.7071068f, 0}},  // eigenvalue -1 is reported as 0
    };
    for (const Case& c : cases) {
        float A[9], v[3];
        // A is copied into a local array because smallest_ev3x3 takes a non-const pointer.
        std::copy(c.A, c.A + 9, A);
        const float value = smallest_ev3x3(A, v);
        EXPECT_NEAR(value, c.value, 1e-5f);
        // An eigenvector is only defined up to sign, so v is flipped when it points away from the
        // expected vector before the entries are compared.
        const float sign = (v[0] * c.v[0] + v[1] * c.v[1] + v[2] * c.v[2]) < 0 ? -1.0f : 1.0f;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(sign * v[i], c.v[i], 1e-5f) << i;
    }
}

TEST(DeveloperChecks, ChecksumSumsTheWordsOfEachRow) {
    double M[4] = {1.0, 2.0, 3.0, -0.0};
    // With a first count of 0 nothing is summed, and the result is 0.
    EXPECT_EQ(checksum(M, 0, 2, 0), 0u);
    // 1.0 = 0x3FF00000 00000000, 3.0 = 0x40080000 00000000 (rows of one value, stride 2).
    EXPECT_EQ(checksum(M, 2, 1, 2), 0x3FF00000u + 0x40080000u);
}
