// The convolution and fully connected layers: the fast path and the quantised product
// against OpenCV's own layers on the same weights, and the fall-back without kernels.
#include <gtest/gtest.h>

#include <cmath>

#include "dnn/layers.h"
#include "dnn/net.h"
#include "dnn_test_support.h"
#include "test_support.h"

namespace {

using dnn_test::KernelMode;
using vantor::dnn::Net;

cv::Mat leaky(cv::Mat m, float slope) {
    if (slope < 0) return m;
    for (size_t i = 0; i < m.total(); ++i) {
        float& v = m.ptr<float>()[i];
        if (!(v > 0)) v *= slope;
    }
    return m;
}

// OpenCV's own layer, then the slope the module's layers apply themselves.
cv::Mat reference(const std::string& type, cv::dnn::LayerParams params, const cv::Mat& input) {
    const float slope = params.get<float>("relu_slope", -1.0f);
    params.erase("relu_slope");
    return leaky(dnn_test::stockForward(type, params, input), slope);
}

// Runs the file at `path` read with or without the fast kernels.
cv::Mat runFile(const std::string& path, bool fast, const cv::Mat& input) {
    KernelMode mode(fast);
    Net net;
    EXPECT_TRUE(net.read(path.c_str()));
    return dnn_test::runNet(net, input);
}

// Largest change of one output when every weight moves by half a quantisation step:
// half a step times the sum of the absolute inputs it sees (bounded by all of them).
double quantisationBound(const cv::Mat& weights, const cv::Mat& input, int mode, size_t taps) {
    double lo, hi;
    cv::minMaxLoc(weights.reshape(1, 1), &lo, &hi);
    const double step = (hi - lo) * 1.00001 / (mode == 1 ? 256 : 65536);
    return step * 0.5 * taps * dnn_test::maxAbs(input) + 1e-4;
}

TEST(ConvolutionLayer, FastPathMatchesOpenCVOverShapes) {
    const dnn_test::ConvShape shapes[] = {
        {3, 16, 17, 19, 3, 1, 1, "", true, -1},     // packed, 3 input channels
        {8, 8, 10, 10, 1, 1, 0, "", false, 0},      // 1x1, no bias, plain ReLU
        {5, 24, 15, 12, 3, 2, 1, "", true, 0.1f},   // stride 2, leaky
        {16, 32, 9, 9, 5, 1, 2, "", true, -1},      // 5x5
        {40, 64, 19, 19, 3, 1, 1, "", true, 0},     // K = 360: two column blocks
        {4, 12, 11, 11, 3, 1, 1, "", true, -1},     // 12 outputs: plain weights
        {6, 16, 12, 12, 3, 1, 0, "", true, -1},     // no padding: OpenCV's layer runs it
        {3, 8, 12, 13, 3, 2, 0, "SAME", true, -1},  // same padding, stride 2
        {3, 8, 12, 13, 3, 1, 0, "VALID", true, -1},
    };
    std::mt19937 rng(11);
    vantor_test::TempDir dir;
    for (const auto& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.C << "->" << s.M << " " << s.H << "x" << s.W << " k" << s.k << " s"
                                          << s.stride << " p" << s.pad << " " << s.padMode);
        const cv::dnn::LayerParams params = dnn_test::convParams(s, rng);
        const cv::Mat input = dnn_test::randomBlob({1, s.C, s.H, s.W}, rng);
        const cv::Mat expected = reference("Convolution", params, input);
        const double scale = std::max(1.0, dnn_test::maxAbs(expected));
        Net net;
        dnn_test::singleLayerNet(net, "Convolution", params);
        EXPECT_LE(dnn_test::maxDiff(dnn_test::runNet(net, input), expected), 1e-5 * scale);
        for (int mode : {0, 1, 2}) {
            SCOPED_TRACE(mode);
            const std::string path = dir.file("conv.bin");
            dnn_test::writeNet(net, mode, path);
            const cv::Mat fast = runFile(path, true, input);
            const cv::Mat stock = runFile(path, false, input);
            // The same weights on both paths.
            EXPECT_LE(dnn_test::maxDiff(fast, stock), 2e-5 * scale);
            const double bound =
                mode == 0 ? 2e-5 * scale : quantisationBound(params.blobs[0], input, mode, s.C * s.k * s.k);
            EXPECT_LE(dnn_test::maxDiff(fast, expected), bound);
        }
    }
}

