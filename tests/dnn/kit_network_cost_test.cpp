// The cost check on the kit's networks: each passes at the input size the program gives
// it, with the shapes OpenCV computes; the face detector with one crafted layer added
// before its last layer (kept types with hostile values, each of which once crashed the
// program or took gigabytes) is refused before it runs, naming that layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/network_limits.h"
#include "crafted_layers.h"
#include "dnn/net.h"
#include "dnn_test_support.h"
#include "face_networks.h"
#include "test_support.h"

namespace {

using dnn_test::Added;
using dnn_test::detectionHead;
using dnn_test::filled;
using dnn_test::Head;
using dnn_test::reals;
using dnn_test::withLayersBeforeTheLast;
using vantor::dnn::Net;
using vantor::dnn::TensorShape;

constexpr int kDetectorSide = 300;  // FaceDetectorCNN's input
constexpr int kLandmarkSide = 128;  // the kit's landmark configuration

cv::Mat zeros(const std::vector<int>& shape) {
    return cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F, 0.0f);
}

cv::dnn::LayerParams params(const std::vector<dnn_test::Param>& entries, std::vector<cv::Mat> blobs = {}) {
    return dnn_test::layerParams(entries, std::move(blobs));
}

Head keeping(int64_t keep) {
    Head h;
    h.keep = keep;
    return h;
}

Head wideHead() {
    Head h;  // a 256 x 256 map: 65,536 priors
    h.mapKernel = 45;
    h.mapStride = 1;
    return h;
}

// Aspect ratios in pairs that differ by less than 1e-6 as given (in double) but by one
// step of float after rounding: `bases` pairs, from 64 up.
cv::dnn::DictValue ratiosApartOnlyInFloat(int bases) {
    std::vector<double> v;
    for (int k = 64; k < 64 + bases; ++k) {
        const float base = static_cast<float>(k);
        const double halfStep = (std::nextafter(base, 1e9f) - base) / 2.0;
        v.push_back(k + halfStep - 1e-9);
        v.push_back(k + halfStep + 1e-9);
    }
    return cv::dnn::DictValue::arrayReal(v.data(), static_cast<int>(v.size()));
}

class KitNetworks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { detector_ = kit::faceDetectorNetwork().release(); }
    static void TearDownTestSuite() {
        delete detector_;
        detector_ = nullptr;
    }
    static Net* detector_;
};
Net* KitNetworks::detector_ = nullptr;

