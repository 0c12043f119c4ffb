// The shapes and cost of one pass, computed before a network runs: a table of layers
// whose shapes must match OpenCV's own inference, a table of layers whose parameters
// cannot take their input, and the bounds of core/network_limits.h.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "compute/task_pool.h"
#include "core/network_limits.h"
#include "dnn/net.h"
#include "dnn_test_support.h"
#include "test_support.h"

namespace {

using vantor::dnn::Net;
using vantor::dnn::TensorShape;

struct TestLayer {
    std::string type;
    cv::dnn::LayerParams params;
    std::vector<vantor::dnn::LayerPin> inputs;  // empty: output 0 of the layer before
};

cv::dnn::LayerParams params(const std::vector<dnn_test::Param>& entries, std::vector<cv::Mat> blobs = {}) {
    return dnn_test::layerParams(entries, std::move(blobs));
}

cv::dnn::DictValue ints(std::vector<int> v) {
    return cv::dnn::DictValue::arrayInt(v.data(), static_cast<int>(v.size()));
}
cv::dnn::DictValue reals(std::vector<double> v) {
    return cv::dnn::DictValue::arrayReal(v.data(), static_cast<int>(v.size()));
}

cv::Mat ones(const std::vector<int>& shape) {
    cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
    m.setTo(0.5f);
    return m;
}

// A network of the layers "l1", "l2", ... on the input "data" (and "image" where a layer
// takes input 1), written and read back as a file, so that the reader's checks come
// first.
void build(Net& net, const std::vector<TestLayer>& layers, const std::string& path) {
    Net built;
    bool image = false;
    for (const TestLayer& layer : layers) {
        for (const vantor::dnn::LayerPin& pin : layer.inputs) image = image || (pin.lid == 0 && pin.oid == 1);
    }
    built.setInputsNames(image ? std::vector<std::string>{"data", "image"} : std::vector<std::string>{"data"});
    for (size_t i = 0; i < layers.size(); ++i) {
        built.addLayer("l" + std::to_string(i + 1), layers[i].type, layers[i].params);
    }
    for (size_t i = 0; i < layers.size(); ++i) {
        const int id = static_cast<int>(i + 1);
        const std::vector<vantor::dnn::LayerPin> inputs =
            layers[i].inputs.empty() ? std::vector<vantor::dnn::LayerPin>{{id - 1, 0}} : layers[i].inputs;
        for (size_t k = 0; k < inputs.size(); ++k) built.connect(inputs[k].lid, inputs[k].oid, id, static_cast<int>(k));
    }
    dnn_test::writeNet(built, 0, path);
    ASSERT_TRUE(net.read(path.c_str()));
}

// Valid layers: the shapes computed here are OpenCV's.
TEST(NetworkCost, ShapesAgreeWithOpenCVsForEveryKeptType) {
    const std::vector<int> data = {2, 6, 13, 11};
    const std::vector<int> image = {2, 3, 40, 30};
    const struct {
        const char* what;
        std::vector<TestLayer> layers;
    } cases[] = {
        {"convolution, stride and padding",
         {{"Convolution",
           params({{"num_output", 4}, {"kernel_size", 3}, {"stride", 2}, {"pad", 1}}, {ones({4, 6, 3, 3})}),
           {{0, 0}}}}},
        {"convolution, rectangular kernel, no padding",
         {{"Convolution",
           params({{"num_output", 8}, {"kernel_h", 5}, {"kernel_w", 2}}, {ones({8, 6, 5, 2})}),
           {{0, 0}}}}},
        {"convolution, dilated",
         {{"Convolution",
           params({{"num_output", 2}, {"kernel_size", 3}, {"dilation", 2}, {"pad", 2}}, {ones({2, 6, 3, 3})}),
           {{0, 0}}}}},
        {"convolution, grouped",
         {{"Convolution",
           params({{"num_output", 4}, {"kernel_size", 1}, {"group", 2}}, {ones({4, 3, 1, 1})}),
           {{0, 0}}}}},
        {"max pooling, rounding up", {{"Pooling", params({{"kernel_size", 3}, {"stride", 2}}), {{0, 0}}}}},
        {"average pooling, padded",
         {{"Pooling", params({{"pool", "AVE"}, {"kernel_size", 3}, {"stride", 2}, {"pad", 1}}), {{0, 0}}}}},
        {"global pooling", {{"Pooling", params({{"pool", "AVE"}, {"global_pooling", true}}), {{0, 0}}}}},
        {"global max pooling", {{"Pooling", params({{"pool", "MAX"}, {"global_pooling", true}}), {{0, 0}}}}},
        {"fully connected",
         {{"InnerProduct", params({{"num_output", 5}}, {ones({5, 6 * 13 * 11}), ones({1, 5})}), {{0, 0}}}}},
        {"fully connected from axis 2",
         {{"InnerProduct", params({{"num_output", 3}, {"axis", 2}}, {ones({3, 13 * 11}), ones({1, 3})}), {{0, 0}}}}},
        {"concatenation of channels", {{"Concat", params({{"axis", 1}}), {{0, 0}, {0, 0}, {0, 0}}}}},
        {"concatenation along the last axis", {{"Concat", params({{"axis", -1}}), {{0, 0}, {0, 0}}}}},
        {"slice by points", {{"Slice", params({{"axis", 1}, {"slice_point", ints({1, 4})}}), {{0, 0}}}}},
        {"reshape with an inferred and a copied dimension",
         {{"Reshape", params({{"dim", ints({0, -1, 11})}}), {{0, 0}}}}},
        {"flatten", {{"Flatten", params({{"axis", 1}}), {{0, 0}}}}},
        {"permute", {{"Permute", params({{"order", ints({0, 2, 3, 1})}}), {{0, 0}}}}},
        {"softmax, ReLU, power",
         {{"Softmax", params({{"axis", 1}}), {{0, 0}}},
          {"ReLU", params({}), {}},
          {"Power", params({{"power", 2.0}}), {}}}},
        {"PReLU and BatchNorm per channel",
         {{"PReLU", params({}, {ones({1, 6})}), {{0, 0}}},
          {"BatchNorm", params({}, {ones({1, 6}), ones({1, 6})}), {}}}},
        {"eltwise sum", {{"Eltwise", params({{"operation", "sum"}}), {{0, 0}, {0, 0}}}}},
        {"prior boxes with flipped aspect ratios",
         {{"PriorBox",
           params({{"min_size", reals({4.0, 8.0})},
                   {"max_size", reals({6.0, 12.0})},
                   {"aspect_ratio", reals({2.0, 3.0, 2.0})},
                   {"flip", true},
                   {"variance", reals({0.1, 0.1, 0.2, 0.2})}}),
           {{0, 0}, {0, 1}}}}},
        {"prior boxes at 3 offsets",
         {{"PriorBox",
           params({{"min_size", reals({4.0})},
                   {"offset_h", reals({0.25, 0.5, 0.75})},
                   {"offset_w", reals({0.25, 0.5, 0.75})},
                   {"variance", reals({0.1, 0.1, 0.2, 0.2})}}),
           {{0, 0}, {0, 1}}}}},
        // Within 1e-6 of each other as given, a step of float apart as the layer keeps them.
        {"prior boxes of aspect ratios apart only in float",
         {{"PriorBox",
           params({{"min_size", reals({4.0})},
                   {"aspect_ratio", reals({100 + 0x1p-18 - 1e-9, 100 + 0x1p-18 + 1e-9})},
                   {"variance", reals({0.1, 0.1, 0.2, 0.2})}}),
           {{0, 0}, {0, 1}}}}},
    };
    vantor_test::TempDir dir;
    std::mt19937 rng(5);
    const cv::Mat dataBlob = dnn_test::randomBlob(data, rng), imageBlob = dnn_test::randomBlob(image, rng);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        build(net, c.layers, dir.file("net.bin"));
        std::vector<cv::dnn::MatShape> shapes = {data, image};
        shapes.resize(net.inputNames().size());
        const vantor::dnn::NetworkCost cost = net.cost(shapes);
        cv::dnn::Net& runnable = net.net();
        for (size_t i = 0; i < c.layers.size(); ++i) {
            const std::string name = "l" + std::to_string(i + 1);
            std::vector<cv::dnn::MatShape> in, out;
            runnable.getLayerShapes(shapes, runnable.getLayerId(name), in, out);
            const std::vector<TensorShape>& ours = cost.outputs.at(static_cast<int>(i + 1));
            ASSERT_EQ(ours.size(), out.size()) << name;
            for (size_t k = 0; k < out.size(); ++k) {
                EXPECT_EQ(ours[k], TensorShape(out[k].begin(), out[k].end())) << name << " output " << k;
            }
        }
        // And the network runs on those shapes.
        std::vector<cv::Mat> results;
        std::vector<std::pair<std::string, cv::Mat>> blobs = {{"data", dataBlob}, {"image", imageBlob}};
        blobs.resize(net.inputNames().size());
        cv::dnn::Net& prepared = net.prepare(blobs);
        prepared.forward(results, prepared.getUnconnectedOutLayersNames());
        EXPECT_FALSE(results.empty());
    }
}

