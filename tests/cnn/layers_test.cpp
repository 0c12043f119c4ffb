// Layer operations against naive references over tables of shapes. Layers are built
// as network records and read back, so the weight packing is exercised too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cnn/layers.h"
#include "cnn/network.h"
#include "cnn_fixtures.h"
#include "compute/kernel_variants.h"
#include "compute/task_pool.h"
#include "compute/tensor_kernels.h"
#include "test_support.h"

namespace {

using cnn_test::Record;
using vantor::fvec;
using vantor::net_layer;

// The empty check keeps memcpy from being handed the null data pointer an empty vector may return.
// The tensor is sized to the vector before the copy, so its size always equals v.size().
fvec<float> tensorOf(const std::vector<float>& v) {
    fvec<float> t;
    t.resize(v.size());
    if (!v.empty()) std::memcpy(t.data, v.data(), v.size() * sizeof(float));
    return t;
}

// Reads n values from the tensor's storage whatever its size says. The callers pass counts they
// know are stored, such as the 16 x 6 blocked values after swap_input.
std::vector<float> valuesOf(const fvec<float>& t, size_t n) { return std::vector<float>(t.data, t.data + n); }

// Channel-blocked layout: channels go in groups of 8, and each pixel of a group holds its 8
// channel lanes side by side. For example, C = 10 and P = 6 puts channel 9, pixel 2 at ((1 * 6 +
// 2) * 8 + 1) = 65. The buffer is up8(C) * P zeros, so lanes past the last channel stay 0.
std::vector<float> toBlocked(const std::vector<float>& planar, size_t C, size_t P) {
    std::vector<float> b(vantor::up8(C) * P, 0.0f);
    for (size_t c = 0; c < C; ++c)
        for (size_t p = 0; p < P; ++p) b[((c / 8) * P + p) * 8 + c % 8] = planar[c * P + p];
    return b;
}
// Inverse of toBlocked. Only the first C channels are read back, so zero lanes in the last group
// are dropped.
std::vector<float> fromBlocked(const float* blocked, size_t C, size_t P) {
    std::vector<float> v(C * P);
    for (size_t c = 0; c < C; ++c)
        for (size_t p = 0; p < P; ++p) v[c * P + p] = blocked[((c / 8) * P + p) * 8 + c % 8];
    return v;
}

// A record's weights as floats (dequantised), row-major out_c x (in_c/g * kh * kw).
struct LayerShape {
    // These fields are listed in order because the case tables below fill them positionally: in_c,
    // out_c, k, W, H, stride, pad, then the defaulted ones.
    int in_c, out_c, k, W, H, stride, pad;
    int precision = 0;  // 0 float, 1 8-bit, 2 16-bit codes
    // Copied onto the record as its convolution groups and its deformable offset groups.
    int groups = 1, deform_groups = 1;
    int kh = 0;  // non-square kernels: rows (k is then the columns)
};

// Pairs a record with the weights the references use. For quantised records, w holds the
// dequantised values rather than the stored codes.
struct BuiltLayer {
    Record record;
    std::vector<float> w;  // the weights the layer means
};

BuiltLayer buildLayer(const LayerShape& s, unsigned seed) {
    BuiltLayer b;
    Record& r = b.record;
    // The record starts from convRecord's square-kernel shape. Kernel rows and output height are
    // then overwritten for non-square kernels.
    r = cnn_test::convRecord(s.in_c, s.out_c, s.k, s.W, s.H, s.stride, s.pad, seed);
    r.kernel_h = s.kh ? s.kh : s.k;
    // With any padding the output height is (H - 1) / stride + 1, so H = 8 at stride 2 gives 4.
    // Without padding it is (H - kh + 1) / stride, so H = 11, kh = 5 at stride 2 gives 3. out_w is
    // left as convRecord set it.
    r.out_h = s.pad ? (s.H - 1) / s.stride + 1 : (s.H - static_cast<int>(r.kernel_h) + 1) / s.stride;
    r.groups = s.groups;
    r.deform_groups = s.deform_groups;
    // Taken after kernel_h, groups and deform_groups are set, so the count matches the shape the
    // record now declares.
    const size_t n = static_cast<size_t>(r.weightCount());
    if (s.precision == 0) {
        // Float weights are drawn in [-0.5, 0.5] and stored as is, so w and the record hold the
        // same values.
        b.w = cnn_test::randomValues(n, seed + 5, -0.5f, 0.5f);
        r.setFloatWeights(b.w);
    } else {
        r.precision = s.precision;
        r.lo = -0.6f;
        r.hi = 0.7f;
        const double levels = s.precision == 1 ? 256 : 65536;
        const std::vector<float> u = cnn_test::randomValues(n, seed + 5, 0.0f, 1.0f);
        // Drops whatever convRecord stored, so that only the codes appended below remain.
        r.weights.clear();
        for (size_t i = 0; i < n; ++i) {
            // u lies in [0, 1], so the code q lies in [0, levels - 1]; the cast truncates. A u of
            // 1 gives 255 at 8 bits.
            const uint32_t q = static_cast<uint32_t>(u[i] * (levels - 1));
            // Stores the first `precision` bytes of q's storage. On a little-endian host these are
            // its low-order bytes, which hold all of q because q < levels.
            r.weights.append(reinterpret_cast<const char*>(&q), static_cast<size_t>(s.precision));
            // The meaning of code q is lo + q * (hi - lo) / levels. For example, 8-bit q = 255
            // gives -0.6 + 255 * 1.3 / 256 = 0.694921875, just below hi. The reference compares
            // against this value.
            b.w.push_back(static_cast<float>(r.lo + q * ((static_cast<double>(r.hi) - r.lo) / levels)));
        }
    }
    return b;
}

// Reads records as one network.
void readLayers(const std::vector<const Record*>& records, fvec<net_layer>& net) {
    // Record bytes are concatenated, so the records become consecutive layers in the order given
    // and net[i] is records[i].
    std::string bytes;
    for (const Record* r : records) bytes += r->bytes();
    cnn_test::readNetwork(bytes, net);
    // A failing ASSERT here returns from this helper only; the calling test carries on.
    ASSERT_EQ(net.size, records.size());
}

// Mode 1 is the leaky rule; for example, v = -3 with slope 0.2 gives -0.6. Mode 2 gives slope *
// (e^v - 1) below zero. Mode 3 is tanh pinned to -1 or 1 beyond |v| > 50. Any other mode returns v
// unchanged.
double act(double v, int mode, double slope) {
    switch (mode) {
        case 1: return v > 0 ? v : slope * v;
        case 2: return v > 0 ? v : slope * (std::exp(v) - 1);
        case 3: return v < -50 ? -1 : (v > 50 ? 1 : std::tanh(v));
        default: return v;
    }
}

// Plain convolution (no groups) with the kernels' output extents; bias and activation.
std::vector<double> refConv(const std::vector<float>& in, const Record& r, const std::vector<float>& w, int mode,
                            double slope) {
    // Output extents come from the record rather than being recomputed. The kernels must produce
    // exactly the out_w x out_h the record states.
    const int C = r.in_c, M = r.out_c, W = r.in_w, H = r.in_h, kh = static_cast<int>(r.kernel_h),
              kw = static_cast<int>(r.kernel_w), sx = static_cast<int>(r.stride_x), sy = static_cast<int>(r.stride_y);
    const bool valid = r.pad_x == 0 && r.pad_y == 0;
    const int ow = r.out_w, oh = r.out_h, px = valid ? 0 : static_cast<int>(r.pad_x), py = valid ? 0 : static_cast<int>(r.pad_y);
    // Output is planar, channel-major: plane m holds oh rows of ow values.
    std::vector<double> out(static_cast<size_t>(M * ow * oh));
    for (int m = 0; m < M; ++m)
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox) {
                // Sums start from the output channel's bias and are accumulated in double, so the
                // reference adds little rounding error of its own.
                double s = r.bias[static_cast<size_t>(m)];
                for (int c = 0; c < C; ++c)
                    for (int ky = 0; ky < kh; ++ky)
                        for (int kx = 0; kx < kw; ++kx) {
                            // Maps an output pixel and tap to an input position. For example, oy =
                            // 0, stride 2, pad 1, ky = 0 gives y = -1. Such taps are skipped,
                            // which treats the border as zeros.
                            const int y = oy * sy - py + ky, x = ox * sx - px + kx;
                            if (y < 0 || y >= H || x < 0 || x >= W) continue;
                            // Weights are row-major m, c, ky, kx over all C input channels. This
                            // is why this reference covers ungrouped convolutions only.
                            s += static_cast<double>(w[static_cast<size_t>(((m * C + c) * kh + ky) * kw + kx)]) *
                                 in[static_cast<size_t>((c * H + y) * W + x)];
                        }
                out[static_cast<size_t>((m * oh + oy) * ow + ox)] = act(s, mode, slope);
            }
    return out;
}

