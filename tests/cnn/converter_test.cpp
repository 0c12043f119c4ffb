// Network file converter: round trips through the reader at every precision, the
// reference inputs, and broken dumps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cnn/converter.h"
#include "cnn/network.h"
#include "cnn/tensor_dump.h"
#include "cnn_fixtures.h"
#include "test_support.h"

namespace {

using cnn_test::Tensor;
using vantor::fvec;
using vantor::net_layer;

// One layer as a dump file for the converter. kind decides which header and tensors dumpBytes
// writes; the defaults are a 3x3, stride 1, pad 1, ungrouped layer.
struct DumpLayer {
    std::string kind;  // "conv", "dconv" or "fc"
    int in_c, in_h, in_w, out_c, out_h, out_w, k = 3, stride = 1, pad = 1, groups = 1, deform_groups = 1;
    std::vector<float> input, weights, bias;
};

// Inputs come from seed, weights from seed + 1 in [-0.3, 0.7), and biases from seed + 2. Padding k
// / 2 keeps odd kernels at the input size, so out_h and out_w copy H and W. A dense layer instead
// takes out_c * in_c * H * W weights (5 * 4 * 5 * 6 = 600 for the fixture's last layer) and a 1x1
// output.
DumpLayer makeLayer(const std::string& kind, int in_c, int H, int W, int out_c, int k, unsigned seed) {
    DumpLayer d;
    d.kind = kind;
    d.in_c = in_c;
    d.in_h = d.out_h = H;
    d.in_w = d.out_w = W;
    d.out_c = out_c;
    d.k = k;
    d.pad = k / 2;
    d.input = cnn_test::randomValues(static_cast<size_t>(in_c * H * W), seed);
    const size_t n = kind == "fc" ? static_cast<size_t>(out_c * in_c * H * W) : static_cast<size_t>(out_c * in_c * k * k);
    d.weights = cnn_test::randomValues(n, seed + 1, -0.3f, 0.7f);
    d.bias = cnn_test::randomValues(static_cast<size_t>(out_c), seed + 2);
    if (kind == "fc") d.out_h = d.out_w = 1;
    return d;
}

// A convolution dump opens with four shape records (kernel, stride, a zero pair, padding) and
// three int32 values (out_c, groups, deform_groups); a dense dump has no header. Then comes a
// group of input, offsets for dconv, weights and bias, and finally a group holding a zeroed output
// tensor.
std::string dumpBytes(const DumpLayer& d) {
    std::string s;
    // For a dense layer, each output's weight row covers the whole flattened input, in_c * in_h *
    // in_w.
    const int64_t wk = d.kind == "fc" ? int64_t{d.in_c} * d.in_h * d.in_w : d.k;
    if (d.kind != "fc") {
        s += cnn_test::shapeRecord({d.k, d.k});
        s += cnn_test::shapeRecord({d.stride, d.stride});
        s += cnn_test::shapeRecord({0, 0});
        s += cnn_test::shapeRecord({d.pad, d.pad});
        cnn_test::putI32(s, d.out_c);
        cnn_test::putI32(s, d.groups);
        cnn_test::putI32(s, d.deform_groups);
    }
    std::vector<Tensor> group1 = {{{1, d.in_c, d.in_h, d.in_w}, d.input}};
    // The offsets have 2 * k * k channels at the output size, all 0.25: for k = 3 on 5x6 that is
    // 18 * 30 = 540 values.
    if (d.kind == "dconv")
        group1.push_back({{1, 2 * d.k * d.k, d.out_h, d.out_w},
                          std::vector<float>(static_cast<size_t>(2 * d.k * d.k * d.out_h * d.out_w), 0.25f)});
    if (d.kind == "fc")
        group1.push_back({{d.out_c, wk}, d.weights});
    else
        group1.push_back({{d.out_c, d.in_c / std::max(d.groups, 1), d.k, d.k}, d.weights});
    group1.push_back({{d.out_c}, d.bias});
    s += cnn_test::tensorGroup(group1);
    s += cnn_test::tensorGroup({{{1, d.out_c, d.out_h, d.out_w},
                                 std::vector<float>(static_cast<size_t>(d.out_c * d.out_h * d.out_w), 0.0f)}});
    return s;
}

// Files are named by kind and position, such as conv0.bin and dconv1.bin, under folder/tmp, which
// is created if absent.
void writeDumps(const std::string& folder, const std::vector<DumpLayer>& layers) {
    std::filesystem::create_directories(folder + "/tmp");
    for (size_t i = 0; i < layers.size(); ++i)
        cnn_test::writeFile(folder + "/tmp/" + layers[i].kind + std::to_string(i) + ".bin", dumpBytes(layers[i]));
}

// The weight w of output channel oc, reduction index k, as the layer holds it.
double weightOf(const net_layer& L, uint64_t oc, uint64_t k) {
    // Decodes a weight back to its real value. float32 is read as is; 8- and 16-bit codes map to
    // quant_range[0] + q * step, with step = (hi - lo) / 256 or / 65536. With lo = -0.3 and hi =
    // 0.7 at precision 1, step is 1/256 and code 128 gives 0.2. Packed layers (k_block > 0) go
    // through packedAt; others are row-major at oc * t + k.
    const bool packed = L.k_block > 0;
    const uint64_t t = L.kernel_h == -1 ? static_cast<uint64_t>(L.in_c * L.in_w * L.in_h)
                                        : static_cast<uint64_t>(L.in_c * L.kernel_h * L.kernel_w);
    const double step = (static_cast<double>(L.quant_range[1]) - L.quant_range[0]) / (L.precision == 1 ? 256 : 65536);
    switch (L.precision) {
        case 0: {
            if (packed) return cnn_test::packedAt<float>(L, oc, k);
            float v;
            std::memcpy(&v, L.weights.data + 4 * (oc * t + k), 4);
            return v;
        }
        case 1: {
            const uint8_t q = packed ? cnn_test::packedAt<uint8_t>(L, oc, k) : L.weights.data[oc * t + k];
            return L.quant_range[0] + q * step;
        }
        // Any precision other than 0 and 1 is read as 16-bit codes.
        default: {
            uint16_t q;
            if (packed)
                q = cnn_test::packedAt<uint16_t>(L, oc, k);
            else
                std::memcpy(&q, L.weights.data + 2 * (oc * t + k), 2);
            return L.quant_range[0] + q * step;
        }
    }
}

class Converter : public ::testing::Test {
protected:
    vantor_test::TempDir dir;
    // Each layer's in_c is the previous layer's out_c: 3 to 12, 12 to 8 deformable, 8 to 4 with
    // 1x1 kernels, then dense from 4 * 5 * 6 inputs to 5, all on 5x6 images.
    std::vector<DumpLayer> layers = {makeLayer("conv", 3, 5, 6, 12, 3, 10), makeLayer("dconv", 12, 5, 6, 8, 3, 20),
                                     makeLayer("conv", 8, 5, 6, 4, 1, 30), makeLayer("fc", 4, 5, 6, 5, 0, 40)};
    // Runs before each test, so every test converts the same dumps in its own temporary folder.
    void SetUp() override { writeDumps(dir.path(), layers); }

