// A network built in code (convolutions with and without bias, ReLU fusion, pooling,
// concatenation, a fully connected layer and the SSD detection tail), written as
// float, 8-bit and 16-bit, read back with and without the fast kernels; and a chain of
// the arithmetic layers (ReLU, global average pooling, Reshape, Slice, Power, Eltwise
// product and weighted sum, Concat) with values known by hand.
#include <gtest/gtest.h>

#include "dnn/net.h"
#include "dnn_test_support.h"
#include "test_support.h"

namespace {

using dnn_test::KernelMode;
using vantor::dnn::Net;

// Wraps a list of ints as a one-element-or-longer array under a single key; even a lone axis goes
// in as an array, and the readers use get<int>(0) on it.
cv::dnn::LayerParams ints(const std::string& key, std::vector<int> v) {
    cv::dnn::LayerParams p;
    p.set(key, cv::dnn::DictValue::arrayInt(v.data(), static_cast<int>(v.size())));
    return p;
}

// A fixed seed makes the weights, and so the detections they produce, repeat on every run.
void buildSsd(Net& net) {
    std::mt19937 rng(31);
    net.setInputsNames({"data"});
    // Output 0 of each listed layer feeds the next free input slot of the new layer, so the order
    // in from sets the input order.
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
    // With negative_slope 0.1, negative values are scaled by 0.1 instead of being set to zero.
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
    // Concat on axis 1 stacks the channels of both branches, with branch_a first.
    const int cat = add("concat", "Concat", concat, {a, b});
    cv::dnn::LayerParams fc = dnn_test::fcParams(16 * 8 * 8, 10, true, rng);
    fc.set("relu_slope", 0.0f);
    // fc reads pool1 directly, not the concatenation; nothing consumes it, and its output is
    // checked only as a requested output.
    add("fc", "InnerProduct", fc, {pool1});

    // SSD tail: two priors per location, two classes.
    cv::dnn::LayerParams locParams = dnn_test::convParams({16, 8, 8, 8, 3, 1, 1, "", true, -1}, rng);
    // Shrinking the location weights keeps the predicted offsets small, so the decoded boxes stay
    // near their priors.
    locParams.blobs[0] *= 0.005;
    const int loc = add("loc", "Convolution", locParams, {cat});
    cv::dnn::LayerParams confParams = dnn_test::convParams({16, 4, 8, 8, 3, 1, 1, "", true, -1}, rng);
    confParams.blobs[0] *= 0.002;
    const int confConv = add("conf", "Convolution", confParams, {cat});
    // Order {0,2,3,1} moves the channels last, so each location's values lie next to each other
    // after flattening.
    const int locPerm = add("loc_perm", "Permute", ints("order", {0, 2, 3, 1}), {loc});
    const int confPerm = add("conf_perm", "Permute", ints("order", {0, 2, 3, 1}), {confConv});
    const int locFlat = add("loc_flat", "Flatten", ints("axis", {1}), {locPerm});
    const int confFlat = add("conf_flat", "Flatten", ints("axis", {1}), {confPerm});
    // 0 keeps the batch size and -1 is inferred, which leaves the last axis holding the two class
    // scores of each prior.
    const int confShape = add("conf_reshape", "Reshape", ints("dim", {0, -1, 2}), {confFlat});
    // Softmax over axis 2 normalises each prior's pair of scores, so the pair sums to 1.
    const int softmax = add("conf_softmax", "Softmax", ints("axis", {2}), {confShape});
    const int confOut = add("conf_out", "Flatten", ints("axis", {1}), {softmax});
    cv::dnn::LayerParams prior;
    prior.set("min_size", 10.0f);
    prior.set("max_size", 20.0f);
    prior.set("flip", 1);
    prior.set("clip", 0);
    std::vector<double> variance{0.1, 0.1, 0.2, 0.2};
    prior.set("variance", cv::dnn::DictValue::arrayReal(variance.data(), 4));
    // PriorBox takes the feature map and the raw input (layer 0); the size of the raw input sets
    // the image extent for the boxes.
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
    // DetectionOutput reads its inputs in this order: locations, confidences, priors.
    add("detection_out", "DetectionOutput", det, {locFlat, confOut, priors});
}

// Feeds the input as "data", runs forward to the named outputs and clones each one, so the results
// do not share buffers that the network may reuse on a later forward.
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
    // Detections are counted along axis 2 of the result; the requirement that more than one is
    // found keeps the comparisons below from passing on an empty result.
    ASSERT_GT(expected[4].size[2], 1) << "the fixture should find something";

