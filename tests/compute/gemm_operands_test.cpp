/*
 * Checks the operand helpers of the blocked product against hand-computed or double-precision
 * values. It covers panel packing with scaling, type conversion and zero fill, and the
 * bias-and-activation result processor on row and channel-blocked tiles. It also covers the plain
 * product entry points in quantised, widening, symmetric, rank-2k and triangular forms, and the
 * sampled text dump of a matrix. Inputs are either small known numbers or fixed-seed random
 * values, and sentinels around the written region show that nothing outside it changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "compute/gemm_operands.h"
#include "test_support.h"

TEST(GemmCopy, PacksPanelsInBothStoragesAndZeroFillsTheLastPanel) {
    // 5 x 4 source; rows 1..4 (4 rows, panel 3: one full panel and one of 1 row), columns 1..2.
    const float src[20] = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33, 40, 41, 42, 43};
    std::vector<float> out(12, -1.0f);
    // The expected layout gives each 3-row panel its rows column by column. For example out[0] is
    // src(1,1) = 11 scaled by 2, giving 22. The second panel holds only row 4, so its two spare
    // slots per column become 0 instead of keeping the -1 fill.
    gemm_copy<float, float>(out.data(), src, 1, 5, 1, 2, 4, 3, 0, 2.0f, 0);
    const std::vector<float> expected{22, 42, 62, 24, 44, 64, 82, 0, 0, 84, 0, 0};
    EXPECT_EQ(out, expected);
    // The same operand stored transposed (4 x 5): element (r, c) at src[c*5 + r].
    float t[20];
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 4; ++c) t[c * 5 + r] = src[r * 4 + c];
    std::vector<double> outT(12, -1.0);
    // Passing 1 with leading dimension 5 reads the transposed copy. The packed result must match
    // element for element after conversion to double.
    gemm_copy<double, float>(outT.data(), t, 1, 5, 1, 2, 5, 3, 1, 2.0, 0);
    EXPECT_EQ(outT, std::vector<double>(expected.begin(), expected.end()));
    // Signed 8-bit values are sign-extended.
    const char bytes[2] = {static_cast<char>(-3), 7};
    float b[2];
    gemm_copy<float, char>(b, bytes, 0, 1, 0, 2, 2, 1, 0, 1.0f, 0);
    EXPECT_EQ(b[0], -3.0f);
    EXPECT_EQ(b[1], 7.0f);
}

TEST(ReluBias, RowTilesFollowTheModeRules) {
    struct Case {
        int mode;
        float slope, bias, scale, x, expected;
    };
    // Each case computes u as x times scale plus bias; in mode 1, for example, -1*2+1 = -1, and
    // slope 0.5 gives -0.5. In mode 3, -50 yields tanh while -51 yields exactly -1, so a
    // saturation cutoff lies between them.
    const Case cases[] = {
        {0, 0.0f, 0.0f, 1.0f, -2.0f, 0.0f},   // plain rectifier
        {0, 0.0f, 0.0f, 1.0f, 3.0f, 3.0f},
        {1, 0.5f, 1.0f, 2.0f, -1.0f, -0.5f},  // u = -1, leaky
        {2, 1.0f, 0.0f, 1.0f, -1.0f, std::exp(-1.0f) - 1.0f},
        {2, 1.0f, 0.0f, 1.0f, 2.0f, 2.0f},
        {3, 1.0f, 10.0f, 1.0f, 50.0f, 1.0f},    // u = 60
        {3, 1.0f, 0.0f, 1.0f, -50.0f, std::tanh(-50.0f)},
        {3, 1.0f, 0.0f, 1.0f, -51.0f, -1.0f},
        {5, 0.0f, 7.0f, 3.0f, -4.0f, -4.0f},    // other modes leave the product
    };
    for (const Case& c : cases) {
        float tile[2] = {0, c.x};  // row 1 of a 2-row tile with one column each (ldc 1)
        // Index 0 holds 9, so reading row 0's parameters instead of row 1's would change the
        // result. The tile[0] check shows nothing is written before the row.
        const float slopes[2] = {9, c.slope}, bias[2] = {9, c.bias}, scales[2] = {9, c.scale};
        ResultProcessorReluBias p(slopes, bias, scales, c.mode);
        p.transform(tile + 1, 1, 1, 1, 0, 1, 0);
        EXPECT_FLOAT_EQ(tile[1], c.expected) << "mode " << c.mode << " x " << c.x;
        EXPECT_EQ(tile[0], 0.0f);
    }
    float r[3] = {-1, 2, -3};
    ResultProcessorReluBias noArrays(nullptr, nullptr, nullptr, 0);  // bias addition alone
    // r[2] staying at -3 shows the rectifier is not applied when no arrays are given.
    noArrays.transform(r, 3, 0, 1, 0, 3, 0);
    EXPECT_EQ(r[1], 2.0f);
    EXPECT_EQ(r[2], -3.0f);
}

TEST(ReluBias, BlockedTilesApplyOnlyTheLeakyRule) {
    float slopes[8], bias[8];
    for (int i = 0; i < 8; ++i) {
        slopes[i] = 0.5f;
        bias[i] = static_cast<float>(i);
    }
    float tile[16];
    for (int i = 0; i < 16; ++i) tile[i] = -10.0f;
    float kept[16];
    std::copy(tile, tile + 16, kept);
    ResultProcessorReluBias elu(slopes, bias, nullptr, 2);
    // In this blocked layout element i belongs to channel i % 8, as the bias check below confirms.
    // Mode 2 must leave every value unchanged here.
    elu.transform(tile, 2, 0, 8, 0, 2, 4);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(tile[i], kept[i]);  // left exactly as it was
    ResultProcessorReluBias tanhNoSlopes(nullptr, bias, nullptr, 3);
    tanhNoSlopes.transform(tile, 2, 0, 8, 0, 2, 4);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(tile[i], -10.0f + static_cast<float>(i % 8));  // affine, slope 1
}

TEST(PlainProducts, QuantisedAndWideningFormsMatchFloat) {
    const size_t m = 9, n = 11, K = 17;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> A(m * K), scales(K);
    std::vector<char> B(n * K);
    for (auto& a : A) a = d(rng);
    for (size_t k = 0; k < K; ++k) scales[k] = 0.01f * static_cast<float>(k + 1);
    // The values span -127 to 127, and the reference reads them back as signed char.
    for (size_t i = 0; i < B.size(); ++i) B[i] = static_cast<char>(static_cast<int>(i * 37 % 255) - 127);
    std::vector<float> Aorig = A, C(m * n);
    // B holds one row of K codes per output column. Column k of A is multiplied by scales[k], and
    // that scaling stays in A afterwards, so the reference uses the copy Aorig.
    fast_gemmfc(C.data(), A.data(), B.data(), scales.data(), m, n, K, 0, 0, 0, 0, 0.0f);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            for (size_t k = 0; k < K; ++k)
                s += static_cast<double>(Aorig[i * K + k]) * scales[k] * static_cast<signed char>(B[j * K + k]);
            ASSERT_NEAR(C[i * n + j], s, 1e-4);
        }
    EXPECT_FLOAT_EQ(A[1], Aorig[1] * scales[1]);  // A was scaled in place

    std::vector<float> Bf(n * K);
    for (auto& b : Bf) b = d(rng);
    std::vector<double> Cd(m * n);
    fast_gemmfd(Cd.data(), Aorig.data(), Bf.data(), m, n, K, 0, 0, 0, 0, 0.0);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            for (size_t k = 0; k < K; ++k) s += static_cast<double>(Aorig[i * K + k]) * Bf[j * K + k];
            ASSERT_NEAR(Cd[i * n + j], s, 1e-12);
        }
}

TEST(PlainProducts, DirectLoopAndEngineAgree) {
    // m = 14 takes the direct loop, 15 x 15 x 8 the engine; 0x20 is the symmetric rank-2k form.
    struct Case {
        size_t m, n, K;
        int flags;
        double alpha;
    };
    const Case cases[] = {{14, 20, 10, 0, 0}, {15, 15, 8, 0, 0}, {20, 20, 9, 0x10, 0}, {12, 12, 6, 0x20, 0},
                          {16, 16, 12, 0x8, 0}, {16, 13, 12, 0, 1.5}};
    for (const Case& c : cases) {
        std::mt19937 rng(static_cast<unsigned>(c.m * 31 + c.flags));
        std::uniform_real_distribution<double> d(-1, 1);
        // A and B get max(m, n) rows so that the swapped indices in the rank-2k and mirrored
        // checks stay in range.
        std::vector<double> A(std::max(c.m, c.n) * c.K), B(std::max(c.m, c.n) * c.K), C(c.m * c.n);
        for (auto& a : A) a = d(rng);
        for (auto& b : B) b = d(rng);
        // Flag 0x8 lets the product assume A is zero past each row's diagonal. Zeroing those
        // entries keeps the dense reference valid.
        if (c.flags & 0x8)
            for (size_t i = 0; i < c.m; ++i)
                for (size_t k = i + 1; k < c.K; ++k) A[i * c.K + k] = 0;
        for (auto& x : C) x = d(rng);
        const std::vector<double> C0 = C;
        gemm(C.data(), A.data(), B.data(), c.m, c.n, c.K, 0, 0, 0, c.flags, c.alpha);
        for (size_t i = 0; i < c.m; ++i)
            for (size_t j = 0; j < c.n; ++j) {
                double h = 0;
                for (size_t k = 0; k < c.K; ++k) h += A[i * c.K + k] * B[j * c.K + k];
                if (c.flags & 0x20)
                    for (size_t k = 0; k < c.K; ++k) h += A[j * c.K + k] * B[i * c.K + k];
                // With 0x10, entries below the diagonal equal the (j, i) product, so the result
                // mirrors its upper triangle.
                if (c.flags & 0x10 && j < i) {
                    h = 0;
                    for (size_t k = 0; k < c.K; ++k) h += A[j * c.K + k] * B[i * c.K + k];
                }
                // A nonzero alpha accumulates into the old C, while zero alpha overwrites it.
                const double expected = c.alpha != 0 ? c.alpha * h + C0[i * c.n + j] : h;
                ASSERT_NEAR(C[i * c.n + j], expected, 1e-12) << "m=" << c.m << " flags=" << c.flags;
            }
    }
}

TEST(DumpMat, SamplesRowsAndColumnsOfLargeMatrices) {
    std::vector<double> M(100 * 100);
    for (size_t i = 0; i < M.size(); ++i) M[i] = static_cast<double>(i);
    vantor_test::TempDir dir;
    const std::string path = dir.file("m.txt");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    dump_mat(M.data(), 100, 100, f, 0, 0, 0);
    std::fclose(f);
    f = std::fopen(path.c_str(), "r");
    std::vector<std::string> lines;
    char buf[4096];
    while (std::fgets(buf, sizeof(buf), f)) lines.emplace_back(buf);
    std::fclose(f);
    // Rows 0, 6, ..., 90, then 96..99, then the blank line.
    ASSERT_EQ(lines.size(), 16u + 4u + 1u);
    EXPECT_EQ(lines[1].substr(0, 4), "600 ");
    EXPECT_EQ(lines[16].substr(0, 5), "9600 ");
    EXPECT_EQ(lines[19].substr(0, 5), "9900 ");
    EXPECT_NE(lines[0].find(" 96\n"), std::string::npos);  // last sampled column
    EXPECT_EQ(lines[20], "\n");
    EXPECT_TRUE(dump_mat_file(path.c_str(), M.data(), 2, 2, 100));
    // A path under a missing directory cannot be opened, so the write reports false.
    EXPECT_FALSE(dump_mat_file((dir.path() + "/missing/x.txt").c_str(), M.data(), 2, 2, 100));
}
