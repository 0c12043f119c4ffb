// Face reenactment: the source and driving networks, in a kept-state and a one-call form.
#include "cnn/face_reenactment.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cnn/layers.h"
#include "cnn/network_cost.h"
#include "cnn/runner_frame.h"
#include "core/check.h"
#include "core/filenames.h"
#include "resources/resource_manager.h"

namespace vantor {

namespace {

using namespace cnn_detail;

// The driving network's layers start at index 44; the work buffer size is in floats.
constexpr uint64_t kLayerCount = 88;
constexpr uint64_t kDrivingFirst = 44;
constexpr uint64_t kReenactWorkBuffer = 33554496;  // floats

// Casts a signed layer field to uint64_t for the size arithmetic.
uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// One encoder-decoder of the network: layers B..B+43 on x (its input), leaving the
// tanh pair output in `output`. slope: of every block; bottleneckSlope: of block B+21.
void runEncoderDecoder(const net_layer* B, fvec<float>& x, fvec<float>& tmp, fvec<float>& offsets, fvec<float>* skips,
                       float slope, float bottleneckSlope, fvec<float>& output) {
    head_pipeline_block(B + 0, x, offsets, tmp, slope);
    // skips[k] holds the result of encoder block 3k; the decoder reads skips 5 down to 0.
    copy_tensor(tmp, skips[0]);
    x.swap(tmp);
    for (int k = 1; k <= 6; ++k) {
        head_pipeline_block(B + 3 * k, x, offsets, tmp, slope);
        x.swap(tmp);
        copy_tensor(x, skips[k]);
    }
    // The decoder never reads skips[6], so its storage is freed before the bottleneck.
    skips[6].clear();
    // note: x holds block 18's result and tmp its deformable-convolution output; the
    // bottleneck reads the latter
    x.swap(tmp);
    head_pipeline_block(B + 21, x, offsets, tmp, bottleneckSlope);
    for (int i = 0; i < 6; ++i) {
        const net_layer* L = B + 24 + 3 * i;
        // Decoder block i merges the upsampled tmp with skip 5 - i; each skip is freed once used.
        upsample_merge(L, tmp, x, skips[5 - i], 0);
        skips[5 - i].clear();
        head_pipeline_block(L, x, offsets, tmp, slope);
    }
    conv_pair(B + 42, tmp, offsets, output, 3);
}

// Both encoder-decoders; the source one reads a rows x cols image.
network_plan reenactPlan(int64_t rows, int64_t cols) {
    network_plan plan;
    // Only the source network reads the image; the driving input is built by drivingInput.
    plan.reads(0, 3, rows, cols);
    for (uint64_t B : {uint64_t{0}, kDrivingFirst}) {
        plan.block_run(B, B + 21).block_run(B + 24, B + 39);
        plan.pairs.push_back(B + 42);
        for (uint64_t k = 3; k <= 18; k += 3) plan.after(B + k, B + k - 1);
        // note: the bottleneck reads block 18's deformable convolution's output
        plan.after(B + 21, B + 19).after(B + 42, B + 41);
        // The skips are the last layers of encoder blocks 15 down to 0, matching skips[5] to
        // skips[0].
        plan.decoder(B + 24, {B + 17, B + 14, B + 11, B + 8, B + 5, B + 2}, 0);
    }
    return plan;
}

// x = the source features followed by `count` landmark planes of layer 44's extents.
void drivingInput(const net_layer* N, const float* features, uint64_t featureValues, const float* landmarks,
                  size_t count, fvec<float>& x) {
    const net_layer& L = N[kDrivingFirst];
    const uint64_t plane = u(L.in_w) * u(L.in_h);
    CHECK(L.in_w > 0 && L.in_h > 0 && u(L.in_c) >= count) << "Layer 44 takes no landmark planes";
    // For example, in_c 65 and one landmark set leave 64 source planes.
    const uint64_t sourcePlanes = u(L.in_c) - count;
    CHECK_EQ(featureValues, sourcePlanes * plane)
        << "Layer 44 does not take the source features and " << count << " landmark planes";
    // x's old contents are dropped: the features and planes overwrite it entirely.
    x.resize_for_overwrite(u(L.in_c) * plane);
    std::memcpy(x.data, features, featureValues * sizeof(float));
    fill_landmark_planes(landmarks, count, u(L.in_w), u(L.in_h), x.data + featureValues);
}

void toImage(const fvec<float>& planes, const cv::Size& size, cv::Mat& out) {
    const uint64_t n = static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height);
    CHECK(size.width > 0 && size.height > 0 && planes.size >= 3 * n)
        << "Reenactment output of " << planes.size << " values has no 3 planes of " << size.width << "x"
        << size.height;
    cv::Mat image(size, CV_8UC3);
    uint8_t* p = image.ptr<uint8_t>();
    for (uint64_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            // Output byte c comes from plane 2 - c. v = -1, 0 and 1 give 0, 127 and 255 (254.99998
            // rounded).
            const double v = std::nearbyint((static_cast<double>(planes.data[(2 - c) * n + i]) + 1) * 127.49999);
            p[3 * i + c] = v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v);
        }
    // out is assigned only after every check has passed.
    out = image;
}

}  // namespace