    vantor_test::TempDir dir;
    // Tolerances relative to each output's size: float exact up to summation order;
    // quantised within what a step per weight can move through four layers.
    const double tolerance[] = {2e-5, 0.05, 2e-4};
    for (int mode : {0, 1, 2}) {
        // Every mode uses the same path, so each write replaces the file from the previous mode.
        const std::string path = dir.file("ssd.bin");
        dnn_test::writeNet(built, mode, path);
        // Each file is read with both kernel settings, and both are checked against the same float
        // reference.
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
                // The bound is scaled by the largest expected magnitude, but never below 1, so it
                // is absolute for small outputs and relative for large ones; for example, a
                // maximum of 40 in mode 2 allows 40 * 2e-4 = 0.008.
                EXPECT_LE(dnn_test::maxDiff(got[i], expected[i]),
                          tolerance[mode] * std::max(1.0, dnn_test::maxAbs(expected[i])));
            }
        }
    }
}

// ReLU, global average, reshape, slice, then Power, Eltwise and Concat on the two
// scalars; every value below is exact in float arithmetic.
void buildArithmetic(Net& net) {
    net.setInputsNames({"data"});
    // Sources are (layer, output) pairs because Slice has two outputs and each layer after it
    // picks one of them.
    const auto add = [&](const std::string& name, const std::string& type, const cv::dnn::LayerParams& p,
                         std::vector<std::pair<int, int>> from) {
        const int id = net.addLayer(name, type, p);
        for (size_t k = 0; k < from.size(); ++k) net.connect(from[k].first, from[k].second, id, static_cast<int>(k));
        return id;
    };
    // Power computes (shift + scale * x)^power, so power(-1, 2, 0) maps x to 1 / (2x) and
    // power(0.5, 4, -1.5) maps x to sqrt(4x - 1.5).
    const auto power = [](double p, double scale, double shift) {
        cv::dnn::LayerParams params;
        params.set("power", p);
        params.set("scale", scale);
        params.set("shift", shift);
        return params;
    };
    const int relu = add("relu", "ReLU", cv::dnn::LayerParams(), {{0, 0}});
    cv::dnn::LayerParams pool;
    pool.set("pool", "AVE");
    // Global pooling averages the whole spatial map, which leaves one mean per channel.
    pool.set("global_pooling", true);
    const int mean = add("mean", "Pooling", pool, {{relu, 0}});
    // Reshaping to 1x2 puts both channel means on axis 1, ready for the slice.
    const int flat = add("flat", "Reshape", ints("dim", {1, 2}), {{mean, 0}});
    cv::dnn::LayerParams slice = ints("slice_point", {1});
    slice.set("axis", 1);
    // slice_point 1 on axis 1 splits the pair: output 0 holds channel 0's mean and output 1 holds
    // channel 1's.
    const int parts = add("parts", "Slice", slice, {{flat, 0}});
    const int inverse = add("inverse", "Power", power(-1, 2, 0), {{parts, 0}});
    const int root = add("root", "Power", power(0.5, 4, -1.5), {{parts, 1}});
    cv::dnn::LayerParams prod;
    prod.set("operation", "prod");
    const int product = add("product", "Eltwise", prod, {{inverse, 0}, {root, 0}});
    cv::dnn::LayerParams sum;
    sum.set("operation", "sum");
    const std::vector<double> coeff{1, -2, 4};
    sum.set("coeff", cv::dnn::DictValue::arrayReal(coeff.data(), 3));
    // With coeff {1, -2, 4}, the sum weights inverse, root and product in that order, matching the
    // order of the inputs.
    const int weighted = add("weighted", "Eltwise", sum, {{inverse, 0}, {root, 0}, {product, 0}});
    cv::dnn::LayerParams concat;
    concat.set("axis", 1);
    // The concatenation yields the four scalars in the order the expected vector lists them.
    const int all = add("all", "Concat", concat, {{inverse, 0}, {root, 0}, {product, 0}, {weighted, 0}});
    add("out", "Reshape", ints("dim", {1, 1, 1, 4}), {{all, 0}});
}