// Parameters that cannot take the input they get: each refused before anything runs,
// naming the layer.
TEST(NetworkCost, RefusesParametersTheirInputCannotTake) {
    const std::vector<int> data = {1, 3, 20, 20};
    const struct {
        const char* what;
        std::vector<TestLayer> layers;
        const char* message;
    } cases[] = {
        {"PReLU slopes of other channels",
         {{"PReLU", params({}, {ones({1, 5})}), {{0, 0}}}},
         "layer \"l1\" has 5 slopes for its input of 3 channels (1 x 3 x 20 x 20)"},
        {"BatchNorm statistics of other channels",
         {{"BatchNorm", params({}, {ones({1, 64}), ones({1, 64})}), {{0, 0}}}},
         "layer \"l1\" has 64 means for its input of 3 channels"},
        {"BatchNorm on a single value",
         {{"BatchNorm", params({}, {ones({1, 1}), ones({1, 1})}), {{0, 0}}}},
         "layer \"l1\" has 1 means for its input of 3 channels"},
        {"pooling kernel beyond the padded input",
         {{"Pooling", params({{"kernel_size", 25}, {"pad", 2}}), {{0, 0}}}},
         "layer \"l1\" has a kernel 25 high beyond its padded input of 24"},
        {"convolution kernel beyond the input",
         {{"Convolution",
           params({{"num_output", 1}, {"kernel_h", 1}, {"kernel_w", 21}}, {ones({1, 3, 1, 21})}),
           {{0, 0}}}},
         "layer \"l1\" has a kernel 21 wide beyond its padded input of 20"},
        {"convolution weights of other channels",
         {{"Convolution", params({{"num_output", 1}, {"kernel_size", 1}}, {ones({1, 2, 1, 1})}), {{0, 0}}}},
         "layer \"l1\" takes an input of 3 channels (1 x 3 x 20 x 20), which its weights of 2 channels"},
        {"convolution of a flattened input",
         {{"Flatten", params({}), {{0, 0}}},
          {"Convolution", params({{"num_output", 1}, {"kernel_size", 1}}, {ones({1, 1200, 1, 1})}), {}}},
         "layer \"l2\" takes an input of 1 x 1200, where Convolution takes 4 dimensions"},
        {"slice point beyond the channels",
         {{"Slice", params({{"axis", 1}, {"slice_point", ints({1, 7})}}), {{0, 0}}}},
         "layer \"l1\" has slice point 7 beyond its input's 3 along axis 1"},
        {"reshape to another number of values",
         {{"Reshape", params({{"dim", ints({1, 7, 7})}}), {{0, 0}}}},
         "layer \"l1\" reshapes its input of 1 x 3 x 20 x 20 (1200 values) into 1 x 7 x 7"},
        {"concatenation axis beyond the input",
         {{"Concat", params({{"axis", 9}}), {{0, 0}, {0, 0}}}},
         "layer \"l1\" has axis 9 for its input of 4 dimensions"},
        // OpenCV's layer failed its pass with an assertion on the matrix sizes.
        {"fully connected weights for another input size",
         {{"InnerProduct", params({{"num_output", 2}}, {ones({2, 3 * 10 * 10}), ones({1, 2})}), {{0, 0}}}},
         "layer \"l1\" takes an input of 1 x 3 x 20 x 20, 1200 values from axis 1, where its weights take 300"},
        {"fully connected from axis 2, weights for the whole input",
         {{"InnerProduct", params({{"num_output", 2}, {"axis", 2}}, {ones({2, 1200}), ones({1, 2})}), {{0, 0}}}},
         "layer \"l1\" takes an input of 1 x 3 x 20 x 20, 400 values from axis 2, where its weights take 1200"},
        {"fully connected axis beyond the input",
         {{"InnerProduct", params({{"num_output", 1}, {"axis", 5}}, {ones({1, 1}), ones({1, 1})}), {{0, 0}}}},
         "layer \"l1\" has axis 5 for its input of 4 dimensions"},
        {"permutation of more axes than the input has",
         {{"Flatten", params({}), {{0, 0}}}, {"Permute", params({{"order", ints({0, 2, 1})}}), {}}},
         "layer \"l2\" has an order of 3 axes for its input of 1 x 1200"},
        {"detection confidences of other classes than their locations'",
         {{"Pooling", params({{"kernel_size", 2}, {"stride", 2}}), {{0, 0}}},
          {"PriorBox", params({{"min_size", 4.0}}), {{1, 0}, {0, 0}}},
          {"Flatten", params({}), {{0, 0}}},
          {"DetectionOutput", params({{"num_classes", 3}, {"share_location", false}}), {{3, 0}, {3, 0}, {2, 0}}}},
         "layer \"l4\" takes 1200 confidences an image for 100 priors of 3 classes, where 300 are needed"},
        {"detection locations of other priors than the confidences'",
         {{"Pooling", params({{"kernel_size", 2}, {"stride", 2}}), {{0, 0}}},
          {"PriorBox", params({{"min_size", 4.0}}), {{1, 0}, {0, 0}}},
          {"Flatten", params({}), {{0, 0}}},
          {"DetectionOutput", params({{"num_classes", 12}}), {{3, 0}, {3, 0}, {2, 0}}}},
         "layer \"l4\" takes 1200 location values an image for 100 priors of 1 location classes, where 400 are "
         "needed"},
        {"a layer fed by the one after it",
         {{"ReLU", params({}), {{2, 0}}}, {"ReLU", params({}), {{0, 0}}}},
         "layer \"l1\" takes the output of a layer that comes after it"},
        {"a layer fed by an input the program does not give",
         {{"ReLU", params({}), {{0, 1}}}},
         "layer \"l1\" takes network input 1, which the program does not give"},
    };
    vantor_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        build(net, c.layers, dir.file("net.bin"));
        try {
            net.prepare({{"data", ones(data)}});
            ADD_FAILURE() << "prepared a network whose layer cannot take its input";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsParseError) << e.what();
            EXPECT_EQ(e.err.rfind("Network file " + dir.file("net.bin") + ": layer \"", 0), 0u) << e.err;
            EXPECT_EQ(std::string(e.what()), e.err);
            EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
        }
    }
}