// Clamped bilinear sample of one planar channel.
double bilinear(const std::vector<float>& in, int c, int H, int W, double y, double x) {
    // Splits a coordinate into a base index and a fraction. Negative p uses index 0 with fraction
    // 0. p at or past len - 1 uses len - 2 with fraction 1, which lands exactly on the last pixel.
    // Otherwise p = 2.3 gives index 2, fraction 0.3. The base index len - 2 requires len >= 2.
    auto axis = [](double p, int len, int& i0, double& f) {
        if (p < 0) {
            i0 = 0;
            f = 0;
        } else if (p >= len - 1) {
            i0 = len - 2;
            f = 1;
        } else {
            i0 = static_cast<int>(std::floor(p));
            f = p - i0;
        }
    };
    int y0, x0;
    double fy, fx;
    axis(y, H, y0, fy);
    axis(x, W, x0, fx);
    auto I = [&](int yy, int xx) { return static_cast<double>(in[static_cast<size_t>((c * H + yy) * W + xx)]); };
    // Blends the four neighbours. The weights sum to 1, so a clamped coordinate reproduces an edge
    // pixel exactly.
    return (1 - fx) * (1 - fy) * I(y0, x0) + fx * (1 - fy) * I(y0, x0 + 1) + (1 - fx) * fy * I(y0 + 1, x0) +
           fx * fy * I(y0 + 1, x0 + 1);
}

// Deformable convolution; offsets planar: per offset group 2*kh*kw planes (dy, dx per tap).
std::vector<double> refDconv(const std::vector<float>& in, const std::vector<float>& ofs, const Record& r,
                             const std::vector<float>& w, int mode, double slope) {
    // The kernel is taken as k x k from kernel_h, and stride and pad come from the x fields alone.
    // The deformable cases here are all square with equal strides.
    const int C = r.in_c, M = r.out_c, W = r.in_w, H = r.in_h, k = static_cast<int>(r.kernel_h),
              s = static_cast<int>(r.stride_x), pad = static_cast<int>(r.pad_x), ow = r.out_w, oh = r.out_h;
    // deform_groups and groups below 1 are treated as 1.
    const int N = ow * oh, T = k * k, G = std::max(r.deform_groups, 1), groups = std::max(r.groups, 1);
    const int Cg = C / groups, Mg = M / groups;
    std::vector<double> out(static_cast<size_t>(M * N));
    for (int m = 0; m < M; ++m) {
        // Output channel m belongs to convolution group m / Mg. It reads only that group's Cg
        // input channels.
        const int grp = m / Mg;
        for (int n = 0; n < N; ++n) {
            double v = r.bias[static_cast<size_t>(m)];
            for (int cl = 0; cl < Cg; ++cl) {
                // note: with groups, each call sees its own channels as 0..Cg-1 and reads
                // the offsets of the group those indices fall into
                const int c = grp * Cg + cl, og = std::min(cl / std::max(Cg / G, 1), G - 1);
                for (int t = 0; t < T; ++t) {
                    // Offsets are planar: each offset group has 2T planes of N values, with plane
                    // 2t the row shift dy and plane 2t + 1 the column shift dx of tap t.
                    const double dy = ofs[static_cast<size_t>((og * 2 * T + 2 * t) * N + n)];
                    const double dx = ofs[static_cast<size_t>((og * 2 * T + 2 * t + 1) * N + n)];
                    // The sample lies at the tap's regular position plus its offset. Pixel n is
                    // row n / ow, column n % ow, and tap t is row t / k, column t % k.
                    const double y = (n / ow) * s + t / k - pad + dy, x = (n % ow) * s + t % k - pad + dx;
                    // Grouped weights are laid out (m, local channel, tap), each output channel
                    // having Cg * T of them.
                    v += w[static_cast<size_t>((m * Cg + cl) * T + t)] * bilinear(in, c, H, W, y, x);
                }
            }
            out[static_cast<size_t>(m * N + n)] = act(v, mode, slope);
        }
    }
    return out;
}

// The tolerance is relative plus absolute: tol * (1 + |want|). For example, tol 1e-4 against want
// 10 allows 1.1e-3. ASSERT stops at the first mismatch, and only inside this helper.
void expectNear(const float* got, const std::vector<double>& want, double tol, const std::string& what) {
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " at " << i;
}

