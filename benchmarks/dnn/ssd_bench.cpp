// An SSD-sized detector (300x300 input, about 2.6 GFLOP: a reduced VGG trunk, four
// feature maps with location and confidence heads, priors and the detection output)
// run three ways on the same weights: OpenCV's own DNN layers in a plain cv::dnn::Net,
// and the network module's file read with the fast kernels installed, with float and
// with 8-bit weights. Each on one thread and on every thread (OpenCV's thread count
// for OpenCV, the task pool's for ours; the other is held at 1).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>

#include "compute/task_pool.h"
#include "dnn/dnn_init.h"
#include "dnn/net.h"

namespace {

using vantor::dnn::Net;

// Builds the benchmark network layer by layer on a Net it borrows, drawing every weight from its
// own generator with seed 1, so each build of buildSsd yields identical weights and the OpenCV,
// float and 8-bit runs all compare the same network.
class Builder {
public:
    // Naming the inputs first makes layer id 0 the "data" input, which conv1 and every PriorBox
    // take as source 0.
    explicit Builder(Net& net) : net_(net) { net_.setInputsNames({"data"}); }

    // Adds a convolution with weights M x C x k x k scaled by sqrt(2 / (C*k*k)); for conv1 (C=3,
    // k=3) that is sqrt(2/27), about 0.27. Biases are drawn uniformly in [-0.1, 0.1). The
    // "relu_slope" of 0 is what stockNet turns into a separate ReLU layer.
    int conv(const std::string& name, int from, int C, int M, int k, int stride, int pad) {
        cv::dnn::LayerParams p;
        p.set("num_output", M);
        p.set("kernel_size", k);
        p.set("stride", stride);
        p.set("pad", pad);
        p.set("relu_slope", 0.0f);
        const int size[] = {M, C, k, k};
        cv::Mat w(4, size, CV_32F);
        const float scale = std::sqrt(2.0f / static_cast<float>(C * k * k));
        // The 4-D Mat is continuous, so its elements are filled through one flat pointer in
        // row-major order.
        for (size_t i = 0; i < w.total(); ++i) w.ptr<float>()[i] = dist_(rng_) * scale;
        cv::Mat b(1, M, CV_32F);
        for (int i = 0; i < M; ++i) b.at<float>(i) = dist_(rng_) * 0.1f;
        p.blobs = {w, b};
        return add(name, "Convolution", p, {from});
    }
    int pool(const std::string& name, int from) {
        cv::dnn::LayerParams p;
        p.set("pool", "MAX");
        p.set("kernel_size", 2);
        p.set("stride", 2);
        return add(name, "Pooling", p, {from});
    }
    // Input k of the new layer is wired to output 0 of from[k], so the order of from decides the
    // port order; DetectionOutput relies on this.
    int add(const std::string& name, const std::string& type, const cv::dnn::LayerParams& p,
            const std::vector<int>& from) {
        const int id = net_.addLayer(name, type, p);
        for (size_t k = 0; k < from.size(); ++k) net_.connect(from[k], 0, id, static_cast<int>(k));
        return id;
    }
    // Wraps one integer array under key, as Permute, Flatten, Concat, Reshape and Softmax expect.
    static cv::dnn::LayerParams ints(const std::string& key, std::vector<int> v) {
        cv::dnn::LayerParams p;
        p.set(key, cv::dnn::DictValue::arrayInt(v.data(), static_cast<int>(v.size())));
        return p;
    }

private:
    Net& net_;
    std::mt19937 rng_{1};
    std::uniform_real_distribution<float> dist_{-1.0f, 1.0f};
};

void buildSsd(Net& net) {
    Builder b(net);
    // Trailing numbers give the spatial side after the layer: (300 + 2*1 - 3) / 2 + 1 = 150.
    int x = b.conv("conv1", 0, 3, 32, 3, 2, 1);       // 150
    x = b.conv("conv2", x, 32, 64, 3, 1, 1);
    x = b.pool("pool2", x);                           // 75
    x = b.conv("conv3", x, 64, 128, 3, 1, 1);
    x = b.pool("pool3", x);                           // 38
    const int f1 = b.conv("conv4", x, 128, 128, 3, 1, 1);
    x = b.pool("pool4", f1);                          // 19
    const int f2 = b.conv("conv5", x, 128, 256, 3, 1, 1);
    x = b.conv("conv6_1", f2, 256, 128, 1, 1, 0);
    // The stride-2 convolution takes 19 to (19 + 2 - 3) / 2 + 1 = 10; conv7_2 takes 10 to 5 the
    // same way.
    const int f3 = b.conv("conv6_2", x, 128, 256, 3, 2, 1);  // 10
    x = b.conv("conv7_1", f3, 256, 64, 1, 1, 0);
    const int f4 = b.conv("conv7_2", x, 64, 128, 3, 2, 1);   // 5

    // The four heads read the maps at sides 38, 19, 10 and 5, from the widest to the coarsest.
    const int maps[] = {f1, f2, f3, f4};
    const int channels[] = {128, 256, 256, 128};
    const float minSizes[] = {30, 60, 111, 162};
    std::vector<int> locs, confs, priors;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        // Four priors per location, two classes.
        const int loc = b.conv("loc" + n, maps[i], channels[i], 16, 3, 1, 1);
        // 8 outputs are four priors times two class scores; the 16 of loc are four priors times
        // four box coordinates. Four priors follow from min_size, max_size and aspect ratio 2 with
        // its flip.
        const int conf = b.conv("conf" + n, maps[i], channels[i], 8, 3, 1, 1);
        // Permuting NCHW to NHWC before flattening keeps each location's values together, matching
        // the order of the priors.
        locs.push_back(b.add("loc_flat" + n, "Flatten", Builder::ints("axis", {1}),
                             {b.add("loc_perm" + n, "Permute", Builder::ints("order", {0, 2, 3, 1}), {loc})}));
        confs.push_back(b.add("conf_flat" + n, "Flatten", Builder::ints("axis", {1}),
                              {b.add("conf_perm" + n, "Permute", Builder::ints("order", {0, 2, 3, 1}), {conf})}));
        cv::dnn::LayerParams prior;
        prior.set("min_size", minSizes[i]);
        prior.set("max_size", minSizes[i] * 1.8f);
        prior.set("aspect_ratio", 2.0f);
        prior.set("flip", 1);
        std::vector<double> variance{0.1, 0.1, 0.2, 0.2};
        prior.set("variance", cv::dnn::DictValue::arrayReal(variance.data(), 4));
        // PriorBox reads the feature map for the grid and the input for the image size.
        priors.push_back(b.add("prior" + n, "PriorBox", prior, {maps[i], 0}));
    }
    const auto concat = [&](const std::string& name, int axis, const std::vector<int>& from) {
        return b.add(name, "Concat", Builder::ints("axis", {axis}), from);
    };
    const int loc = concat("loc", 1, locs);
    const int conf = concat("conf", 1, confs);
    // Priors are concatenated on axis 2, while loc and conf are flattened per image and joined on
    // axis 1.
    const int prior = concat("priors", 2, priors);
    // dim {0, -1, 2} keeps the batch and groups scores in pairs, so the softmax on axis 2
    // normalises the two classes of each prior.
    const int confShape = b.add("conf_reshape", "Reshape", Builder::ints("dim", {0, -1, 2}), {conf});
    const int softmax = b.add("conf_softmax", "Softmax", Builder::ints("axis", {2}), {confShape});
    const int confOut = b.add("conf_out", "Flatten", Builder::ints("axis", {1}), {softmax});
    cv::dnn::LayerParams det;
    det.set("num_classes", 2);
    det.set("share_location", 1);
    det.set("background_label_id", 0);
    det.set("nms_threshold", 0.45f);
    det.set("top_k", 400);
    det.set("keep_top_k", 200);
    det.set("confidence_threshold", 0.5f);
    det.set("code_type", "CENTER_SIZE");
    b.add("detection_out", "DetectionOutput", det, {loc, confOut, prior});
}

