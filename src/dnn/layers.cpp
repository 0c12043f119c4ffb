// Registration of the module's layer classes and what they share.
#include <mutex>

#include "core/cv_assert.h"
#include "dnn/layers.h"
#include "dnn/net.h"

namespace vantor {
namespace dnn {

// The loop walks total() floats from one pointer, so it needs a single continuous CV_32F block.
// The test !(v > 0) also catches zero and NaN: NaN stays NaN, and 0 stays zero.
void applyLeakySlope(cv::Mat& m, float slope) {
    VANTOR_ASSERT(m.type() == CV_32F && m.isContinuous());
    float* p = m.ptr<float>();
    const size_t n = m.total();
    for (size_t i = 0; i < n; ++i) {
        if (!(p[i] > 0)) p[i] *= slope;
    }
}

bool isSlopeActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) {
    return layer && (layer.dynamicCast<cv::dnn::ReLULayer>() || layer.dynamicCast<cv::dnn::ChannelsPReLULayer>());
}

const char* const kConvolutionLayerType = "vantor.Convolution";
const char* const kInnerProductLayerType = "vantor.InnerProduct";

void registerLayers() {
    static std::once_flag once;
    // call_once makes repeated or concurrent calls register the two types only once.
    std::call_once(once, [] {
        cv::dnn::LayerFactory::registerLayer(kConvolutionLayerType, createConvolutionLayer);
        cv::dnn::LayerFactory::registerLayer(kInnerProductLayerType, createFullyConnectedLayer);
    });
}

}  // namespace dnn
}  // namespace vantor