    // The converter writes net.bin and the reference inputs netin.bin into the folder. Precision
    // -1 is read with read_net's last argument 0 and the others with 1; -1 is stored as precision
    // 0.
    void convertAndRead(int precision, fvec<net_layer>& net) {
        ASSERT_EQ(vantor::mxnet_conv_net(dir.path().c_str(), precision, "net"), 0);
        std::ifstream in(dir.file("net.bin"), std::ios::binary);
        std::ifstream ref(dir.file("netin.bin"), std::ios::binary);
        vantor::read_net(in, net, &ref, precision == -1 ? 0 : 1);
    }
};

TEST_F(Converter, RoundTripKeepsLayersAtEveryPrecision) {
    for (int precision : {-1, 0, 1, 2}) {
        SCOPED_TRACE(precision);
        fvec<net_layer> net;
        convertAndRead(precision, net);
        ASSERT_EQ(net.size, layers.size());
        for (size_t i = 0; i < layers.size(); ++i) {
            const DumpLayer& d = layers[i];
            const net_layer& L = net[i];
            SCOPED_TRACE(d.kind + std::to_string(i));
            EXPECT_EQ(L.kernel_h, d.kind == "fc" ? -1 : d.k);
            if (d.kind != "fc") {
                EXPECT_EQ(L.kernel_w, d.k);
                EXPECT_EQ(L.stride_x, d.stride);
                EXPECT_EQ(L.pad_y, d.pad);
                EXPECT_EQ(L.out_c_valid, d.out_c);
            }
            EXPECT_EQ(L.in_c, d.in_c);
            EXPECT_EQ(L.in_h, d.in_h);
            EXPECT_EQ(L.in_w, d.in_w);
            EXPECT_EQ(L.out_c, d.out_c);
            EXPECT_EQ(L.out_h, d.out_h);
            EXPECT_EQ(L.out_w, d.out_w);
            // Only the deformable layer has no reference input, matching the empty reference
            // checked below.
            EXPECT_EQ(L.no_reference, d.kind == "dconv" ? 1 : 0);
            EXPECT_EQ(L.precision, std::max(precision, 0));
            EXPECT_EQ(std::vector<float>(L.bias.data, L.bias.data + L.bias.size), d.bias);
            // The reference input of every convolution and dense layer, none for the deformable one.
            if (d.kind == "dconv")
                EXPECT_EQ(L.reference.size, 0u);
            else
                EXPECT_EQ(std::vector<float>(L.reference.data, L.reference.data + L.reference.size), d.input);

            if (precision <= 0 && d.kind == "fc") {
                // Kept in file order: the float32 bytes are exactly the dump's.
                ASSERT_EQ(L.weights.size, 4 * d.weights.size());
                EXPECT_EQ(std::memcmp(L.weights.data, d.weights.data(), L.weights.size), 0);
            }
            // t is the reduction length per output channel: 27 for the first layer, 108 for the
            // deformable one, 8 for the 1x1 and 120 for the dense one.
            const uint64_t t = d.weights.size() / static_cast<size_t>(d.out_c);
            const double step =
                precision <= 0 ? 0.0
                               : (static_cast<double>(L.quant_range[1]) - L.quant_range[0]) / (precision == 1 ? 256 : 65536);
            double lo = d.weights[0], hi = lo;
            for (float w : d.weights) lo = std::min<double>(lo, w), hi = std::max<double>(hi, w);
            // note: the range ends are float32, so a few units in the last place are added
            const double ulps = 4 * std::ldexp(std::max(std::fabs(lo), std::fabs(hi)), -24);
            if (precision > 0) {
                // The range is expected to be the weights' span widened by the factor 1.00001
                // before it is split into codes; the tolerance is one millionth of the step.
                EXPECT_NEAR(step, (hi - lo) * 1.00001 / (precision == 1 ? 256 : 65536), 1e-6 * step);
            }
            for (uint64_t oc = 0; oc < static_cast<uint64_t>(d.out_c); ++oc)
                for (uint64_t k = 0; k < t; ++k) {
                    const float w = d.weights[oc * t + k];
                    // Codes round to the nearest level, so a decoded weight may miss by half a
                    // step plus the float32 rounding of the range ends.
                    if (precision <= 0)
                        ASSERT_EQ(weightOf(L, oc, k), w) << oc << " " << k;  // float32 bit for bit
                    else
                        ASSERT_LE(std::fabs(weightOf(L, oc, k) - w), 0.5 * step + ulps) << oc << " " << k;
                }
        }
    }
}

// Layer 0 has 3 inputs and 3x3 kernels, so t = 27 and flat index i is output i / 27 with reduction
// index i % 27. At precision 1 the smallest weight must take code 0 and the largest 255. Reading
// through packedAt presumes layer 0 is packed at this precision.
TEST_F(Converter, ExtremeWeightsTakeTheEndCodes) {
    fvec<net_layer> net;
    convertAndRead(1, net);
    const DumpLayer& d = layers[0];
    const net_layer& L = net[0];
    size_t minAt = 0, maxAt = 0;
    for (size_t i = 0; i < d.weights.size(); ++i) {
        if (d.weights[i] < d.weights[minAt]) minAt = i;
        if (d.weights[i] > d.weights[maxAt]) maxAt = i;
    }
    EXPECT_EQ(cnn_test::packedAt<uint8_t>(L, minAt / 27, minAt % 27), 0);
    EXPECT_EQ(cnn_test::packedAt<uint8_t>(L, maxAt / 27, maxAt % 27), 255);
}

// With all weights at 0.75, the range collapses to one point with both ends at 0.75, and each
// weight must be coded 0. The loop walks weights.size bytes, so both bytes of every 16-bit code
// are checked.
TEST(ConverterAlone, EqualWeightsQuantiseToCodeZero) {
    vantor_test::TempDir dir;
    DumpLayer d = makeLayer("conv", 2, 3, 3, 3, 1, 1);
    d.weights.assign(d.weights.size(), 0.75f);
    writeDumps(dir.path(), {d});
    ASSERT_EQ(vantor::mxnet_conv_net(dir.path().c_str(), 2, "q"), 0);
    const std::string bytes = cnn_test::readFile(dir.file("q.bin"));
    fvec<net_layer> net;
    // Read without a reference stream.
    cnn_test::readNetwork(bytes, net);
    ASSERT_EQ(net.size, 1u);
    EXPECT_EQ(net[0].quant_range[0], 0.75f);
    EXPECT_EQ(net[0].quant_range[1], 0.75f);
    for (uint64_t i = 0; i < net[0].weights.size; ++i) EXPECT_EQ(net[0].weights.data[i], 0);
}

TEST(ConverterAlone, GroupedAndTransposedDumps) {
    vantor_test::TempDir dir;
    // A grouped convolution keeps float weights behind a (0, 0, 0) precision record.
    DumpLayer g = makeLayer("conv", 4, 4, 4, 6, 3, 1);
    // With 2 groups the layer takes 6 * (4 / 2) * 9 = 108 weights; resize trims makeLayer's 216 to
    // match. The layer must come out as float32, unpacked, with its bytes unchanged.
    g.groups = 2;
    g.weights.resize(6 * 2 * 9);
    // An (n, h, w, c) dump: kernel from the weight extents, padding (k - stride)/2.
    DumpLayer t = makeLayer("conv", 6, 3, 5, 2, 3, 2);
    t.deform_groups = -2;
    // nhwcInput moves channel c of position p to p * 6 + c, over 6 channels and 3 * 5 = 15
    // positions; for example, channel 2 of position 4 lands at 26.
    std::vector<float> nhwcInput(t.input.size());
    for (int c = 0; c < 6; ++c)
        for (int p = 0; p < 15; ++p) nhwcInput[static_cast<size_t>(p * 6 + c)] = t.input[static_cast<size_t>(c * 15 + p)];
    writeDumps(dir.path(), {g});
    std::string bytes;
    bytes += cnn_test::shapeRecord({});  // kernel from the weights
    bytes += cnn_test::shapeRecord({1, 1});
    bytes += cnn_test::shapeRecord({0, 0});
    bytes += cnn_test::shapeRecord({1, 1});
    cnn_test::putI32(bytes, 0);
    cnn_test::putI32(bytes, 1);
    cnn_test::putI32(bytes, -2);
    // Extents are in (n, h, w, c) order: input 1 x 3 x 5 x 6, weights 2 x 3 x 3 x 6 for 2 outputs
    // of 3x3 over 6 channels, and output 1 x 3 x 5 x 2.
    bytes += cnn_test::tensorGroup({{{1, 3, 5, 6}, nhwcInput}, {{2, 3, 3, 6}, t.weights}, {{2}, t.bias}});
    bytes += cnn_test::tensorGroup({{{1, 3, 5, 2}, std::vector<float>(30, 0.0f)}});
    // Named conv1.bin beside g's conv0.bin; the reader below finds it as the second layer.
    cnn_test::writeFile(dir.path() + "/tmp/conv1.bin", bytes);

    ASSERT_EQ(vantor::mxnet_conv_net(dir.path().c_str(), 1, "g"), 0);
    std::ifstream in(dir.file("g.bin"), std::ios::binary), ref(dir.file("netin.bin"), std::ios::binary);
    fvec<net_layer> net;
    vantor::read_net(in, net, &ref, 1);
    ASSERT_EQ(net.size, 2u);
    EXPECT_EQ(net[0].groups, 2);
    EXPECT_EQ(net[0].precision, 0);
    EXPECT_EQ(net[0].k_block, 0);
    ASSERT_EQ(net[0].weights.size, 4u * 6 * 2 * 9);
    EXPECT_EQ(std::memcmp(net[0].weights.data, g.weights.data(), net[0].weights.size), 0);

    const net_layer& L = net[1];
    EXPECT_EQ(L.kernel_h, 3);
    EXPECT_EQ(L.kernel_w, 3);
    // (3 - 1) / 2 = 1 at stride 1.
    EXPECT_EQ(L.pad_x, 1);
    EXPECT_EQ(L.out_c_valid, 2);
    EXPECT_EQ(L.in_c, 6);
    EXPECT_EQ(L.in_h, 3);
    EXPECT_EQ(L.in_w, 5);
    EXPECT_EQ(L.precision, 1);
    // The reference input comes back in channel-first order, equal to the original t.input.
    EXPECT_EQ(std::vector<float>(L.reference.data, L.reference.data + L.reference.size), t.input);
}

// No tmp folder exists here, yet the converter succeeds and writes both files empty.
TEST(ConverterAlone, FolderWithoutDumpsGivesEmptyFiles) {
    vantor_test::TempDir dir;
    ASSERT_EQ(vantor::mxnet_conv_net(dir.path().c_str(), 0, "empty"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("empty.bin")));
    EXPECT_EQ(std::filesystem::file_size(dir.file("empty.bin")), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir.file("netin.bin")), 0u);
}

