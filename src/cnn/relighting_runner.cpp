// The portrait relighting runner.
#include "cnn/relighting_runner.h"

#include "cnn/layers.h"
#include "cnn/runner_frame.h"
#include "core/check.h"

namespace vantor {

void mxnet_relight_portrait(const std::string& resource, const cv::Mat& image, cv::Mat& output,
                            const char* debugFolder) {
    using namespace cnn_detail;
    // The frame reads the 44-layer network and checks it against the hair plan for this image's
    // size before any layer runs; its destructor releases the network on every way out.
    RunnerFrame frame(resource, debugFolder, true, 44, hair_schedule_plan(image.rows, image.cols));
    const net_layer* N = frame.layers();
    fvec<float> in, x, tmp, offsets, H;
    prepare_input(image, in);
    run_hair_schedule(N, in, x, tmp, offsets);
    conv_pair(N + 42, tmp, offsets, H, 3);

    const uint64_t n = image.total();
    // The three plane headers below cover the first 3 x n values of H.
    CHECK_GE(H.size, 3 * n) << "Relighting network gives fewer than 3 output planes";
    // These Mat headers wrap H's memory without copying it; cv::merge copies the values into
    // merged, so relit does not refer to H.
    const cv::Mat planes[3] = {cv::Mat(image.rows, image.cols, CV_32FC1, H.data + 2 * n),
                               cv::Mat(image.rows, image.cols, CV_32FC1, H.data + n),
                               cv::Mat(image.rows, image.cols, CV_32FC1, H.data)};
    cv::Mat merged, relit;
    cv::merge(planes, 3, merged);
    merged.convertTo(relit, CV_8UC3, 127.5, 127.5);
    output = relit;
}

}  // namespace vantor