TEST(ConvolutionLayer, ChannelScaleAndRangeBlobs) {
    std::mt19937 rng(12);
    cv::dnn::LayerParams params = dnn_test::convParams({4, 16, 9, 9, 3, 1, 1, "", true, -1}, rng);
    const cv::Mat scale = dnn_test::randomBlob({1, 16}, rng, 0.5f, 2.0f);
    params.blobs.push_back(scale);
    cv::dnn::LayerParams scaled = params;
    scaled.blobs.pop_back();
    scaled.blobs[0] = params.blobs[0].clone();
    for (int m = 0; m < 16; ++m) {
        scaled.blobs[0].reshape(1, 16).row(m) *= scale.at<float>(m);
    }
    const cv::Mat input = dnn_test::randomBlob({1, 4, 9, 9}, rng);
    const cv::Mat expected = reference("Convolution", scaled, input);
    const double tol = 2e-5 * std::max(1.0, dnn_test::maxAbs(expected));
    Net net;
    dnn_test::singleLayerNet(net, "Convolution", params);
    EXPECT_LE(dnn_test::maxDiff(dnn_test::runNet(net, input), expected), tol);
    vantor_test::TempDir dir;
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        const std::string path = dir.file("scaled.bin");
        dnn_test::writeNet(net, mode, path);
        // [weights, bias, scale] or [weights, bias, scale, range], the scale on the kernel.
        EXPECT_LE(dnn_test::maxDiff(runFile(path, true, input), runFile(path, false, input)), tol);
        if (mode == 0) {
            EXPECT_LE(dnn_test::maxDiff(runFile(path, true, input), expected), tol);
        }
    }
}

TEST(ConvolutionLayer, FastPathTakesOneImageWithoutGroups) {
    std::mt19937 rng(13);
    Net net;
    dnn_test::singleLayerNet(net, "Convolution", dnn_test::convParams({4, 8, 6, 6, 3, 1, 1, "", true, -1}, rng));
    vantor_test::TempDir dir;
    const std::string path = dir.file("conv.bin");
    dnn_test::writeNet(net, 0, path);
    KernelMode fast(true);
    Net back;
    ASSERT_TRUE(back.read(path.c_str()));
    try {
        dnn_test::runNet(back, dnn_test::randomBlob({2, 4, 6, 6}, rng));
        FAIL() << "ran a batch of two on the fast path";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.err, "!(new_mode && input.size[0] != 1)");
    }
}

TEST(ConvolutionLayer, FusedReluReplacesTheLayersSlope) {
    std::mt19937 rng(14);
    const dnn_test::ConvShape shape{3, 8, 7, 7, 3, 1, 1, "", true, 0.0f};
    const cv::dnn::LayerParams params = dnn_test::convParams(shape, rng);
    Net net;
    net.setInputsNames({"data"});
    const int c = net.addLayer("conv", "Convolution", params);
    cv::dnn::LayerParams relu;
    relu.set("negative_slope", 0.1f);
    const int r = net.addLayer("relu", "ReLU", relu);
    net.connect(0, 0, c, 0);
    net.connect(c, 0, r, 0);
    const cv::Mat input = dnn_test::randomBlob({1, 3, 7, 7}, rng);
    cv::dnn::LayerParams plain = params;
    plain.erase("relu_slope");
    const cv::Mat expected = leaky(dnn_test::stockForward("Convolution", plain, input), 0.1f);
    vantor_test::TempDir dir;
    const std::string path = dir.file("relu.bin");
    dnn_test::writeNet(net, 0, path);
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        EXPECT_LE(dnn_test::maxDiff(runFile(path, fast, input), expected), 1e-5);
    }
}

