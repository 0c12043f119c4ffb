// Layer operations on the compute kernels.
#include "cnn/layers.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "compute/conv.h"
#include "compute/gemva.h"
#include "compute/task_pool.h"
#include "compute/tensor_kernels.h"
#include "core/check.h"

namespace vantor {

namespace {

// Converts a layer record's signed field to the unsigned type that the size arithmetic uses.
uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Zeroes the storage of an array from `from` to `to` elements, growing it as needed;
// size unchanged.
template <typename T>
void zeroTail(fvec<T>& a, uint64_t from, uint64_t to) {
    // An empty or reversed range leaves the array untouched and reserves nothing.
    if (to <= from) return;
    a.reserve(to);
    std::memset(static_cast<void*>(a.data + from), 0, (to - from) * sizeof(T));
}

// The kernels' output extents for a layer, and the checks that keep them inside the
// buffers sized from the record.
void checkConvShapes(const net_layer* L, const fvec<float>& input, bool blockedInput, bool deformable) {
    CHECK(L->kernel_h >= 1 && L->kernel_w >= 1 && L->stride_x >= 1 && L->stride_y >= 1 && L->pad_x >= 0 &&
          L->pad_y >= 0)
        << "Layer has kernel " << L->kernel_h << "x" << L->kernel_w << ", stride " << L->stride_x << "x"
        << L->stride_y << ", padding " << L->pad_x << "x" << L->pad_y;
    // note: the weights a file must hold bound the kernel only when both are present;
    // the kernels walk every tap of every output pixel whatever the channels
    CHECK(L->in_c >= 1 && L->out_c >= 1) << "Layer has " << L->in_c << " input and " << L->out_c
                                         << " output channels";
    // A deformable 1 x 1 layer always uses the padded formula; for in 5 with stride 2, the valid
    // formula gives 2 but the padded one gives 3.
    const bool valid = L->pad_x == 0 && L->pad_y == 0 && (!deformable || L->kernel_h * L->kernel_w > 1);
    // Worked examples with in_w 10 and kernel 3: valid with stride 1 gives 8; padded with stride 1
    // gives 10; padded with stride 2 gives 5.
    const int64_t ow = valid ? (L->in_w - L->kernel_w + 1) / L->stride_x : (L->in_w - 1) / L->stride_x + 1;
    const int64_t oh = valid ? (L->in_h - L->kernel_h + 1) / L->stride_y : (L->in_h - 1) / L->stride_y + 1;
    CHECK(ow == L->out_w && oh == L->out_h) << "Layer gives output " << L->out_w << "x" << L->out_h
                                            << " where its kernel makes " << ow << "x" << oh;
    // The input must hold in_c planes of in_w x in_h, in blocked layout when blockedInput is set.
    check_tensor_holds(input, u(L->in_c), u(L->in_w) * u(L->in_h), blockedInput, "Layer input");
}

// The flags handed to the kernels: the layout sits in bits 2 and up, and the packed-weight
// precision plus one sits in the low bits.
struct KernelArgs {
    int flags;
    const float* range = nullptr;
    gemm_params params;
    bool blocked = false;  // pass params: the weights are packed
    gemm_params* paramsPtr() { return blocked ? &params : nullptr; }
};

// inPerCall: input channels one kernel call reads.
KernelArgs kernelArgs(const net_layer* L, int layout, int blockMultiple, uint64_t inPerCall) {
    CHECK_LE(u(L->out_c), L->bias.size) << "Layer holds fewer biases than output channels";
    KernelArgs k;
    k.flags = layout << 2;
    if (L->k_block != 0) {
        k.flags |= L->precision + 1;
        k.params.multiple = blockMultiple;
        k.params.K_block = static_cast<int>(L->k_block);
        k.blocked = true;
        if (L->precision + 1 >= 2) k.range = L->quant_range;
    } else {
        // Unpacked weights must hold out_c * inPerCall * taps floats of 4 bytes each; out_c 16, 8
        // inputs and a 3 x 3 kernel need 4608 bytes.
        const uint64_t per = inPerCall * u(L->kernel_h) * u(L->kernel_w);
        CHECK_GE(L->weights.size, u(L->out_c) * per * 4) << "Layer holds fewer float weights than it uses";
    }
    return k;
}

}  // namespace

void conv(const net_layer* L, fvec<float>& input, fvec<float>& output, int flags, bool activation, float slope) {
    // Bit 1 of flags means the input is in blocked layout; conv uses no other flag bit for its own
    // checks.
    check_layer_input(input, *L, flags & 1);
    checkConvShapes(L, input, flags & 1, false);
    output.resize_for_overwrite(u(L->out_c) * u(L->out_w) * u(L->out_h));
    // One slope per output channel when the activation is on, and none otherwise.
    std::vector<float> slopes(activation ? u(L->out_c) : 0, slope);
    const postprocess_data pp{activation ? slopes.data() : nullptr, L->bias.data, nullptr, activation ? 1u : 0u};
    KernelArgs k = kernelArgs(L, flags, 0, u(L->in_c));
    fast_conv(output.data, input.data, reinterpret_cast<const float*>(L->weights.data), u(L->in_w), u(L->in_h),
              u(L->in_c), u(L->out_c), u(L->kernel_w), u(L->kernel_h), u(L->pad_x), u(L->pad_y),
              L->pad_x == 0 && L->pad_y == 0 ? 1 : 0, u(L->stride_x), u(L->stride_y), &pp, k.flags, k.range,
              k.paramsPtr());
}

void dconv(const net_layer* L, fvec<float>& input, fvec<float>& offsets, fvec<float>& output, int activation,
           int flags, float slope) {
    // Bit 1 of flags marks blocked input, bit 2 marks offsets whose planes are padded to multiples
    // of 8, and bit 4 marks blocked output.
    checkConvShapes(L, input, flags & 1, true);
    // note: every bilinear sample reads a 2 x 2 neighbourhood, clamped inside the image
    CHECK(L->in_w >= 2 && L->in_h >= 2) << "Deformable layer input of " << L->in_w << "x" << L->in_h
                                        << " is smaller than a sample's 2x2";
    const uint64_t planeOut = u(L->out_w) * u(L->out_h);
    const uint64_t G = L->deform_groups > 1 ? u(L->deform_groups) : 1;
    const uint64_t taps = u(L->kernel_h) * u(L->kernel_w);
    // Two offset planes per tap per deform group; a 3 x 3 kernel with 2 groups needs 36 planes.
    check_tensor_holds(offsets, 2 * taps * G, (flags & 2) ? up8(planeOut) : planeOut, false, "Offset tensor");
    // note: a blocked output fills whole groups of 8
    output.reserve_for_overwrite(((flags & 4) ? up8(u(L->out_c)) : u(L->out_c)) * planeOut);
    output.size = u(L->out_c) * planeOut;
    std::vector<float> slopes(activation == 1 || activation == 2 ? u(L->out_c) : 0, slope);
    // For packed weights the kernel is given a multiple of 8 per tap, and a grouped layer reads
    // in_c / groups channels per call.
    KernelArgs k = kernelArgs(L, flags, static_cast<int>(8 * taps), L->groups < 2 ? u(L->in_c) : u(L->in_c / L->groups));
    const float* slopePtr = slopes.empty() ? nullptr : slopes.data();
    const int valid = L->pad_x == 0 && L->pad_y == 0 ? 1 : 0;
    float* range = const_cast<float*>(k.range);
    if (L->groups < 2) {
        const postprocess_data pp{slopePtr, L->bias.data, nullptr, static_cast<uint32_t>(activation)};
        fast_dconv(output.data, input.data, offsets.data, reinterpret_cast<const float*>(L->weights.data), u(L->in_w),
                   u(L->in_h), u(L->in_c), u(L->out_c), u(L->kernel_w), u(L->kernel_h), u(L->pad_x), u(L->pad_y),
                   valid, u(L->stride_x), u(L->stride_y), G, &pp, k.flags, range, k.paramsPtr());
        return;
    }
    // Each group uses its own slice of input, weights, biases, slopes and output, while all groups
    // share the same offsets; with in_c 64, out_c 32 and 4 groups, group 2 reads from input plane
    // 32 and writes from output plane 16.
    const uint64_t groups = u(L->groups), inG = u(L->in_c) / groups, outG = u(L->out_c) / groups;
    const float* weights = reinterpret_cast<const float*>(L->weights.data);
    for (uint64_t g = 0; g < groups; ++g) {
        const postprocess_data pp{slopePtr ? slopePtr + g * outG : nullptr, L->bias.data + g * outG, nullptr,
                                  static_cast<uint32_t>(activation)};
        fast_dconv(output.data + g * outG * planeOut, input.data + g * inG * u(L->in_w) * u(L->in_h), offsets.data,
                   weights + g * outG * inG * taps, u(L->in_w), u(L->in_h), inG, outG, u(L->kernel_w), u(L->kernel_h),
                   u(L->pad_x), u(L->pad_y), valid, u(L->stride_x), u(L->stride_y), G, &pp, k.flags, range,
                   k.paramsPtr());
    }
}

int conv_pair(const net_layer* L, fvec<float>& x, fvec<float>& offsets, fvec<float>& output, int activation) {
    // A square kernel larger than 1 x 1 with at least 32 input channels takes the reordered-offset
    // path; 3 x 3 with in_c 64 gives 2, and 1 x 1 gives 0.
    const int f = L->kernel_h == L->kernel_w && L->kernel_h > 1 && L->in_c >= 32 ? 2 : 0;
    check_layer_input(x, *L, 0);
    if (f == 2) {
        // The offsets are first written into output, which the deformable layer overwrites
        // afterwards, then reordered into offsets with each tap's planes padded to 8.
        conv(L, x, output, 2, false);
        const uint64_t T = u(L->kernel_h) * u(L->kernel_w), N = u(L->out_w) * u(L->out_h);
        offsets.resize_for_overwrite(2 * T * up8(N));
        ofs_reorder(output.data, offsets.data, T, N, 1);
    } else {
        conv(L, x, offsets, 0, false);
    }
    dconv(L + 1, x, offsets, output, activation, f, 0.2f);
    // The caller learns which offset layout the pair used.
    return f;
}

// Runs three layers: L computes the offsets, L + 1 is deformable, and L + 2 is a plain rectified
// conv; the result ends in tmp and the deformable output is left in x.
void head_pipeline_block(const net_layer* L, fvec<float>& x, fvec<float>& offsets, fvec<float>& tmp, int flags,
                         float slope) {
    const net_layer* D = L + 1;
    int f = L->kernel_h == L->kernel_w && L->kernel_h > 1 && L->in_c >= 32 ? 2 : 0;
    check_layer_input(x, *L, flags & 2);
    // Calling reorder_input with null buffers and zero counts serves as a probe; a zero result
    // keeps every layer planar.
    bool early = ((D->deform_groups > 1 && (L->in_c / D->deform_groups) % 8 == 0) ||
                  (D->deform_groups == 1 && L->in_c > 7)) &&
                 D->out_c > 7 && D->groups == 1 && reorder_input(nullptr, nullptr, 0, 0) != 0;
    if (flags & 2) {
        early = false;
        f |= 1;
    } else if (L->stride_x == 1 && L->stride_y == 1 && L->pad_x == 0 && L->pad_y == 0 && L->out_h > 5 && early) {
        swap_input(L, x, tmp);
        f |= 1;
        early = false;
    }
    const uint64_t T = u(L->kernel_h) * u(L->kernel_w), N = u(L->out_w) * u(L->out_h);
    if (f & 2) {
        // tmp holds the raw offsets only until the reorder, and the deformable layer then
        // overwrites it.
        conv(L, x, tmp, f, false);
        const uint64_t G = D->deform_groups > 1 ? u(D->deform_groups) : 1;
        offsets.resize_for_overwrite(up8(N) * 2 * G * T);
        ofs_reorder(tmp.data, offsets.data, T, N, G);
    } else {
        conv(L, x, offsets, f, false);
    }
    if (early) {
        swap_input(L, x, tmp);
        f |= 1;
    }
    // Bit 1 of the caller's flags makes the deformable output blocked, and the third layer below
    // then reads it as blocked.
    dconv(D, x, offsets, tmp, 1, (flags & 1) ? (f | 4) : f, slope);
    conv(L + 2, tmp, x, flags & 1, true, slope);
    // Leaves the block's result in tmp, where the runners take their next source from.
    x.swap(tmp);
}

void swap_input(const net_layer* L, fvec<float>& x, fvec<float>& tmp) {
    const uint64_t P = u(L->in_w) * u(L->in_h), N = u(L->in_c);
    // Whole groups of 8 planes plus 64 floats of slack; N 12 with P 100 gives 1664 floats, with
    // the tail zeroed from float 1200.
    const uint64_t room = up8(N) * P + 64;
    tmp.reserve_for_overwrite(room);
    // note: zeroing up to the room asked for, not the whole capacity: a runner's work
    // buffers are hundreds of megabytes, and nothing past the room is read
    std::memset(tmp.data + N * P, 0, (room - N * P) * sizeof(float));
    // note: the reorder reads whole groups of 8 planes, so x's missing planes are zeros
    check_tensor_holds(x, N, P, false, "Layer input");
    // The reorder reads up8(N) planes; zeroing them here keeps the padding planes at zero.
    zeroTail(x, N * P, up8(N) * P);
    reorder_input(x.data, tmp.data, N, P);
    x.swap(tmp);
    // The size counts only the real channels, although the storage holds whole groups.
    x.size = N * P;
}

void pad1(const net_layer* L, const fvec<float>& source, fvec<float>& output, int padMode) {
    CHECK(L->in_w >= 2 && L->in_h >= 2) << "Bordered layer input of " << L->in_w << "x" << L->in_h;
    // The source is the unbordered size; in_w 258 means a source width of 256.
    const uint64_t w = u(L->in_w) - 2, h = u(L->in_h) - 2;
    check_tensor_holds(source, u(L->in_c), w * h, false, "Layer input");
    output.resize_for_overwrite(u(L->in_w) * u(L->in_h) * u(L->in_c));
    pad_channels1(source.data, output.data, u(L->in_c), w, h, 0, padMode);
}

void upsample_merge(const net_layer* L, const fvec<float>& source, fvec<float>& output, const fvec<float>& skip,
                    int flags) {
    const uint64_t w = u(L->in_w) / 2, h = u(L->in_h) / 2;
    CHECK(w > 0 && h > 0) << "Upsampled layer input of " << L->in_w << "x" << L->in_h;
    // The skip's channel count is inferred from its size; a 64 x 64 layer with 16 * 4096 skip
    // floats gives cs = 16, and the remaining in_c - 16 channels are upsampled from source.
    const uint64_t cs = skip.size / (4 * w * h);
    CHECK_LE(cs, u(L->in_c)) << "Skip tensor has more channels than the layer";
    const uint64_t cu = u(L->in_c) - cs, plane = u(L->in_w) * u(L->in_h);
    check_tensor_holds(source, cu, w * h, false, "Layer input");
    // note: an odd width or height makes a plane of the layer larger than 4*w*h
    check_tensor_holds(skip, cs, plane, false, "Skip tensor");
    output.resize_for_overwrite(plane * u(L->in_c));
    upsample_ch(source.data, output.data, cu, w, h, flags);
    // The skip planes follow the upsampled ones.
    std::memcpy(output.data + cu * plane, skip.data, cs * plane * sizeof(float));
}

void upsample_merge_pad1(const net_layer* L, const fvec<float>& source, fvec<float>& output, fvec<float>& skip,
                         int blocked, int padMode) {
    CHECK(L->in_w >= 4 && L->in_h >= 4) << "Upsampled layer input of " << L->in_w << "x" << L->in_h;
    const uint64_t w = (u(L->in_w) - 2) / 2, h = (u(L->in_h) - 2) / 2;
    uint64_t o = skip.size / (4 * w * h);
    CHECK_LE(o, u(L->in_c)) << "Skip tensor has more channels than the layer";
    const uint64_t d = u(L->in_c) - o;
    uint64_t T = u(L->in_c);
    check_tensor_holds(source, d, w * h, false, "Layer input");
    // In blocked layout the skip gets zero planes so the channel total becomes a whole number of
    // groups; in_c 20 with o 4 adds 4 zero planes, making o 8 and T 24.
    if (blocked && L->in_c % 8 != 0) {
        zeroTail(skip, o * 4 * w * h, (o + up8(T) - T) * 4 * w * h);
        o = up8(o);
        T = up8(T);
    }
    output.resize_for_overwrite(T * u(L->in_w) * u(L->in_h));
    upsample_pad_ch1(source.data, output.data, d, w, h, blocked, padMode);
    // The bordered skip planes start right after the d upsampled planes.
    pad_channels1(skip.data, output.data + u(L->in_w) * u(L->in_h) * d, o, 2 * w, 2 * h, blocked, padMode);
}

void depth_conv(net_layer* L, fvec<float>& input, fvec<float>& output, int activation, int flags, float slope) {
    check_layer_input(input, *L, flags & 1);
    CHECK(L->kernel_h >= 1 && L->kernel_w >= 1 && L->stride_x >= 1 && L->stride_y >= 1 && L->pad_x >= 0 &&
          L->pad_y >= 0)
        << "Layer has kernel " << L->kernel_h << "x" << L->kernel_w << ", stride " << L->stride_x << "x"
        << L->stride_y;
    const int64_t ow = (L->in_w - 1) / L->stride_x + 1, oh = (L->in_h - 1) / L->stride_y + 1;
    CHECK(ow == L->out_w && oh == L->out_h) << "Layer gives output " << L->out_w << "x" << L->out_h
                                            << " where its kernel makes " << ow << "x" << oh;
    // Each depthwise weight is 4 bytes, and taps * 4 bytes cover one channel.
    const uint64_t C8 = up8(u(L->in_c)), P = u(L->in_w) * u(L->in_h), taps = u(L->kernel_h) * u(L->kernel_w);
    CHECK_LE(u(L->in_c) * taps * 4, L->weights.size) << "Layer holds fewer weights than its channels need";
    check_tensor_holds(input, u(L->in_c), P, flags & 1, "Layer input");
    output.reserve_for_overwrite(C8 * u(L->out_w) * u(L->out_h));  // a blocked output fills whole groups of 8
    output.size = u(L->in_c) * u(L->out_w) * u(L->out_h);
    // A planar input is zero-extended to whole groups of 8 planes; the layer's weights and biases
    // are extended too, which is why L is not const.
    if (!(flags & 1)) zeroTail(input, input.size, P * C8);
    zeroTail(L->weights, L->weights.size, taps * 4 * C8);
    zeroTail(L->bias, L->bias.size, C8);
    std::vector<float> slopes(activation == 1 || activation == 2 ? u(L->in_c) : 0, slope);
    const postprocess_data pp{slopes.empty() ? nullptr : slopes.data(), L->bias.data, nullptr,
                              static_cast<uint32_t>(activation)};
    fast_depthwise_conv(output.data, input.data, reinterpret_cast<const float*>(L->weights.data), u(L->in_w),
                        u(L->in_h), u(L->in_c), u(L->kernel_w), u(L->kernel_h), u(L->pad_x), u(L->pad_y), 0,
                        u(L->stride_x), u(L->stride_y), flags, &pp);
}

void fully_connected(const net_layer* L, const fvec<float>& input, fvec<float>& output) {
    check_layer_input(input, *L, 0);
    const uint64_t K = u(L->in_w) * u(L->in_h) * u(L->in_c), N = u(L->out_c);
    // Bytes per weight: precision 0 gives 4 (float), precision 1 gives 1 and precision 2 gives 2.
    const uint64_t e = L->precision == 0 ? 4 : u(L->precision);
    check_tensor_holds(input, K, 1, false, "Layer input");
    CHECK_LE(N * K * e, L->weights.size) << "Layer holds fewer weights than it uses";
    CHECK_LE(N, L->bias.size) << "Layer holds fewer biases than outputs";
    output.resize_for_overwrite(N);
    const float* x = input.data;
    const float* bias = L->bias.data;
    if (L->precision == 0) {
        const float* w = reinterpret_cast<const float*>(L->weights.data);
        // Four partial sums over K rounded down to 4; K 10 covers 8 elements here and leaves 2 for
        // the tail loop, and the fixed summing order gives the same result on every run.
        const uint64_t K4 = K & ~uint64_t{3};
        for (uint64_t i = 0; i < N; ++i) {
            const float* row = w + i * K;
            float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (uint64_t j = 0; j < K4; j += 4) {
                s0 += row[j] * x[j];
                s1 += row[j + 1] * x[j + 1];
                s2 += row[j + 2] * x[j + 2];
                s3 += row[j + 3] * x[j + 3];
            }
            float s = (s0 + s2) + (s1 + s3);
            for (uint64_t j = K4; j < K; ++j) s += row[j] * x[j];
            output.data[i] = bias[i] + s;
        }
        return;
    }
    fvec<float> scratch;
    // gemva reads whole groups of 8 inputs, so the scratch copy is zero-padded to up8(K).
    scratch.resize(up8(K));
    std::copy(x, x + K, scratch.data);  // note: not memcpy: x is null when K is 0
    std::fill(scratch.data + K, scratch.data + up8(K), 0.0f);
    double S = 0;
    // Each weight dequantizes to lo + q * step, so the dot product is lo * S plus step * sum(q *
    // x); S is that sum of inputs.
    for (uint64_t j = 0; j < K; ++j) S += x[j];
    if (L->precision == 1) {
        gemva(output.data, L->weights.data, scratch.data, N, K);
    } else {
        const uint16_t* q = reinterpret_cast<const uint16_t*>(L->weights.data);
        for (uint64_t i = 0; i < N; ++i) {
            double s = 0;
            for (uint64_t j = 0; j < K; ++j) s += static_cast<double>(q[i * K + j]) * scratch.data[j];
            output.data[i] = static_cast<float>(s);
        }
    }
    const float lo = L->quant_range[0];
    // For example, lo = -1 and hi = 1 with 8-bit weights give a step of 2/256 = 0.0078125, so q =
    // 128 stands for 0.
    const float step = (L->quant_range[1] - lo) / (L->precision == 1 ? 256.0f : 65536.0f);
    for (uint64_t i = 0; i < N; ++i)
        output.data[i] = static_cast<float>(lo * S + static_cast<double>(output.data[i]) * step + bias[i]);
}

uint64_t layer_working_bytes(const net_layer& L, bool deformable) {
    // A record with kernel_h -1 needs scratch only when it is quantized: its input rounded up to 8
    // floats, as fully_connected allocates.
    if (L.kernel_h == -1) return L.precision == 0 ? 0 : up8(u(L.in_c) * u(L.in_h) * u(L.in_w)) * sizeof(float);
    uint64_t most = 0;
    // Depthwise records (groups -1) take the largest need over four layouts, both with and without
    // processing.
    if (L.groups == -1) {
        for (int layout = 0; layout < 4; ++layout)
            for (bool processed : {false, true})
                most = std::max<uint64_t>(most, fast_depthwise_working_bytes(
                                                    u(L.in_w), u(L.in_h), u(L.in_c), u(L.kernel_w), u(L.kernel_h),
                                                    u(L.pad_x), u(L.pad_y), 0, u(L.stride_x), u(L.stride_y), layout,
                                                    processed));
        return most;
    }
    const uint64_t taps = u(L.kernel_h) * u(L.kernel_w), g = deformable && L.groups > 1 ? u(L.groups) : 1;
    gemm_params params;
    params.multiple = deformable ? static_cast<int>(8 * taps) : 0;
    params.K_block = static_cast<int>(L.k_block);
    const int weights = L.k_block != 0 ? L.precision + 1 : 0;
    // planar, blocked input, blocked output (deformable only), both
    for (int layout : {0, 1, 4, 5}) {
        if (!deformable && (layout & 4)) continue;
        const int flags = (layout << 2) | weights;
        const gemm_params* p = L.k_block != 0 ? &params : nullptr;
        most = std::max<uint64_t>(
            most, deformable ? fast_dconv_working_bytes(u(L.in_w), u(L.in_h), u(L.in_c) / g, u(L.out_c) / g,
                                                        u(L.kernel_w), u(L.kernel_h), u(L.pad_x), u(L.pad_y),
                                                        u(L.stride_x), u(L.stride_y),
                                                        L.deform_groups > 1 ? u(L.deform_groups) : 1, flags, p)
                             : fast_conv_working_bytes(u(L.in_w), u(L.in_h), u(L.in_c), u(L.out_c), u(L.kernel_w),
                                                       u(L.kernel_h), u(L.pad_x), u(L.pad_y),
                                                       L.pad_x == 0 && L.pad_y == 0 ? 1 : 0, u(L.stride_x),
                                                       u(L.stride_y), flags, p));
    }
    return most;
}

void avg_pooling(const float* source, float* destination, size_t channels, size_t W, size_t H) {
    // Odd extents drop the last column or row; W 5 gives 2 outputs per row.
    const size_t ow = W / 2, oh = H / 2;
    for (size_t c = 0; c < channels; ++c)
        for (size_t y = 0; y < oh; ++y) {
            const float* r0 = source + (c * H + 2 * y) * W;
            const float* r1 = r0 + W;
            float* out = destination + (c * oh + y) * ow;
            for (size_t x = 0; x < ow; ++x) out[x] = ((r0[2 * x] + r0[2 * x + 1]) + r1[2 * x] + r1[2 * x + 1]) * 0.25f;
        }
}

void max_pooling(const float* source, float* destination, size_t channels, size_t W, size_t H, bool add) {
    const size_t ow = W / 2, oh = H / 2;
    for (size_t c = 0; c < channels; ++c)
        for (size_t y = 0; y < oh; ++y) {
            const float* r0 = source + (c * H + 2 * y) * W;
            const float* r1 = r0 + W;
            float* out = destination + (c * oh + y) * ow;
            for (size_t x = 0; x < ow; ++x) {
                const float m = std::max(std::max(r0[2 * x], r0[2 * x + 1]), std::max(r1[2 * x], r1[2 * x + 1]));
                // With add set, the maximum is accumulated onto what destination already holds.
                out[x] = add ? out[x] + m : m;
            }
        }
}

void global_avg_pooling(const float* source, float* destination, size_t channels, size_t W, size_t H) {
    const size_t P = W * H;
    // For example, a 4 x 4 plane gives a scale of 1/16, the mean of its 16 values.
    const float scale = 1.0f / static_cast<float>(P);
    for (size_t c = 0; c < channels; ++c) {
        float s = 0;
        for (size_t p = 0; p < P; ++p) s += source[c * P + p];
        destination[c] = s * scale;
    }
}

void vector_relu(float* data, size_t count, float slope) {
    for (size_t i = 0; i < count; ++i)
        if (!(data[i] > 0)) data[i] *= slope;
}

namespace {

// The arguments shared by every task of elu.
struct EluTask {
    float* data;
    uint64_t n;
    uint64_t tasks;
    float alpha;
};

void eluTask(void* arg) {
    const EluTask& t = *static_cast<const EluTask*>(arg);
    // A negative task id is treated as task 0.
    const uint64_t k = static_cast<uint64_t>(std::max(get_task_id(), 0));
    // Slice bounds are rounded up to 8, so slices meet without overlap; n 100 over 4 tasks gives
    // 0..32, 32..56, 56..80 and 80..100.
    const uint64_t begin = up8(t.n * k / t.tasks), end = std::min(t.n, up8(t.n * (k + 1) / t.tasks));
    if (begin < end) vector_relu(t.data + begin, end - begin, t.alpha);
}

}  // namespace

void elu(fvec<float>& tensor, float alpha) {
    init_exp_table();
    // When get_num_tasks() is positive, a single task does the whole tensor.
    const uint64_t tasks = get_num_tasks() > 0 ? 1 : std::max<uint64_t>(NUM_THREADS, 1);
    EluTask t{tensor.data, tensor.size, tasks, alpha};
    // Each slice gets vector_relu's leaky scaling with slope alpha.
    do_parallel(eluTask, &t, tasks);
}

void clip(float* data, size_t count, float lo, float hi) {
    // A NaN becomes hi, because std::min(hi, NaN) returns hi.
    for (size_t i = 0; i < count; ++i) data[i] = std::max(lo, std::min(hi, data[i]));
}

double csum(const float* data, size_t count) {
    double s = 0;
    // Sums in double, so long float arrays lose less precision.
    for (size_t i = 0; i < count; ++i) s += data[i];
    return s;
}

}  // namespace vantor
