#include <gtest/gtest.h>

#include <vector>

#include "compute/tensor_kernels.h"

namespace {

// Planar index helpers for expectations.
float blockedAt(const std::vector<float>& t, size_t c, size_t y, size_t x, size_t W, size_t H) {
    return t[((c / 8) * H * W + y * W + x) * 8 + c % 8];
}

}  // namespace

TEST(Reorder, RoundTripIsExactAndPlacesChannelsInBlocks) {
    const size_t C = 16, P = 24;
    std::vector<float> src(C * P), blocked(C * P), back(C * P, -1.0f);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
    EXPECT_EQ(reorder_input(src.data(), blocked.data(), C, P), 1);
    EXPECT_EQ(blocked[(1 * P + 5) * 8 + 3], src[(8 + 3) * P + 5]);
    EXPECT_EQ(reorder_output(blocked.data(), back.data(), C, P), 1);
    EXPECT_EQ(back, src);
}

TEST(Padding, OneAndTwoPixelBordersFollowWrapAndReplicate) {
    // A 3 x 1 row [a b c] = [1 2 3].
    const std::vector<float> row{1, 2, 3};
    struct Case {
        int mode;
        std::vector<float> expectedRow;
    };
    for (const Case& c : {Case{0, {3, 1, 2, 3, 1}}, Case{1, {1, 1, 2, 3, 3}}}) {
        std::vector<float> out(5 * 3, -7.0f);
        pad_channels1(row.data(), out.data(), 1, 3, 1, 0, c.mode);
        for (int y = 0; y < 3; ++y)
            EXPECT_EQ(std::vector<float>(out.begin() + 5 * y, out.begin() + 5 * y + 5), c.expectedRow)
                << "mode " << c.mode << " row " << y;
    }
    // Two-pixel border on a 4 x 2 image: columns s[W-2], s[W-1] | row | s[0], s[1].
    const std::vector<float> img{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> out2(8 * 6);
    pad_channels(img.data(), out2.data(), 1, 4, 2, 0);
    const std::vector<float> r0{3, 4, 1, 2, 3, 4, 1, 2}, r1{7, 8, 5, 6, 7, 8, 5, 6};
    for (int y = 0; y < 6; ++y)
        EXPECT_EQ(std::vector<float>(out2.begin() + 8 * y, out2.begin() + 8 * y + 8), y < 3 ? r0 : r1) << y;
}

TEST(Padding, BlockedOutputMatchesPlanarOutput) {
    // 10 channels (two blocks; planes 10..15 supplied as zeros), 5 x 3 image.
    const size_t C = 10, W = 5, H = 3, Wo = 2 * W + 2, Ho = 2 * H + 2;
    std::vector<float> src(16 * W * H, 0.0f);
    for (size_t i = 0; i < C * W * H; ++i) src[i] = static_cast<float>(i % 17) - 8.0f;
    std::vector<float> planar(C * Wo * Ho), blocked(16 * Wo * Ho);
    for (int mode : {0, 1}) {
        upsample_pad_ch1(src.data(), planar.data(), C, W, H, 0, mode);
        upsample_pad_ch1(src.data(), blocked.data(), C, W, H, 1, mode);
        for (size_t c = 0; c < 16; ++c)
            for (size_t y = 0; y < Ho; ++y)
                for (size_t x = 0; x < Wo; ++x)
                    ASSERT_EQ(blockedAt(blocked, c, y, x, Wo, Ho), c < C ? planar[(c * Ho + y) * Wo + x] : 0.0f)
                        << c << "," << y << "," << x;
    }
    // Mode 0 on a 2 x 1 image [a b] gives [b a a b b a] in all four rows.
    const std::vector<float> ab{1, 2};
    std::vector<float> out(6 * 4);
    upsample_pad_ch1(ab.data(), out.data(), 1, 2, 1, 0, 0);
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(std::vector<float>(out.begin() + 6 * y, out.begin() + 6 * y + 6),
                  (std::vector<float>{2, 1, 1, 2, 2, 1}));
    // Two-pixel upsampled border: s[W-1] twice on the left, s[0] twice on the right.
    std::vector<float> out2(8 * 6);
    upsample_pad_ch(ab.data(), out2.data(), 1, 2, 1, 0);
    EXPECT_EQ(std::vector<float>(out2.begin() + 16, out2.begin() + 24), (std::vector<float>{2, 2, 1, 1, 2, 2, 1, 1}));
    // Plain upsampling.
    std::vector<float> up(4 * 2);
    upsample_ch(ab.data(), up.data(), 1, 2, 1, 0);
    EXPECT_EQ(up, (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2}));
}