TEST(FullyConnectedLayer, QuantisedProductMatchesOpenCVOverShapes) {
    const struct {
        int inner, outputs;
        bool bias;
        float slope;
    } shapes[] = {{10, 3, true, -1}, {64, 16, false, 0}, {300, 33, true, 0.2f}, {1000, 100, true, -1}, {7, 1, true, -1}};
    std::mt19937 rng(21);
    vantor_test::TempDir dir;
    for (const auto& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.inner << "->" << s.outputs);
        cv::dnn::LayerParams params = dnn_test::fcParams(s.inner, s.outputs, s.bias, rng);
        if (s.slope >= 0) params.set("relu_slope", s.slope);
        const cv::Mat input = dnn_test::randomBlob({1, s.inner}, rng);
        const cv::Mat expected = reference("InnerProduct", params, input);
        const double scale = std::max(1.0, dnn_test::maxAbs(expected));
        Net net;
        dnn_test::singleLayerNet(net, "InnerProduct", params);
        EXPECT_LE(dnn_test::maxDiff(dnn_test::runNet(net, input), expected), 1e-5 * scale);
        for (int mode : {0, 1, 2}) {
            SCOPED_TRACE(mode);
            const std::string path = dir.file("fc.bin");
            dnn_test::writeNet(net, mode, path);
            const cv::Mat fast = runFile(path, true, input);
            EXPECT_LE(dnn_test::maxDiff(fast, runFile(path, false, input)), 2e-5 * scale);
            const double bound = mode == 0 ? 2e-5 * scale : quantisationBound(params.blobs[0], input, mode, s.inner);
            EXPECT_LE(dnn_test::maxDiff(fast, expected), bound);
        }
    }
}

// One output row, q = {0, 255}, range {-1, 1}, input {1, 1}:
// -1*2 + 255*(2/256) + bias.
TEST(FullyConnectedLayer, QuantisedArithmeticByHand) {
    const struct {
        float bias;
        float slope;  // < 0: none
        float expected;
    } cases[] = {{0.5f, -1, 0.4921875f}, {-1.9921875f, 0.1f, -0.2f}, {-1.9921875f, -1, -2.0f}};
    vantor_test::TempDir dir;
    for (const auto& c : cases) {
        Net net;
        cv::dnn::LayerParams params;
        params.set("num_output", 1);
        params.set("data_format", 2);
        if (c.slope >= 0) params.set("relu_slope", c.slope);
        params.blobs = {(cv::Mat_<uint8_t>(1, 2) << 0, 255), (cv::Mat_<float>(1, 1) << c.bias),
                        (cv::Mat_<float>(1, 2) << -1, 1)};
        dnn_test::singleLayerNet(net, "InnerProduct", params);
        const std::string path = dir.file("hand.bin");
        KernelMode fast(true);
        ASSERT_TRUE(net.write(path.c_str(), 0));
        const cv::Mat input = (cv::Mat_<float>(1, 2) << 1, 1);
        EXPECT_FLOAT_EQ(runFile(path, true, input).at<float>(0), c.expected);
        EXPECT_FLOAT_EQ(runFile(path, false, input).at<float>(0), c.expected);
    }
}

TEST(FullyConnectedLayer, QuantisedProductTakesOneSample) {
    std::mt19937 rng(22);
    Net net;
    dnn_test::singleLayerNet(net, "InnerProduct", dnn_test::fcParams(4, 3, true, rng));
    vantor_test::TempDir dir;
    const std::string path = dir.file("fc.bin");
    dnn_test::writeNet(net, 1, path);
    const cv::Mat two = dnn_test::randomBlob({2, 4}, rng);
    EXPECT_EQ(runFile(path, false, two).rows, 2);
    try {
        runFile(path, true, two);
        FAIL() << "ran two samples on the quantised product";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.err, "srcMat.rows == 1");
    }
}

}  // namespace