void fill_landmark_planes(const float* landmarks, size_t count, size_t w, size_t h, float* planes) {
    std::memset(planes, 0, count * w * h * sizeof(float));
    auto index = [](float v, size_t n) {
        const float r = std::nearbyint(v);
        // note: written so that NaN lands on 0
        if (!(r >= 0)) return size_t{0};
        if (r >= static_cast<float>(n - 1)) return n - 1;
        return static_cast<size_t>(r);
    };
    for (size_t m = 0; m < count; ++m)
        for (int k = 0; k < kReenactLandmarks; ++k) {
            const float* p = landmarks + (m * kReenactLandmarks + k) * 2;
            // y selects the row and x the column; a second landmark on the same pixel writes 1
            // again.
            planes[m * w * h + index(p[1], h) * w + index(p[0], w)] = 1.0f;
        }
}

FaceReenactor::FaceReenactor(cv::Mat& source, char*, const char*, float slope) : slope(slope) {
    const std::string name = filenames::faceAnalysisResourcesFolder + "/reenact16.bin";
    std::unique_ptr<Resource> networkResource = ResourceManager::getInstance()->getResource(name);
    CHECK(networkResource->good()) << name;
    read_net(networkResource->getStream(), net, nullptr, 1, name);
    CHECK_EQ(net.size, kLayerCount) << "Network " << name << " does not have the reenactor's layer count";
    check_network_cost(net.data, net.size, name, reenactPlan(source.rows, source.cols));
    // On failure sourceFeatures stays empty, and drive's check reports it.
    if (!x.try_reserve(kReenactWorkBuffer) || !tmp.try_reserve(kReenactWorkBuffer)) return;
    prepare_input(source, x);
    // Block 21, the bottleneck, always uses slope 0.2.
    runEncoderDecoder(net.data, x, tmp, offsets, skips, slope, 0.2f, sourceFeatures);
}

FaceReenactor::~FaceReenactor() = default;

void FaceReenactor::run(float* landmarks, cv::Mat& like, cv::Mat& out) { drive(landmarks, 1, 0.2f, like, out); }

void FaceReenactor::run2(float* landmarks, size_t count, cv::Mat& like, cv::Mat& out) {
    drive(landmarks, count, slope, like, out);
}

void FaceReenactor::drive(const float* landmarks, size_t count, float s, const cv::Mat& like, cv::Mat& out) {
    CHECK(!sourceFeatures.empty()) << "Face reenactor has no source features: its work buffers could not be reserved";
    // The source features are kept, so each call reruns only the driving network; x is
    // overwritten.
    drivingInput(net.data, sourceFeatures.data, sourceFeatures.size, landmarks, count, x);
    runEncoderDecoder(net.data + kDrivingFirst, x, tmp, offsets, skips, s, s, result);
    toImage(result, like.size(), out);
}

int mxnet_face_reenact(const std::string& resourcePath, const cv::Mat& image, float* landmarks, int mode,
                       cv::Mat& features, cv::Mat& out, const char* debugDir) {
    RunnerFrame frame(resourcePath, debugDir, true, kLayerCount, reenactPlan(image.rows, image.cols));
    const net_layer* N = frame.layers();
    fvec<float> x, tmp, offsets, S, R, skips[7];
    if (!x.try_reserve(kReenactWorkBuffer) || !tmp.try_reserve(kReenactWorkBuffer)) return -1;
    const int64_t start = cv::getTickCount();

    // One landmark plane: layer 44's input channels minus 1 are the source planes, e.g. 65 gives
    // 64.
    const int planes = N[kDrivingFirst].in_c - 1;
    // A non-positive plane count gives 0 values; the checks below then fail.
    const uint64_t featureValues = static_cast<uint64_t>(planes > 0 ? planes : 0) * image.total();
    if (mode & 1) {
        prepare_input(image, x);
        runEncoderDecoder(N, x, tmp, offsets, skips, 0.2f, 0.2f, S);
        CHECK(planes > 0 && S.size >= featureValues)
            << "Source network gives fewer than " << planes << " planes of the image's size";
        // Only the first planes x rows x cols values are kept as features.
        S.size = featureValues;
        const int extents[3] = {planes, image.rows, image.cols};
        cv::Mat kept(3, extents, CV_32F);
        std::memcpy(kept.data, S.data, featureValues * sizeof(float));
        features = kept;
    }
    if (mode & 2) {
        const float* source = S.data;
        if (!(mode & 1)) {
            CHECK(features.type() == CV_32F && features.isContinuous() && features.total() >= featureValues)
                << "Source features must be a continuous float matrix of " << featureValues << " values";
            // Features given by the caller are read in place, without a copy.
            source = features.ptr<float>();
        }
        drivingInput(N, source, featureValues, landmarks, 1, x);
        runEncoderDecoder(N + kDrivingFirst, x, tmp, offsets, skips, 0.2f, 0.2f, R);
        toImage(R, image.size(), out);
    }
    // The time covers both passes but not the network loading.
    std::printf("t = %.3f sec\n", static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency());
    std::fflush(stdout);
    return 0;
}

}  // namespace vantor
