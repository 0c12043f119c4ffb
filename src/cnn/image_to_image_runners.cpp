// The two-branch encoder-decoder runners and the clothes segmentation runner.
#include "cnn/image_to_image_runners.h"

#include <cmath>
#include <cstring>

#include "cnn/layers.h"
#include "cnn/runner_frame.h"
#include "compute/tensor_kernels.h"
#include "core/check.h"

namespace vantor {

namespace {

using namespace cnn_detail;

constexpr uint64_t kTwoBranchWorkBuffer = 73974944;  // floats, about 296 MB
constexpr uint64_t kClothWorkBuffer = 36774464;      // floats

uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

void block(const net_layer* L, fvec<float>& x, fvec<float>& offsets, fvec<float>& tmp) {
    head_pipeline_block(L, x, offsets, tmp, 0.2f);
}

// What tells the three versions of the two-branch network apart.
struct TwoBranchForm {
    bool bordered;          // every block reads a replicate-bordered copy of its input
    uint64_t pairPlanes;    // planes of the half-resolution output fed to layer 54; 0: all valid ones
    uint64_t firstPlanes;   // planes of the first block's output appended before layer 55
};

constexpr TwoBranchForm kCartoon{false, 0, 16};
constexpr TwoBranchForm kImage{true, 3, 12};
constexpr TwoBranchForm kMask{true, 1, 16};

// Runs the 60-layer schedule on the prepared 512 x 512 input; the last tanh pair
// output ends in P. x and tmp are the reserved work buffers.
//
// note: the last result always ends in tmp; a block then reads it either swapped into
// x (plain form) or bordered into x (bordered form).
void runTwoBranch(const net_layer* N, const fvec<float>& in, fvec<float>& x, fvec<float>& tmp,
                  const TwoBranchForm& form, fvec<float>& P) {
    CHECK_EQ(in.size, uint64_t{3} * 512 * 512) << "The two-branch networks take a 512 x 512 image";
    fvec<float> offsets, E, F, S[6];
    auto next = [&](int L) {
        if (form.bordered)
            pad1(N + L, tmp, x, 1);
        else
            x.swap(tmp);
        block(N + L, x, offsets, tmp);
    };

    // Full-resolution branch; E is kept for the end, F joins the other branch.
    if (form.bordered)
        pad1(N + 0, in, x, 1);
    else
        copy_tensor(in, x);
    block(N + 0, x, offsets, tmp);
    copy_tensor(tmp, E);
    next(3);
    next(6);
    copy_tensor(tmp, F);

    // Half-resolution branch on the pooled image.
    tmp.resize_for_overwrite(in.size / 4);
    avg_pooling(in.data, tmp.data, 3, 512, 512);
    next(9);
    copy_with_room(tmp, S[0], u(N[9].in_w) * u(N[9].in_h) * up8(u(N[9].in_c)));
    next(12);
    x.size = 0;
    x.add(F);
    x.add(tmp);
    F.clear();
    conv(N + 15, x, tmp, 0, false);
    elu(tmp, 0.2f);
    copy_tensor(tmp, S[1]);

    // Encoder down to the bottleneck, then the decoder with the skips.
    for (int i = 0; i < 4; ++i) {
        next(16 + 3 * i);
        copy_tensor(tmp, S[2 + i]);
    }
    next(28);
    next(31);
    for (int i = 0; i < 6; ++i) {
        const net_layer* L = N + 34 + 3 * i;
        if (form.bordered)
            upsample_merge_pad1(L, tmp, x, S[5 - i], 0, 1);
        else
            upsample_merge(L, tmp, x, S[5 - i], 0);
        S[5 - i].clear();
        block(L, x, offsets, tmp);
    }

    // Half-resolution output; its valid planes join the decoder's output in place.
    conv_pair(N + 52, tmp, offsets, P, 3);
    const net_layer* L = N + 54;
    const uint64_t plane = u(L->in_w) * u(L->in_h), inC = u(L->in_c);
    CHECK(N[53].out_c_valid >= 0 && u(N[53].out_c_valid) <= inC)
        << "Layer 53 has more valid outputs than layer 54 takes";
    const uint64_t c = u(N[53].out_c_valid), n = form.pairPlanes ? form.pairPlanes : c;
    CHECK_LE(n, c) << "Layer 53 has fewer valid outputs than the network feeds on";
    CHECK_LE(n * plane, P.size) << "Half-resolution output is smaller than layer 54 reads";
    CHECK_LE((inC - c) * plane, tmp.size) << "Decoder output is smaller than layer 54 reads";
    tmp.resize(inC * plane);
    std::memcpy(tmp.data + (inC - c) * plane, P.data, n * plane * sizeof(float));
    // note: planes past the copied ones (fewer copied than valid) are zeros, not stale values
    std::memset(tmp.data + (inC - c + n) * plane, 0, (c - n) * plane * sizeof(float));
    conv(L, tmp, x, 0, true, 0.2f);
    x.swap(tmp);

    // Full resolution: layer 54's output upsampled, then the first block's planes.
    const uint64_t K = u(L->out_c), w = u(L->in_w), h = u(L->in_h), fp = form.firstPlanes;
    const net_layer* M = N + 55;
    CHECK_LE(K * w * h, tmp.size) << "Layer 54's output is smaller than its input extents";
    CHECK_LE(fp * 4 * w * h, E.size) << "First block's output is smaller than layer 55 reads";
    CHECK_EQ(u(M->in_c), K + fp) << "Layer 55 does not take layer 54's output and the first block's";
    if (form.bordered) {
        const uint64_t Pb = (2 * w + 2) * (2 * h + 2);
        x.resize_for_overwrite((K + fp) * Pb);
        upsample_pad_ch1(tmp.data, x.data, K, w, h, 0, 1);
        pad_channels1(E.data, x.data + K * Pb, fp, 2 * w, 2 * h, 0, 1);
    } else {
        x.resize_for_overwrite((K + fp) * 4 * w * h);
        upsample_ch(tmp.data, x.data, K, w, h, 0);
        std::memcpy(x.data + K * 4 * w * h, E.data, fp * 4 * w * h * sizeof(float));
    }
    E.clear();
    block(M, x, offsets, tmp);
    conv_pair(N + 58, tmp, offsets, P, 3);
}

network_plan twoBranchPlan(const TwoBranchForm& form, int64_t rows, int64_t cols) {
    const int64_t b = form.bordered ? 2 : 0;
    network_plan plan;
    plan.reads(0, 3, rows + b, cols + b).reads(9, 3, rows / 2 + b, cols / 2 + b);
    plan.block_run(0, 12).block_run(16, 31).block_run(34, 49).block_run(55, 55);
    plan.pairs = {52, 58};
    for (uint64_t k : {3, 6, 12, 16, 19, 22, 25, 28, 31}) plan.after(k, k - 1, b);
    plan.after(52, 51).after(58, 57);
    // F and the half-resolution branch; the skips S5 .. S0; the decoder and the
    // half-resolution output's valid planes; layer 54's output and E
    plan.joined(15, {{8}, {14}}).decoder(34, {27, 24, 21, 18, 15, 11}, b);
    plan.joined(54, {{51}, {53, network_plan::kValid}});
    plan.joined(55, {{54, network_plan::kAll, 2, b}, {2, static_cast<int64_t>(form.firstPlanes), 1, b}});
    return plan;
}

int predictTwoBranch(const std::string& resource, const cv::Mat& image, cv::Mat& out, const char* debugFolder,
                     const TwoBranchForm& form, bool colour) {
    RunnerFrame frame(resource, debugFolder, true, 60, twoBranchPlan(form, image.rows, image.cols));
    fvec<float> in, x, tmp, P;
    prepare_input(image, in);
    if (!x.try_reserve(kTwoBranchWorkBuffer) || !tmp.try_reserve(kTwoBranchWorkBuffer)) return -1;
    runTwoBranch(frame.layers(), in, x, tmp, form, P);

    const uint64_t n = image.total();
    if (colour) {
        CHECK_GE(P.size, 3 * n) << "Network gives fewer than 3 output planes of the image's size";
        planes_to_texture(P.data, image.rows, image.cols, out);
        return 0;
    }
    CHECK_GE(P.size, n) << "Network gives no output plane of the image's size";
    cv::Mat mask(image.rows, image.cols, CV_8UC1);
    uint8_t* m = mask.ptr<uint8_t>();
    for (uint64_t i = 0; i < n; ++i) {
        const float q = std::nearbyint((P.data[i] + 1) * 127.49999f);
        m[i] = q < 0 ? 0 : q > 255 ? 255 : static_cast<uint8_t>(q);
    }
    out = mask;
    return 0;
}

}  // namespace

int mxnet_predict_cartoon(const std::string& resource, const cv::Mat& image, cv::Mat& out, const char* debugFolder) {
    return predictTwoBranch(resource, image, out, debugFolder, kCartoon, true);
}

int mxnet_predict_image(const std::string& resource, const cv::Mat& image, cv::Mat& out, const char* debugFolder) {
    return predictTwoBranch(resource, image, out, debugFolder, kImage, true);
}

int mxnet_predict_mask(const std::string& resource, const cv::Mat& image, cv::Mat& out, const char* debugFolder) {
    return predictTwoBranch(resource, image, out, debugFolder, kMask, false);
}

void mxnet_segment_cloth(const std::string& resource, const cv::Mat& image, cv::Mat& mask, const char* debugFolder) {
    network_plan plan;
    plan.reads(0, 3, image.rows, image.cols).block_run(0, 21).block_run(24, 39);
    plan.pairs = {42};
    for (uint64_t k = 3; k <= 18; k += 3) plan.after(k, k - 1);
    plan.after(21, 20, 2).after(42, 41).decoder(24, {17, 14, 11, 8, 5, 2}, 2);
    RunnerFrame frame(resource, debugFolder, true, 44, plan);
    const net_layer* N = frame.layers();
    fvec<float> in, offsets, P, S[6];
    fvec<float> input, output;  // the work buffers x and tmp
    fvec<float>& x = input;
    fvec<float>& tmp = output;
    prepare_input(image, in);
    input.try_reserve(kClothWorkBuffer);
    CHECK(input.data) << "Unable to allocate memory";
    output.try_reserve(kClothWorkBuffer);
    CHECK(output.data) << "Unable to allocate memory";

    copy_tensor(in, x);
    block(N + 0, x, offsets, tmp);
    copy_with_room(tmp, S[0], u(N[3].in_w) * u(N[3].in_h) * up8(u(N[3].in_c)));
    for (int i = 1; i <= 6; ++i) {
        x.swap(tmp);
        block(N + 3 * i, x, offsets, tmp);
        if (i <= 5) copy_tensor(tmp, S[i]);
    }
    pad1(N + 21, tmp, x, 0);
    block(N + 21, x, offsets, tmp);
    for (int i = 0; i < 6; ++i) {
        const net_layer* L = N + 24 + 3 * i;
        upsample_merge_pad1(L, tmp, x, S[5 - i], 0, 0);
        S[5 - i].clear();
        block(L, x, offsets, tmp);
    }
    conv_pair(N + 42, tmp, offsets, P, 3);

    const uint64_t n = image.total();
    CHECK_GE(P.size, n) << "Network gives no output plane of the image's size";
    cv::Mat bytes(image.rows, image.cols, CV_8UC1);
    uint8_t* b = bytes.ptr<uint8_t>();
    for (uint64_t i = 0; i < n; ++i) {
        const float w = (P.data[i] + 1) * 127.5f;
        b[i] = w < 0 ? 0 : w > 255 ? 255 : static_cast<uint8_t>(std::nearbyint(w));
    }
    mask = bytes;
}

}  // namespace vantor