TEST(LayerOps, ConvMatchesReference) {
    struct Case {
        const char* name;
        LayerShape shape;
        // When set, the kernel applies the leaky rule with slope 0.2 and the reference uses mode
        // 1; otherwise both give the biased sum alone.
        bool activation;
        // Bit 1 feeds the kernel channel-blocked input. The reference still receives the planar
        // values.
        int flags;
    } cases[] = {
        {"3->12 3x3 same, leaky", {3, 12, 3, 9, 7, 1, 1}, true, 0},
        {"13->9 3x3 same stride 2", {13, 9, 3, 10, 9, 2, 1}, false, 0},
        {"20->13 3x3 valid, 8-bit", {20, 13, 3, 8, 6, 1, 0, 1}, true, 0},
        {"20->13 1x1, 16-bit", {20, 13, 1, 7, 5, 1, 0, 2}, true, 0},
        {"300->10 1x1, two K blocks", {300, 10, 1, 4, 3, 1, 0}, false, 0},
        {"33->17 3x3 same, blocked input, 8-bit", {33, 17, 3, 9, 6, 1, 1, 1}, true, 1},
        {"10->11 1x1 blocked input", {10, 11, 1, 6, 5, 1, 0}, false, 1},
        {"5->7 4x4 stride 2 pad 1", {5, 7, 4, 12, 8, 2, 1}, true, 0},
        {"6->3 7x7 pad 3", {6, 3, 7, 11, 9, 1, 3}, false, 0},
        {"4->5 5x3 valid stride 2", {4, 5, 3, 13, 11, 2, 0, 0, 1, 1, 5}, true, 0},
    };
    // Every micro-kernel this processor runs; the blocked layouts need the AVX ones.
    for (const auto& variant : compute_test::runnableVariants()) {
    // Each runnable kernel variant is selected in turn, and every case runs under each one.
    compute_test::ScopedKernels kernels(variant);
    SCOPED_TRACE(variant.name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seed 11 for every case. The weights differ between cases through their counts and
        // precisions, not their seeds.
        BuiltLayer b = buildLayer(c.shape, 11);
        fvec<net_layer> net;
        readLayers({&b.record}, net);
        const Record& r = b.record;
        // The reference reads `in` in planar order even when the kernel is fed its blocked copy.
        const std::vector<float> in = cnn_test::randomValues(static_cast<size_t>(r.in_c * r.in_w * r.in_h), 3);
        fvec<float> input = tensorOf((c.flags & 1) ? toBlocked(in, r.in_c, r.in_w * r.in_h) : in), output;
        vantor::conv(&net[0], input, output, c.flags, c.activation, 0.2f);
        // Output is expected planar at exactly out_c * out_w * out_h values, whether the input was
        // blocked or not.
        ASSERT_EQ(output.size, static_cast<uint64_t>(r.out_c * r.out_w * r.out_h));
        expectNear(output.data, refConv(in, r, b.w, c.activation ? 1 : 0, 0.2), 1e-4, c.name);
    }
    }
}

TEST(LayerOps, ConvRefusesRecordsThatDisagreeWithTheKernel) {
    // Four channels of 6x6, a 3x3 kernel, stride 1, pad 1: the kernel makes a 6x6 output.
    BuiltLayer b = buildLayer({4, 4, 3, 6, 6, 1, 1}, 1);
    b.record.out_w = 3;  // same-size 3x3 makes 6 columns
    fvec<net_layer> net;
    readLayers({&b.record}, net);
    // 4 * 36 = 144 values, exactly what the layer reads.
    fvec<float> input = tensorOf(std::vector<float>(4 * 36, 1.0f)), output;
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::conv(&net[0], input, output, 0, false); },
                                            "where its kernel makes 6x6"));
    // Each check's field is restored before the next check, so every call below breaks only one
    // rule.
    net[0].out_w = 6;
    // 4 * 30 = 120 values, 24 short of the four planes of 36.
    fvec<float> small = tensorOf(std::vector<float>(4 * 30, 1.0f));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::conv(&net[0], small, output, 0, false); },
                                            "Layer input holds 120 values where the layer reads 4 planes of 36"));
    // A stride of 0 is refused by a check rather than reaching the output-extent arithmetic.
    net[0].stride_x = 0;
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::conv(&net[0], input, output, 0, false); }, "stride 0x1"));
    // A per-input-channel record (one bias per input channel) used as a convolution.
    net[0].stride_x = 1;
    // Three biases against four output channels.
    net[0].bias.size = 3;
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::conv(&net[0], input, output, 0, false); },
                                            "fewer biases than output channels"));
    // Without input or output channels there are no weights to bound the kernel, whose
    // taps the kernels still walk for every output pixel.
    for (const auto& channels : {std::make_pair(0, 4), std::make_pair(4, 0)}) {
        // Seed 2; 0 input or 0 output channels make the weight count zero while the kernel is
        // still 3x3.
        const Record r = cnn_test::convRecord(channels.first, channels.second, 3, 6, 6, 1, 1, 2);
        fvec<net_layer> empty;
        readLayers({&r}, empty);
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { vantor::conv(&empty[0], input, output, 0, false); },
            "Layer has " + std::to_string(channels.first) + " input and " + std::to_string(channels.second) +
                " output channels"));
    }
}

