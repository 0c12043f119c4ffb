// What one pass of a network costs for given input shapes: every layer's output shapes,
// the values of all outputs together and the elementary operations, computed here for
// each layer type the reader keeps, in 64-bit arithmetic that saturates instead of
// wrapping. OpenCV's own shape inference is not used: it multiplies sizes in int, which
// a crafted layer wraps (a PriorBox of many sizes), and its first forward pass
// allocates whatever it computed.
//
// A shape here is an upper bound of what the layer gives where the layer's rule leaves
// room (a slice by begin and end, priors both by sizes and by widths), and exact
// otherwise. A layer whose input its parameters cannot take (a kernel beyond its
// padded input, BatchNorm statistics of other channels than its input's, a fully
// connected layer's weight rows of another length than its input) is refused here as
// well: OpenCV's layers index their weights by the input's channels, and a fully
// connected one fails its pass on an input its weights do not fit.
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/network_limits.h"
#include "dnn/layer_rules.h"
#include "dnn/layers.h"
#include "dnn/net.h"

namespace vantor {
namespace dnn {
namespace {

constexpr int64_t kSaturated = INT64_MAX;

int64_t mul(int64_t a, int64_t b) {
    int64_t r;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) return kSaturated;
    return r;
}

int64_t add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return kSaturated;
    return r;
}

int64_t valuesOf(const TensorShape& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n = mul(n, d);
    return n;
}

std::string countText(int64_t n) { return n == kSaturated ? std::string("more than 2^63") : std::to_string(n); }

std::string shapeText(const TensorShape& shape) {
    std::string s;
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? " x " : "") + std::to_string(shape[i]);
    return s.empty() ? "a scalar" : s;
}

[[noreturn]] void refuse(const LayerRecord& record, const std::string& what) {
    failNetworkFile("layer \"" + record.name + "\" " + what);
}

const cv::dnn::LayerParams& paramsOf(const LayerRecord& record) { return record.params; }

int64_t intParam(const LayerRecord& record, const char* key, int64_t fallback) {
    return paramsOf(record).has(key) ? paramsOf(record).get(key).get<int64_t>(0) : fallback;
}

int listSize(const LayerRecord& record, const char* key) {
    return paramsOf(record).has(key) ? paramsOf(record).get(key).size() : 0;
}

// (height, width) from "<single>" (one or two values), overridden by "<key>_h", "<key>_w".
void pairParam(const LayerRecord& record, const std::string& key, const std::string& single, int64_t fallback,
               int64_t& h, int64_t& w) {
    h = w = fallback;
    if (paramsOf(record).has(single)) {
        const cv::dnn::DictValue& v = paramsOf(record).get(single);
        h = v.get<int64_t>(0);
        w = v.size() >= 2 ? v.get<int64_t>(1) : h;
    }
    h = intParam(record, (key + "_h").c_str(), h);
    w = intParam(record, (key + "_w").c_str(), w);
}

// An axis of a tensor of `dims` dimensions, negative counting from the end; `extra` 1
// for an axis that may stand right after the last dimension.
int64_t axisOf(const LayerRecord& record, const char* key, int64_t fallback, size_t dims, int extra = 0) {
    const int64_t given = intParam(record, key, fallback);
    const int64_t n = static_cast<int64_t>(dims) + extra;
    const int64_t axis = given < 0 ? given + n : given;
    if (axis < 0 || axis >= n) {
        refuse(record, "has " + std::string(key) + " " + std::to_string(given) + " for its input of " +
                           std::to_string(dims) + " dimensions");
    }
    return axis;
}

const TensorShape& needDims(const LayerRecord& record, const TensorShape& in, size_t least, size_t most) {
    if (in.size() < least || in.size() > most) {
        refuse(record, "takes an input of " + shapeText(in) + ", where " + record.type + " takes " +
                           (least == most ? std::to_string(least) : std::to_string(least) + " or more") +
                           " dimensions");
    }
    return in;
}

