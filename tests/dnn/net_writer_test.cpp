// The writer: exact float round trips, quantisation arithmetic, fix-up and failures.
#include <gtest/gtest.h>

#include <cstring>

#include "dnn/net.h"
#include "dnn_test_support.h"
#include "test_support.h"

namespace {

using dnn_test::KernelMode;
using vantor::dnn::Net;

// Float weights with values no quantiser would keep; written and read back unchanged.
TEST(NetWriter, FloatRoundTripIsExact) {
    std::mt19937 rng(7);
    Net net;
    net.setInputsNames({"data"});
    cv::dnn::LayerParams conv = dnn_test::convParams({3, 12, 8, 8, 3, 1, 1, "", true, 0.0f}, rng);
    // -2.5e300 lies far outside the float range, so reading it back unchanged shows that real
    // lists are kept as doubles, not narrowed to float.
    conv.set("pad_mode", "");  // strings, reals and lists pass as they are
    conv.set("some_reals", cv::dnn::DictValue::arrayReal(std::vector<double>{0.1, -2.5e300}.data(), 2));
    const int c = net.addLayer("conv", "Convolution", conv);
    // Id 0 is the input named by setInputsNames, so this links output 0 of the input to input slot
    // 0 of the convolution.
    net.connect(0, 0, c, 0);
    cv::dnn::LayerParams fc = dnn_test::fcParams(12 * 8 * 8, 5, true, rng);
    const int f = net.addLayer("fc", "InnerProduct", fc);
    net.connect(c, 0, f, 0);

    vantor_test::TempDir dir;
    const std::string path = dir.file("net.bin");
    KernelMode stock(false);  // read back as stored: OpenCV's arithmetic, no packing
    ASSERT_TRUE(net.write(path.c_str(), 1));  // no quantisation without the fast kernels
    Net back;
    ASSERT_TRUE(back.read(path.c_str()));
    ASSERT_EQ(back.layers().size(), net.layers().size());
    EXPECT_EQ(back.inputNames(), net.inputNames());
    // Each original layer is looked up in the copy by the same id, so layer ids must survive the
    // round trip.
    for (const auto& entry : net.layers()) {
        const auto& a = entry.second;
        const auto& b = back.layers().at(entry.first);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.type, b.type);
        // No data_format key means the layer came back in float form, not quantised.
        EXPECT_FALSE(b.params.has("data_format"));
        ASSERT_EQ(a.params.blobs.size(), b.params.blobs.size());
        for (size_t j = 0; j < a.params.blobs.size(); ++j) {
            const cv::Mat& x = a.params.blobs[j];
            const cv::Mat& y = b.params.blobs[j];
            ASSERT_EQ(x.type(), y.type());
            ASSERT_EQ(x.dims, y.dims);
            for (int d = 0; d < x.dims; ++d) EXPECT_EQ(x.size[d], y.size[d]);
            // The raw bytes are compared, so equality is bit-exact rather than within a tolerance.
            EXPECT_EQ(std::memcmp(x.ptr(), y.ptr(), x.total() * x.elemSize()), 0);
        }
        EXPECT_EQ(a.inputs.size(), b.inputs.size());
        EXPECT_EQ(a.consumers.size(), b.consumers.size());
        EXPECT_EQ(a.usedOutputs, b.usedOutputs);
        EXPECT_EQ(a.inputLayerIds, b.inputLayerIds);
    }
    const auto& p = back.getLayerParams(c);
    EXPECT_EQ(p.get("some_reals").get<double>(0), 0.1);
    EXPECT_EQ(p.get("some_reals").get<double>(1), -2.5e300);
    EXPECT_EQ(p.get<float>("relu_slope"), 0.0f);
    EXPECT_EQ(p.get<std::string>("pad_mode"), "");
    // Written twice, the same bytes.
    const std::string again = dir.file("again.bin");
    // The copy is written with mode 0, yet it must match the mode-1 file byte for byte; this holds
    // because mode 1 with stock kernels quantises nothing.
    ASSERT_TRUE(back.write(again.c_str(), 0));
    EXPECT_EQ(dnn_test::fileBytes(path), dnn_test::fileBytes(again));
}