namespace {

// Packed weights cannot take a following batch normalisation into them: the layer
// stays separate and the result is the same on both paths.
TEST(ConvolutionLayer, BatchNormAfterPackedWeightsStaysALayer) {
    std::mt19937 rng(15);
    const cv::dnn::LayerParams conv = dnn_test::convParams({4, 16, 9, 9, 3, 1, 1, "", true, -1}, rng);
    cv::dnn::LayerParams bn;
    bn.set("has_weight", true);
    bn.set("has_bias", true);
    bn.set("eps", 1e-5f);
    bn.blobs = {dnn_test::randomBlob({1, 16}, rng), dnn_test::randomBlob({1, 16}, rng, 0.5f, 2.0f),
                dnn_test::randomBlob({1, 16}, rng), dnn_test::randomBlob({1, 16}, rng)};
    Net net;
    net.setInputsNames({"data"});
    const int c = net.addLayer("conv", "Convolution", conv);
    const int b = net.addLayer("bn", "BatchNorm", bn);
    net.connect(0, 0, c, 0);
    net.connect(c, 0, b, 0);
    const cv::Mat input = dnn_test::randomBlob({1, 4, 9, 9}, rng);
    cv::dnn::Net stock;
    cv::dnn::LayerParams stockConv = conv;
    stock.addLayerToPrev("conv", "Convolution", stockConv);
    stock.addLayerToPrev("bn", "BatchNorm", bn);
    stock.setInput(input);
    const cv::Mat expected = stock.forward().clone();
    const double tol = 2e-5 * std::max(1.0, dnn_test::maxAbs(expected));
    vantor_test::TempDir dir;
    for (int mode : {0, 2}) {
        const std::string path = dir.file("bn.bin");
        dnn_test::writeNet(net, mode, path);
        const double bound = mode == 0 ? tol : 1e-2 * std::max(1.0, dnn_test::maxAbs(expected));
        EXPECT_LE(dnn_test::maxDiff(runFile(path, true, input), expected), bound) << mode;
        EXPECT_LE(dnn_test::maxDiff(runFile(path, true, input), runFile(path, false, input)), tol) << mode;
    }
}

}  // namespace

namespace {

// The kernels trust the weights' sizes: a read layer whose weights do not fit its
// parameters or its input is refused before any kernel runs.
TEST(Layers, RefuseWeightsThatDoNotFit) {
    std::mt19937 rng(16);
    vantor_test::TempDir dir;
    const std::string path = dir.file("misfit.bin");
    {
        // Kernel size 3 over 1x1 weights.
        cv::dnn::LayerParams conv = dnn_test::convParams({4, 8, 6, 6, 1, 1, 0, "", true, -1}, rng);
        conv.set("kernel_size", 3);
        conv.set("pad", 1);
        Net net;
        dnn_test::singleLayerNet(net, "Convolution", conv);
        dnn_test::writeNet(net, 0, path);
        EXPECT_THROW(runFile(path, true, dnn_test::randomBlob({1, 4, 6, 6}, rng)), cv::Exception);
    }
    {
        // 8-bit product of width 6 fed 10 values.
        Net net;
        dnn_test::singleLayerNet(net, "InnerProduct", dnn_test::fcParams(6, 3, true, rng));
        dnn_test::writeNet(net, 1, path);
        EXPECT_THROW(runFile(path, true, dnn_test::randomBlob({1, 10}, rng)), cv::Exception);
        EXPECT_EQ(runFile(path, true, dnn_test::randomBlob({1, 6}, rng)).total(), 3u);
    }
}

}  // namespace

namespace {

// The reader refuses these sizes in files; the layers refuse them as well, before
// anything divides by them, whatever path their parameters take (the packed
// convolution's own output size, OpenCV's layers, the product's row count).
TEST(Layers, RefuseSizesBelowOneOutsideTheReader) {
    std::mt19937 rng(17);
    KernelMode fast(true);
    cv::dnn::LayerParams conv = dnn_test::convParams({4, 8, 6, 6, 3, 1, 1, "", true, -1}, rng);
    conv.set("stride", 0);
    cv::dnn::LayerParams packedConv = conv;
    packedConv.set("new_mode", 1);
    cv::dnn::LayerParams fc = dnn_test::fcParams(6, 3, true, rng);
    fc.set("num_output", 0);
    const struct {
        const char* name;
        cv::dnn::LayerParams params;
        cv::Ptr<cv::dnn::Layer> (*create)(cv::dnn::LayerParams&);
    } cases[] = {{"convolution", conv, vantor::dnn::createConvolutionLayer},
                 {"packed convolution", packedConv, vantor::dnn::createConvolutionLayer},
                 {"fully connected", fc, vantor::dnn::createFullyConnectedLayer}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.create(c.params);
            ADD_FAILURE() << "made a layer with a size of 0";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsAssert) << e.what();
        }
    }
}