// Each bound refuses the layer that passes it, and a network just within all of them
// passes; a network is checked again for other input shapes, not for the same.
TEST(NetworkCost, EachBoundRefusesTheLayerThatPassesIt) {
    vantor_test::TempDir dir;
    // 2^24 values in: a concatenation of 16 is the bound of one output, of 17 beyond it.
    const std::vector<int> data = {1, 1, 4096, 4096};
    const auto concat = [](int n) {
        std::vector<vantor::dnn::LayerPin> pins(static_cast<size_t>(n), vantor::dnn::LayerPin{0, 0});
        return TestLayer{"Concat", params({{"axis", 1}}), pins};
    };
    {
        Net net;
        build(net, {concat(16)}, dir.file("net.bin"));
        const vantor::dnn::NetworkCost cost = net.cost({data});
        EXPECT_EQ(cost.values, vantor::kMaxLayerOutputValues);
        EXPECT_EQ(cost.outputs.at(1)[0], (TensorShape{1, 16, 4096, 4096}));
    }
    {
        Net net;
        build(net, {concat(17)}, dir.file("net.bin"));
        try {
            net.cost({data});
            ADD_FAILURE() << "no refusal";
        } catch (const cv::Exception& e) {
            EXPECT_NE(e.err.find("layer \"l1\" gives an output of 1 x 17 x 4096 x 4096, 285212672 values, above the "
                                 "bound of 268435456 for one layer"),
                      std::string::npos)
                << e.err;
        }
    }
    {
        // Four outputs of 2^28 are the bound of the network; the fifth passes it.
        Net net;
        build(net, {concat(16), concat(16), concat(16), concat(16), concat(16)}, dir.file("net.bin"));
        try {
            net.cost({data});
            ADD_FAILURE() << "no refusal";
        } catch (const cv::Exception& e) {
            EXPECT_NE(e.err.find("layer \"l5\" brings the values of the network's outputs to 1342177280, above the "
                                 "bound of 1073741824"),
                      std::string::npos)
                << e.err;
        }
    }
    {
        // An average takes 64 operations a tap, and one to write its value, and keeps an
        // int a tap: one over 7 x 9 4033 operations a value, one over 8 x 8 4097. On 256
        // channels of 2^20 values (2^28, the most one layer may give) the first stays
        // within 2^40 operations, the second passes it.
        Net net;
        build(net,
              {{"Pooling",
                params({{"pool", "AVE"}, {"kernel_h", 7}, {"kernel_w", 9}, {"pad_h", 3}, {"pad_w", 4}}),
                {{0, 0}}}},
              dir.file("net.bin"));
        const vantor::dnn::NetworkCost cost = net.cost({{1, 256, 1024, 1024}});
        EXPECT_EQ(cost.operations, int64_t{256} * 1024 * 1024 * 4033 + 63);
        EXPECT_EQ(cost.values, int64_t{256} * 1024 * 1024 + 63);
        Net wider;
        build(wider, {{"Pooling", params({{"pool", "AVE"}, {"kernel_size", 8}}), {{0, 0}}}}, dir.file("net.bin"));
        try {
            wider.cost({{1, 256, 1031, 1031}});
            ADD_FAILURE() << "no refusal";
        } catch (const cv::Exception& e) {
            EXPECT_NE(e.err.find("layer \"l1\" brings the operations of one pass to " +
                                 std::to_string(int64_t{256} * 1024 * 1024 * 4097 + 64) +
                                 ", above the bound of 1099511627776"),
                      std::string::npos)
                << e.err;
        }
        // A global average keeps an int a tap too: one over 2^28 + 2^14 values passes the
        // bound of one layer.
        Net global;
        build(global, {{"Pooling", params({{"pool", "AVE"}, {"global_pooling", true}}), {{0, 0}}}},
              dir.file("net.bin"));
        try {
            global.cost({{1, 1, 16385, 16384}});
            ADD_FAILURE() << "no refusal";
        } catch (const cv::Exception& e) {
            EXPECT_NE(e.err.find("layer \"l1\" keeps 268451840 values of working memory, above the bound of "
                                 "268435456 for one layer"),
                      std::string::npos)
                << e.err;
        }
    }
}

