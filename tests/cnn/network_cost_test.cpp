// The check before a network's first pass: crafted files past each bound, with
// parameters that do not fit their input or with wiring that does not match the
// runner's, each refused naming the layer; the runners' own fixtures pass.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cnn/head_prediction_runner.h"
#include "cnn/layers.h"
#include "cnn/network.h"
#include "cnn/network_cost.h"
#include "core/network_limits.h"
#include "runner_fixture.h"
#include "runner_networks.h"

namespace {

using namespace cnn_test;
using vantor::check_network_cost;
using vantor::network_plan;

vantor::fvec<vantor::net_layer> layersOf(const NetBuilder& n) {
    std::istringstream in(n.bytes());
    vantor::fvec<vantor::net_layer> net;
    vantor::read_net(in, net, nullptr, 1);
    return net;
}

// The refusal's text, or "" when the network passes: as a runner reads it (each record
// checked as it is read) and checks it against its plan.
std::string refusal(const NetBuilder& n, const network_plan& plan) {
    try {
        std::istringstream in(n.bytes());
        vantor::fvec<vantor::net_layer> net;
        vantor::read_net(in, net, nullptr, 1, "crafted.bin");
        check_network_cost(net.data, net.size, "crafted.bin", plan);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Zero weights and biases for the record's channels as they now stand.
void refill(Record& r) {
    r.setFloatWeights(std::vector<float>(static_cast<size_t>(r.weightCount()), 0.0f));
    r.bias.assign(static_cast<size_t>(r.kernel_h == -1 || r.groups != -1 ? r.out_c : r.in_c), 0.0f);
}

network_plan chain(uint64_t layers, int64_t c, int64_t h, int64_t w) {
    network_plan plan;
    plan.reads(0, c, h, w);
    for (uint64_t k = 1; k < layers; ++k) plan.after(k, k - 1);
    return plan;
}

TEST(NetworkCost, CraftedNetworksAreRefusedNamingTheLayer) {
    struct Case {
        const char* what;
        NetBuilder net;
        network_plan plan;
        std::string expected;
    };
    std::vector<Case> cases;
    {
        // 1025 planes of 512 x 512: 2^28 + 2^18 values.
        NetBuilder n;
        n.conv(3, 8, 3, 512, 1, true);
        n.conv(8, 1025, 1, 512, 1, true);
        cases.push_back({"one layer's output", n, chain(2, 3, 512, 512),
                         "Layer 1 of network crafted.bin gives 1025x512x512 values, more than the 268435456 one "
                         "layer may give"});
    }
    {
        // Five layers of 10^3 planes of 512 x 512, each on the runner's input:
        // 1.31 * 10^9 values together, the fifth one past 2^30.
        NetBuilder n;
        network_plan plan;
        for (int k = 0; k < 5; ++k) {
            n.conv(3, 1000, 1, 512, 1, true);
            plan.reads(static_cast<uint64_t>(k), 3, 512, 512);
        }
        cases.push_back({"the outputs together", n, plan,
                         "Layer 4 of network crafted.bin brings the outputs of the layers up to it to 1310720000 "
                         "values, more than the 1073741824"});
    }
    {
        // Two layers of 16 planes of 4096 x 4096 (2^28 values, at the bound) from a 50 x 50
        // kernel on the runner's input: 2^28 * 2500 multiply-adds each, within the bound
        // (a layer past it alone is refused as it is read), past it together.
        NetBuilder n;
        network_plan plan;
        for (int k = 0; k < 2; ++k) {
            Record& r = n.conv(1, 16, 50, 4096, 1, true);
            r.pad_x = r.pad_y = 25;
            plan.reads(static_cast<uint64_t>(k), 1, 4096, 4096);
        }
        cases.push_back({"the operations", n, plan,
                         "Layer 1 of network crafted.bin brings the operations of one pass up to it to 1342177280000, "
                         "more than the 1099511627776 allowed"});
    }
    {
        // The block's last convolution takes 7 of the deformable layer's 8 planes.
        NetBuilder n;
        n.block(3, 8, 8, 64, 1, true);
        n.layers[2].in_c = 7;
        refill(n.layers[2]);
        network_plan plan;
        plan.reads(0, 3, 64, 64).block_run(0, 0);
        cases.push_back({"fewer channels than the input has", n, plan,
                         "Layer 2 of network crafted.bin reads 7x64x64 values where it is handed 8x64x64 from layer 1"});
    }
    {
        NetBuilder n;
        n.conv(3, 8, 3, 64, 1, true);
        n.conv(16, 8, 3, 64, 1, true);
        cases.push_back({"more channels than the input has", n, chain(2, 3, 64, 64),
                         "Layer 1 of network crafted.bin reads 16x64x64 values where it is handed 8x64x64 from layer 0"});
    }
    {
        NetBuilder n;
        n.conv(3, 8, 3, 300, 1, true);
        cases.push_back({"another input than the runner's", n, chain(1, 3, 512, 512),
                         "Layer 0 of network crafted.bin reads 3x300x300 values where the runner hands it 3x512x512"});
    }
    {
        // Offsets for a 3 x 3 deformable layer are 18 planes.
        NetBuilder n;
        n.pair(3, 4, 64, 1, true);
        n.layers[0].out_c = 16;
        refill(n.layers[0]);
        network_plan plan;
        plan.reads(0, 3, 64, 64).pairs = {0};
        cases.push_back({"offsets of another kernel", n, plan,
                         "Layer 0 of network crafted.bin gives 16x64x64 values where layer 1 reads offsets of "
                         "18x64x64"});
    }
    {
        NetBuilder n;
        n.pair(3, 4, 64, 1, true);
        n.layers[1].in_c = 4;
        refill(n.layers[1]);
        network_plan plan;
        plan.pairs = {0};
        cases.push_back({"a deformable layer on another input", n, plan,
                         "Layer 1 of network crafted.bin reads 4x64x64 values where its offset convolution's input "
                         "is 3x64x64"});
    }
    {
        NetBuilder n;
        n.conv(3, 8, 3, 64, 1, true).pad_x = 3;
        cases.push_back({"padding beyond the kernel", n, network_plan(),
                         "Layer 0 of network crafted.bin has padding 3x1 for kernel 3x3"});
    }
    {
        // A 9 x 9 kernel on 4 x 4 with a one-pixel border.
        NetBuilder n;
        Record& r = n.conv(3, 8, 9, 4, 1, true);
        r.pad_x = r.pad_y = 1;
        cases.push_back({"a kernel beyond its padded input", n, network_plan(),
                         "Layer 0 of network crafted.bin has kernel 9x9 beyond its padded input of 6x6"});
    }
    {
        NetBuilder n;
        Record& r = n.conv(3, 8, 3, 64, 1, true);
        r.out_w = r.out_h = 128;
        cases.push_back({"an output larger than the input gives", n, network_plan(),
                         "Layer 0 of network crafted.bin gives 128x128 from an input of 64x64 with stride 1x1"});
    }
    {
        NetBuilder n;
        Record& r = n.conv(3, 8, 3, 64, 1, true);
        r.groups = 2;
        refill(r);
        cases.push_back({"channels that do not divide by the groups", n, network_plan(),
                         "Layer 0 of network crafted.bin has 3 input and 8 output channels in 2 groups"});
    }
    {
        // A dense layer on 7 of the 8 values the convolution gives.
        NetBuilder n;
        n.conv(3, 8, 1, 1, 1, true);
        n.dense(7, 2, std::vector<float>(14, 0.0f), {0, 0});
        cases.push_back({"a dense layer on fewer inputs", n, chain(2, 3, 1, 1),
                         "Layer 1 of network crafted.bin reads 7 values where layer 0 gives 8"});
    }
    {
        // A 20 x 20 kernel on 16 planes of 512 x 512: the matrix product packs 262144
        // output pixels x 16 channels x 400 taps, 6.7 GB of floats.
        NetBuilder n;
        Record& r = n.conv(16, 131, 20, 512, 1, true);
        r.pad_x = r.pad_y = 10;
        refill(r);
        cases.push_back({"working memory of one layer", n, chain(1, 16, 512, 512),
                         "Layer 0 of network crafted.bin needs 67"});
        cases.push_back({"working memory of one layer (bound)", n, chain(1, 16, 512, 512),
                         " bytes of working memory, more than the 1073741824 one layer may take"});
    }
    {
        // The same packing in a deformable layer of more output channels than one row
        // chunk of the product (then every chunk shares the packed image): 16 x 16 taps
        // on 64 channels of 256 x 256 (4.3 GB), its offsets from a 1 x 1 convolution.
        NetBuilder n;
        n.pair(64, 136, 256, 1, true);
        n.layers[0].kernel_h = n.layers[0].kernel_w = 1;
        n.layers[0].pad_x = n.layers[0].pad_y = 0;
        n.layers[0].out_c = 2 * 16 * 16;
        n.layers[1].kernel_h = n.layers[1].kernel_w = 16;
        n.layers[1].pad_x = n.layers[1].pad_y = 8;
        for (Record& r : n.layers) refill(r);
        network_plan plan;
        plan.reads(0, 64, 256, 256).pairs = {0};
        cases.push_back({"working memory of a deformable layer", n, plan,
                         "Layer 1 of network crafted.bin needs "});
    }
    {
        // A layer on 15 of the 16 planes the runner joins from layers 0 and 1.
        NetBuilder n;
        n.conv(3, 8, 3, 64, 1, true);
        n.conv(3, 8, 3, 64, 1, true);
        n.conv(15, 8, 1, 64, 1, true);
        network_plan plan;
        plan.reads(0, 3, 64, 64).reads(1, 3, 64, 64).joined(2, {{0}, {1}});
        cases.push_back({"a layer on fewer planes than the runner joins", n, plan,
                         "Layer 2 of network crafted.bin reads 15x64x64 values where it is handed 16 planes joined "
                         "from layers 0, 1"});
    }
    {
        // A decoder block on 17 planes: 8 upsampled with a border and 8 bordered skip
        // planes, plus one.
        NetBuilder n;
        n.conv(3, 8, 3, 64, 1, true);
        n.conv(3, 8, 3, 32, 1, true);
        n.conv(17, 8, 3, 66, 1, false);
        network_plan plan;
        plan.reads(0, 3, 64, 64).reads(1, 3, 32, 32).joined(2, {{1, network_plan::kAll, 2, 2}, {0, network_plan::kAll, 1, 2}});
        cases.push_back({"a decoder block on more planes than it is handed", n, plan,
                         "Layer 2 of network crafted.bin reads 17x66x66 values where it is handed 16 planes joined "
                         "from layers 1, 0"});
        plan.joins[0].parts[1].border = 0;
        cases.push_back({"a skip of other extents", n, plan,
                         "Layer 2 of network crafted.bin reads 17x66x66 values where it is handed 8x64x64 from "
                         "layer 0"});
        plan.joins[0].parts[1] = {0, 12, 1, 2};
        cases.push_back({"more planes taken than a layer gives", n, plan,
                         "Layer 0 of network crafted.bin gives 8x64x64 values where layer 2 takes 12 of its planes"});
    }
    {
        // A dense layer on the convolution's 8 values and the runner's scalar: 9 values.
        NetBuilder n;
        n.conv(3, 8, 1, 1, 1, true);
        n.dense(8, 2, std::vector<float>(16, 0.0f), {0, 0});
        network_plan plan;
        plan.reads(0, 3, 1, 1).joined(1, {{0}}, 1);
        cases.push_back({"a dense layer without the runner's scalar", n, plan,
                         "Layer 1 of network crafted.bin reads 8x1x1 values where it is handed 9 values joined from "
                         "layers 0 and the runner"});
    }
    for (const Case& c : cases) EXPECT_NE(refusal(c.net, c.plan).find(c.expected), std::string::npos)
        << c.what << ": " << refusal(c.net, c.plan);
}

TEST(NetworkCost, NetworksAtTheBoundsPassAndTheirCostIsCounted) {
    // 1024 planes of 512 x 512: exactly 2^28 values; four such layers: 2^30.
    NetBuilder n;
    network_plan plan;
    for (int k = 0; k < 4; ++k) {
        n.conv(3, 1024, 1, 512, 1, true);
        plan.reads(static_cast<uint64_t>(k), 3, 512, 512);
    }
    const auto net = layersOf(n);
    const vantor::network_cost cost = check_network_cost(net.data, net.size, "bounds.bin", plan);
    EXPECT_EQ(cost.values, vantor::kMaxNetworkValues);
    EXPECT_EQ(cost.operations, 3 * vantor::kMaxNetworkValues);

    // A pair's deformable layer adds four operations for each sample it takes.
    NetBuilder p;
    p.pair(2, 4, 16, 1, true);
    network_plan pairPlan;
    pairPlan.pairs = {0};
    const auto pairNet = layersOf(p);
    const vantor::network_cost pairCost = check_network_cost(pairNet.data, pairNet.size, "pair.bin", pairPlan);
    EXPECT_EQ(pairCost.values, (18 + 4) * 256);
    EXPECT_EQ(pairCost.operations, 18 * 256 * 2 * 9 + (4 * 256 * 2 * 9 + 2 * 9 * 256 * 4));
}

// A convolution whose groups of 8 output pixels straddle its output rows (60 wide) counts
// a gather table beside the product's packing, an int for each tap of every pixel; one
// of as many pixels in rows of 72, a multiple of 8, packs the same and builds none.
TEST(NetworkCost, ConvolutionCountsItsGatherTable) {
    const auto working = [](int W, int H) {
        vantor::fvec<vantor::net_layer> net;
        readNetwork(convRecord(1, 8, 5, W, H, 1, 2, 1).bytes(), net);
        return vantor::layer_working_bytes(net.data[0], false);
    };
    EXPECT_EQ(working(60, 60) - working(72, 50), uint64_t{60 * 60 * 25 * 4});
}

TEST(NetworkCost, HostileExtentsDoNotOverflowTheArithmetic) {
    // Counts the reader refuses, handed to the check as they stand: the products pass
    // 2^63 and must still be refused, not wrap.
    vantor::net_layer L;
    L.kernel_h = L.kernel_w = int64_t{1} << 40;
    L.stride_x = L.stride_y = 1;
    L.pad_x = L.pad_y = (int64_t{1} << 40) - 1;
    L.in_c = L.in_w = L.in_h = L.out_c = L.out_w = L.out_h = 0x7fffffff;
    L.groups = 1;
    EXPECT_THROW(check_network_cost(&L, 1, "huge.bin", network_plan()), std::exception);
    vantor::net_layer P;
    P.stride_x = P.stride_y = 1;
    P.groups = 1;
    P.in_c = P.in_w = P.in_h = P.out_c = P.out_w = P.out_h = 1;
    P.kernel_h = P.kernel_w = std::numeric_limits<int64_t>::max();
    P.pad_x = P.pad_y = std::numeric_limits<int64_t>::max() - 1;
    EXPECT_THROW(check_network_cost(&P, 1, "pad.bin", network_plan()), std::exception);
    L.in_c = L.in_w = L.in_h = 1;
    L.out_c = 1;
    L.out_w = L.out_h = 1;
    try {
        check_network_cost(&L, 1, "huge.bin", network_plan());
        ADD_FAILURE() << "a kernel of 2^80 taps passed";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("brings the operations of one pass up to it to 9223372036854775807"),
                  std::string::npos)
            << e.what();
    }
}

// Through a runner: the network is refused as it is loaded, before the first layer runs.
TEST_F(RunnerTest, HeadRunnerRefusesANetworkWhoseBlockReadsFewerChannelsThanItIsHanded) {
    NetBuilder n = headLayers(12, std::vector<float>(7, 0.0f));
    n.layers[14].in_c = 7;  // block 12's last convolution: 8 planes handed
    refill(n.layers[14]);
    put("net.bin", n.bytes());
    cv::Mat texture, bald, full, mask, multipliers;
    try {
        vantor::mxnet_predict_head("net.bin", colourImage(512, cv::Scalar(10, 20, 30)), texture, bald, full, mask,
                                   multipliers, nullptr);
        ADD_FAILURE() << "the head runner ran the network";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Layer 14 of network net.bin reads 7x128x128 values where it is handed "
                                             "8x128x128 from layer 13"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(texture.empty());
}

TEST_F(RunnerTest, HeadRunnerRefusesAnImageOfAnotherSizeThanItsNetworkTakes) {
    put("net.bin", headNetwork(12, std::vector<float>(7, 0.0f)));
    cv::Mat texture, bald, full, mask, multipliers;
    try {
        vantor::mxnet_predict_head("net.bin", colourImage(256, cv::Scalar(10, 20, 30)), texture, bald, full, mask,
                                   multipliers, nullptr);
        ADD_FAILURE() << "the head runner ran the network";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Layer 0 of network net.bin reads 3x512x512 values where the runner "
                                             "hands it 3x256x256"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