// The input is built once and returned as a shared header, so every call and every benchmark feeds
// the same tensor without copying it.
cv::Mat image() {
    static cv::Mat input = [] {
        cv::Mat m(std::vector<int>{1, 3, 300, 300}, CV_32F);
        cv::randu(m, -1.0f, 1.0f);
        return m;
    }();
    return input;
}

// The same layers in a plain cv::dnn::Net, OpenCV's own implementations throughout.
cv::dnn::Net stockNet(const Net& net) {
    cv::dnn::Net stock;
    stock.setInputsNames(net.inputNames());
    // Maps our layer ids to the stock net's ids, with the input fixed at 0.
    std::map<int, int> ids{{0, 0}};
    for (const auto& entry : net.layers()) {
        if (entry.first == 0) continue;
        cv::dnn::LayerParams p = entry.second.params;
        // The convolution is added without relu_slope; a ReLU layer follows it, and ids points at
        // that ReLU, so consumers read the activated output.
        p.erase("relu_slope");
        ids[entry.first] = stock.addLayer(entry.second.name, entry.second.type, p);
        if (entry.second.params.has("relu_slope")) {
            cv::dnn::LayerParams relu;
            ids[entry.first] = stock.addLayer(entry.second.name + "_relu", "ReLU", relu);
            stock.connect(stock.getLayerId(entry.second.name), 0, ids[entry.first], 0);
        }
    }
    // Edges are wired in a second pass, once every layer exists; each edge targets the named layer
    // itself, the convolution rather than its ReLU.
    for (const auto& entry : net.layers()) {
        for (size_t k = 0; k < entry.second.inputs.size(); ++k) {
            const auto& pin = entry.second.inputs[k];
            stock.connect(ids.at(pin.lid), pin.oid, stock.getLayerId(entry.second.name), static_cast<int>(k));
        }
    }
    return stock;
}