// Values of a network's layer outputs: what its cost holds besides the layers' working
// memory.
int64_t outputValues(const vantor::dnn::NetworkCost& cost) {
    int64_t n = 0;
    for (const auto& layer : cost.outputs) {
        if (layer.first == 0) continue;  // the network's inputs
        for (const TensorShape& shape : layer.second) {
            int64_t v = 1;
            for (int64_t d : shape) v *= d;
            n += v;
        }
    }
    return n;
}

// A DetectionOutput keeps 18 values for each box of each location class and 3 for each
// score: on 100 priors (one a place of a 10 x 10 map) of 4 classes sharing their
// locations, 100 x 18 + 400 x 3.
TEST(NetworkCost, DetectionOutputCountsItsBoxesAndScores) {
    vantor_test::TempDir dir;
    Net net;
    build(net,
          {{"PriorBox", params({{"min_size", 4.0}}), {{0, 0}, {0, 0}}},
           {"Flatten", params({}), {{0, 0}}},
           {"DetectionOutput", params({{"num_classes", 4}, {"keep_top_k", 10}}), {{2, 0}, {2, 0}, {1, 0}}}},
          dir.file("net.bin"));
    const vantor::dnn::NetworkCost cost = net.cost({{1, 4, 10, 10}});
    EXPECT_EQ(cost.outputs.at(3)[0], (TensorShape{1, 1, 10, 7}));
    EXPECT_EQ(cost.values - outputValues(cost), 100 * 18 + 400 * 3);
}