// Channels of the input, against a per-channel list of the layer's own (PReLU's slopes,
// BatchNorm's statistics).
void checkChannels(const LayerRecord& record, const TensorShape& in, int64_t perChannel, const char* what,
                   bool oneForAll) {
    needDims(record, in, 2, SIZE_MAX);
    if (perChannel == in[1] || (oneForAll && perChannel == 1)) return;
    refuse(record, "has " + std::to_string(perChannel) + " " + what + " for its input of " + std::to_string(in[1]) +
                       " channels (" + shapeText(in) + ")");
}

// Output size along one axis of a sliding window; refuses a window beyond the padded
// input.
int64_t windowOutput(const LayerRecord& record, const char* axis, int64_t in, int64_t padBefore, int64_t padAfter,
                     int64_t extent, int64_t stride, bool ceilMode, const std::string& padMode) {
    if (padMode == "SAME") return (in + stride - 1) / stride;
    const int64_t padded = padMode.empty() ? in + padBefore + padAfter : in;
    if (extent > padded) {
        refuse(record, "has a kernel " + std::to_string(extent) + " " + axis + " beyond its padded input of " +
                           std::to_string(padded));
    }
    const int64_t span = padded - extent;
    int64_t out = (ceilMode ? (span + stride - 1) / stride : span / stride) + 1;
    // A window that would start in the padding after the input is dropped.
    if (ceilMode && padBefore + padAfter > 0 && padMode.empty() && (out - 1) * stride >= in + padBefore) --out;
    return std::max<int64_t>(out, 1);
}

struct Window {
    int64_t kh = 0, kw = 0;  // extent, dilation included
    int64_t taps = 0;        // kernel area without dilation
    int64_t sh = 1, sw = 1;  // strides
    int64_t pt = 0, pb = 0, pl = 0, pr = 0;
};

Window windowOf(const LayerRecord& record, bool dilated, int64_t weightKh, int64_t weightKw) {
    Window w;
    int64_t kh, kw, dh = 1, dw = 1;
    pairParam(record, "kernel", "kernel_size", 0, kh, kw);
    if (kh == 0) kh = weightKh;
    if (kw == 0) kw = weightKw;
    if (kh < 1 || kw < 1) refuse(record, "has no kernel size");
    if (dilated) pairParam(record, "dilation", "dilation", 1, dh, dw);
    w.kh = add(mul(dh, kh - 1), 1);
    w.kw = add(mul(dw, kw - 1), 1);
    w.taps = mul(kh, kw);
    pairParam(record, "stride", "stride", 1, w.sh, w.sw);
    int64_t ph, pw;
    pairParam(record, "pad", "pad", 0, ph, pw);
    w.pt = intParam(record, "pad_t", ph);
    w.pb = intParam(record, "pad_b", ph);
    w.pl = intParam(record, "pad_l", pw);
    w.pr = intParam(record, "pad_r", pw);
    return w;
}

TensorShape slidingOutput(const LayerRecord& record, const TensorShape& in, const Window& w, int64_t channels,
                          bool ceilMode) {
    const std::string padMode = paramsOf(record).get<std::string>("pad_mode", "");
    const int64_t oh = windowOutput(record, "high", in[2], w.pt, w.pb, w.kh, w.sh, ceilMode, padMode);
    const int64_t ow = windowOutput(record, "wide", in[3], w.pl, w.pr, w.kw, w.sw, ceilMode, padMode);
    return {in[0], channels, oh, ow};
}

struct Outcome {
    std::vector<TensorShape> outputs;
    int64_t operations = 0;  // before the outputs' own share is added
    int64_t working = 0;     // values the layer allocates for its pass besides its outputs
};