TEST(ConverterAlone, BrokenDumpsAreRefusedAndLeaveNoOutput) {
    const DumpLayer good = makeLayer("conv", 3, 4, 4, 5, 3, 1);
    const std::string bytes = dumpBytes(good);
    // The header is four shape records of 4 + 2 * 8 = 20 bytes plus three int32 values, 92 bytes
    // in all. A cut at 30 falls inside the second record, and one at 92 comes before the first
    // group's count. The output group takes 8 + 4 + 4 * 8 + 5 * 4 * 4 * 4 bytes, so removing
    // exactly that leaves the next count missing.
    struct Case {
        const char* name;
        std::string dump;
        const char* message;
    } cases[] = {
        {"cut in the header", bytes.substr(0, 30), "ends inside a shape record"},
        {"cut before the tensors", bytes.substr(0, 4 * 20 + 12), "ends inside its tensor count"},
        {"cut in the weights", bytes.substr(0, bytes.size() - 200), "Tensor file ends inside tensor"},
        {"no output group", bytes.substr(0, bytes.size() - (8 + 4 + 32 + 5 * 16 * 4)), "ends inside its tensor count"},
    };
    for (const Case& c : cases) {
        vantor_test::TempDir dir;
        // Layer 0 is a good dump and layer 1 the broken one, so the refusal comes after one layer
        // was already converted, and neither output file may remain.
        writeDumps(dir.path(), {makeLayer("conv", 2, 4, 4, 3, 3, 9)});
        cnn_test::writeFile(dir.path() + "/tmp/conv1.bin", c.dump);
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::mxnet_conv_net(dir.path().c_str(), 1, "n"); }, c.message))
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.file("n.bin"))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.file("netin.bin"))) << c.name;
    }

    // Fewer weights than the layer needs, and too few tensors.
    vantor_test::TempDir dir;
    // Weights of 5 x 3 x 3 x 1 give 45 values, where 5 outputs of 3x3 over 3 channels need 135.
    std::string few;
    few += cnn_test::shapeRecord({3, 3}) + cnn_test::shapeRecord({1, 1}) + cnn_test::shapeRecord({0, 0}) +
           cnn_test::shapeRecord({1, 1});
    for (int v : {5, 1, 1}) cnn_test::putI32(few, v);
    few += cnn_test::tensorGroup({{{1, 3, 4, 4}, good.input},
                                  {{5, 3, 3, 1}, std::vector<float>(45, 0.5f)},  // 3x3 kernels need 135
                                  {{5}, good.bias}});
    few += cnn_test::tensorGroup({{{1}, {0.0f}}});
    std::filesystem::create_directories(dir.path() + "/tmp");
    cnn_test::writeFile(dir.path() + "/tmp/conv0.bin", few);
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::mxnet_conv_net(dir.path().c_str(), 0, "n"); },
                                            "holds fewer weights than its layer needs"));
    // The first group holds only the input and the weights, without the bias tensor.
    std::string noBias;
    noBias += cnn_test::shapeRecord({3, 3}) + cnn_test::shapeRecord({1, 1}) + cnn_test::shapeRecord({0, 0}) +
              cnn_test::shapeRecord({1, 1});
    for (int v : {5, 1, 1}) cnn_test::putI32(noBias, v);
    noBias += cnn_test::tensorGroup({{{1, 3, 4, 4}, good.input}, {{5, 3, 3, 3}, good.weights}});
    noBias += cnn_test::tensorGroup({{{1}, {0.0f}}});
    cnn_test::writeFile(dir.path() + "/tmp/conv0.bin", noBias);
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::mxnet_conv_net(dir.path().c_str(), 0, "n"); },
                                            "lacks tensors"));
    // Only -1 to 2 are converted above; 3 is refused with its own message.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::mxnet_conv_net(dir.path().c_str(), 3, "n"); },
                                            "Unsupported weight precision 3"));
    // A folder that does not exist cannot take n.bin, and the message carries the full path.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::mxnet_conv_net((dir.path() + "/missing").c_str(), 0, "n"); },
        "Could not open file for writing, file: " + dir.path() + "/missing/n.bin"));
}