// A runner reuses work buffers far larger than any tensor, so storage past a
// tensor's size holds stale values: a layer that claims more input than it is fed
// must fail its check, not read them. Every operation is fed one value, plane or
// channel short of what its record claims, in a large work buffer.
TEST(LayerOps, ReadsAreCheckedAgainstTheValuesInUse) {
    // `used` values in use in a buffer of 64 Ki floats.
    const auto workBuffer = [](size_t used) {
        // Reserves 64 Ki floats but marks only `used` of them as in use.
        fvec<float> t;
        t.reserve(size_t{1} << 16);
        t.resize(used);
        // Fills the whole reserved storage, not only the values in use. An over-read would then
        // find plausible ones, and only the size check can reveal it.
        std::fill(t.data, t.data + t.capacity, 1.0f);
        return t;
    };
    // Each case builds its own single-layer network, so nothing is shared between cases.
    const auto layer = [](const Record& r, fvec<net_layer>& net) { readLayers({&r}, net); };
    // Records without weights of their own: only their extents matter.
    const auto shapeRecord = [](int c, int w, int h) {
        // Only channels and extents are set. Zero float weights and one zero bias make the record
        // readable as a layer.
        Record r;
        r.in_c = c;
        r.in_w = w;
        r.in_h = h;
        // The weight count is taken after the extents are set, as buildLayer does.
        r.setFloatWeights(std::vector<float>(static_cast<size_t>(r.weightCount()), 0.0f));
        r.bias.assign(1, 0.0f);
        return r;
    };
    // Each case pairs an action with the text its failing check must contain.
    const struct {
        const char* name;
        std::function<void()> run;
        const char* message;
    } cases[] = {
        {"convolution, planar",
         [&] {
             fvec<net_layer> net;
             layer(cnn_test::convRecord(4, 8, 3, 6, 6, 1, 1, 1), net);
             // Three planes of 36 = 108 values fed to a record of 4 input channels.
             fvec<float> x = workBuffer(3 * 36), y;
             vantor::conv(&net[0], x, y, 0, false);
         },
         "Layer input holds 108 values where the layer reads 4 planes of 36"},
        {"convolution, channel-blocked",
         [&] {
             fvec<net_layer> net;
             layer(cnn_test::convRecord(12, 8, 3, 6, 6, 1, 1, 2), net);
             // With flag 1 the input is read as channel-blocked; 11 planes fed against 12 claimed.
             fvec<float> x = workBuffer(11 * 36), y;
             vantor::conv(&net[0], x, y, 1, false);
         },
         "reads 12 channel-blocked planes of 36"},
        {"offsets of a deformable convolution",
         [&] {
             // The offset convolution gives 16 planes; the 3x3 deformable one reads 18.
             Record offsets = cnn_test::convRecord(4, 16, 3, 6, 6, 1, 1, 3);
             // The offset layer outputs 16 planes, but a 3x3 deformable layer with one offset
             // group needs 2 * 9 = 18. The shortfall therefore comes from the records, not the
             // buffers.
             Record deformable = cnn_test::convRecord(4, 4, 3, 6, 6, 1, 1, 4);
             fvec<net_layer> net;
             readLayers({&offsets, &deformable}, net);
             // The offset buffer starts with no values in use; conv_pair fills it from the first
             // layer, giving 16 * 36 = 576.
             fvec<float> x = workBuffer(4 * 36), o = workBuffer(0), y;
             vantor::conv_pair(&net[0], x, o, y, 1);
         },
         "Offset tensor holds 576 values where the layer reads 18 planes of 36"},
        {"depthwise convolution",
         [&] {
             Record r = cnn_test::convRecord(5, 1, 3, 6, 6, 1, 1, 5);
             // A groups value of -1 is how these tests mark a depthwise record. It has one kernel
             // per input channel and one bias per input channel.
             r.groups = -1;
             r.withPrecision = false;
             r.bias = cnn_test::randomValues(5, 6);
             r.setFloatWeights(cnn_test::randomValues(5 * 9, 7));
             fvec<net_layer> net;
             layer(r, net);
             // Four planes of 36 = 144 fed to a 5-channel depthwise record.
             fvec<float> x = workBuffer(4 * 36), y;
             vantor::depth_conv(&net[0], x, y, 0, 0, 0.0f);
         },
         "Layer input holds 144 values where the layer reads 5 planes of 36"},
        {"fully connected",
         [&] {
             Record r = cnn_test::convRecord(12, 3, 1, 1, 1, 1, 0, 8);
             // A kernel_h of -1 is how these tests build a fully connected record. Its weights are
             // then re-drawn for the count that shape gives.
             r.kernel_h = -1;
             r.setFloatWeights(cnn_test::randomValues(static_cast<size_t>(r.weightCount()), 9));
             fvec<net_layer> net;
             layer(r, net);
             // 11 values against 12 inputs of one pixel each.
             fvec<float> x = workBuffer(11), y;
             vantor::fully_connected(&net[0], x, y);
         },
         "Layer input holds 11 values where the layer reads 12 planes of 1"},
        {"border",
         [&] {
             fvec<net_layer> net;
             // The record's extents are the bordered output, 6x5. The input planes are the 4x3
             // inner planes, 12 values each.
             layer(shapeRecord(3, 6, 5), net);
             // Two inner planes of 12 are fed where three are claimed.
             fvec<float> x = workBuffer(2 * 12), y;
             vantor::pad1(&net[0], x, y, 0);
         },
         "Layer input holds 24 values where the layer reads 3 planes of 12"},
        {"upsampling merge, source",
         [&] {
             fvec<net_layer> net;
             // 5 output channels of 4x4, built from 2x2 source planes plus skip planes of 4x4. Two
             // skip planes leave the source to supply three.
             layer(shapeRecord(5, 4, 4), net);
             // The source holds two 2x2 planes, one short.
             fvec<float> source = workBuffer(2 * 4), skip = workBuffer(2 * 16), y;
             vantor::upsample_merge(&net[0], source, y, skip, 0);
         },
         "Layer input holds 8 values where the layer reads 3 planes of 4"},
        {"upsampling merge, skip of an odd extent",
         [&] {
             // 5 x 5: the source is 2 x 2, one skip plane holds 16 values but the layer
             // copies 25.
             fvec<net_layer> net;
             layer(shapeRecord(3, 5, 5), net);
             // One skip plane of 16 is fed where the odd 5x5 extent needs 25 per plane.
             fvec<float> source = workBuffer(2 * 4), skip = workBuffer(16), y;
             vantor::upsample_merge(&net[0], source, y, skip, 0);
         },
         "Skip tensor holds 16 values where the layer reads 1 planes of 25"},
        {"bordered upsampling merge",
         [&] {
             fvec<net_layer> net;
             // The bordered output is 20 channels of 8x6, so the inner planes are 6x4 and the
             // source planes 3x2. Four skip planes leave 16 source planes.
             layer(shapeRecord(20, 8, 6), net);
             // 15 source planes of 6 = 90 values, one plane short.
             fvec<float> source = workBuffer(15 * 6), skip = workBuffer(4 * 24), y;
             vantor::upsample_merge_pad1(&net[0], source, y, skip, 0, 0);
         },
         "Layer input holds 90 values where the layer reads 16 planes of 6"},
        {"conversion to channel-blocked",
         [&] {
             fvec<net_layer> net;
             // 10 channels of 3x2: swap_input reads 10 planes of 6.
             layer(cnn_test::convRecord(10, 1, 1, 3, 2, 1, 0, 10), net);
             fvec<float> x = workBuffer(9 * 6), tmp;
             vantor::swap_input(&net[0], x, tmp);
         },
         "Layer input holds 54 values where the layer reads 10 planes of 6"},
    };
    // Each action must end in a failed check carrying its message. Any output it would make is not
    // examined.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(vantor_test::failsWithCheck(c.run, c.message));
    }
}