Outcome convolution(const LayerRecord& record, const std::vector<TensorShape>& in) {
    const TensorShape& x = needDims(record, in[0], 4, 4);
    const cv::Mat& weights = record.params.blobs[0];
    const int64_t perGroup = weights.size[1];
    if (x[1] % perGroup != 0) {
        refuse(record, "takes an input of " + std::to_string(x[1]) + " channels (" + shapeText(x) +
                           "), which its weights of " + std::to_string(perGroup) + " channels a group do not divide");
    }
    const Window w = windowOf(record, true, weights.size[2], weights.size[3]);
    Outcome o;
    o.outputs = {slidingOutput(record, x, w, weights.size[0], false)};
    o.operations = mul(valuesOf(o.outputs[0]), mul(perGroup, w.taps));
    // The fast kernel's packing of the image matrix and its gather table, counted in
    // values of 4 bytes (floats and int offsets).
    const size_t bytes = convolutionWorkingBytes(record.params, record.new_mode, x);
    o.working = static_cast<int64_t>(std::min<size_t>(bytes / 4 + (bytes % 4 != 0), kSaturated));
    return o;
}

// Operations of one tap of an average: OpenCV's average pooling reads its input through
// a table of an int a tap, which a kernel beyond the cache misses at every tap (measured:
// 14 ns a tap over 8192 x 8192, 35 ns for a global average of that size, against some
// 0.5 ns for a multiply-add of a convolution).
constexpr int64_t kAverageTapOperations = 64;

Outcome pooling(const LayerRecord& record, const std::vector<TensorShape>& in) {
    const TensorShape& x = needDims(record, in[0], 4, 4);
    Outcome o;
    const bool max = paramsOf(record).get<std::string>("pool", "MAX") == "MAX";
    int64_t taps;
    if (paramsOf(record).get<bool>("global_pooling", false)) {
        o.outputs = {{x[0], x[1], 1, 1}};
        taps = mul(x[2], x[3]);
    } else {
        const Window w = windowOf(record, false, 0, 0);
        o.outputs = {slidingOutput(record, x, w, x[1], paramsOf(record).get<bool>("ceil_mode", true))};
        taps = w.taps;
    }
    o.operations = mul(valuesOf(o.outputs[0]), max ? taps : mul(taps, kAverageTapOperations));
    // OpenCV's average pooling keeps an int for each tap of the kernel; its max pooling
    // gives the position of each maximum as a second output.
    if (max) {
        o.outputs.push_back(o.outputs[0]);
    } else {
        o.working = taps;
    }
    return o;
}

Outcome innerProduct(const LayerRecord& record, const std::vector<TensorShape>& in) {
    const TensorShape& x = in[0];
    const int64_t axis = axisOf(record, "axis", 1, x.size());
    const int64_t outputs = intParam(record, "num_output", 1);
    TensorShape y(x.begin(), x.begin() + axis);
    y.push_back(outputs);
    int64_t inner = 1;
    for (size_t d = static_cast<size_t>(axis); d < x.size(); ++d) inner = mul(inner, x[d]);
    // Each output is a row of weights over the input's values from the axis on.
    const int64_t columns = static_cast<int64_t>(record.params.blobs[0].total()) / std::max<int64_t>(outputs, 1);
    if (inner != columns) {
        refuse(record, "takes an input of " + shapeText(x) + ", " + countText(inner) + " values from axis " +
                           std::to_string(axis) + ", where its weights take " + std::to_string(columns));
    }
    Outcome o;
    o.outputs = {y};
    o.operations = mul(valuesOf(y), inner);
    return o;
}

Outcome concat(const LayerRecord& record, const std::vector<TensorShape>& in) {
    const size_t dims = in[0].size();
    const int64_t axis = axisOf(record, "axis", 1, dims);
    TensorShape y = in[0];
    y[axis] = 0;
    for (const TensorShape& x : in) {
        if (x.size() != dims) {
            refuse(record, "takes inputs of " + shapeText(in[0]) + " and " + shapeText(x) +
                               ", which have different numbers of dimensions");
        }
        for (size_t d = 0; d < dims; ++d)
            y[d] = static_cast<int64_t>(d) == axis ? add(y[d], x[d]) : std::max(y[d], x[d]);
    }
    return {{y}, 0};
}