// With the fast kernels installed, a convolution counts the working memory its kernel
// call allocates (compute/conv.h): the product's packing buffer, which the call leaves
// with its thread, and the gather table of an image whose rows of output pixels straddle
// the groups of 8. Measured on a pass run on a thread of its own: with more output
// channels than one row chunk of the product the count is what the call takes, at most
// on one thread. OpenCV's own layer (the kernels not installed) counts none.
TEST(NetworkCost, ConvolutionCountsWhatTheFastKernelAllocates) {
    vantor_test::TempDir dir;
    std::mt19937 rng(3);
    const std::vector<int> data = {1, 3, 40, 30};
    const std::vector<TestLayer> layers = {
        {"Convolution",
         params({{"num_output", 136}, {"kernel_size", 5}, {"pad", 2}}, {dnn_test::randomBlob({136, 3, 5, 5}, rng)}),
         {{0, 0}}}};
    int64_t counted = 0;
    size_t packing = 0, gather = 0;
    {
        dnn_test::KernelMode mode(true);
        Net net;
        build(net, layers, dir.file("net.bin"));
        const vantor::dnn::NetworkCost cost = net.cost({data});
        counted = cost.values - outputValues(cost);
        const cv::Mat input = dnn_test::randomBlob(data, rng);
        std::thread pass([&] {
            conv_image_mat::largest_gather_table = 0;
            net.prepare({{"data", input}}).forward();
            packing = alloc_ptd()->mul_buf_size * 8;
            gather = conv_image_mat::largest_gather_table;
        });
        pass.join();
    }
    EXPECT_EQ(gather, 40u * 30 * 25 * 4);
    const int64_t taken = static_cast<int64_t>((packing + gather + 3) / 4);
    EXPECT_GT(packing, 0u);
    EXPECT_GE(counted, taken);
    if (NUM_THREADS > 1) {
        EXPECT_EQ(counted, taken);
    }
    Net stock;
    build(stock, layers, dir.file("net.bin"));
    const vantor::dnn::NetworkCost cost = stock.cost({data});
    EXPECT_EQ(cost.values, outputValues(cost));
}