// An output of -2 with "relu_slope" 0.5 is -1; a following ReLU or PReLU of slope 0.1
// fused into the layer makes it -0.1: the layer's slope first, then the activation, on
// the stock path (float weights, or 8-bit ones converted without the fast kernels) as
// on the quantised product.
TEST(FullyConnectedLayer, FusedActivationFollowsTheLayersSlope) {
    cv::dnn::LayerParams fc;
    fc.set("num_output", 2);
    fc.set("relu_slope", 0.5f);
    fc.blobs = {(cv::Mat_<float>(2, 2) << -1, -1, 1.5f, 1.5f), (cv::Mat_<float>(1, 2) << 0, 0)};
    cv::dnn::LayerParams relu;
    relu.set("negative_slope", 0.1f);
    cv::dnn::LayerParams prelu;
    prelu.blobs = {(cv::Mat_<float>(1, 2) << 0.1f, 0.1f)};
    const cv::Mat input = (cv::Mat_<float>(1, 2) << 1, 1);
    vantor_test::TempDir dir;
    for (const auto& activation : {std::make_pair("ReLU", relu), std::make_pair("PReLU", prelu)}) {
        Net net;
        net.setInputsNames({"data"});
        const int f = net.addLayer("fc", "InnerProduct", fc);
        const int a = net.addLayer("activation", activation.first, activation.second);
        net.connect(0, 0, f, 0);
        net.connect(f, 0, a, 0);
        for (int quantMode : {0, 1}) {
            const std::string path = dir.file("fc-activation.bin");
            dnn_test::writeNet(net, quantMode, path);
            for (bool fast : {false, true}) {
                SCOPED_TRACE(::testing::Message() << activation.first << " mode " << quantMode << " fast " << fast);
                const cv::Mat out = runFile(path, fast, input);
                ASSERT_EQ(out.total(), 2u);
                EXPECT_NEAR(out.at<float>(0), -0.1f, 2e-3);  // 8-bit codes sit at level centres
                EXPECT_NEAR(out.at<float>(1), 3.0f, 0.05);
            }
        }
    }
}

}  // namespace

namespace {

// With the fast kernels a read convolution is ungrouped: an input of other channels
// than its weights have is refused (by the network's check, and by the layer itself when
// a pass runs without that check), not run over the weights' end (a packed layer of 8
// outputs, and a plain one of 1 output, both over 4 channels, fed 6).
TEST(ConvolutionLayer, FastPathRefusesAnInputOfOtherChannels) {
    std::mt19937 rng(18);
    vantor_test::TempDir dir;
    for (int outputs : {8, 1}) {
        SCOPED_TRACE(outputs);
        Net net;
        dnn_test::singleLayerNet(net, "Convolution",
                                 dnn_test::convParams({4, outputs, 6, 6, 3, 1, 1, "", true, -1}, rng));
        const std::string path = dir.file("conv.bin");
        dnn_test::writeNet(net, 0, path);
        EXPECT_EQ(runFile(path, true, dnn_test::randomBlob({1, 4, 6, 6}, rng)).total(), size_t(outputs) * 36);
        const cv::Mat wrong = dnn_test::randomBlob({1, 6, 6, 6}, rng);
        // The network's shape check refuses it before the first pass...
        try {
            runFile(path, true, wrong);
            ADD_FAILURE() << "ran 6 channels over weights of 4";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsParseError);
            EXPECT_NE(e.err.find("takes an input of 6 channels"), std::string::npos) << e.err;
        }
        // ...and the layer keeps its own check for a pass run without it.
        KernelMode mode(true);
        Net unchecked;
        ASSERT_TRUE(unchecked.read(path.c_str()));
        unchecked.net().setInput(wrong, "data");
        try {
            unchecked.net().forward();
            ADD_FAILURE() << "ran 6 channels over weights of 4";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsAssert);
            EXPECT_EQ(e.err, "blobs[0].dims == 4 && in[1] == blobs[0].size[1]");
        }
    }
}

}  // namespace
