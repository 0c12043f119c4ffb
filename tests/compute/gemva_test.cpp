#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "compute/cpu_features.h"
#include "compute/gemva.h"
#include "compute/task_pool.h"

namespace {

// Reference in double; float results agree to the float sum's rounding.
void checkGemva(size_t M, size_t K, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<unsigned char> w(M * K);
    std::vector<float> x(K), out(M + 1, 123.0f);
    for (auto& b : w) b = static_cast<unsigned char>(byte(rng));
    for (auto& v : x) v = d(rng);
    gemva(out.data(), w.data(), x.data(), M, K);
    for (size_t r = 0; r < M; ++r) {
        double s = 0, mag = 0;
        for (size_t k = 0; k < K; ++k) {
            s += static_cast<double>(w[r * K + k]) * x[k];
            mag += std::fabs(static_cast<double>(w[r * K + k]) * x[k]);
        }
        ASSERT_NEAR(out[r], s, 1e-6 * mag + 1e-6) << "M=" << M << " K=" << K << " row " << r;
    }
    EXPECT_EQ(out[M], 123.0f) << "wrote past the last row";
}

}  // namespace

TEST(Gemva, MatchesFloatReferenceOverShapes) {
    // Row groups of 4 with column tails (K = 5, 7), lone rows (M mod 4), runs of 8,
    // and sizes that split over the pool (M*K >= 1,000,000).
    const size_t shapes[][2] = {{4, 5}, {1, 1}, {3, 7}, {7, 17}, {20, 64}, {1000, 1000}, {1003, 999}, {4096, 513}};
    for (const auto& s : shapes) checkGemva(s[0], s[1], static_cast<unsigned>(s[0] + s[1]));
}

TEST(Gemva, ZeroColumnsGiveZerosAndZeroRowsWriteNothing) {
    std::vector<float> out(5, 9.0f);
    const unsigned char w[1] = {1};
    const float x[1] = {1};
    gemva(out.data(), w, x, 5, 0);
    for (float o : out) EXPECT_EQ(o, 0.0f);
    out.assign(5, 9.0f);
    gemva(out.data(), w, x, 0, 1);
    for (float o : out) EXPECT_EQ(o, 9.0f);
}

TEST(Gemva, SplitRuleAndEveryRowCovered) {
    // M*K = 999,999 stays single-task; 1,000,000 splits into row ranges 0..8, 8..16, 16..20.
    const size_t savedThreads = NUM_THREADS;
    NUM_THREADS = 3;
    EXPECT_EQ(gemva_task_count(999, 1001), 1u);
    EXPECT_EQ(gemva_task_count(20, 50000), 3u);
    const size_t expected[3][2] = {{0, 8}, {8, 16}, {16, 20}};
    for (size_t t = 0; t < 3; ++t) {
        size_t start = 99, end = 99;
        gemva_task_rows(t, 3, 20, start, end);
        EXPECT_EQ(start, expected[t][0]) << "task " << t;
        EXPECT_EQ(end, expected[t][1]) << "task " << t;
    }
    size_t start = 99, end = 99;
    gemva_task_rows(2, 3, 5, start, end);  // 5 rows over 3 tasks: the first takes all of them
    EXPECT_EQ(start, 5u);
    EXPECT_EQ(end, 5u);
    for (auto shape : {std::pair<size_t, size_t>{999, 1001}, {20, 50000}}) {
        const size_t M = shape.first, K = shape.second;
        std::vector<unsigned char> w(M * K, 1);
        std::vector<float> x(K, 1.0f), out(M, 0.0f);
        gemva(out.data(), w.data(), x.data(), M, K);
        for (size_t r = 0; r < M; ++r) ASSERT_EQ(out[r], static_cast<float>(K)) << M << " row " << r;
    }
    NUM_THREADS = savedThreads;
}

TEST(Elu, TablePathAndFallbacks) {
    init_exp_table();
    init_exp_table();  // a second call changes nothing
    EXPECT_EQ(g_fexp_table[0], 0.0f);
    EXPECT_EQ(g_fexp_table[1], 1.0f);
    EXPECT_EQ(g_fexp_table[2 * 4095], -1.0f / 64);
    EXPECT_EQ(g_fexp_table[2 * 2048], -32.0f);

    const float alpha = 0.7f;
    std::vector<float> mixed{1, -1, 2, -2, 0, 3, -3, 4};
    std::vector<float> m = mixed;
    vector_elu(m.data(), m.size(), alpha);
    for (size_t i = 0; i < m.size(); ++i)
        EXPECT_EQ(m[i], mixed[i] > 0 ? mixed[i] : alpha * (std::exp(mixed[i]) - 1.0f)) << i;

    std::vector<float> ones(8, -1.0f);
    vector_elu(ones.data(), 8, alpha);
    for (float v : ones) EXPECT_NEAR(v, alpha * (std::exp(-1.0) - 1.0), 1e-6);

    std::vector<float> far(8, -20.3f);
    far[3] = -40.0f;  // below -32: the whole run uses the library exponential
    vector_elu(far.data(), 8, alpha);
    EXPECT_EQ(far[3], alpha * (std::exp(-40.0f) - 1.0f));

    std::vector<float> ten(10, -0.5f);  // a run of 8 and a tail of 2
    vector_elu(ten.data(), 10, 1.0f);
    for (float v : ten) EXPECT_NEAR(v, std::exp(-0.5) - 1.0, 1e-6);

    // The table is what a full run in [-32, 0) reads: a changed entry shows in the result
    // (with AVX; without it the library exponential gives the plain value).
    {
        const int q = -64 & 4095;  // the entry of -1
        const float saved = g_fexp_table[2 * q + 1];
        g_fexp_table[2 * q + 1] = 2.0f * saved;
        std::vector<float> run(8, -1.0f);
        vector_elu(run.data(), 8, 1.0f);
        g_fexp_table[2 * q + 1] = saved;
        const double expected = (g_cpu_features & kCpuFeatureAvx) ? 2.0 * std::exp(-1.0) - 1.0 : std::exp(-1.0) - 1.0;
        for (float v : run) EXPECT_NEAR(v, expected, 1e-6);
    }

    std::vector<float> grid;
    for (int i = 0; i < 2048; ++i) grid.push_back(-32.0f + 0.0157f * static_cast<float>(i));
    std::vector<float> g = grid;
    vector_elu(g.data(), g.size(), 1.0f);
    for (size_t i = 0; i < g.size(); ++i) {
        if (grid[i] < 0) {
            ASSERT_NEAR(g[i], std::expm1(static_cast<double>(grid[i])), 2e-6) << grid[i];
        }
    }
}