// InnerProduct with weights {-1, 0, 1} and no bias: stored as 0, 127, 255 with a zero
// bias and the range blob; read back, each value is the middle of its step.
TEST(NetWriter, QuantisesToEightBits) {
    Net net;
    net.setInputsNames({"data"});
    cv::dnn::LayerParams fc;
    fc.set("num_output", 1);
    fc.set("bias_term", false);
    fc.blobs.push_back((cv::Mat_<float>(1, 3) << -1, 0, 1));
    // Only the input at id 0 exists before it, so this layer gets id 1, the id read back below.
    net.connect(0, 0, net.addLayer("fc", "InnerProduct", fc), 0);
    vantor_test::TempDir dir;
    const std::string path = dir.file("q8.bin");
    dnn_test::writeNet(net, 1, path);
    // Quantisation changes only the file: the layer held in memory keeps its float params.
    EXPECT_FALSE(net.getLayerParams(1).has("data_format"));

    KernelMode fast(true);  // keeps the stored form
    Net back;
    ASSERT_TRUE(back.read(path.c_str()));
    const auto& p = back.getLayerParams(1);
    // Here 2 marks the 8-bit form; the 16-bit form seen in a later test is 3.
    EXPECT_EQ(p.get<int>("data_format"), 2);
    ASSERT_EQ(p.blobs.size(), 3u);
    ASSERT_EQ(p.blobs[0].type(), CV_8U);
    EXPECT_EQ(p.blobs[0].at<uint8_t>(0), 0);
    EXPECT_EQ(p.blobs[0].at<uint8_t>(1), 127);
    EXPECT_EQ(p.blobs[0].at<uint8_t>(2), 255);
    // bias_term is false, yet a one-element zero bias is stored, so weights, bias and range make
    // three blobs.
    EXPECT_EQ(cv::countNonZero(p.blobs[1]), 0);
    EXPECT_EQ(p.blobs[1].total(), 1u);
    // The range from -1 to 1 is widened by 1.00001 and then cut into 256 steps, so the step is
    // about 0.0078126. Without the widening, 1 would land at (1 - (-1)) / step = 256, one past the
    // last code.
    const float step = static_cast<float>(2.0f * 1.00001 / 256);
    EXPECT_FLOAT_EQ(p.blobs[2].at<float>(0), -1 + step / 2);
    // Read back: q*(r1 - r0)/256 + r0 = lo + (q + 0.5)*step, the middle of q's step.
    const float r0 = p.blobs[2].at<float>(0), r1 = p.blobs[2].at<float>(1);
    // Worked for q = 127: -1 + 127.5 * step is about -0.0039, so a zero weight reads back half a
    // step off, not exactly 0.
    for (int q : {0, 127, 255}) {
        EXPECT_NEAR(r0 + q * (r1 - r0) / 256, -1 + (q + 0.5) * step, 1e-6);
    }
}

// All weights are equal, so the quantisation range has zero width; in both the 8-bit and the
// 16-bit mode the weights must still read back as exactly 0.3.
TEST(NetWriter, EqualWeightsReadBackExactly) {
    Net net;
    net.setInputsNames({"data"});
    cv::dnn::LayerParams fc;
    fc.set("num_output", 2);
    fc.blobs.push_back(cv::Mat(2, 2, CV_32F, cv::Scalar(0.3f)));
    fc.blobs.push_back(cv::Mat(1, 2, CV_32F, cv::Scalar(0.0f)));
    net.connect(0, 0, net.addLayer("fc", "InnerProduct", fc), 0);
    vantor_test::TempDir dir;
    for (int mode : {1, 2}) {
        // Both modes use the same path, so each write replaces the file from the previous mode.
        const std::string path = dir.file("equal.bin");
        dnn_test::writeNet(net, mode, path);
        // With stock kernels the stored form is turned back into float weights before the check.
        KernelMode stock(false);
        Net back;
        ASSERT_TRUE(back.read(path.c_str()));
        const cv::Mat& w = back.getLayerParams(1).blobs[0];
        for (int i = 0; i < 4; ++i) EXPECT_EQ(w.ptr<float>()[i], 0.3f) << mode;
    }
}

