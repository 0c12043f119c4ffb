// The head prediction runner, and the head network's schedule that the smile-removal
// runner shares.
#include "cnn/head_prediction_runner.h"

#include <cstring>

#include <opencv2/imgproc.hpp>

#include "cnn/layers.h"
#include "cnn/runner_frame.h"
#include "compute/tensor_kernels.h"
#include "core/check.h"

namespace vantor {

namespace cnn_detail {

namespace {

uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Every block of the head network uses slope 0.2; flags defaults to planar input and output.
void block(const net_layer* L, fvec<float>& x, fvec<float>& offsets, fvec<float>& tmp, int flags = 0) {
    head_pipeline_block(L, x, offsets, tmp, flags, 0.2f);
}

// x = a followed by b.
void concatenate(const fvec<float>& a, const fvec<float>& b, fvec<float>& x) {
    // Setting the size to 0 keeps x's storage, so a's planes come first and b's follow; the runner
    // uses this to join F with the half-resolution branch.
    x.size = 0;
    x.add(a);
    x.add(b);
}

}  // namespace

network_plan head_schedule_plan(int64_t rows, int64_t cols, int64_t eChannels) {
    using N = network_plan;
    network_plan plan;
    // Layer 0 reads the unbordered rows x cols image, and layer 9 reads the image pooled to half
    // size.
    plan.reads(0, 3, rows, cols).reads(9, 3, rows / 2, cols / 2);
    plan.block_run(0, 12).block_run(16, 31).block_run(34, 49).block_run(54, 54);
    plan.pairs = {52, 57};
    for (uint64_t k : {3, 6, 12, 16, 19, 22, 25, 28}) plan.after(k, k - 1);
    // Block 31 reads layer 30 grown by 2, which matches the pad1 that run_head_schedule applies
    // before it.
    plan.after(31, 30, 2).after(52, 51).after(57, 56);
    // F and the half-resolution branch; the skips G5 .. G0; the decoder, the
    // half-resolution output and E
    plan.joined(15, {{8}, {14}}).decoder(34, {27, 24, 21, 18, 15, 11}, 2);
    // Matches the three parts that run_head_schedule builds for layer 54: layer 51's output and
    // layer 53's valid planes, both upsampled, then eChannels planes of layer 2's output at full
    // size.
    plan.joined(54, {{51, N::kAll, 2, 2}, {53, N::kValid, 2, 2}, {2, eChannels, 1, 2}});
    return plan;
}

// The decoder of the head network, shared by the removal networks: merges skips
// G5 .. G0 into blocks 34 .. 49 (channel-blocked with AVX).
void run_head_decoder(const net_layer* N, fvec<float>& x, fvec<float>& tmp, fvec<float>& offsets, fvec<float>* G) {
    // With blocked kernels the merged input is written in groups of 8 channels, and flags 3 tells
    // the block that its input is already blocked and that its deformable output is blocked too.
    const bool avx = blocked_kernels();
    for (int i = 0; i < 6; ++i) {
        const net_layer* L = N + 34 + 3 * i;
        upsample_merge_pad1(L, tmp, x, G[5 - i], avx ? 1 : 0, 0);
        G[5 - i].clear();
        block(L, x, offsets, tmp, avx ? 3 : 0);
    }
}

void run_head_schedule(const net_layer* N, const fvec<float>& in, fvec<float>& x, fvec<float>& tmp,
                       fvec<float>& H, uint64_t eChannels) {
    const bool avx = blocked_kernels();
    fvec<float> offsets, E, F, G[6];
    // avg_pooling below is given a fixed 512 x 512 grid, so any other size is refused here.
    CHECK_EQ(in.size, uint64_t{3} * 512 * 512) << "The head networks take a 512 x 512 image";

    // Encoder at full resolution; E and F are kept for later.
    copy_tensor(in, x);
    block(N + 0, x, offsets, tmp);
    // E is block 0's output (layer 2); x gets a copy because the block rewrites x.
    copy_tensor(tmp, E);
    copy_tensor(E, x);
    block(N + 3, x, offsets, tmp);
    // Each swap makes the last result the next block's input.
    x.swap(tmp);
    block(N + 6, x, offsets, tmp);
    x.swap(tmp);
    copy_tensor(x, F);

    // The half-resolution branch, joined with F.
    x.resize_for_overwrite(in.size / 4);
    avg_pooling(in.data, x.data, 3, 512, 512);
    block(N + 9, x, offsets, tmp);
    // G[0] is block 9's output, with room for layer 11's out_c rounded up to 8; 12 channels leave
    // room for 16.
    copy_with_room(tmp, G[0], u(N[11].in_w) * u(N[11].in_h) * up8(u(N[11].out_c)));
    x.swap(tmp);
    block(N + 12, x, offsets, tmp);
    // F's planes come first and block 12's output follows, in the order that plan.joined(15, {{8},
    // {14}}) declares.
    concatenate(F, tmp, x);
    F.clear();
    conv(N + 15, x, tmp, 0, true, 0.2f);
    copy_tensor(tmp, G[1]);
    x.swap(tmp);
    // Blocks 16, 19, 22 and 25 give G2 .. G5.
    for (int i = 0; i < 4; ++i) {
        block(N + 16 + 3 * i, x, offsets, tmp);
        x.swap(tmp);
        copy_tensor(x, G[2 + i]);
    }
    block(N + 28, x, offsets, tmp);
    // padMode 0 here, while the hair runners use 1.
    pad1(N + 31, tmp, x, 0);
    block(N + 31, x, offsets, tmp);

    run_head_decoder(N, x, tmp, offsets, G);
    // Activation 3 goes to the deformable layer 53; H keeps its half-resolution output for layer
    // 54.
    conv_pair(N + 52, tmp, offsets, H, 3);

    // The input of layer 54: the decoder's features and the half-resolution output,
    // both upsampled with a border, then E with a border.
    const net_layer* L = N + 54;
    // P is a bordered plane of layer 54, and w x h is the unbordered half size; in_w = 514 gives w
    // = 256, and 2w = 512 is E's width.
    const uint64_t P = u(L->in_w) * u(L->in_h), w = (u(L->in_w) - 2) / 2, h = (u(L->in_h) - 2) / 2;
    const uint64_t c = u(N[53].out_c_valid);
    CHECK(L->in_w >= 4 && L->in_h >= 4 && N[53].out_c_valid >= 0 && u(L->in_c) >= c + eChannels)
        << "Layer 54 does not take the decoder, the half-resolution output and E";
    // The decoder's share of layer 54's channels; for example, in_c 47 with c 3 and eChannels 12
    // leaves m = 32.
    const uint64_t m = u(L->in_c) - c - eChannels;
    CHECK_LE(m * w * h, tmp.size) << "Decoder output is smaller than layer 54 reads";
    CHECK_LE(c * w * h, H.size) << "Half-resolution output is smaller than layer 54 reads";
    CHECK_LE(eChannels * 4 * w * h, E.size) << "First block's output is smaller than layer 54 reads";
    // Storage for whole groups of 8 channels, while the size stays at in_c planes.
    x.reserve_for_overwrite(up8(u(L->in_c)) * P);
    x.size = u(L->in_c) * P;
    if (avx) {
        // The H and E planes are reordered as their own groups starting at plane m, so the
        // upsampled part must end on a group boundary.
        CHECK_EQ(m % 8, uint64_t{0}) << "Layer 54's upsampled part must be whole blocks of 8 channels";
        upsample_pad_ch1(tmp.data, x.data, m, w, h, 1, 0);
        // For example, c 3 plus eChannels 12 gives 15 planes, which round to 16; the single extra
        // plane is zeroed so that the reorder reads no stale values.
        const uint64_t rest = up8(c + eChannels);
        tmp.reserve_for_overwrite(rest * P);
        upsample_pad_ch1(H.data, tmp.data, c, w, h, 0, 0);
        pad_channels1(E.data, tmp.data + c * P, eChannels, 2 * w, 2 * h, 0, 0);
        std::memset(tmp.data + (c + eChannels) * P, 0, (rest - c - eChannels) * P * sizeof(float));
        reorder_input(tmp.data, x.data + m * P, rest, P);
    } else {
        // In the planar path the three parts are written back to back: m decoder planes, then c
        // planes from H, then eChannels planes from E.
        upsample_pad_ch1(tmp.data, x.data, m, w, h, 0, 0);
        upsample_pad_ch1(H.data, x.data + m * P, c, w, h, 0, 0);
        pad_channels1(E.data, x.data + (m + c) * P, eChannels, 2 * w, 2 * h, 0, 0);
    }
    block(L, x, offsets, tmp, avx ? 3 : 0);
    // H is overwritten with the final full-resolution planes p0..p6.
    conv_pair(N + 57, tmp, offsets, H, 3);
}

}  // namespace cnn_detail

namespace {
constexpr uint64_t kHeadWorkBuffer = 73974944;  // floats, about 296 MB
}

int mxnet_predict_head(const std::string& resource, const cv::Mat& image, cv::Mat& baldTexture,
                       cv::Mat& baldGeometry, cv::Mat& fullGeometry, cv::Mat& blendingMask, cv::Mat& hairMultipliers,
                       const char* debugFolder) {
    using namespace cnn_detail;
    RunnerFrame frame(resource, debugFolder, true, 59, head_schedule_plan(image.rows, image.cols, 12));
    fvec<float> in, x, tmp, H;
    prepare_input(image, in);
    // Returns before the network runs, so the outputs stay untouched; the frame still releases its
    // buffers.
    if (!x.try_reserve(kHeadWorkBuffer) || !tmp.try_reserve(kHeadWorkBuffer)) return -1;
    run_head_schedule(frame.layers(), in, x, tmp, H, 12);

    const int rows = image.rows, cols = image.cols;
    const uint64_t n = image.total();
    CHECK_GE(H.size, 7 * n) << "Head network gives fewer than 7 output planes";
    const float* p = H.data;
    cv::Mat texture, bald(rows, cols, CV_32FC1), full(rows, cols, CV_32FC1), mask(rows, cols, CV_32FC1),
        multipliers(rows, cols, CV_32FC1);
    planes_to_texture(p, rows, cols, texture);
    float* b = bald.ptr<float>();
    float* f = full.ptr<float>();
    float* k = mask.ptr<float>();
    float* q = multipliers.ptr<float>();
    for (uint64_t i = 0; i < n; ++i) {
        // Maps tanh values to 0..1; p = 0 gives 0.5.
        b[i] = (p[5 * n + i] + 1) * 0.5f;
        k[i] = (p[4 * n + i] + 1) * 0.5f;
        q[i] = p[3 * n + i] + 1;
        // The 0.003 literal makes the sum double before the cast; with b = 0.5, k = 0.5 and p6 =
        // 0, the result is 0.5 + 0.5 * 0.503 = 0.7515.
        f[i] = static_cast<float>(b[i] + k[i] * ((p[6 * n + i] + 1) * 0.5f + 0.003));
    }
    cv::Mat baldSmall, fullSmall;
    // Nearest-neighbour resizing keeps source samples without averaging neighbouring pixels.
    cv::resize(bald, baldSmall, cv::Size(256, 256), 0, 0, cv::INTER_NEAREST);
    cv::resize(full, fullSmall, cv::Size(256, 256), 0, 0, cv::INTER_NEAREST);
    // All five outputs are assigned only after every step has succeeded.
    baldTexture = texture;
    blendingMask = mask;
    hairMultipliers = multipliers;
    baldGeometry = baldSmall;
    fullGeometry = fullSmall;
    return 0;
}

}  // namespace vantor