// A 101 x 101 kernel of 136 outputs on the 128 x 128 input of the landmark stages and
// the attribute classifiers: with the fast kernels the product packs 16,384 pixels x
// 30,603 taps of floats, 2 GB, and the layer is refused by name; OpenCV's own layer
// passes.
TEST(NetworkCost, ConvolutionPastTheBoundOfWorkingMemoryIsRefusedWithTheFastKernels) {
    vantor_test::TempDir dir;
    const std::vector<TestLayer> layers = {
        {"Convolution",
         params({{"num_output", 136}, {"kernel_size", 101}, {"pad", 50}}, {ones({136, 3, 101, 101})}),
         {{0, 0}}}};
    const std::vector<int> data = {1, 3, 128, 128};
    {
        dnn_test::KernelMode mode(true);
        Net net;
        build(net, layers, dir.file("net.bin"));
        try {
            net.cost({data});
            ADD_FAILURE() << "no refusal";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.err.rfind("Network file: layer \"l1\" keeps ", 0), 0u) << e.err;
            EXPECT_NE(e.err.find(" values of working memory, above the bound of 268435456 for one layer"),
                      std::string::npos)
                << e.err;
        }
    }
    Net stock;
    build(stock, layers, dir.file("net.bin"));
    EXPECT_NO_THROW(stock.cost({data}));
}

// The check runs once per input shape: the same shapes again cost nothing, other
// shapes are checked again, and a table changed since is checked again.
TEST(NetworkCost, PrepareChecksEachNewInputShape) {
    vantor_test::TempDir dir;
    Net net;
    build(net, {{"Pooling", params({{"kernel_size", 8}}), {{0, 0}}}}, dir.file("net.bin"));
    const std::vector<int> small = {1, 1, 4, 4}, large = {1, 1, 16, 16};
    EXPECT_THROW(net.prepare({{"data", ones(small)}}), cv::Exception);
    net.prepare({{"data", ones(large)}}).forward();
    EXPECT_THROW(net.prepare({{"data", ones(small)}}), cv::Exception);
    EXPECT_THROW(net.prepare({{"other", ones(large)}}), cv::Exception);
}

}  // namespace