TEST(TensorDump, ShapesPaddingTinyValuesAndTranspose) {
    std::vector<float> v = {1e-31f, -5e-31f, 2, 3, 4, 5};
    std::istringstream in(cnn_test::tensorGroup({{{1, 2, 1, 3}, v}, {{3}, {7, 8, 9}}, {{}, {6}}}));
    std::vector<int64_t> shapes;
    std::vector<std::vector<float>> blobs;
    // The last argument asks for the (n, h, w, c) to channel-first transpose; the result is the
    // tensor count.
    ASSERT_EQ(vantor::read_blob_array(in, shapes, blobs, true), 3);
    // (n, h, w, c) = (1, 2, 1, 3) becomes (1, 3, 2, 1); the first extent is 1, so the
    // block holds up4(2)*3*1 + 2*3 = 18 values, the tail zero.
    EXPECT_EQ(shapes, (std::vector<int64_t>{1, 3, 2, 1, 3, 1, 1, 1, 1, 1, 1, 1}));
    ASSERT_EQ(blobs[0].size(), 18u);
    // In channel-first order, channel 0 is (1e-31, 3), channel 1 is (-5e-31, 4) and channel 2 is
    // (2, 5); the two tiny values come out as 0.
    EXPECT_EQ(std::vector<float>(blobs[0].begin(), blobs[0].begin() + 6), (std::vector<float>{0, 3, 0, 4, 2, 5}));
    for (size_t i = 6; i < 18; ++i) EXPECT_EQ(blobs[0][i], 0.0f);
    EXPECT_EQ(blobs[1], (std::vector<float>{7, 8, 9}));
    EXPECT_EQ(blobs[2], (std::vector<float>{6}));
}

