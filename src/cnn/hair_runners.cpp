// Hair segmentation and haircut classification runners, and the hair network's
// schedule that the relighting runner shares.
#include "cnn/hair_runners.h"

#include <cmath>
#include <cstring>

#include "cnn/layers.h"
#include "cnn/runner_frame.h"
#include "core/check.h"

namespace vantor {

namespace {

// Each of run_hair_schedule's two work buffers is reserved to this many floats before any block
// runs, and a failed reservation stops the run at a check.
constexpr uint64_t kHairWorkBuffer = 36774464;  // floats

// Converts a layer record's signed field to the unsigned type that the size arithmetic uses.
uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Block k of the hair networks: a one-pixel replicated border, then the block.
void borderedBlock(const net_layer* L, const fvec<float>& source, fvec<float>& x, fvec<float>& offsets,
                   fvec<float>& tmp) {
    // pad1 sizes x from layer L's in_w x in_h, so the source must hold L's in_c planes of (in_w -
    // 2) x (in_h - 2).
    pad1(L, source, x, 1);
    // The block leaves its result in tmp, which is where the next borderedBlock call takes its
    // source from.
    head_pipeline_block(L, x, offsets, tmp, 0.2f);
}

}  // namespace

namespace cnn_detail {

// Describes in terms of the image size the layers that run_hair_schedule walks: layer 0 reads 3
// channels grown by 2 in each direction for the border, blocks 0..21 encode, blocks 24..39 decode,
// and the pair at 42 gives the output.
network_plan hair_schedule_plan(int64_t rows, int64_t cols) {
    network_plan plan;
    plan.reads(0, 3, rows + 2, cols + 2).block_run(0, 21).block_run(24, 39);
    plan.pairs = {42};
    // Blocks 3, 6, ..., 21 each read the layer just before them grown by 2, which matches the pad1
    // inside borderedBlock.
    for (uint64_t k = 3; k <= 21; k += 3) plan.after(k, k - 1, 2);
    // The decoder at 24 takes its skips from layers 17, 14, 11, 8, 5 and 2, in that order; these
    // are the last layers of the blocks whose outputs become G5 .. G0.
    plan.after(42, 41).decoder(24, {17, 14, 11, 8, 5, 2}, 2);
    return plan;
}

void run_hair_schedule(const net_layer* N, const fvec<float>& in, fvec<float>& x, fvec<float>& tmp,
                       fvec<float>& offsets) {
    fvec<float>& input = x;
    fvec<float>& output = tmp;
    input.try_reserve(kHairWorkBuffer);
    CHECK(input.data) << "Unable to allocate memory";
    output.try_reserve(kHairWorkBuffer);
    CHECK(output.data) << "Unable to allocate memory";

    // G[i] keeps block 3*i's output (layer 3*i + 2) until the decoder merges it.
    fvec<float> G[6];
    borderedBlock(N + 0, in, x, offsets, tmp);
    // G[0] gets room for layer 3's in_c rounded up to 8 planes of in_w x in_h; for example, 13
    // channels leave room for 16.
    copy_with_room(tmp, G[0], u(N[3].in_w) * u(N[3].in_h) * up8(u(N[3].in_c)));
    for (int i = 1; i <= 5; ++i) {
        // Runs blocks 3, 6, 9, 12 and 15; pad1 copies tmp into x before the block overwrites tmp,
        // so reading from and writing to tmp in the same call is sound.
        borderedBlock(N + 3 * i, tmp, x, offsets, tmp);
        copy_tensor(tmp, G[i]);
    }
    // Blocks 18 and 21 form the bottleneck, and their outputs are not kept.
    borderedBlock(N + 18, tmp, x, offsets, tmp);
    borderedBlock(N + 21, tmp, x, offsets, tmp);
    for (int i = 0; i < 6; ++i) {
        const net_layer* L = N + 24 + 3 * i;
        // Skips are merged deepest first: i = 0 takes G5 (layer 17) and i = 5 takes G0 (layer 2),
        // with the upsampled features placed before the skip planes.
        upsample_merge_pad1(L, tmp, x, G[5 - i], 0, 1);
        // Frees each skip after its only use, which lowers the peak memory while the decoder runs.
        G[5 - i].clear();
        head_pipeline_block(L, x, offsets, tmp, 0.2f);
    }
}

}  // namespace cnn_detail

void mxnet_segment_haircut(const std::string& resource, const cv::Mat& image, cv::Mat& mask, bool floatOutput,
                           const char* debugFolder) {
    using namespace cnn_detail;
    RunnerFrame frame(resource, debugFolder, true, 44, hair_schedule_plan(image.rows, image.cols));
    const net_layer* N = frame.layers();
    fvec<float> in, x, tmp, offsets, H;
    prepare_input(image, in);
    run_hair_schedule(N, in, x, tmp, offsets);
    // Activation 0 reaches the deformable layer 43 with no rectifier, so H holds that layer's raw
    // output planes; only the first n floats are used.
    conv_pair(N + 42, tmp, offsets, H, 0);

    const uint64_t n = image.total();
    CHECK_GE(H.size, n) << "Segmentation network gives no output plane of the image's size";
    if (floatOutput) {
        // The header wraps H's storage and copyTo copies it, because H is released when the
        // function returns.
        cv::Mat(image.rows, image.cols, CV_32FC1, H.data).copyTo(mask);
        return;
    }
    cv::Mat bytes(image.rows, image.cols, CV_8UC1);
    uint8_t* b = bytes.ptr<uint8_t>();
    for (uint64_t i = 0; i < n; ++i) {
        // Worked examples: H = 1.2 gives 306, saturated to 255; H = -0.1 gives 0; H = 0.3 gives
        // 76.5, which nearbyint rounds to the even 76.
        const float v = 255 * H.data[i];
        b[i] = v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(std::nearbyint(v));
    }
    // mask is assigned only here, so a failed check earlier leaves the caller's mask as it was.
    mask = bytes;
}

void mxnet_classify_haircut(const std::string& resource, const cv::Mat& image, const cv::Mat& hairMask,
                            cv::Mat& scores, const char* debugFolder) {
    using namespace cnn_detail;
    network_plan plan;
    // Layer 0 reads 4 channels, the image and its mask, grown by 2 for the border; blocks 3, 6, 9
    // and 12 follow with the same growth.
    plan.reads(0, 4, image.rows + 2, image.cols + 2).block_run(0, 12);
    for (uint64_t k = 3; k <= 12; k += 3) plan.after(k, k - 1, 2);
    RunnerFrame frame(resource, debugFolder, true, 16, plan);
    const net_layer* N = frame.layers();
    fvec<float> in, x, tmp, offsets;
    // This check runs before prepare_input so that an empty mask fails with this message.
    CHECK(!hairMask.empty()) << "Haircut classifier needs a hair mask";
    prepare_input(image, hairMask, in);
    borderedBlock(N + 0, in, x, offsets, tmp);
    // Runs blocks 3, 6, 9 and 12; the last block ends at layer 14, whose output is in tmp.
    for (int k = 3; k <= 12; k += 3) borderedBlock(N + k, tmp, x, offsets, tmp);

    const net_layer* L = N + 14;
    const uint64_t channels = u(L->out_c);
    CHECK_LE(channels * u(L->in_w) * u(L->in_h), tmp.size) << "Layer 14's output is smaller than its extents";
    x.resize_for_overwrite(channels);
    std::memset(x.data, 0, channels * sizeof(float));
    // Each channel becomes the mean of its in_w x in_h plane; for example, an 8 x 8 plane gives
    // its sum divided by 64.
    global_avg_pooling(tmp.data, x.data, channels, u(L->in_w), u(L->in_h));
    // Non-positive means are multiplied by 0.2, so -1 becomes -0.2.
    vector_relu(x.data, x.size, 0.2f);
    // Layer 15 maps the pooled vector to tmp, one float per output channel, and that count sets
    // the width of scores.
    fully_connected(N + 15, x, tmp);
    vector_relu(tmp.data, tmp.size, 0.2f);
    cv::Mat result(1, static_cast<int>(tmp.size), CV_32FC1);
    std::memcpy(result.ptr<float>(), tmp.data, tmp.size * sizeof(float));
    scores = result;
}

}  // namespace vantor