Outcome eltwise(const LayerRecord& record, const std::vector<TensorShape>& in) {
    TensorShape y = in[0];
    for (const TensorShape& x : in) {
        if (x.size() > y.size()) y.resize(x.size(), 1);
        for (size_t d = 0; d < x.size(); ++d) y[d] = std::max(y[d], x[d]);
    }
    return {{y}, mul(valuesOf(y), static_cast<int64_t>(in.size()) - 1)};
}

Outcome slice(const LayerRecord& record, const std::vector<TensorShape>& in, int64_t takers) {
    const TensorShape& x = in[0];
    const int64_t axis = axisOf(record, "axis", 1, x.size());
    const int64_t length = x[axis];
    std::vector<int64_t> parts;
    const cv::dnn::LayerParams& p = record.params;
    if (p.has("begin") || p.has("end") || p.has("size")) {
        parts.assign(static_cast<size_t>(std::max<int64_t>(takers, 1)), length);
    } else if (p.has("slice_point")) {
        const cv::dnn::DictValue& points = p.get("slice_point");
        int64_t from = 0;
        for (int i = 0; i < points.size(); ++i) {
            const int64_t at = points.get<int64_t>(i);
            if (at > length) {
                refuse(record, "has slice point " + std::to_string(at) + " beyond its input's " +
                                   std::to_string(length) + " along axis " + std::to_string(axis));
            }
            parts.push_back(at - from);
            from = at;
        }
        parts.push_back(length - from);
    } else {
        const int64_t n = p.has("num_split") ? intParam(record, "num_split", 1) : std::max<int64_t>(takers, 1);
        if (n > length) {
            refuse(record, "splits its input's " + std::to_string(length) + " along axis " + std::to_string(axis) +
                               " into " + std::to_string(n) + " parts");
        }
        parts.assign(static_cast<size_t>(n), (length + n - 1) / n);
    }
    Outcome o;
    for (int64_t part : parts) {
        TensorShape y = x;
        y[axis] = part;
        o.outputs.push_back(y);
    }
    return o;
}

Outcome reshape(const LayerRecord& record, const std::vector<TensorShape>& in) {
    const TensorShape& x = in[0];
    const int64_t total = valuesOf(x);
    if (!paramsOf(record).has("dim")) return {{x}, 0};
    const cv::dnn::DictValue& dim = paramsOf(record).get("dim");
    const int64_t axis = axisOf(record, "axis", 0, x.size(), 1);
    const int64_t numAxes = intParam(record, "num_axes", -1);
    const int64_t end = numAxes < 0 ? static_cast<int64_t>(x.size()) : axis + numAxes;
    if (end > static_cast<int64_t>(x.size())) {
        refuse(record, "has num_axes " + std::to_string(numAxes) + " beyond its input of " + shapeText(x));
    }
    TensorShape y(x.begin(), x.begin() + axis);
    int inferred = -1;
    for (int i = 0; i < dim.size(); ++i) {
        int64_t d = dim.get<int64_t>(i);
        if (d == 0) {
            if (axis + i >= static_cast<int64_t>(x.size()))
                refuse(record, "copies a dimension its input does not have");
            d = x[axis + i];
        }
        if (d == -1) inferred = static_cast<int>(y.size());
        y.push_back(d);
    }
    y.insert(y.end(), x.begin() + end, x.end());
    int64_t known = 1;
    for (size_t i = 0; i < y.size(); ++i) {
        if (static_cast<int>(i) != inferred) known = mul(known, y[i]);
    }
    if (inferred >= 0 && known > 0 && total % known == 0) y[inferred] = total / known;
    if (valuesOf(y) != total) {
        refuse(record, "reshapes its input of " + shapeText(x) + " (" + std::to_string(total) + " values) into " +
                           shapeText(y));
    }
    return {{y}, 0};
}