// Every network of the kit on the network module, read from its file as the program
// reads it (with the fast kernels installed, as the program runs, and without): the
// check passes at the program's input size, its shapes are OpenCV's, and the network
// runs.
TEST_F(KitNetworks, PassAtTheProgramsInputSizes) {
    vantor_test::TempDir dir;
    const std::unique_ptr<Net> stage0 = kit::landmarkStage0Network();
    const std::unique_ptr<Net> stage1 = kit::landmarkStage1Network();
    const struct {
        const char* what;
        const Net* network;
        std::vector<std::pair<std::string, std::vector<int>>> inputs;
    } cases[] = {
        {"face detector", detector_, {{"data", {1, 3, kDetectorSide, kDetectorSide}}}},
        {"landmark stage 0", stage0.get(), {{"Image", {1, 3, kLandmarkSide, kLandmarkSide}}}},
        {"landmark stage 1",
         stage1.get(),
         {{"Image", {1, 3, kLandmarkSide, kLandmarkSide}}, {"HeatMap", {1, 1, kLandmarkSide, kLandmarkSide}}}},
    };
    for (const auto& c : cases) {
        for (bool fast : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (fast ? ", fast kernels" : ", OpenCV's layers"));
            dnn_test::KernelMode mode(fast);
            dnn_test::writeNet(*c.network, 0, dir.file("net.bin"));
            Net net;
            ASSERT_TRUE(net.read(dir.file("net.bin").c_str()));
            std::vector<cv::dnn::MatShape> shapes;
            std::vector<std::pair<std::string, cv::Mat>> blobs;
            for (const std::string& name : net.inputNames()) {
                for (const auto& input : c.inputs) {
                    if (input.first != name) continue;
                    shapes.push_back(input.second);
                    blobs.emplace_back(name, zeros(input.second));
                }
            }
            ASSERT_EQ(shapes.size(), net.inputNames().size());
            const vantor::dnn::NetworkCost cost = net.cost(shapes);
            // Far within the bounds: a sixteenth of each at most.
            EXPECT_GT(cost.operations, 0);
            EXPECT_LT(cost.values, vantor::kMaxNetworkValues / 16);
            EXPECT_LT(cost.operations, vantor::kMaxNetworkOperations / 16);
            int64_t largest = 0;
            for (const auto& layer : cost.outputs) {
                for (const TensorShape& shape : layer.second) {
                    int64_t n = 1;
                    for (int64_t d : shape) n *= d;
                    largest = std::max(largest, n);
                }
            }
            EXPECT_LT(largest, vantor::kMaxLayerOutputValues / 16);
            std::printf("%s%s: %lld values, largest output %lld, %lld operations\n", c.what,
                        fast ? " (fast kernels)" : "", static_cast<long long>(cost.values),
                        static_cast<long long>(largest), static_cast<long long>(cost.operations));
            cv::dnn::Net& runnable = net.net();
            std::vector<int> ids;
            std::vector<std::vector<cv::dnn::MatShape>> in, out;
            runnable.getLayersShapes(shapes, ids, in, out);
            for (size_t i = 0; i < ids.size(); ++i) {
                if (ids[i] == 0) continue;  // the inputs
                const std::string name = runnable.getLayer(ids[i])->name;
                const std::vector<TensorShape>& ours = cost.outputs.at(net.getLayerId(name));
                ASSERT_EQ(ours.size(), out[i].size()) << name;
                for (size_t k = 0; k < ours.size(); ++k) {
                    EXPECT_EQ(ours[k], TensorShape(out[i][k].begin(), out[i][k].end())) << name << " output " << k;
                }
            }
            EXPECT_FALSE(net.prepare(blobs).forward().empty());
        }
    }
}