TEST(OffsetRegrouping, PadsTheLastGroupOfPixels) {
    const size_t T = 2, N = 12;
    std::vector<float> src(2 * T * N);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i + 1);
    std::vector<float> dst(2 * 16 * T, -1.0f);
    ofs_reorder(src.data(), dst.data(), T, N, 1);
    // Group 0, tap 1: dy = row 2, dx = row 3, pixels 0..7.
    EXPECT_EQ(dst[16 + 0], src[2 * N + 0]);
    EXPECT_EQ(dst[16 + 8 + 7], src[3 * N + 7]);
    // Group 1 (pixels 8..11): lanes 4..7 of every run are 0.
    for (size_t t = 0; t < T; ++t)
        for (size_t l = 0; l < 8; ++l) {
            const float dy = dst[T * 16 + t * 16 + l], dx = dst[T * 16 + t * 16 + 8 + l];
            EXPECT_EQ(dy, l < 4 ? src[(2 * t) * N + 8 + l] : 0.0f);
            EXPECT_EQ(dx, l < 4 ? src[(2 * t + 1) * N + 8 + l] : 0.0f);
        }
}

TEST(WeightPacking, RowsLandInTheirBlockAndGroup) {
    const size_t K = 300, Bk = 264, Mp = 16, r0 = 8;
    std::vector<float> src(8 * K);
    for (size_t i = 0; i < 8; ++i)
        for (size_t k = 0; k < K; ++k) src[i * K + k] = static_cast<float>((r0 + i) * 1000 + k);
    std::vector<float> dst(Mp * K, -1.0f);
    copy_pack_bl(src.data(), dst.data(), r0, Mp, K, Bk, 8);
    EXPECT_EQ(dst[264 * 16 + 8 * 36 + 6 * 8 + 1], 9.0f * 1000 + 270);  // row 9, column 270
    EXPECT_EQ(dst[8 * 264 + 5 * 8 + 2], 10.0f * 1000 + 5);           // row 10, column 5 (first block)
    EXPECT_EQ(dst[0], -1.0f);                                        // rows 0..7 untouched
}

TEST(MaxpoolAddRelu, PoolsAddsAndClampsWithLaneClearing) {
    // One block, Cs = 3 source channels, Cd = 5 destination channels, 4 x 4 source.
    const size_t W = 4, H = 4;
    std::vector<float> src(8 * W * H), dst(8 * 2 * 2);
    for (size_t p = 0; p < W * H; ++p)
        for (size_t l = 0; l < 8; ++l) src[p * 8 + l] = static_cast<float>(p) - 10.0f + static_cast<float>(l);
    for (auto& d : dst) d = -1.0f;
    maxpool_pad_add_relu8(dst.data(), src.data(), 3, 5, W, H, 2);
    // Output (i, j) pools source pixels (2i..2i+1, 2j..2j+1); its maximum is at (2i+1, 2j+1).
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 2; ++j)
            for (size_t l = 0; l < 8; ++l) {
                const float m = l < 3 ? static_cast<float>((2 * i + 1) * W + 2 * j + 1) - 10.0f + l : 0.0f;
                const float expected = l < 5 ? std::max(-1.0f + m, 0.0f) : 0.0f;
                ASSERT_EQ(dst[(i * 2 + j) * 8 + l], expected) << i << "," << j << " lane " << l;
            }
    std::vector<float> a(8, -3.0f), b(8, 1.0f);
    maxpool_pad_add_relu8(a.data(), b.data(), 8, 8, 1, 1, 1);
    EXPECT_EQ(a, std::vector<float>(8, 0.0f));
}
