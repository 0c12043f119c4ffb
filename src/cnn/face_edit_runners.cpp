// Smile, glasses and stubble runners.
#include "cnn/face_edit_runners.h"

#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "cnn/layers.h"
#include "cnn/runner_frame.h"
#include "compute/tensor_kernels.h"
#include "core/check.h"

namespace vantor {

namespace {

using namespace cnn_detail;

// Sizes, in floats, of each of the two work buffers x and tmp of both removal runners; below it is
// the size of each of the classifier's two buffers a and b.
constexpr uint64_t kRemovalWorkBuffer = 40157856;   // floats
constexpr uint64_t kClassifierWorkBuffer = 1048640;  // floats

// Casts a signed layer field to uint64_t for the size arithmetic below.
uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Runs the block that starts at L with leaky slope 0.2: it reads x and leaves its result in tmp,
// which is why the callers swap x and tmp after most blocks.
void block(const net_layer* L, fvec<float>& x, fvec<float>& offsets, fvec<float>& tmp, int flags = 0) {
    head_pipeline_block(L, x, offsets, tmp, flags, 0.2f);
}

// A failed try_reserve leaves a fresh array's data null, so checking data turns the failure into
// the "Unable to allocate memory" check before any layer runs.
void reserveRemovalBuffers(fvec<float>& x, fvec<float>& tmp) {
    x.try_reserve(kRemovalWorkBuffer);
    CHECK(x.data) << "Unable to allocate memory";
    tmp.try_reserve(kRemovalWorkBuffer);
    CHECK(tmp.data) << "Unable to allocate memory";
}

// The glasses and stubble removal network: a half-resolution and a full-resolution
// encoder, the head network's decoder, two output stages.
network_plan removalPlan(int64_t rows, int64_t cols) {
    network_plan plan;
    // Layer 0 reads the image at half size, matching the avg_pooling in the runner, and layer 6
    // reads it at full size.
    plan.reads(0, 3, rows / 2, cols / 2).reads(6, 3, rows, cols);
    plan.block_run(0, 12).block_run(16, 31).block_run(34, 49).block_run(55, 55);
    // The two conv_pair stages of the runner.
    plan.pairs = {52, 58};
    // Encoder blocks 3 to 28 each read the layer just before them; layers 6 and 15 are left out
    // because they read the image and the join.
    for (uint64_t k : {3, 9, 12, 16, 19, 22, 25, 28}) plan.after(k, k - 1);
    plan.after(31, 30, 2).after(52, 51).after(58, 57);
    // J and the full-resolution branch; the skips G5 .. G0; the decoder and the
    // half-resolution output; layer 54's output and K
    plan.joined(15, {{5}, {14}}).decoder(34, {27, 24, 21, 18, 15, 2}, 2);
    // Layer 54 reads the decoder's output, followed by the valid channels of layer 53's output, in
    // the order the runner copies them into tmp.
    plan.joined(54, {{51}, {53, network_plan::kValid}});
    // Layer 55 reads layer 54's output upsampled by 2, then K, the 16 channels of layer 8.
    plan.joined(55, {{54, network_plan::kAll, 2, 2}, {8, 16, 1, 2}});
    return plan;
}

// Eight convolutions and two dense layers, one after another.
network_plan classifierPlan(int64_t channels, int64_t rows, int64_t cols) {
    network_plan plan;
    plan.reads(0, channels, rows, cols);
    // Each classifier layer reads only its predecessor.
    for (uint64_t k = 1; k <= 9; ++k) plan.after(k, k - 1);
    return plan;
}

// Eight convolutions and two dense layers on the prepared input; the last layer's
// first value.
float classify(const net_layer* N, const fvec<float>& in) {
    fvec<float> a, b;
    a.try_reserve(kClassifierWorkBuffer);
    CHECK(a.data) << "Unable to allocate memory";
    b.try_reserve(kClassifierWorkBuffer);
    CHECK(b.data) << "Unable to allocate memory";
    copy_tensor(in, a);
    // a and b alternate: each convolution reads a and writes b, and the swap before the next one
    // feeds b back as a. Layers 0 to 7 give eight convolutions, and the last result is in b.
    conv(N + 0, a, b, 0, true, 0.2f);
    for (int k = 1; k <= 7; ++k) {
        a.swap(b);
        conv(N + k, a, b, 0, true, 0.2f);
    }
    // The dense layers ping-pong too: 8 goes from b to a, then 9 from a to b.
    fully_connected(N + 8, b, a);
    vector_relu(a.data, a.size, 0.2f);
    fully_connected(N + 9, a, b);
    CHECK_GE(b.size, uint64_t{1}) << "Classifier network gives no output";
    return b.data[0];
}

}  // namespace

void mxnet_predict_smile_removal(const std::string& resource, const cv::Mat& image, cv::Mat& output,
                                 const char* debugFolder) {
    // The smile network keeps 16 channels of its first block.
    RunnerFrame frame(resource, debugFolder, true, 59, head_schedule_plan(image.rows, image.cols, 16));
    fvec<float> in, x, tmp, H;
    prepare_input(image, in);
    reserveRemovalBuffers(x, tmp);
    run_head_schedule(frame.layers(), in, x, tmp, H, 16);
    CHECK_GE(H.size, 3 * image.total()) << "Smile removal network gives fewer than 3 output planes";
    planes_to_texture(H.data, image.rows, image.cols, output);
}

void mxnet_predict_glass_removal2(const std::string& resource, const cv::Mat& image, cv::Mat& output,
                                  const char* debugFolder) {
    RunnerFrame frame(resource, debugFolder, true, 60, removalPlan(image.rows, image.cols));
    const net_layer* N = frame.layers();
    // With blocked kernels, the channel layouts of layers 54 and 55 are padded and whole 8-channel
    // blocks are required.
    const bool avx = blocked_kernels();
    fvec<float> in, x, tmp, offsets, J, K, G[6], H, U;
    prepare_input(image, in);
    CHECK_EQ(in.size, uint64_t{3} * 512 * 512) << "The removal networks take a 512 x 512 image";
    reserveRemovalBuffers(x, tmp);

    // Half-resolution encoder, with J kept; the full-resolution block gives K.
    x.resize_for_overwrite(in.size / 4);
    // Halves each side of the image: 3 x 512 x 512 gives 3 x 256 x 256 values, in.size / 4.
    avg_pooling(in.data, x.data, 3, 512, 512);
    block(N + 0, x, offsets, tmp);
    // G0 is kept with room for layer 2's extents and its output channels rounded up to a multiple
    // of 8.
    copy_with_room(tmp, G[0], u(N[2].in_w) * u(N[2].in_h) * up8(u(N[2].out_c)));
    x.swap(tmp);
    block(N + 3, x, offsets, tmp);
    copy_tensor(tmp, J);
    // The full-resolution block starts from the image itself; its result is K.
    copy_tensor(in, x);
    block(N + 6, x, offsets, tmp);
    copy_tensor(tmp, K);
    copy_tensor(K, x);
    block(N + 9, x, offsets, tmp);
    x.swap(tmp);
    block(N + 12, x, offsets, tmp);
    x.swap(tmp);

    // The branches join: conv 15 adds a small residual to J.
    tmp.size = 0;
    tmp.add(J);
    tmp.add(x);
    x.swap(tmp);
    conv(N + 15, x, tmp, 0, true, 0.2f);
    CHECK_LE(tmp.size, J.size) << "Layer 15 gives more values than the tensor it adds to";
    // Residual join. For example, a conv value of 5 and J = 1 give 0.02*5 + 1 = 1.1.
    for (uint64_t i = 0; i < tmp.size; ++i) tmp.data[i] = 0.02f * tmp.data[i] + J.data[i];
    copy_tensor(tmp, G[1]);
    x.swap(tmp);
    // Blocks 16, 19, 22 and 25 give the skips G2 to G5.
    for (int i = 0; i < 4; ++i) {
        block(N + 16 + 3 * i, x, offsets, tmp);
        x.swap(tmp);
        copy_tensor(x, G[2 + i]);
    }
    block(N + 28, x, offsets, tmp);
    // Block 31 takes a bordered input, so layer 28's result is padded into x first.
    pad1(N + 31, tmp, x, 0);
    block(N + 31, x, offsets, tmp);
    run_head_decoder(N, x, tmp, offsets, G);

    // Half-resolution prediction: kept upsampled in U, fed back tanh-activated.
    conv_pair(N + 52, tmp, offsets, H, 0);
    const net_layer* L = N + 55;
    CHECK(L->in_w >= 4 && L->in_h >= 4) << "Layer 55 takes a bordered input";
    // Layer 55's input is twice the half-resolution size plus a one-pixel border: in_w 514 gives w
    // = 256 and P = 514*514.
    const uint64_t w = (u(L->in_w) - 2) / 2, h = (u(L->in_h) - 2) / 2, P = u(L->in_w) * u(L->in_h);
    CHECK_LE(3 * w * h, H.size) << "Half-resolution output is smaller than 3 planes";
    // Upsampling doubles each side, so U needs four times H's values.
    U.resize(4 * H.size);
    upsample_ch(H.data, U.data, 3, w, h, 0);
    // U keeps the pre-tanh prediction; only the copy fed forward is tanh-activated.
    for (uint64_t i = 0; i < H.size; ++i) H.data[i] = std::tanh(H.data[i]);
    x.reserve_for_overwrite(u(L->in_c) * P);
    x.size = u(L->in_c) * P;

    const uint64_t c = u(N[53].out_c_valid), features = u(N[53].in_c) * w * h;
    CHECK(N[53].out_c_valid >= 0 && c * w * h <= H.size && features <= tmp.size)
        << "Layer 54 does not take the decoder and the half-resolution output";
    // reserve, not reserve_for_overwrite, because the decoder features already in tmp must survive
    // the growth.
    tmp.reserve(features + c * w * h);
    std::memcpy(tmp.data + features, H.data, c * w * h * sizeof(float));
    tmp.size = features + c * w * h;
    // Layer 54's result goes to x; the swap leaves it in tmp.
    conv(N + 54, tmp, x, 0, true, 0.2f);
    x.swap(tmp);

    // Full-resolution stage on the upsampled features and K.
    const uint64_t o = u(N[54].out_c);
    // note: exactly these channels: any further ones would be read from stale storage
    CHECK(u(L->in_c) == o + 16 && K.size >= 16 * 4 * w * h && o * w * h <= tmp.size)
        << "Layer 55 does not take layer 54's output and K";
    // K's planes start at x.data + o*P, so o must fill whole 8-channel blocks for the blocked
    // layout.
    if (avx) CHECK_EQ(o % 8, uint64_t{0}) << "Layer 54's output must be whole blocks of 8 channels";
    // x's old contents are not needed, so its storage may be freed before the new allocation.
    x.reserve_for_overwrite(up8(u(L->in_c)) * P);
    x.size = u(L->in_c) * P;
    upsample_pad_ch1(tmp.data, x.data, o, w, h, avx ? 1 : 0, 0);
    pad_channels1(K.data, x.data + o * P, 16, 2 * w, 2 * h, avx ? 1 : 0, 0);
    block(L, x, offsets, tmp, avx ? 3 : 0);
    conv_pair(N + 58, tmp, offsets, H, 0);

    CHECK_LE(U.size, H.size) << "Full-resolution output is smaller than the upsampled prediction";
    // Computed in double: U = 0.5 and H = 2 give 0.5 + 0.1*2 = 0.7, and then tanh(0.7).
    for (uint64_t i = 0; i < U.size; ++i)
        H.data[i] = static_cast<float>(static_cast<double>(U.data[i]) + 0.1 * static_cast<double>(H.data[i]));
    for (uint64_t i = 0; i < H.size; ++i) H.data[i] = std::tanh(H.data[i]);
    CHECK_GE(H.size, 3 * image.total()) << "Removal network gives fewer than 3 output planes";
    planes_to_texture(H.data, image.rows, image.cols, output);
}

float mxnet_classify_glasses(const std::string& resource, const cv::Mat& image, const char* debugFolder) {
    RunnerFrame frame(resource, debugFolder, false, 10, classifierPlan(3, image.rows, image.cols));
    fvec<float> in;
    prepare_input(image, in);
    return classify(frame.layers(), in);
}

float mxnet_classify_glasses_err(const std::string& resource, const cv::Mat& first, const cv::Mat& second,
                                 const char* debugFolder) {
    // Six channels: the first crop's 3 planes and the 3 difference planes.
    RunnerFrame frame(resource, debugFolder, false, 10, classifierPlan(6, 256, 256));
    const cv::Rect rect(120, 200, 272, 140);
    fvec<float> planes[2], in;
    const cv::Mat* images[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        // clone gives a continuous matrix, which prepare_input needs; the ROI view itself is not
        // continuous.
        const cv::Mat crop = (*images[i])(rect).clone();
        cv::Mat resized;
        cv::resize(crop, resized, cv::Size(256, 256), 0, 0, cv::INTER_LINEAR);
        prepare_input(resized, planes[i]);
    }
    // The first crop's planes, then the second's minus the first's.
    const uint64_t m = planes[0].size;
    // Both crops are resized to 256 x 256, so both plane arrays hold m values.
    in.resize(2 * m);
    std::memcpy(in.data, planes[0].data, m * sizeof(float));
    for (uint64_t i = 0; i < m; ++i) in.data[m + i] = planes[1].data[i] - planes[0].data[i];
    return classify(frame.layers(), in);
}

}  // namespace vantor