int threadsOf(benchmark::State& state) {
    // Argument 0 selects every processor the system reports.
    return state.range(0) == 0 ? static_cast<int>(GetSystemProcessorsNumber()) : static_cast<int>(state.range(0));
}

void BM_opencv_ssd(benchmark::State& state) {
    Net net;
    buildSsd(net);
    cv::dnn::Net stock = stockNet(net);
    // The thread count is restored afterwards so that later benchmarks start from the default.
    const int saved = cv::getNumThreads();
    cv::setNumThreads(threadsOf(state));
    stock.setInput(image());
    // A forward pass outside the timed loop keeps set-up and first-run allocation out of the
    // figures.
    stock.forward();
    for (auto _ : state) {
        stock.setInput(image());
        benchmark::DoNotOptimize(stock.forward());
    }
    cv::setNumThreads(saved);
}

// quant: 0 float, 1 8-bit weights.
void BM_vantor_ssd(benchmark::State& state) {
    Net net;
    buildSsd(net);
    // The process id in the name keeps concurrent runs from sharing one file.
    const std::string path = "/tmp/vantor_ssd_bench_" + std::to_string(getpid()) + ".bin";
    // The second argument picks float (0) or 8-bit weights (1) in the written file.
    if (!net.write(path.c_str(), static_cast<int>(state.range(1)))) {
        state.SkipWithError("cannot write the network file");
        return;
    }
    Net fast;
    const bool read = fast.read(path.c_str());
    // The file is deleted whether or not the read succeeded.
    std::remove(path.c_str());
    if (!read) {
        state.SkipWithError("cannot read the network file");
        return;
    }
    const size_t savedPool = NUM_THREADS;
    const int savedCv = cv::getNumThreads();
    // Only the task pool is scaled; OpenCV is held at one thread so that its loops do not compete
    // with the pool.
    NUM_THREADS = static_cast<size_t>(threadsOf(state));
    cv::setNumThreads(1);
    cv::dnn::Net& run = fast.net();
    run.setInput(image(), "data");
    run.forward();
    for (auto _ : state) {
        run.setInput(image(), "data");
        benchmark::DoNotOptimize(run.forward());
    }
    NUM_THREADS = savedPool;
    cv::setNumThreads(savedCv);
}

}  // namespace

// Argument 0: threads (0 = every processor); second argument of ours: quantisation.
BENCHMARK(BM_opencv_ssd)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// Pairs are {threads, quantisation}: one thread and every thread, first with float weights and
// then with 8-bit weights.
BENCHMARK(BM_vantor_ssd)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    // The program's start-up: the task pool and the fast kernels, before any network.
    const DnnInit init(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