// After the conversion the tensor's size counts the planes in use, not whatever the
// scratch array held before.
TEST(LayerOps, SwapInputLeavesTheSizeOfThePlanesInUse) {
    // Ten channels of 3x2: 60 planar values.
    Record r = cnn_test::convRecord(10, 1, 1, 3, 2, 1, 0, 1);
    fvec<net_layer> net;
    readLayers({&r}, net);
    fvec<float> x = tensorOf(cnn_test::randomValues(60, 8)), tmp;
    // The scratch tensor already claims 1000 values, so a size taken from it would show.
    tmp.resize(1000);
    vantor::swap_input(&net[0], x, tmp);
    // 60 = 10 channels * 6 pixels.
    EXPECT_EQ(x.size, 60u);
}

TEST(LayerOps, DeformableConvMatchesReference) {
    struct Case {
        const char* name;
        LayerShape shape;
        // Passed to dconv as the activation; the reference applies act with the same mode and
        // slope 0.2.
        int mode;
        int flags;  // 2: regrouped offsets, 4: blocked output
    } cases[] = {
        {"3x3 same, one offset group", {4, 5, 3, 9, 7, 1, 1}, 1, 0},
        {"3x3 same, two offset groups, 8-bit", {6, 9, 3, 8, 6, 1, 1, 1, 1, 2}, 1, 0},
        {"3x3 valid, regrouped offsets, 16-bit", {16, 10, 3, 9, 8, 1, 0, 2}, 0, 2},
        {"3x3 same stride 2", {3, 4, 3, 9, 9, 2, 1}, 3, 0},
        {"grouped: two groups", {6, 4, 3, 7, 6, 1, 1, 0, 2, 1}, 1, 0},
        {"blocked output", {8, 11, 3, 8, 8, 1, 1}, 0, 4},
    };
    // Every micro-kernel this processor runs; the blocked layouts need the AVX ones.
    for (const auto& variant : compute_test::runnableVariants()) {
    compute_test::ScopedKernels kernels(variant);
    SCOPED_TRACE(variant.name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seed 21. The two-offset-group case sets deform_groups 2, and the two-group case sets
        // groups 2.
        BuiltLayer b = buildLayer(c.shape, 21);
        fvec<net_layer> net;
        readLayers({&b.record}, net);
        const Record& r = b.record;
        // All cases use 3x3 kernels, hence 9 taps.
        const int N = r.out_w * r.out_h, T = 9, G = std::max(r.deform_groups, 1);
        const std::vector<float> in = cnn_test::randomValues(static_cast<size_t>(r.in_c * r.in_w * r.in_h), 4);
        // Shifts up to 2.5 pixels move samples between pixels and past the border, exercising the
        // clamped sampling.
        const std::vector<float> ofs = cnn_test::randomValues(static_cast<size_t>(G * 2 * T * N), 5, -2.5f, 2.5f);
        fvec<float> offsets;
        if (c.flags & 2) {
            // The regrouped offsets occupy G * 2T planes of up8(N) values each. The reference
            // still receives the planar `ofs`.
            offsets.resize(static_cast<uint64_t>(G * 2 * T) * vantor::up8(N));
            ofs_reorder(ofs.data(), offsets.data, T, N, G);
        } else {
            offsets = tensorOf(ofs);
        }
        fvec<float> input = tensorOf(in), output;
        // The kernel receives the same mode and slope as the reference, and flags pick the offset
        // and output layouts.
        vantor::dconv(&net[0], input, offsets, output, c.mode, c.flags, 0.2f);
        const std::vector<double> want = refDconv(in, ofs, r, b.w, c.mode, 0.2);
        if (c.flags & 4) {
            // Blocked output takes the leaky rule only; mode 0 is the bias alone.
            expectNear(fromBlocked(output.data, r.out_c, N).data(), want, 1e-4, c.name);
        } else {
            expectNear(output.data, want, 1e-4, c.name);
        }
    }
    }
}

// Offsets computed by a damaged network may be NaN: such a sample is clamped like one
// far above and left of the image. An input below 2 x 2 has no bilinear neighbourhood
// and is refused.
TEST(LayerOps, DeformableConvSamplesStayInsideTheImage) {
    // Four channels of 9x7 with 3x3 same padding: 63 output pixels.
    BuiltLayer b = buildLayer({4, 5, 3, 9, 7, 1, 1}, 22);
    fvec<net_layer> net;
    readLayers({&b.record}, net);
    // One offset group: 2 * 9 taps planes of 9 * 7 pixels = 1134 values.
    const size_t offsets = 2 * 9 * 9 * 7;
    const std::vector<float> in = cnn_test::randomValues(4 * 9 * 7, 6);
    fvec<float> input = tensorOf(in), nan = tensorOf(std::vector<float>(offsets, std::nanf(""))),
                far = tensorOf(std::vector<float>(offsets, -1e30f)), fromNan, fromFar;
    vantor::dconv(&net[0], input, nan, fromNan, 0, 0, 0.2f);
    vantor::dconv(&net[0], input, far, fromFar, 0, 0, 0.2f);
    ASSERT_EQ(fromNan.size, fromFar.size);
    // Compared exactly: NaN and -1e30 offsets must reach the same clamped samples.
    EXPECT_EQ(valuesOf(fromNan, fromNan.size), valuesOf(fromFar, fromFar.size));

    // Height 1: with padding the output is 9x1, but the input is too short for a 2x2 sample.
    BuiltLayer flat = buildLayer({4, 5, 3, 9, 1, 1, 1}, 23);
    fvec<net_layer> flatNet;
    readLayers({&flat.record}, flatNet);
    // 2 * 9 offset planes of 9 pixels, all zero.
    fvec<float> row = tensorOf(cnn_test::randomValues(4 * 9, 7)), rowOffsets = tensorOf(std::vector<float>(2 * 9 * 9)),
                out;
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::dconv(&flatNet[0], row, rowOffsets, out, 0, 0, 0.2f); },
                                            "Deformable layer input of 9x1 is smaller than a sample's 2x2"));
}