TEST(TensorDump, BrokenGroupsAreRefused) {
    // One tensor announced with 5 extents.
    std::string fiveDims;
    cnn_test::putI64(fiveDims, 1);
    cnn_test::putI32(fiveDims, 5);
    for (int i = 0; i < 5; ++i) cnn_test::putI64(fiveDims, 1);
    cnn_test::putF32(fiveDims, 1);
    std::string negative = cnn_test::tensorGroup({{{2, -3}, {}}});
    std::string hugeCount;
    cnn_test::putI64(hugeCount, int64_t{1} << 40);
    std::string negativeCount;
    cnn_test::putI64(negativeCount, -1);
    std::string shortData = cnn_test::tensorGroup({{{4, 4}, std::vector<float>(15, 1.0f)}});
    std::string hugeExtents = cnn_test::tensorGroup({{{1 << 20, 1 << 20}, {}}});
    // negative has the extent -3. hugeCount announces 2^40 tensors and negativeCount -1. shortData
    // gives 15 values for 4 x 4 = 16. hugeExtents asks for 2^20 * 2^20 = 2^40 values.
    const std::pair<std::string, const char*> cases[] = {
        {fiveDims, "5 dimensions"},          {negative, "negative extent"},
        {hugeCount, "announces"},            {negativeCount, "announces"},
        {shortData, "ends inside tensor 0"}, {hugeExtents, "too large"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.first);
        std::vector<int64_t> shapes;
        std::vector<std::vector<float>> blobs;
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::read_blob_array(in, shapes, blobs, false); }, c.second))
            << c.second;
    }
}

}  // namespace