Outcome flatten(const LayerRecord& record, const std::vector<TensorShape>& in) {
    const TensorShape& x = in[0];
    const int64_t first = axisOf(record, "axis", 1, x.size());
    const int64_t last = axisOf(record, "end_axis", -1, x.size());
    if (first > last) refuse(record, "has axis " + std::to_string(first) + " after its end_axis");
    TensorShape y(x.begin(), x.begin() + first);
    int64_t n = 1;
    for (int64_t d = first; d <= last; ++d) n = mul(n, x[d]);
    y.push_back(n);
    y.insert(y.end(), x.begin() + last + 1, x.end());
    return {{y}, 0};
}

Outcome permute(const LayerRecord& record, const std::vector<TensorShape>& in) {
    const TensorShape& x = in[0];
    const int n = listSize(record, "order");
    if (static_cast<size_t>(n) > x.size()) {
        refuse(record, "has an order of " + std::to_string(n) + " axes for its input of " + shapeText(x));
    }
    std::vector<bool> used(x.size(), false);
    TensorShape y;
    for (int i = 0; i < n; ++i) {
        const int64_t axis = paramsOf(record).get("order").get<int64_t>(i);
        used[static_cast<size_t>(axis)] = true;
        y.push_back(x[static_cast<size_t>(axis)]);
    }
    for (size_t d = 0; d < x.size(); ++d) {
        if (!used[d]) y.push_back(x[d]);
    }
    return {{y}, 0};
}

Outcome priorBox(const LayerRecord& record, const std::vector<TensorShape>& in) {
    const TensorShape& map = needDims(record, in[0], 4, 4);
    const cv::dnn::LayerParams& p = record.params;
    // Aspect ratios: 1, then each given one that is new, and its inverse when flipped;
    // in float, as the layer keeps them (ratios apart by less than 1e-6 as given may be
    // a step of float apart).
    std::vector<float> ratios = {1.0f};
    const bool flip = p.get<bool>("flip", true);
    for (int i = 0; i < listSize(record, "aspect_ratio"); ++i) {
        const float r = p.get("aspect_ratio").get<float>(i);
        bool known = false;
        for (float q : ratios) known = known || std::fabs(q - r) < 1e-6;
        if (known) continue;
        ratios.push_back(r);
        if (flip) ratios.push_back(1.0f / r);
    }
    int64_t priors = add(mul(static_cast<int64_t>(ratios.size()), std::max(listSize(record, "min_size"), 1)),
                         listSize(record, "max_size"));
    priors = add(priors, listSize(record, "width"));
    // n offsets (as many for each axis, by the reader's rule) take 2 (n - 1) places a
    // prior in the layer's output.
    const int64_t offsets = listSize(record, "offset_h");
    priors = mul(priors, std::max<int64_t>(1, 2 * (offsets - 1)));
    const int64_t coordinates = mul(mul(mul(priors, map[2]), map[3]), 4);
    if (coordinates >= (int64_t{1} << 31)) {
        refuse(record, "gives " + std::to_string(priors) + " priors a place on its map of " + std::to_string(map[2]) +
                           " x " + std::to_string(map[3]) + ": " + std::to_string(coordinates) +
                           " coordinates, not below 2^31");
    }
    return {{{1, 2, coordinates}}, 0};
}

// Values of one image of a batch (all dimensions after the first).
int64_t perImage(const LayerRecord& record, const TensorShape& x) {
    needDims(record, x, 2, SIZE_MAX);
    return valuesOf(TensorShape(x.begin() + 1, x.end()));
}

// Elementary operations of one overlap test between two boxes in suppression (areas,
// the intersection's corners, a division, the comparison): 16, the measured cost of a
// pair against that of a multiply-add.
constexpr int64_t kSuppressionPairOperations = 16;
// Values the layer keeps for each box of each location class: the location as read and
// as decoded, each in a record of 9 values (measured: 1,000 classes of their own
// locations on 65,536 priors take some 72 bytes a box); and for each score a copy and
// its place in the sorted candidates.
constexpr int64_t kValuesPerBox = 18;
constexpr int64_t kValuesPerScore = 3;