TEST(LayerOps, ConvPairChoosesTheOffsetLayout) {
    struct Case {
        int in_c, k;
        int expectFlag;
    } cases[] = {{8, 1, 0}, {16, 3, 0}, {64, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_c) + " channels, " + std::to_string(c.k) + "x" + std::to_string(c.k));
        const int W = 7, H = 6;
        // 2 * k * k output channels give one offset group. A pad of k / 2 (0 for 1x1, 1 for 3x3)
        // keeps the output the size of the input.
        BuiltLayer offsetLayer = buildLayer({c.in_c, 2 * c.k * c.k, c.k, W, H, 1, c.k / 2}, 31);
        // Small offset weights keep the samples near their taps.
        for (float& v : offsetLayer.w) v *= 0.1f;
        // The record's weights were stored at build time. Storing the scaled ones again keeps
        // record and reference in step.
        offsetLayer.record.setFloatWeights(offsetLayer.w);
        BuiltLayer deform = buildLayer({c.in_c, 5, c.k, W, H, 1, c.k / 2}, 32);
        fvec<net_layer> net;
        readLayers({&offsetLayer.record, &deform.record}, net);
        const std::vector<float> in = cnn_test::randomValues(static_cast<size_t>(c.in_c * W * H), 6);
        fvec<float> x = tensorOf(in), offsets, output;
        // The second layer uses the leaky rule (flag 1). Its reference below is given mode 1 with
        // slope 0.2.
        EXPECT_EQ(vantor::conv_pair(&net[0], x, offsets, output, 1), c.expectFlag);
        // The reference offsets are the plain convolution of the input with no activation, in
        // planar layout.
        const std::vector<double> ofs = refConv(in, offsetLayer.record, offsetLayer.w, 0, 0);
        const std::vector<float> ofsF(ofs.begin(), ofs.end());
        // The looser tolerance covers two chained layers, since the offsets' rounding moves the
        // sample positions.
        expectNear(output.data, refDconv(in, ofsF, deform.record, deform.w, 1, 0.2), 2e-4, "conv_pair");
        EXPECT_EQ(valuesOf(x, in.size()), in);  // the input is left unchanged
    }
}

TEST(LayerOps, HeadPipelineBlockLeavesResultInTmp) {
    struct Case {
        const char* name;
        int in_c, pad, flags;
    } cases[] = {
        {"valid, planar input (blocked early when the AVX kernels run)", 16, 0, 0},
        {"same, regrouped offsets, blocked middle", 32, 1, 1},
        {"few channels: nothing blocked", 5, 1, 0},
    };
    // Every micro-kernel this processor runs; the blocked layouts need the AVX ones.
    for (const auto& variant : compute_test::runnableVariants()) {
    compute_test::ScopedKernels kernels(variant);
    SCOPED_TRACE(variant.name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int W = 9, H = 8;
        // 18 offset planes for a 3x3 deformable layer with one offset group. The weights are
        // scaled by 0.05 and restored so the samples stay near their taps.
        BuiltLayer offsetLayer = buildLayer({c.in_c, 18, 3, W, H, 1, c.pad}, 41);
        for (float& v : offsetLayer.w) v *= 0.05f;
        offsetLayer.record.setFloatWeights(offsetLayer.w);
        BuiltLayer deform = buildLayer({c.in_c, 8, 3, W, H, 1, c.pad}, 42);
        // The third layer takes the deformable layer's output extents as its input.
        const int ow = deform.record.out_w, oh = deform.record.out_h;
        BuiltLayer last = buildLayer({8, 6, 3, ow, oh, 1, 1}, 43);
        fvec<net_layer> net;
        readLayers({&offsetLayer.record, &deform.record, &last.record}, net);
        const std::vector<float> in = cnn_test::randomValues(static_cast<size_t>(c.in_c * W * H), 7);
        fvec<float> x = tensorOf(in), offsets, tmp;
        // The block's final result is read from tmp, and the deformable layer's output from x.
        vantor::head_pipeline_block(&net[0], x, offsets, tmp, c.flags, 0.2f);

        const std::vector<double> ofs = refConv(in, offsetLayer.record, offsetLayer.w, 0, 0);
        const std::vector<double> mid =
            refDconv(in, std::vector<float>(ofs.begin(), ofs.end()), deform.record, deform.w, 1, 0.2);
        // The third layer reads the deformable output as planar input and applies the leaky rule.
        const std::vector<double> out = refConv(std::vector<float>(mid.begin(), mid.end()), last.record, last.w, 1, 0.2);
        expectNear(tmp.data, out, 3e-4, "block result");
        const size_t P = static_cast<size_t>(ow * oh);
        // Flag 1 leaves the deformable output in x blocked, as 8 channels of P pixels.
        if (c.flags & 1)
            expectNear(fromBlocked(x.data, 8, P).data(), mid, 3e-4, "deformable output (blocked)");
        else
            expectNear(x.data, mid, 3e-4, "deformable output");
    }
    }
}

TEST(LayerOps, SwapInputBlocksTheTensorWithZeroLanes) {
    Record r = cnn_test::convRecord(10, 1, 1, 3, 2, 1, 0, 1);
    fvec<net_layer> net;
    readLayers({&r}, net);
    // Ten channels of 3x2, planar.
    const std::vector<float> in = cnn_test::randomValues(60, 8);
    fvec<float> x = tensorOf(in), tmp;
    vantor::swap_input(&net[0], x, tmp);
    // Ten channels are blocked into 16 lanes per pixel. Lanes 10-15 must be zero, as toBlocked
    // writes them.
    EXPECT_EQ(valuesOf(x, 16 * 6), toBlocked(in, 10, 6));
    EXPECT_EQ(valuesOf(tmp, 60), in);  // tmp holds the planar tensor
}

// Value at (y, x) of a one-pixel bordered plane of an inner w x h plane: rows
// replicate; columns wrap (mode 0) or replicate (mode 1).
float bordered(const float* inner, int w, int h, int y, int x, int mode) {
    const int yy = std::min(std::max(y - 1, 0), h - 1);
    const int xx = mode == 0 ? (x - 1 + w) % w : std::min(std::max(x - 1, 0), w - 1);
    return inner[yy * w + xx];
}