namespace {

// Runs the built converter as its own process with the folder, precision and output name, then
// reads its output. A bad precision, a non-numeric precision or a missing name must each end with
// status 1 and text on standard error.
TEST(ConverterTool, ConvertsAFolderAndRefusesBadArguments) {
    vantor_test::TempDir dir;
    writeDumps(dir.path(), {makeLayer("conv", 2, 3, 3, 4, 3, 1)});
    const std::string tool = vantor_test::builtProgram("vantor-cnn-convert");
    const vantor_test::ProgramRun ok = vantor_test::runProgramSeparately({tool, dir.path(), "1", "net"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    fvec<net_layer> net;
    cnn_test::readNetwork(cnn_test::readFile(dir.file("net.bin")), net);
    EXPECT_EQ(net.size, 1u);

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {tool, dir.path(), "3", "net"}, {tool, dir.path(), "1x", "net"}, {tool, dir.path(), "1"}}) {
        const vantor_test::ProgramRun bad = vantor_test::runProgramSeparately(args);
        EXPECT_EQ(bad.status, 1) << args.size();
        EXPECT_FALSE(bad.err.empty());
    }
    // A broken dump: the check's reason reaches standard error and nothing is left.
    cnn_test::writeFile(dir.path() + "/tmp/conv1.bin", "\x02");
    const vantor_test::ProgramRun broken = vantor_test::runProgramSeparately({tool, dir.path(), "0", "net2"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("ends inside a shape record"), std::string::npos) << broken.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("net2.bin")));
}

}  // namespace
