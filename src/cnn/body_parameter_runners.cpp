// Body parameter runners: convolution features plus scalars through dense heads.
#include "cnn/body_parameter_runners.h"

#include <cstring>
#include <initializer_list>

#include "cnn/layers.h"
#include "cnn/runner_frame.h"
#include "core/check.h"

namespace vantor {

namespace {

using namespace cnn_detail;

constexpr uint64_t kParameterWorkBuffer = 1048640;  // floats

uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Layers 0..6 on the prepared image; the features of layer 6 end in `features`.
void convolutionFeatures(const net_layer* N, const cv::Mat& image, fvec<float>& features) {
    fvec<float> x, tmp;
    x.reserve(kParameterWorkBuffer);
    tmp.reserve(kParameterWorkBuffer);
    prepare_input(image, x);
    conv(N + 0, x, tmp, 0, true, 0.2f);
    for (int L = 1; L <= 6; ++L) {
        x.swap(tmp);
        conv(N + L, x, tmp, 0, true, 0.2f);
    }
    features.swap(tmp);
}

// Dense layers `first`..`last` on `input`; every layer but the last when `lastPlain`
// is followed by the leaky rectifier of slope 0.2. The result replaces `input`.
void denseHead(const net_layer* N, int first, int last, bool lastPlain, fvec<float>& input) {
    fvec<float> output;
    for (int L = first; L <= last; ++L) {
        const net_layer* layer = N + L;
        CHECK_EQ(input.size, u(layer->in_c) * u(layer->in_w) * u(layer->in_h))
            << "Dense layer " << L << " takes another number of inputs than it is handed";
        fully_connected(layer, input, output);
        if (!(lastPlain && L == last)) vector_relu(output.data, output.size, 0.2f);
        input.swap(output);
    }
}

// Seven convolutions one after another, then dense heads (`chains`: layers that read
// the layer before them; the others read features and scalars joined by the runner).
network_plan bodyPlan(const cv::Mat& image, std::initializer_list<uint64_t> chains) {
    network_plan plan;
    plan.reads(0, 3, image.rows, image.cols);
    for (uint64_t k = 1; k <= 6; ++k) plan.after(k, k - 1);
    for (uint64_t k : chains) plan.after(k, k - 1);
    return plan;
}

void append(fvec<float>& v, std::initializer_list<float> values) {
    float* p = v.append(values.size());
    for (float f : values) *p++ = f;
}

}  // namespace

void mxnet_predict_body_params(float* params, const std::string& resource, const cv::Mat& image, float scalar,
                               const char* debugFolder) {
    // the features and the scalar
    RunnerFrame frame(resource, debugFolder, false, 11, bodyPlan(image, {8, 9, 10}).joined(7, {{6}}, 1));
    const net_layer* N = frame.layers();
    fvec<float> head;
    convolutionFeatures(N, image, head);
    append(head, {scalar});
    denseHead(N, 7, 10, true, head);
    std::memcpy(params, head.data, head.size * sizeof(float));
}

void mxnet_predict_body_params2(float* params, float* params2, const std::string& resource, const cv::Mat& image,
                                float a, float b, float c, const char* debugFolder) {
    // the features and a; a, b and c; the features and both heads
    RunnerFrame frame(resource, debugFolder, false, 18,
                      bodyPlan(image, {8, 9, 10, 12, 13, 15, 16, 17})
                          .joined(7, {{6}}, 1)
                          .joined(11, {}, 3)
                          .joined(14, {{6}, {10}, {13}}));
    const net_layer* N = frame.layers();
    fvec<float> F, head1, head2, head3;
    convolutionFeatures(N, image, F);

    head1.add(F);
    append(head1, {a});
    denseHead(N, 7, 10, true, head1);

    append(head2, {a, b, c / 985.0f});
    denseHead(N, 11, 13, false, head2);

    head3.add(F);
    head3.add(head1);
    head3.add(head2);
    denseHead(N, 14, 17, true, head3);

    std::memcpy(params, head1.data, head1.size * sizeof(float));
    std::memcpy(params2, head3.data, head3.size * sizeof(float));
}

}  // namespace vantor