TEST(LayerOps, PaddingAndUpsamplingMerges) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE("pad mode " + std::to_string(mode));
        // pad1: 3 channels of 4x3 into 6x5.
        Record p;
        // The record carries the bordered output extents, 6x5. The input is three inner 4x3 planes
        // of 12 values.
        p.in_c = 3;
        p.in_w = 6;
        p.in_h = 5;
        fvec<net_layer> net;
        p.setFloatWeights(std::vector<float>(static_cast<size_t>(p.weightCount()), 0.0f));
        p.bias.assign(1, 0.0f);
        readLayers({&p}, net);
        const std::vector<float> src = cnn_test::randomValues(36, 9);
        fvec<float> source = tensorOf(src), out;
        vantor::pad1(&net[0], source, out, mode);
        // 3 channels * 6 * 5 = 90.
        ASSERT_EQ(out.size, 90u);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 6; ++x)
                    ASSERT_EQ(out[static_cast<size_t>((c * 5 + y) * 6 + x)], bordered(&src[c * 12], 4, 3, y, x, mode));

        // upsample_merge_pad1: source 16 channels of 3x2, skip 4 channels of 6x4, in_c 20.
        Record m;
        // 20 output channels of 8x6: 16 from 3x2 source planes upsampled to 6x4, and 4 skip planes
        // of 6x4, each bordered to 8x6.
        m.in_c = 20;
        m.in_w = 8;
        m.in_h = 6;
        m.setFloatWeights(std::vector<float>(static_cast<size_t>(m.weightCount()), 0.0f));
        m.bias.assign(1, 0.0f);
        fvec<net_layer> mnet;
        readLayers({&m}, mnet);
        const std::vector<float> s16 = cnn_test::randomValues(16 * 6, 10), sk = cnn_test::randomValues(4 * 24, 11);
        std::vector<float> want(20 * 48);
        for (int c = 0; c < 20; ++c)
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 8; ++x) {
                    float v;
                    if (c < 16) {
                        // nearest 2x upsampling of the 3x2 plane, then the border
                        const int yy = std::min(std::max(y - 1, 0), 3), xx = mode == 0 ? (x - 1 + 6) % 6
                                                                                        : std::min(std::max(x - 1, 0), 5);
                        // Halving yy and xx maps the upsampled pixel to its 3x2 source pixel.
                        v = s16[static_cast<size_t>(c * 6 + (yy / 2) * 3 + xx / 2)];
                    } else {
                        v = bordered(&sk[static_cast<size_t>((c - 16) * 24)], 6, 4, y, x, mode);
                    }
                    want[static_cast<size_t>((c * 6 + y) * 8 + x)] = v;
                }
        fvec<float> source16 = tensorOf(s16), skip = tensorOf(sk), planar;
        // Flag 0 asks for planar output.
        vantor::upsample_merge_pad1(&mnet[0], source16, planar, skip, 0, mode);
        ASSERT_EQ(planar.size, 20u * 48);
        EXPECT_EQ(valuesOf(planar, 20 * 48), want);

        // Blocked: 24 channels, the last 4 zero.
        fvec<float> skip2 = tensorOf(sk), blocked;
        // Flag 1 asks for channel-blocked output, rounded up to 24 channels.
        vantor::upsample_merge_pad1(&mnet[0], source16, blocked, skip2, 1, mode);
        ASSERT_EQ(blocked.size, 24u * 48);
        std::vector<float> want24 = want;
        // Channels 20-23 are the zero lanes of the last block.
        want24.resize(24 * 48, 0.0f);
        EXPECT_EQ(fromBlocked(blocked.data, 24, 48), want24);
    }

    // upsample_merge: 3 upsampled channels of 2x2 and 2 skip channels of 4x4.
    Record u;
    // 5 output channels of 4x4: the first 3 are upsampled from 2x2 source planes, and the last 2
    // are copied from 4x4 skip planes.
    u.in_c = 5;
    u.in_w = 4;
    u.in_h = 4;
    u.setFloatWeights(std::vector<float>(static_cast<size_t>(u.weightCount()), 0.0f));
    u.bias.assign(1, 0.0f);
    fvec<net_layer> unet;
    readLayers({&u}, unet);
    const std::vector<float> s3 = cnn_test::randomValues(12, 12), sk = cnn_test::randomValues(32, 13);
    fvec<float> source = tensorOf(s3), skip = tensorOf(sk), out;
    vantor::upsample_merge(&unet[0], source, out, skip, 0);
    ASSERT_EQ(out.size, 80u);
    for (int c = 0; c < 5; ++c)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(out[static_cast<size_t>((c * 4 + y) * 4 + x)],
                          c < 3 ? s3[static_cast<size_t>(c * 4 + (y / 2) * 2 + x / 2)]
                                : sk[static_cast<size_t>((c - 3) * 16 + y * 4 + x)]);
}

TEST(LayerOps, DepthwiseConvMatchesReference) {
    struct Case {
        const char* name;
        // flags bit 1 is blocked input and bit 2 blocked output; mode is the activation.
        int C, k, W, H, stride, pad, mode, flags;
    } cases[] = {
        {"13 channels 3x3 pad 1, leaky", 13, 3, 9, 7, 1, 1, 1, 0},
        {"13 channels 3x3 stride 2, leaky", 13, 3, 10, 8, 2, 1, 1, 0},
        {"5 channels 5x5 pad 2, ELU", 5, 5, 7, 6, 1, 2, 2, 0},
        {"16 channels 3x3 blocked in and out", 16, 3, 8, 6, 1, 1, 0, 3},
    };
    // Every micro-kernel this processor runs; the blocked layouts need the AVX ones.
    for (const auto& variant : compute_test::runnableVariants()) {
    compute_test::ScopedKernels kernels(variant);
    SCOPED_TRACE(variant.name);
    for (const Case& c : cases) {
        // note: the depthwise kernel takes blocked layouts only with the AVX kernels, and
        // callers use them only then
        if (c.flags != 0 && reorder_input(nullptr, nullptr, 0, 0) == 0) continue;
        SCOPED_TRACE(c.name);
        // out_c 1 with groups -1 makes a depthwise record. It has one k x k kernel and one bias
        // per channel, set just below.
        Record r = cnn_test::convRecord(c.C, 1, c.k, c.W, c.H, c.stride, c.pad, 51);
        r.groups = -1;
        r.withPrecision = false;
        r.bias = cnn_test::randomValues(static_cast<size_t>(c.C), 52);
        const std::vector<float> w = cnn_test::randomValues(static_cast<size_t>(c.C * c.k * c.k), 53);
        r.setFloatWeights(w);
        fvec<net_layer> net;
        readLayers({&r}, net);
        const std::vector<float> in = cnn_test::randomValues(static_cast<size_t>(c.C * c.W * c.H), 54);
        // P counts input pixels and Q output pixels per channel.
        const size_t P = static_cast<size_t>(c.W * c.H), Q = static_cast<size_t>(r.out_w * r.out_h);
        fvec<float> input = tensorOf((c.flags & 1) ? toBlocked(in, c.C, P) : in), output;
        // Slope 0.3, matched by the reference's act call.
        vantor::depth_conv(&net[0], input, output, c.mode, c.flags, 0.3f);
        std::vector<double> want(static_cast<size_t>(c.C) * Q);
        for (int ch = 0; ch < c.C; ++ch)
            for (int oy = 0; oy < r.out_h; ++oy)
                for (int ox = 0; ox < r.out_w; ++ox) {
                    double s = r.bias[static_cast<size_t>(ch)];
                    for (int ky = 0; ky < c.k; ++ky)
                        for (int kx = 0; kx < c.k; ++kx) {
                            // Same zero-border rule as refConv, applied per channel with that
                            // channel's own kernel.
                            const int y = oy * c.stride - c.pad + ky, x = ox * c.stride - c.pad + kx;
                            if (y >= 0 && y < c.H && x >= 0 && x < c.W)
                                s += static_cast<double>(w[static_cast<size_t>((ch * c.k + ky) * c.k + kx)]) *
                                     in[static_cast<size_t>((ch * c.H + y) * c.W + x)];
                        }
                    want[static_cast<size_t>(ch) * Q + static_cast<size_t>(oy * r.out_w + ox)] = act(s, c.mode, 0.3);
                }
        if (c.flags & 2)
            expectNear(fromBlocked(output.data, static_cast<size_t>(c.C), Q).data(), want, 1e-4, c.name);
        else
            expectNear(output.data, want, 1e-4, c.name);
    }
    }
}