Outcome detectionOutput(const LayerRecord& record, const std::vector<TensorShape>& in) {
    const int64_t batch = in[0].empty() ? 1 : in[0][0];
    const int64_t priors = needDims(record, in[2], 3, 3)[2] / 4;
    const int64_t classes = intParam(record, "num_classes", 1);
    const int64_t locationClasses = paramsOf(record).get<bool>("share_location", true) ? 1 : classes;
    const int64_t keep = intParam(record, "keep_top_k", -1);
    const int64_t topK = intParam(record, "top_k", -1);
    // OpenCV's layer checks these in int, which a count of classes wraps; it then
    // allocates by the classes.
    const int64_t locations = perImage(record, in[0]), confidences = perImage(record, in[1]);
    if (locations != mul(mul(priors, locationClasses), 4)) {
        refuse(record, "takes " + countText(locations) + " location values an image for " + std::to_string(priors) +
                           " priors of " + std::to_string(locationClasses) + " location classes, where " +
                           countText(mul(mul(priors, locationClasses), 4)) + " are needed");
    }
    if (confidences != mul(priors, classes)) {
        refuse(record, "takes " + countText(confidences) + " confidences an image for " + std::to_string(priors) +
                           " priors of " + std::to_string(classes) + " classes, where " +
                           countText(mul(priors, classes)) + " are needed");
    }
    const int64_t kept = keep > 0 ? keep : mul(priors, classes);
    Outcome o;
    o.outputs = {{1, 1, mul(batch, kept), 7}};
    // Decoding and sorting every score, then suppression among each class's candidates,
    // each against every other at worst.
    const int64_t candidates = topK > 0 ? std::min(topK, priors) : priors;
    const int64_t scores = add(valuesOf(in[0]), valuesOf(in[1]));
    const int64_t pairs = mul(mul(batch, classes), mul(candidates, candidates));
    o.operations = add(mul(scores, 64), mul(pairs, kSuppressionPairOperations));
    o.working = add(mul(mul(mul(batch, priors), locationClasses), kValuesPerBox),
                    mul(mul(mul(batch, priors), classes), kValuesPerScore));
    return o;
}

// Outputs of one layer for its input shapes.
Outcome layerOutputs(const LayerRecord& record, const std::vector<TensorShape>& in, int64_t takers) {
    const std::string& type = record.type;
    if (type == "Convolution") return convolution(record, in);
    if (type == "Pooling") return pooling(record, in);
    if (type == "InnerProduct") return innerProduct(record, in);
    if (type == "Concat") return concat(record, in);
    if (type == "Eltwise") return eltwise(record, in);
    if (type == "Slice") return slice(record, in, takers);
    if (type == "Reshape") return reshape(record, in);
    if (type == "Flatten") return flatten(record, in);
    if (type == "Permute") return permute(record, in);
    if (type == "PriorBox") return priorBox(record, in);
    if (type == "DetectionOutput") return detectionOutput(record, in);
    if (type == "PReLU") {
        checkChannels(record, in[0], static_cast<int64_t>(record.params.blobs[0].total()), "slopes", true);
    } else if (type == "BatchNorm") {
        checkChannels(record, in[0], static_cast<int64_t>(record.params.blobs[0].total()), "means", false);
    }
    // ReLU, PReLU, Power, BatchNorm, Softmax: one value out per value in; a softmax
    // takes a few operations a value.
    return {{in[0]}, type == "Softmax" ? mul(valuesOf(in[0]), 4) : 0};
}

}  // namespace