TEST(Network, ArithmeticLayersWrittenAndReadBackGiveExactValues) {
    // Channel 0: 1, -2, 3, 4 (mean after ReLU 2); channel 1: 0.5, 2, -1, 8 (2.625).
    const int shape[4] = {1, 2, 2, 2};
    // The blob is four-dimensional and its data is copied in row-major order, so the first four
    // values fill channel 0 and the last four fill channel 1.
    cv::Mat input(4, shape, CV_32F);
    const float values[8] = {1, -2, 3, 4, 0.5f, 2, -1, 8};
    std::copy(values, values + 8, input.ptr<float>());
    // 1/(2*2) = 0.25, sqrt(4*2.625 - 1.5) = 3, product 0.75, 0.25 - 2*3 + 4*0.75 = -2.75.
    const std::vector<float> expected{0.25f, 3.0f, 0.75f, -2.75f};

    Net built;
    buildArithmetic(built);
    vantor_test::TempDir dir;
    const std::string path = dir.file("arithmetic.bin");
    // Only the float mode is written, because the exact comparisons below need weights that were
    // not quantised.
    dnn_test::writeNet(built, 0, path);
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "stock");
        KernelMode kernels(fast);
        Net back;
        ASSERT_TRUE(back.read(path.c_str()));
        // "mean" is requested alongside "out" so the pooled values are checked before the
        // arithmetic layers use them.
        const std::vector<cv::Mat> got = run(back, input, {"mean", "out"});
        ASSERT_EQ(got[0].total(), 2u);
        EXPECT_EQ(got[0].ptr<float>()[0], 2.0f);
        EXPECT_EQ(got[0].ptr<float>()[1], 2.625f);
        ASSERT_EQ(got[1].dims, 4);
        // size.p points at the dimension sizes, which are turned here into a vector to compare the
        // whole shape at once.
        EXPECT_EQ(std::vector<int>(got[1].size.p, got[1].size.p + 4), (std::vector<int>{1, 1, 1, 4}));
        EXPECT_EQ(std::vector<float>(got[1].ptr<float>(), got[1].ptr<float>() + 4), expected);

        // The dictionaries come back as written.
        const cv::dnn::LayerParams& weighted = back.getLayerParams(back.getLayerId("weighted"));
        ASSERT_EQ(weighted.get("coeff").size(), 3);
        EXPECT_EQ(weighted.get("coeff").get<double>(1), -2.0);
        EXPECT_EQ(weighted.get<cv::String>("operation"), "sum");
        const cv::dnn::LayerParams& root = back.getLayerParams(back.getLayerId("root"));
        EXPECT_EQ(root.get<double>("power"), 0.5);
        EXPECT_EQ(root.get<double>("shift"), -1.5);
        EXPECT_EQ(back.getLayerParams(back.getLayerId("parts")).get("slice_point").get<int>(0), 1);
        EXPECT_TRUE(back.getLayerParams(back.getLayerId("mean")).get<bool>("global_pooling"));
        // All three inputs of the weighted sum must survive the round trip.
        EXPECT_EQ(back.layers().at(back.getLayerId("weighted")).inputs.size(), 3u);
        // oid 1 shows that root still reads the second output of the Slice, as connected with
        // {parts, 1}.
        EXPECT_EQ(back.layers().at(back.getLayerId("root")).inputs[0].oid, 1);
    }
}

}  // namespace