TEST(LayerOps, FullyConnectedAtEveryPrecision) {
    for (int precision : {0, 1, 2}) {
        SCOPED_TRACE(precision);
        // K = 13 (not a multiple of 4 or 8), 5 outputs.
        Record r;
        // kernel_h -1 with 1x1 extents makes a fully connected record of 13 inputs and 5 outputs.
        r.kernel_h = -1;
        r.in_c = 13;
        r.in_w = r.in_h = 1;
        r.out_c = 5;
        r.bias = cnn_test::randomValues(5, 61);
        std::vector<float> w;
        if (precision == 0) {
            // 65 = 5 outputs * 13 inputs, row-major by output.
            w = cnn_test::randomValues(65, 62);
            r.setFloatWeights(w);
        } else {
            r.precision = precision;
            r.lo = -2.0f;
            r.hi = 3.0f;
            const double levels = precision == 1 ? 256 : 65536;
            for (int i = 0; i < 65; ++i) {
                // Unsigned multiplication wraps modulo 2^32. The remainder keeps each code below
                // levels while spreading the codes over the range.
                const uint32_t q = static_cast<uint32_t>((i * 2654435761u) % static_cast<uint32_t>(levels));
                r.weights.append(reinterpret_cast<const char*>(&q), static_cast<size_t>(precision));
                // 5.0 is hi - lo, so each code's meaning follows the same formula buildLayer uses.
                w.push_back(static_cast<float>(r.lo + q * (5.0 / levels)));
            }
        }
        fvec<net_layer> net;
        readLayers({&r}, net);
        const std::vector<float> in = cnn_test::randomValues(13, 63);
        fvec<float> input = tensorOf(in), output;
        vantor::fully_connected(&net[0], input, output);
        ASSERT_EQ(output.size, 5u);
        std::vector<double> want(5);
        for (int i = 0; i < 5; ++i) {
            double s = r.bias[static_cast<size_t>(i)];
            // Weight (i, j) sits at i * 13 + j.
            for (int j = 0; j < 13; ++j) s += static_cast<double>(w[static_cast<size_t>(i * 13 + j)]) * in[static_cast<size_t>(j)];
            want[static_cast<size_t>(i)] = s;
        }
        // No activation is applied, and the float kernel is held to 1e-5.
        expectNear(output.data, want, 1e-5, "dense");
    }
}

TEST(LayerOps, Pooling) {
    // 2 channels of 5x3 (odd extents: the last column and row are dropped).
    const std::vector<float> src = cnn_test::randomValues(30, 71);
    // 2x2 windows over 5x3 fit two columns and one row, so there are 2 outputs per channel and 4
    // in all.
    std::vector<float> avg(4), mx(4), acc(4, 0.0f), global(2);
    vantor::avg_pooling(src.data(), avg.data(), 2, 5, 3);
    vantor::max_pooling(src.data(), mx.data(), 2, 5, 3, false);
    vantor::max_pooling(src.data(), acc.data(), 2, 5, 3, true);
    vantor::global_avg_pooling(src.data(), global.data(), 2, 5, 3);
    for (int c = 0; c < 2; ++c)
        for (int x = 0; x < 2; ++x) {
            // Row stride is 5, so p[5] and p[6] are the window's second row.
            const float* p = &src[static_cast<size_t>(c * 15 + 2 * x)];
            const float a = p[0], b = p[1], d = p[5], e = p[6];
            EXPECT_FLOAT_EQ(avg[static_cast<size_t>(c * 2 + x)], (a + b + d + e) / 4);
            EXPECT_EQ(mx[static_cast<size_t>(c * 2 + x)], std::max({a, b, d, e}));
        }
    EXPECT_EQ(acc, mx);  // adding onto zeros is the plain maximum
    // The accumulating form adds each window's maximum onto what is there. A second pass therefore
    // doubles the first.
    vantor::max_pooling(src.data(), acc.data(), 2, 5, 3, true);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(acc[i], 2 * mx[i]);
    for (int c = 0; c < 2; ++c) {
        double s = 0;
        for (int i = 0; i < 15; ++i) s += src[static_cast<size_t>(c * 15 + i)];
        // The global average divides by all 15 pixels, including the column and row the 2x2
        // pooling drops.
        EXPECT_NEAR(global[static_cast<size_t>(c)], s / 15, 1e-6);
    }
}

TEST(LayerOps, LeakyRectifierOverTheTaskPool) {
    // NUM_THREADS is shared global state. It is restored after the loop, which uses only EXPECT,
    // so every case runs to the end.
    const size_t saved = NUM_THREADS;
    struct Case {
        size_t n, threads;
    } cases[] = {{3, 2}, {100, 3}, {17, 8}};
    for (const Case& c : cases) {
        NUM_THREADS = c.threads;
        const std::vector<float> v = cnn_test::randomValues(c.n, 81);
        fvec<float> t = tensorOf(v);
        // The expected result is the leaky rule with slope 0.1, checked exactly.
        vantor::elu(t, 0.1f);
        for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(t[i], v[i] > 0 ? v[i] : 0.1f * v[i]) << c.n << " " << i;
    }
    NUM_THREADS = saved;

    std::vector<float> v = {-2, -0.5f, 0.5f, 3};
    // Clamps in place to [-1, 1]; values inside the range are untouched.
    vantor::clip(v.data(), v.size(), -1, 1);
    EXPECT_EQ(v, (std::vector<float>{-1, -0.5f, 0.5f, 1}));
    const float big[] = {1e8f, 1.0f, -1e8f};
    // Float spacing at 1e8 is 8, so 1e8 + 1 rounds back to 1e8 in float and the sum would end at
    // 0. In double it is exactly 1.
    EXPECT_EQ(vantor::csum(big, 3), 1.0);  // double precision keeps the 1
}

}  // namespace