NetworkCost Net::cost(const std::vector<cv::dnn::MatShape>& inputShapes) const {
    NetworkCost cost;
    std::map<int, int64_t> takers;  // highest output index taken + 1, per layer
    for (const auto& entry : layers_) {
        for (const LayerPin& pin : entry.second.inputs)
            takers[pin.lid] = std::max<int64_t>(takers[pin.lid], pin.oid + 1);
    }
    std::vector<TensorShape>& given = cost.outputs[0];
    for (const cv::dnn::MatShape& shape : inputShapes) given.emplace_back(shape.begin(), shape.end());
    for (const auto& entry : layers_) {
        const LayerRecord& record = entry.second;
        if (record.id == 0) continue;
        std::vector<TensorShape> in;
        for (const LayerPin& pin : record.inputs) {
            const auto producer = cost.outputs.find(pin.lid);
            if (pin.lid == 0) {
                if (static_cast<size_t>(pin.oid) >= given.size() || given[pin.oid].empty()) {
                    refuse(record,
                           "takes network input " + std::to_string(pin.oid) + ", which the program does not give");
                }
            } else if (producer == cost.outputs.end() || pin.lid >= record.id) {
                refuse(record, "takes the output of a layer that comes after it");
            }
            const std::vector<TensorShape>& outs = cost.outputs.at(pin.lid);
            if (static_cast<size_t>(pin.oid) >= outs.size()) {
                refuse(record, "takes output " + std::to_string(pin.oid) + " of a layer that gives " +
                                   std::to_string(outs.size()));
            }
            in.push_back(outs[pin.oid]);
        }
        if (in.empty()) refuse(record, "has no input");
        Outcome o = layerOutputs(record, in, takers[record.id]);
        int64_t values = 0;
        for (const TensorShape& y : o.outputs) {
            const int64_t n = valuesOf(y);
            for (int64_t d : y) {
                if (d < 1) refuse(record, "gives an output of " + shapeText(y) + ", which holds no values");
            }
            if (n > kMaxLayerOutputValues) {
                refuse(record, "gives an output of " + shapeText(y) + ", " + countText(n) +
                                   " values, above the bound of " + std::to_string(kMaxLayerOutputValues) +
                                   " for one layer");
            }
            values = add(values, n);
        }
        if (o.working > kMaxLayerOutputValues) {
            refuse(record, "keeps " + countText(o.working) + " values of working memory, above the bound of " +
                               std::to_string(kMaxLayerOutputValues) + " for one layer");
        }
        values = add(values, o.working);
        cost.values = add(cost.values, values);
        if (cost.values > kMaxNetworkValues) {
            refuse(record, "brings the values of the network's outputs to " + countText(cost.values) +
                               ", above the bound of " + std::to_string(kMaxNetworkValues));
        }
        cost.operations = add(cost.operations, add(o.operations, values));
        if (cost.operations > kMaxNetworkOperations) {
            refuse(record, "brings the operations of one pass to " + countText(cost.operations) +
                               ", above the bound of " + std::to_string(kMaxNetworkOperations));
        }
        cost.outputs[record.id] = std::move(o.outputs);
    }
    return cost;
}

void Net::checkFor(const std::vector<std::pair<std::string, cv::dnn::MatShape>>& inputs) {
    std::vector<cv::dnn::MatShape> shapes(inputNames_.size());
    for (const auto& input : inputs) {
        const auto at = std::find(inputNames_.begin(), inputNames_.end(), input.first);
        if (at == inputNames_.end()) {
            CV_Error(cv::Error::StsObjectNotFound, "Network has no input named \"" + input.first + "\"");
        }
        shapes[static_cast<size_t>(at - inputNames_.begin())] = input.second;
    }
    if (checked_ && shapes == checkedShapes_) return;
    try {
        cost(shapes);
    } catch (...) {
        rethrowNamingNetwork(name_);
    }
    checkedShapes_ = shapes;
    checked_ = true;
}

cv::dnn::Net& Net::prepare(const std::vector<std::pair<std::string, cv::Mat>>& inputs) {
    std::vector<std::pair<std::string, cv::dnn::MatShape>> shapes;
    for (const auto& input : inputs) {
        const cv::Mat& blob = input.second;
        shapes.emplace_back(input.first, cv::dnn::MatShape(blob.size.p, blob.size.p + blob.dims));
    }
    checkFor(shapes);
    cv::dnn::Net& runnable = net();
    for (const auto& input : inputs) runnable.setInput(input.second, input.first);
    return runnable;
}

}  // namespace dnn
}  // namespace vantor
