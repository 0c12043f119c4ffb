// A network built in code (convolutions with and without bias, ReLU fusion, pooling,
// concatenation, a fully connected layer and the SSD detection tail), written as
// float, 8-bit and 16-bit, read back with and without the fast kernels.
#include <gtest/gtest.h>

#include "dnn/net.h"
#include "dnn_test_support.h"
#include "test_support.h"

namespace {

using dnn_test::KernelMode;
using vantor::dnn::Net;

cv::dnn::LayerParams ints(const std::string& key, std::vector<int> v) {
    cv::dnn::LayerParams p;
    p.set(key, cv::dnn::DictValue::arrayInt(v.data(), static_cast<int>(v.size())));
    return p;
}

void buildSsd(Net& net) {
    std::mt19937 rng(31);
    net.setInputsNames({"data"});
    const auto add = [&](const std::string& name, const std::string& type, const cv::dnn::LayerParams& p,
                         std::vector<int> from) {
        const int id = net.addLayer(name, type, p);
        for (size_t k = 0; k < from.size(); ++k) net.connect(from[k], 0, id, static_cast<int>(k));
        return id;
    };
    const int conv1 = add("conv1", "Convolution", dnn_test::convParams({3, 16, 32, 32, 3, 1, 1, "", true, 0}, rng), {0});
    const int conv2 = add("conv2", "Convolution", dnn_test::convParams({16, 16, 32, 32, 3, 2, 1, "", false, -1}, rng),
                          {conv1});
    cv::dnn::LayerParams relu;
    relu.set("negative_slope", 0.1f);
    const int relu2 = add("relu2", "ReLU", relu, {conv2});
    cv::dnn::LayerParams pool;
    pool.set("pool", "MAX");
    pool.set("kernel_size", 2);
    pool.set("stride", 2);
    const int pool1 = add("pool1", "Pooling", pool, {relu2});
    const int a = add("branch_a", "Convolution", dnn_test::convParams({16, 8, 8, 8, 1, 1, 0, "", true, -1}, rng),
                      {pool1});
    const int b = add("branch_b", "Convolution", dnn_test::convParams({16, 8, 8, 8, 3, 1, 1, "", true, 0.2f}, rng),
                      {pool1});
    cv::dnn::LayerParams concat;
    concat.set("axis", 1);
    const int cat = add("concat", "Concat", concat, {a, b});
    cv::dnn::LayerParams fc = dnn_test::fcParams(16 * 8 * 8, 10, true, rng);
    fc.set("relu_slope", 0.0f);
    add("fc", "InnerProduct", fc, {pool1});

    // SSD tail: two priors per location, two classes.
    cv::dnn::LayerParams locParams = dnn_test::convParams({16, 8, 8, 8, 3, 1, 1, "", true, -1}, rng);
    locParams.blobs[0] *= 0.005;
    const int loc = add("loc", "Convolution", locParams, {cat});
    cv::dnn::LayerParams confParams = dnn_test::convParams({16, 4, 8, 8, 3, 1, 1, "", true, -1}, rng);
    confParams.blobs[0] *= 0.002;
    const int confConv = add("conf", "Convolution", confParams, {cat});
    const int locPerm = add("loc_perm", "Permute", ints("order", {0, 2, 3, 1}), {loc});
    const int confPerm = add("conf_perm", "Permute", ints("order", {0, 2, 3, 1}), {confConv});
    const int locFlat = add("loc_flat", "Flatten", ints("axis", {1}), {locPerm});
    const int confFlat = add("conf_flat", "Flatten", ints("axis", {1}), {confPerm});
    const int confShape = add("conf_reshape", "Reshape", ints("dim", {0, -1, 2}), {confFlat});
    const int softmax = add("conf_softmax", "Softmax", ints("axis", {2}), {confShape});
    const int confOut = add("conf_out", "Flatten", ints("axis", {1}), {softmax});
    cv::dnn::LayerParams prior;
    prior.set("min_size", 10.0f);
    prior.set("max_size", 20.0f);
    prior.set("flip", 1);
    prior.set("clip", 0);
    std::vector<double> variance{0.1, 0.1, 0.2, 0.2};
    prior.set("variance", cv::dnn::DictValue::arrayReal(variance.data(), 4));
    const int priors = add("priorbox", "PriorBox", prior, {cat, 0});
    cv::dnn::LayerParams det;
    det.set("num_classes", 2);
    det.set("share_location", 1);
    det.set("background_label_id", 0);
    det.set("nms_threshold", 0.45f);
    det.set("top_k", 100);
    det.set("keep_top_k", 50);
    det.set("confidence_threshold", 0.55f);
    det.set("code_type", "CENTER_SIZE");
    add("detection_out", "DetectionOutput", det, {locFlat, confOut, priors});
}

std::vector<cv::Mat> run(Net& net, const cv::Mat& input, const std::vector<cv::String>& outputs) {
    net.net().setInput(input, "data");
    std::vector<cv::Mat> out;
    net.net().forward(out, outputs);
    for (auto& m : out) m = m.clone();
    return out;
}

TEST(Network, WrittenAndReadBackRunsAsBuilt) {
    Net built;
    buildSsd(built);
    std::mt19937 rng(32);
    const cv::Mat input = dnn_test::randomBlob({1, 3, 32, 32}, rng);
    const std::vector<cv::String> outputs{"concat", "fc", "loc_flat", "conf_out", "detection_out"};
    const std::vector<cv::Mat> expected = run(built, input, outputs);
    ASSERT_GT(expected[4].size[2], 1) << "the fixture should find something";

    vantor_test::TempDir dir;
    // Tolerances relative to each output's size: float exact up to summation order;
    // quantised within what a step per weight can move through four layers.
    const double tolerance[] = {2e-5, 0.05, 2e-4};
    for (int mode : {0, 1, 2}) {
        const std::string path = dir.file("ssd.bin");
        dnn_test::writeNet(built, mode, path);
        for (bool fast : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "quantisation " << mode << (fast ? ", fast" : ", stock"));
            KernelMode kernels(fast);
            Net back;
            ASSERT_TRUE(back.read(path.c_str()));
            const std::vector<cv::Mat> got = run(back, input, outputs);
            for (size_t i = 0; i < outputs.size(); ++i) {
                SCOPED_TRACE(outputs[i]);
                ASSERT_EQ(got[i].total(), expected[i].total());
                // The detections' order may change with quantised scores.
                if (i == 4 && mode == 1) continue;
                EXPECT_LE(dnn_test::maxDiff(got[i], expected[i]),
                          tolerance[mode] * std::max(1.0, dnn_test::maxAbs(expected[i])));
            }
        }
    }
}

}  // namespace