// The crafted detectors: each refused when read or prepared for 300 x 300, before
// anything of the pass is allocated, with the crafted layer's name.
TEST_F(KitNetworks, CraftedLayersInTheFaceDetectorAreRefusedByName) {
    const struct {
        const char* what;
        std::vector<Added> layers;
        const char* message;
        // Refused only with the fast kernels installed (their working memory): OpenCV's
        // own layers pass the check.
        bool fastOnly = false;
    } cases[] = {
        {"PriorBox of 60 minimum sizes and 99 aspect ratios",
         {{"crafted",
           "PriorBox",
           params({{"min_size", reals(60, 10, 1)},
                   {"aspect_ratio", reals(99, 1.5, 0.25)},
                   {"variance", reals(4, 0.1, 0.0)}}),
           {"data", "data"}}},
         "gives 11940 priors a place on its map of 300 x 300: 4298400000 coordinates, not below 2^31"},
        {"PriorBox of 1,000 minimum sizes",
         {{"crafted", "PriorBox", params({{"min_size", reals(1000, 10, 1)}, {"variance", reals(4, 0.1, 0.0)}}),
           {"data", "data"}}},
         "gives an output of 1 x 2 x 360000000, 720000000 values, above the bound of 268435456 for one layer"},
        {"DetectionOutput keeping 2 x 10^8", detectionHead(keeping(200000000)),
         "gives an output of 1 x 1 x 200000000 x 7, 1400000000 values"},
        {"DetectionOutput keeping 2^31 - 1", detectionHead(keeping(2147483647)),
         "gives an output of 1 x 1 x 2147483647 x 7, 15032385529 values"},
        {"Concat of 5,000 inputs",
         {{"crafted", "Concat", params({{"axis", 1}}), std::vector<std::string>(5000, "data")}},
         "gives an output of 1 x 15000 x 300 x 300, 1350000000 values"},
        {"Pooling of kernel 2,000 and padding 1,999",
         {{"crafted", "Pooling", params({{"kernel_size", 2000}, {"pad", 1999}}), {"data"}}},
         "brings the operations of one pass to "},
        {"Pooling of kernel 20,000 and padding 19,999",
         {{"crafted", "Pooling", params({{"kernel_size", 20000}, {"pad", 19999}}), {"data"}}},
         "gives an output of 1 x 3 x 20299 x 20299, 1236148203 values"},
        {"Pooling of kernel 20,000 without padding",
         {{"crafted", "Pooling", params({{"kernel_size", 20000}}), {"data"}}},
         "has a kernel 20000 high beyond its padded input of 300"},
        {"Convolution of dilation 10^4 with the padding just inside the kernel",
         {{"crafted",
           "Convolution",
           params({{"num_output", 1}, {"kernel_size", 3}, {"dilation", 10000}, {"pad", 20000}},
                  {filled({1, 3, 3, 3}, 0.0f)}),
           {"data"}}},
         "gives an output of 1 x 1 x 20300 x 20300, 412090000 values"},
        {"PriorBox of empty offset lists",
         {{"crafted",
           "PriorBox",
           params({{"min_size", 30.0},
                   {"offset_h", reals(0, 0, 0)},
                   {"offset_w", reals(0, 0, 0)},
                   {"variance", reals(4, 0.1, 0.0)}}),
           {"data", "data"}}},
         "has 0 offset_h and 0 offset_w values"},
        {"PriorBox of offsets for heights only",
         {{"crafted",
           "PriorBox",
           params({{"min_size", 30.0}, {"offset_h", reals(2, 0.25, 0.5)}, {"variance", reals(4, 0.1, 0.0)}}),
           {"data", "data"}}},
         "has 2 offset_h and 0 offset_w values"},
        {"PriorBox of 7 sizes at 50 offsets",
         {{"crafted",
           "PriorBox",
           params({{"min_size", reals(7, 10, 1)},
                   {"offset_h", reals(50, 0.01, 0.01)},
                   {"offset_w", reals(50, 0.01, 0.01)},
                   {"variance", reals(4, 0.1, 0.0)}}),
           {"data", "data"}}},
         "gives an output of 1 x 2 x 246960000, 493920000 values, above the bound of 268435456 for one layer"},
        {"PriorBox of aspect ratios apart only in float",
         {{"crafted",
           "PriorBox",
           params({{"min_size", 30.0},
                   {"aspect_ratio", ratiosApartOnlyInFloat(185)},
                   {"variance", reals(4, 0.1, 0.0)}}),
           {"data", "data"}}},
         "gives an output of 1 x 2 x 266760000, 533520000 values, above the bound of 268435456 for one layer"},
        // OpenCV's layer wrote past its output for keep_top_k -1: SIGSEGV after 18 s.
        {"DetectionOutput keeping -1 of 65,536 priors of 3 classes located apart",
         [] {
             Head h = wideHead();
             h.classes = 3;
             h.shareLocation = false;
             h.locMaps = 12;
             h.confMaps = 3;
             h.keep = -1;
             return detectionHead(h);
         }(),
         "has keep_top_k -1, below 1"},
        {"DetectionOutput of 65,538 classes on 65,536 priors",
         [] {
             Head h = wideHead();
             h.classes = 65538;
             h.topK = 400;
             return detectionHead(h);
         }(),
         "takes 131072 confidences an image for 65536 priors of 65538 classes, where 4295098368 are needed"},
        {"DetectionOutput of 1,000 classes located apart on 65,536 priors",
         [] {
             Head h = wideHead();
             h.classes = 1000;
             h.shareLocation = false;
             h.locMaps = 4000;
             h.confMaps = 1000;
             h.topK = 100;
             return detectionHead(h);
         }(),
         "keeps 1376256000 values of working memory, above the bound of 268435456 for one layer"},
        {"DetectionOutput suppressing among 720,000 priors",
         [] {
             Head h;
             h.mapKernel = 0;
             h.sizes = 8;
             h.locMaps = 32;
             h.confMaps = 16;
             h.keep = 720000;
             return detectionHead(h);
         }(),
         "brings the operations of one pass to "},
        {"average Pooling of kernel 46,340, padding 46,339 and stride 46,340",
         {{"crafted",
           "Pooling",
           params({{"pool", "AVE"}, {"kernel_size", 46340}, {"pad", 46339}, {"stride", 46340}}),
           {"data"}}},
         "keeps 2147395600 values of working memory, above the bound of 268435456 for one layer"},
        {"average Pooling of kernel 20,000, padding 19,999 and stride 20,000",
         {{"crafted",
           "Pooling",
           params({{"pool", "AVE"}, {"kernel_size", 20000}, {"pad", 19999}, {"stride", 20000}}),
           {"data"}}},
         "keeps 400000000 values of working memory, above the bound of 268435456 for one layer"},
        {"average Pooling of kernel 46,341, beyond 2^31 - 1 taps",
         {{"crafted",
           "Pooling",
           params({{"pool", "AVE"}, {"kernel_size", 46341}, {"pad", 46340}, {"stride", 46341}}),
           {"data"}}},
         "has a kernel of 46341 x 46341, 2147488281 taps, above 2147483647"},
        {"PReLU of 64 slopes on 3 channels",
         {{"crafted", "PReLU", params({}, {filled({1, 64}, 0.1f)}), {"data"}}},
         "has 64 slopes for its input of 3 channels"},
        {"BatchNorm of 64 channels on 3",
         {{"crafted", "BatchNorm", params({}, {filled({1, 64}, 0.0f), filled({1, 64}, 1.0f)}), {"data"}}},
         "has 64 means for its input of 3 channels"},
        // A maximum keeps no table of taps: only the reader's bound on them refuses it.
        {"max Pooling of kernel 46,341, beyond 2^31 - 1 taps",
         {{"crafted", "Pooling", params({{"kernel_size", 46341}, {"pad", 46340}, {"stride", 46341}}), {"data"}}},
         "has a kernel of 46341 x 46341, 2147488281 taps, above 2147483647"},
        // 136 outputs, two row chunks of the product, which packs the image matrix whole:
        // 90,000 pixels x 7,803 taps of floats, 2.8 GB.
        {"Convolution of 136 outputs with a 51 x 51 kernel",
         {{"crafted",
           "Convolution",
           params({{"num_output", 136}, {"kernel_size", 51}, {"pad", 25}}, {filled({136, 3, 51, 51}, 0.0f)}),
           {"data"}}},
         "values of working memory, above the bound of 268435456 for one layer",
         true},
        // 60 x 60 outputs, whose groups of 8 pixels straddle rows: the gather table holds
        // an int for each of 68,121 taps of every pixel, 0.98 GB, and each thread packs
        // panels of 204,363 floats a pixel.
        {"Convolution of 16 outputs with a 261 x 261 kernel and stride 5",
         {{"crafted",
           "Convolution",
           params({{"num_output", 16}, {"kernel_size", 261}, {"pad", 130}, {"stride", 5}},
                  {filled({16, 3, 261, 261}, 0.0f)}),
           {"data"}}},
         "values of working memory, above the bound of 268435456 for one layer",
         true},
    };
    vantor_test::TempDir dir;
    const cv::Mat input = zeros({1, 3, kDetectorSide, kDetectorSide});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = withLayersBeforeTheLast(*detector_, c.layers, dir.file("facenet.bin"));
        for (bool fast : {false, true}) {
            dnn_test::KernelMode mode(fast);
            Net net;
            if (c.fastOnly && !fast) {
                ASSERT_TRUE(net.read(bytes.data(), bytes.size()));
                EXPECT_NO_THROW(net.checkFor({{"data", {1, 3, kDetectorSide, kDetectorSide}}}));
                continue;
            }
            try {
                // note: a record the reader refuses fails here, the others when prepared
                ASSERT_TRUE(net.read(bytes.data(), bytes.size()));
                net.prepare({{"data", input}});
                ADD_FAILURE() << "prepared for a pass";
            } catch (const cv::Exception& e) {
                EXPECT_EQ(e.code, cv::Error::StsParseError);
                EXPECT_EQ(e.err.rfind("Network file: layer \"crafted\" ", 0), 0u) << e.err;
                EXPECT_EQ(std::string(e.what()), e.err);
                EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
            }
        }
    }
    // The detection head itself, with a keep_top_k the program's detectors use, passes.
    const std::string bytes = withLayersBeforeTheLast(*detector_, detectionHead(keeping(200)), dir.file("facenet.bin"));
    Net net;
    ASSERT_TRUE(net.read(bytes.data(), bytes.size()));
    EXPECT_NO_THROW(net.prepare({{"data", input}}).forward("detection_out"));
}

}  // namespace