// Two convolutions written in the 16-bit mode: under fast kernels only the second comes back
// quantised, and with stock kernels at write time neither does.
TEST(NetWriter, QuantisesOnlyWhatTheKernelsTake) {
    std::mt19937 rng(3);
    Net net;
    net.setInputsNames({"data"});
    const int a = net.addLayer("conv12", "Convolution", dnn_test::convParams({3, 12, 8, 8, 3, 1, 1, "", true, -1}, rng));
    const int b = net.addLayer("conv16", "Convolution", dnn_test::convParams({12, 16, 8, 8, 3, 1, 1, "", true, -1}, rng));
    net.connect(0, 0, a, 0);
    net.connect(a, 0, b, 0);
    vantor_test::TempDir dir;
    const std::string path = dir.file("conv.bin");
    dnn_test::writeNet(net, 2, path);
    KernelMode fast(true);
    Net back;
    ASSERT_TRUE(back.read(path.c_str()));
    EXPECT_FALSE(back.getLayerParams(a).has("data_format"));
    EXPECT_EQ(back.getLayerParams(a).blobs[0].type(), CV_32F);
    // 3 marks the 16-bit form: the weights are CV_16U and come with a bias and a range blob.
    EXPECT_EQ(back.getLayerParams(b).get<int>("data_format"), 3);
    EXPECT_EQ(back.getLayerParams(b).blobs[0].type(), CV_16U);
    EXPECT_EQ(back.getLayerParams(b).blobs.size(), 3u);

    // Without the fast kernels nothing is quantised.
    KernelMode stock(false);
    // This overwrites the same file; the layer keeps its two float blobs and has no data_format.
    ASSERT_TRUE(net.write(path.c_str(), 1));
    Net plain;
    ASSERT_TRUE(plain.read(path.c_str()));
    EXPECT_FALSE(plain.getLayerParams(b).has("data_format"));
    EXPECT_EQ(plain.getLayerParams(b).blobs.size(), 2u);
}

TEST(NetWriter, ReportsFilesThatCannotBeWritten) {
    Net net;
    net.setInputsNames({"data"});
    // The folder does not exist, so the open fails and write returns false.
    EXPECT_FALSE(net.write("/nonexistent/folder/net.bin", 0));
    // A full device: the open succeeds, the write does not.
    if (std::ifstream("/dev/full").good()) {
        EXPECT_FALSE(net.write("/dev/full", 0));
    }
}

// fixupNet takes the input names and the input shapes as parallel arrays plus a count; the checks
// show that it records num_groups for the grouped convolution only.
TEST(NetWriter, FixupRecordsGroupCounts) {
    std::mt19937 rng(5);
    Net net;
    net.setInputsNames({"data"});
    cv::dnn::LayerParams dw = dnn_test::convParams({1, 32, 8, 8, 3, 1, 1, "", true, -1}, rng);
    // The group count equals the channel count, so each channel forms its own group.
    dw.set("group", 32);
    const int d = net.addLayer("depthwise", "Convolution", dw);
    const int p = net.addLayer("pointwise", "Convolution", dnn_test::convParams({32, 8, 8, 8, 1, 1, 0, "", true, -1}, rng));
    net.connect(0, 0, d, 0);
    net.connect(d, 0, p, 0);
    cv::String names[] = {"data"};
    int shape[] = {1, 32, 8, 8};
    int* shapes[] = {shape};
    net.fixupNet(names, shapes, 1);
    EXPECT_EQ(net.getLayerParams(d).get<int>("num_groups"), 32);
    // The pointwise convolution sets no group, so it gets no num_groups key at all.
    EXPECT_FALSE(net.getLayerParams(p).has("num_groups"));
}

TEST(NetWriter, PrintShape) {
    testing::internal::CaptureStdout();
    vantor::dnn::printShape({1, 3, 224, 224});
    vantor::dnn::printShape({});
    // CaptureStdout redirects the output stream, and flushing first makes sure that anything still
    // held in stdio's buffer is captured.
    std::fflush(stdout);
    // Each shape prints as a space, an opening parenthesis and comma-separated sizes; the empty
    // shape prints only " (".
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " (1,3,224,224) (");
}

}  // namespace
