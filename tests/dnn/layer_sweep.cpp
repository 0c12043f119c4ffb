// A sweep of damaged layers: for every layer type the program's networks use, a small
// network around one layer of that type, then that network with each numeric parameter
// set to 0, -1 and a huge value, with its weights removed or cut to one value, and with
// an input taken from a huge output index; beside them the layer types that are not
// run, with the values that once ended the process. Each network is written by the
// writer, then read, checked for its input shapes (Net::prepare) and run once on a
// small input without and with the fast kernels, in a child process of its own with a
// bounded address space. A refusal by the reader or by the check counts as "refused".
//
// Every case must end in a clear error or a result: a signal, a hang or an allocation
// beyond the bound fails the sweep (exit 1). The summary counts the outcomes; -v lists
// every case, and a second argument keeps the cases whose name contains it.
//
// note: the parent never runs a network, so the children never inherit a started
// thread pool.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "compute/conv.h"
#include "compute/gemva.h"
#include "core/config.h"
#include "dnn/fast_ops.h"
#include "dnn/net.h"
#include "test_support.h"

namespace {

using vantor::dnn::Net;

// 2^30 = 1073741824. It is the huge value for integer keys and also the output index in the "fed
// from output 2^30" cases.
constexpr int64_t kHugeInt = int64_t{1} << 30;
constexpr double kHugeReal = 1e30;
// Address space a child may map beyond what it has at the start.
constexpr size_t kChildMegabytes = 1024;
// Passed to alarm() in each child. The SIGALRM that ends a child is reported as "hang".
constexpr unsigned kChildSeconds = 60;
// Children at a time.
constexpr size_t kChildren = 4;

// One layer under test with what it needs around it.
struct Layer {
    // "layer" for the layer under test, "before" for the ReLU that main inserts ahead of it.
    std::string name;
    std::string type;
    cv::dnn::LayerParams params;
    std::vector<vantor::dnn::LayerPin> inputs;  // lid 0: the network inputs, by index
};

struct Network {
    std::vector<std::string> inputNames;
    // Parallel to inputNames by index. readAndRun pairs them with the names the reader returns,
    // again by index.
    std::vector<std::vector<int>> inputShapes;
    std::vector<Layer> layers;  // ids 1, 2, ... in order; the last is the one under test
};

// The values cycle through five steps of 0.125 from first. With 0.25 they run 0.25, 0.375, 0.5,
// 0.625, 0.75, then start again at 0.25.
cv::Mat blob(const std::vector<int>& shape, float first = 0.25f) {
    cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
    for (size_t i = 0; i < m.total(); ++i) m.ptr<float>()[i] = first + 0.125f * static_cast<float>(i % 5);
    return m;
}

cv::dnn::DictValue ints(const std::vector<int>& v) {
    return cv::dnn::DictValue::arrayInt(v.data(), static_cast<int>(v.size()));
}
cv::dnn::DictValue reals(const std::vector<double>& v) {
    return cv::dnn::DictValue::arrayReal(v.data(), static_cast<int>(v.size()));
}

// A single input "data" (1 x 3 x 8 x 8 unless given) feeds the one layer, as pin {0, 0}: layer id
// 0, input index 0.
Network oneLayer(const std::string& type, const cv::dnn::LayerParams& params, std::vector<int> shape = {1, 3, 8, 8}) {
    Network n;
    n.inputNames = {"data"};
    n.inputShapes = {shape};
    n.layers.push_back({"layer", type, params, {{0, 0}}});
    return n;
}

// The usual form of each layer type, and numeric keys it does not set but reads.
struct Base {
    Network network;
    std::vector<std::string> extraInts;
    std::vector<std::string> extraReals;
};

// Keyed by label, so "Pooling/global" is a second form of the Pooling type. Being a std::map, main
// walks the labels in sorted order.
std::map<std::string, Base> allowedBases() {
    std::map<std::string, Base> bases;
    {
        cv::dnn::LayerParams p;
        p.set("num_output", 8);
        p.set("kernel_size", 3);
        p.set("pad", 1);
        p.set("stride", 1);
        p.set("bias_term", 1);
        // The weights are 8 outputs x 4 channels x 3 x 3, matching the 4-channel input below, and
        // the bias has one value per output.
        p.blobs = {blob({8, 4, 3, 3}), blob({1, 8})};
        bases["Convolution"] = {oneLayer("Convolution", p, {1, 4, 8, 8}),
                                {"group", "num_groups", "dilation", "kernel_h", "kernel_w", "pad_h", "pad_w",
                                 "stride_h", "stride_w", "data_format", "xbl"},
                                {"relu_slope"}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("num_output", 3);
        p.set("bias_term", 1);
        p.set("axis", 1);
        // 16 weights per output, one for each of the 4 x 2 x 2 input values flattened from axis 1.
        p.blobs = {blob({3, 16}), blob({1, 3})};
        bases["InnerProduct"] = {oneLayer("InnerProduct", p, {1, 4, 2, 2}), {"data_format", "transB"}, {"relu_slope"}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("pool", "MAX");
        p.set("kernel_size", 2);
        p.set("stride", 2);
        p.set("pad", 0);
        bases["Pooling"] = {
            oneLayer("Pooling", p),
            {"global_pooling", "ceil_mode", "kernel_h", "kernel_w", "stride_h", "stride_w", "pad_h", "pad_w", "pad_t",
             "pad_b", "pad_l", "pad_r", "pooled_w", "pooled_h", "group_size", "output_dim"},
            {"spatial_scale"}};
        cv::dnn::LayerParams a;
        a.set("pool", "AVE");
        a.set("global_pooling", 1);
        bases["Pooling/global"] = {oneLayer("Pooling", a), {"kernel_size", "stride", "pad"}, {}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("negative_slope", 0.1);
        bases["ReLU"] = {oneLayer("ReLU", p), {}, {}};
    }
    {
        cv::dnn::LayerParams p;
        // One slope for each of the 3 input channels.
        p.blobs = {blob({1, 3})};
        bases["PReLU"] = {oneLayer("PReLU", p), {}, {}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("has_weight", 1);
        p.set("has_bias", 1);
        p.set("eps", 1e-5);
        // Four blobs of 3 values each, one per channel. The second starts from 1.0 instead of
        // 0.25.
        p.blobs = {blob({1, 3}), blob({1, 3}, 1.0f), blob({1, 3}), blob({1, 3})};
        bases["BatchNorm"] = {oneLayer("BatchNorm", p), {"use_global_stats", "scale_bias"}, {}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("power", 2.0);
        p.set("scale", 1.0);
        p.set("shift", 0.5);
        bases["Power"] = {oneLayer("Power", p), {}, {}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("operation", "sum");
        // One coefficient for each of the two inputs.
        p.set("coeff", reals({1.0, -1.0}));
        Network n = oneLayer("Eltwise", p);
        n.layers[0].inputs = {{0, 0}, {0, 0}};
        bases["Eltwise"] = {n, {}, {}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("axis", 1);
        Network n = oneLayer("Concat", p);
        n.layers[0].inputs = {{0, 0}, {0, 0}};
        bases["Concat"] = {n, {"padding"}, {}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("axis", 1);
        // Split points 1 and 2 cut the 3 channels into three slices of one channel each.
        p.set("slice_point", ints({1, 2}));
        bases["Slice"] = {oneLayer("Slice", p), {"num_split", "begin", "end", "size", "steps"}, {}};
    }
    {
        cv::dnn::LayerParams p;
        // 1 x 3 x 8 x 8 is 192 values, so -1 resolves to 192 / 8 = 24 and the output is 1 x 24 x
        // 8.
        p.set("dim", ints({1, -1, 8}));
        bases["Reshape"] = {oneLayer("Reshape", p), {"axis", "num_axes"}, {}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("axis", 1);
        p.set("end_axis", -1);
        bases["Flatten"] = {oneLayer("Flatten", p), {}, {}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("order", ints({0, 2, 3, 1}));
        bases["Permute"] = {oneLayer("Permute", p), {}, {}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("axis", 1);
        bases["Softmax"] = {oneLayer("Softmax", p), {"log_softmax"}, {}};
    }
    {
        cv::dnn::LayerParams p;
        p.set("min_size", 4.0);
        p.set("max_size", 8.0);
        p.set("aspect_ratio", 2.0);
        p.set("flip", 1);
        p.set("clip", 0);
        p.set("variance", reals({0.1, 0.1, 0.2, 0.2}));
        Network n = oneLayer("PriorBox", p, {1, 3, 4, 4});
        n.inputNames.push_back("image");
        n.inputShapes.push_back({1, 3, 16, 16});
        // The first pin is the 4 x 4 map, the second the 16 x 16 image, both network inputs.
        n.layers[0].inputs = {{0, 0}, {0, 1}};
        bases["PriorBox"] = {
            n, {"img_size", "img_h", "img_w", "step_h", "step_w"}, {"step", "offset", "width", "height"}};
    }
    {
        // Priors of a 2 x 2 map with 3 boxes a place: 12 boxes, 2 classes.
        cv::dnn::LayerParams p;
        p.set("num_classes", 2);
        p.set("share_location", 1);
        p.set("background_label_id", 0);
        p.set("nms_threshold", 0.45);
        p.set("top_k", 100);
        p.set("keep_top_k", 50);
        p.set("confidence_threshold", 0.1);
        p.set("code_type", "CENTER_SIZE");
        Network n;
        n.inputNames = {"loc", "conf", "priors"};
        // 12 boxes x 4 coordinates = 48 location values and 12 x 2 classes = 24 confidences. The
        // priors hold two rows of 48.
        n.inputShapes = {{1, 48}, {1, 24}, {1, 2, 48}};
        n.layers.push_back({"layer", "DetectionOutput", p, {{0, 0}, {0, 1}, {0, 2}}});
        // "eta" is listed both as an int and as a real, so main sweeps it in both forms.
        bases["DetectionOutput"] = {n, {"variance_encoded_in_target", "normalized", "clip", "eta"}, {"eta"}};
    }
    return bases;
}

// Types the program does not run, each with the values that once ended the process.
std::vector<std::pair<std::string, Network>> refusedTypes() {
    std::vector<std::pair<std::string, Network>> cases;
    {
        cv::dnn::LayerParams p;
        p.set("num_output", 4);
        p.set("kernel_size", 3);
        p.set("group", 0);
        p.blobs = {blob({3, 4, 3, 3})};
        cases.push_back({"Deconvolution group 0", oneLayer("Deconvolution", p)});
    }
    {
        cv::dnn::LayerParams p;
        p.set("group", 0);
        cases.push_back({"ShuffleChannel group 0", oneLayer("ShuffleChannel", p)});
    }
    {
        cv::dnn::LayerParams p;
        p.set("hidden_size", 4);
        cases.push_back({"GRU without weights", oneLayer("GRU", p, {1, 1, 3})});
    }
    {
        cv::dnn::LayerParams p;
        // 2^24 = 16777216 outputs requested.
        p.set("top_count", int64_t{1} << 24);
        cases.push_back({"Split top_count 2^24", oneLayer("Split", p)});
    }
    return cases;
}

// Builds the network through Net's own writer and returns the written file as bytes, so each child
// reads exactly what the program would read. Layer ids follow the order of n.layers, from 1.
std::string writeNetwork(const Network& n, const std::string& path) {
    Net net;
    net.setInputsNames(n.inputNames);
    for (const Layer& layer : n.layers) {
        const int id = net.addLayer(layer.name, layer.type, layer.params);
        for (size_t k = 0; k < layer.inputs.size(); ++k) {
            // Input k of the new layer takes output oid of layer lid.
            net.connect(layer.inputs[k].lid, layer.inputs[k].oid, id, static_cast<int>(k));
        }
    }
    // One path is shared by every case. Only the returned bytes reach the child, so the next write
    // does not disturb a running case.
    if (!net.write(path.c_str(), 0)) throw std::runtime_error("cannot write " + path);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Outcome of one mode in the child.
enum Outcome { kRan = 0, kRefused = 1, kFailed = 2, kOutOfMemory = 3 };

// Sets the shared kernel state for the mode before reading, so the check and the pass see what the
// program would see. Failures before the pass count as refused and failures during it as errors. A
// bad_alloc or StsNoMem in either phase counts as out of memory.
Outcome readAndRun(const std::string& bytes, const std::vector<std::vector<int>>& shapes, bool fast) {
    OLD_MODE = fast ? 0 : 1;
    g_pfnconv = fast ? fast_conv : nullptr;
    g_pfngemva = fast ? gemva : nullptr;
    Net net;
    try {
        if (!net.read(bytes.data(), bytes.size())) return kRefused;
        // Checked for its input shapes as the program checks a network before it runs.
        std::vector<std::pair<std::string, cv::Mat>> inputs;
        // Stops at the shorter of the two lists, so a network that reads back with fewer inputs
        // gets fewer blobs and prepare decides what happens.
        for (size_t i = 0; i < shapes.size() && i < net.inputNames().size(); ++i) {
            inputs.emplace_back(net.inputNames()[i], blob(shapes[i], -0.5f));
        }
        net.prepare(inputs);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (const cv::Exception& e) {
        return e.code == cv::Error::StsNoMem ? kOutOfMemory : kRefused;
    } catch (const std::exception&) {
        return kRefused;
    }
    try {
        cv::dnn::Net& runnable = net.net();
        std::vector<cv::Mat> outputs;
        // Runs every unconnected output, so each terminal layer is computed.
        runnable.forward(outputs, runnable.getUnconnectedOutLayersNames());
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (const cv::Exception& e) {
        return e.code == cv::Error::StsNoMem ? kOutOfMemory : kFailed;
    } catch (const std::exception&) {
        return kFailed;
    }
    return kRan;
}

struct Result {
    std::string outcome;
    bool bad = false;
    // ru_maxrss is in kilobytes on Linux, hence the division by 1024.
    long maxRssMb = 0;
};

const char* outcomeName(int o) {
    static const char* names[] = {"ran", "refused", "error", "out of memory"};
    // Any value outside 0 to 3 becomes "?".
    return o >= 0 && o <= 3 ? names[o] : "?";
}

// Starts one case in a child process of its own.
pid_t startChild(const std::string& bytes, const std::vector<std::vector<int>>& shapes) {
    // Flushed before fork so that buffered output is not written twice, once by the parent and
    // once by the child.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // 1024 << 20 = 1073741824 bytes.
        vantor_test::limitAddressSpace(kChildMegabytes << 20);
        alarm(kChildSeconds);
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        // One thread, so each child uses a single core while kChildren of them run side by side.
        cv::setNumThreads(1);
        const Outcome stock = readAndRun(bytes, shapes, false);
        // Without AVX the fast result copies the stock one, so the two halves of the status agree.
        const Outcome fast = cv::checkHardwareSupport(CV_CPU_AVX) ? readAndRun(bytes, shapes, true) : stock;
        std::fflush(nullptr);
        // For example, stock refused (1) and fast ran (0) give status 4, and both out of memory
        // give 15. _exit skips the child's static destructors and atexit handlers.
        _exit(stock * 4 + fast);
    }
    return pid;
}

Result resultOf(int status, const rusage& usage) {
    Result r;
    r.maxRssMb = usage.ru_maxrss / 1024;
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        r.outcome = sig == SIGALRM ? "hang" : std::string("signal ") + strsignal(sig);
        r.bad = true;
        return r;
    }
    const int code = WEXITSTATUS(status);
    // Status 6 decodes as stock 1 and fast 2, printed "refused / fast error".
    const int stock = code / 4, fast = code % 4;
    r.outcome = stock == fast ? outcomeName(stock) : std::string(outcomeName(stock)) + " / fast " + outcomeName(fast);
    // A status of 16 or more did not come from the child's own _exit encoding. That, or running
    // out of memory in either mode, fails the case.
    r.bad = code >= 16 || stock == kOutOfMemory || fast == kOutOfMemory;
    return r;
}

// A copy of the layer under test with one change.
Network changed(const Network& base, const std::function<void(Layer&)>& change) {
    Network n = base;
    change(n.layers.back());
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    ensureVantorInitialized(argv[0], "", false);
    // -v is recognised only as the first argument, so a filter always needs a first argument
    // before it.
    const bool verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
    const std::string only = argc > 2 ? argv[2] : "";
    vantor_test::TempDir dir;
    const std::string path = dir.file("net.bin");

    std::vector<std::pair<std::string, Network>> cases;
    for (const auto& entry : allowedBases()) {
        const std::string& label = entry.first;
        const Base& base = entry.second;
        const cv::dnn::LayerParams& params = base.network.layers.back().params;
        cases.push_back({label + " as built", base.network});
        std::vector<std::pair<std::string, bool>> keys;  // key, real
        for (auto it = params.begin(); it != params.end(); ++it) {
            // String values such as "pool" or "code_type" are skipped. Any non-int value is swept
            // as a real.
            if (!it->second.isString()) keys.push_back({it->first, !it->second.isInt()});
        }
        for (const std::string& key : base.extraInts) {
            if (!params.has(key)) keys.push_back({key, false});
        }
        for (const std::string& key : base.extraReals) {
            if (!params.has(key)) keys.push_back({key, true});
        }
        for (const auto& key : keys) {
            // Three cases per key: 0, -1, and then 1e30 for reals or 2^30 for ints.
            for (const double value : {0.0, -1.0, key.second ? kHugeReal : static_cast<double>(kHugeInt)}) {
                // %g prints the huge values as 1e+30 and 1.07374e+09.
                const std::string what = label + " " + key.first + " " + cv::format("%g", value);
                cases.push_back({what, changed(base.network, [&](Layer& layer) {
                                     const bool has = layer.params.has(key.first);
                                     // Keeps the length of an existing array, at least one. A key
                                     // the layer lacks gets a single value.
                                     const int count = has ? std::max(layer.params.get(key.first).size(), 1) : 1;
                                     if (key.second) {
                                         std::vector<double> v(static_cast<size_t>(count), 1.0);
                                         for (int i = 0; i < count && has; ++i)
                                             v[i] = layer.params.get(key.first).get<double>(i);
                                         // Only the first element changes. Slice's slice_point {1,
                                         // 2} with the huge value becomes {1073741824, 2}, and
                                         // Eltwise's coeff {1, -1} with 0 becomes {0, -1}.
                                         v[0] = value;
                                         layer.params.set(key.first, reals(v));
                                     } else {
                                         std::vector<int64_t> v(static_cast<size_t>(count), 1);
                                         for (int i = 0; i < count && has; ++i)
                                             v[i] = layer.params.get(key.first).get<int64_t>(i);
                                         v[0] = static_cast<int64_t>(value);
                                         layer.params.set(key.first, cv::dnn::DictValue::arrayInt(v.data(), count));
                                     }
                                 })});
            }
        }
        const size_t blobs = params.blobs.size();
        if (blobs > 0) {
            cases.push_back(
                {label + " without weights", changed(base.network, [](Layer& l) { l.params.blobs.clear(); })});
            for (size_t b = 0; b < blobs; ++b) {
                cases.push_back(
                    {label + " blob " + std::to_string(b) + " of one value", changed(base.network, [b](Layer& l) {
                         // Each blob in turn becomes a single value, with the others left as they
                         // are.
                         l.params.blobs[b] = blob({1, 1});
                     })});
            }
            if (blobs > 1) {
                // Only for layers that carry more than one blob, such as a weight and a bias.
                cases.push_back({label + " with its first blob only",
                                 changed(base.network, [](Layer& l) { l.params.blobs.resize(1); })});
            }
        }
        Network fed = base.network;
        // The inserted ReLU becomes id 1, fed from the tested layer's first input. Any other
        // inputs still point at the network inputs.
        fed.layers.insert(fed.layers.begin(),
                          Layer{"before", "ReLU", cv::dnn::LayerParams(), {fed.layers[0].inputs[0]}});
        // Output index 2^30 of the ReLU, which has one output.
        fed.layers.back().inputs[0] = {1, static_cast<int>(kHugeInt)};
        cases.push_back({label + " fed from output 2^30 of a layer", fed});
        cases.push_back({label + " without inputs", changed(base.network, [](Layer& l) { l.inputs.clear(); })});
    }
    for (const auto& c : refusedTypes()) cases.push_back(c);

    int failures = 0;
    std::map<std::string, int> counts;
    std::map<pid_t, std::string> running;
    // Waits for any child, tallies its outcome under its text or under "FAILED (...)", and prints
    // the case when verbose or bad. A failed wait exits with status 2.
    const auto collect = [&] {
        int status = 0;
        rusage usage{};
        const pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid <= 0) std::exit(2);
        const Result r = resultOf(status, usage);
        ++counts[r.bad ? "FAILED (" + r.outcome + ")" : r.outcome];
        if (r.bad) ++failures;
        if (verbose || r.bad) {
            std::printf("%-50s %s, %ld MB%s\n", running[pid].c_str(), r.outcome.c_str(), r.maxRssMb,
                        r.bad ? "  <-- FAILED" : "");
        }
        running.erase(pid);
    };
    for (const auto& c : cases) {
        // A substring filter on the case name.
        if (!only.empty() && c.first.find(only) == std::string::npos) continue;
        std::string bytes;
        try {
            bytes = writeNetwork(c.second, path);
        } catch (const std::exception& e) {
            // A network the writer cannot produce counts as a failure without starting a child.
            std::printf("%-50s not written: %s\n", c.first.c_str(), e.what());
            ++failures;
            continue;
        }
        while (running.size() >= kChildren) collect();
        const pid_t pid = startChild(bytes, c.second.inputShapes);
        if (pid < 0) {
            std::perror("fork");
            // Status 2, apart from the 1 that reports failed cases.
            return 2;
        }
        running[pid] = c.first;
    }
    while (!running.empty()) collect();
    std::printf("%zu cases:", cases.size());
    for (const auto& entry : counts) std::printf(" %d %s;", entry.second, entry.first.c_str());
    std::printf("\n");
    // Exits 0 only when no case failed or went unwritten.
    return failures == 0 ? 0 : 1;
}
