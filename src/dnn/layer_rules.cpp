// The layer types a network file may name and what each needs of its record. The
// limits follow what the layers do with the values: a size or count they divide by is
// 1 or more, a padding lies inside the kernel (beyond it the output grows with no weight
// behind it), an axis stays within the dimensions a tensor can have, a list indexed per
// value (Permute's order, PriorBox's variances, Eltwise's coefficients) has the length
// the layer indexes, and the blobs have the count, type and sizes the layer reads.
#include "dnn/layer_rules.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/core.hpp>
#include <set>
#include <vector>

#include "dnn/weight_layout.h"

namespace vantor {
namespace dnn {
namespace {

// The type name of the layer that stands for the network's own inputs. Only the record with id 0
// may carry it.
const char* const kInputLayerType = "__NetInputLayer__";
// A tensor has at most 32 dimensions (OpenCV's CV_MAX_DIM); axes count from either end.
constexpr int64_t kMaxAxis = 32;

// Prefix for every refusal, e.g. layer "conv1" followed by the complaint.
std::string layerText(const LayerRecord& record) { return "layer \"" + record.name + "\" "; }

// Always throws, through failNetworkFile. Callers rely on this: code after a failed test, such as
// the indexing of seen in the Permute check, never runs on a refused value.
[[noreturn]] void failLayer(const LayerRecord& record, const std::string& what) {
    failNetworkFile(layerText(record) + what);
}

// An inclusive range for one integer key; every value of a list parameter must lie in it.
struct IntRange {
    const char* key;
    int64_t least;
    int64_t most;
};

// Kernel sizes and strides are 1 or more because the layers divide by them or build their output
// from them.
const std::vector<IntRange> kSizes = {{"kernel_size", 1, INT_MAX}, {"kernel_h", 1, INT_MAX}, {"kernel_w", 1, INT_MAX},
                                      {"stride", 1, INT_MAX},      {"stride_h", 1, INT_MAX}, {"stride_w", 1, INT_MAX}};
const std::vector<IntRange> kPads = {{"pad", 0, INT_MAX},   {"pad_h", 0, INT_MAX}, {"pad_w", 0, INT_MAX},
                                     {"pad_t", 0, INT_MAX}, {"pad_b", 0, INT_MAX}, {"pad_l", 0, INT_MAX},
                                     {"pad_r", 0, INT_MAX}};

// Concatenates the parts in order, keeping any duplicate keys.
std::vector<IntRange> joined(std::vector<std::vector<IntRange>> parts) {
    std::vector<IntRange> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Integer parameters of each type and their ranges; a key the type does not read is not
// listed. Types without an entry read no integer that needs a range.
const std::map<std::string, std::vector<IntRange>>& integerRanges() {
    // A function-local static, built once on first use. Both the range check and integerKeys read
    // this same table.
    static const std::map<std::string, std::vector<IntRange>> table = {
        {"Convolution", joined({kSizes,
                                kPads,
                                {{"dilation", 1, INT_MAX},
                                 {"dilation_h", 1, INT_MAX},
                                 {"dilation_w", 1, INT_MAX},
                                 {"num_output", 1, INT_MAX},
                                 {"group", 1, INT_MAX},
                                 {"num_groups", 1, INT_MAX}}})},
        {"Pooling", joined({kSizes, kPads})},
        {"InnerProduct", {{"num_output", 1, INT_MAX}, {"axis", -kMaxAxis, kMaxAxis - 1}}},
        {"Concat", {{"axis", -kMaxAxis, kMaxAxis - 1}}},
        {"Softmax", {{"axis", -kMaxAxis, kMaxAxis - 1}}},
        {"Flatten", {{"axis", -kMaxAxis, kMaxAxis - 1}, {"end_axis", -kMaxAxis, kMaxAxis - 1}}},
        {"Slice", {{"axis", -kMaxAxis, kMaxAxis - 1}, {"slice_point", 1, INT_MAX}, {"num_split", 1, INT_MAX}}},
        {"Reshape", {{"axis", -kMaxAxis, kMaxAxis}, {"num_axes", -1, kMaxAxis}, {"dim", -1, INT_MAX}}},
        {"Permute", {{"order", 0, kMaxAxis - 1}}},
        {"PriorBox",
         {{"img_size", 0, INT_MAX},
          {"img_h", 0, INT_MAX},
          {"img_w", 0, INT_MAX},
          {"step_h", 1, INT_MAX},
          {"step_w", 1, INT_MAX}}},
        // keep_top_k -1 ("every detection") makes OpenCV's layer write past the output it
        // allocates (a corrupted heap, then a crash); a network keeps a count of 1 or more.
        {"DetectionOutput",
         {{"num_classes", 1, INT_MAX},
          {"background_label_id", -1, INT_MAX},
          {"top_k", -1, INT_MAX},
          {"keep_top_k", 1, INT_MAX}}},
    };
    return table;
}

// Parameters read as integers by every type that has them; a real given for one must be a
// whole number within 64 bits (OpenCV converts it with a plain cast, undefined beyond).
const std::vector<std::string>& integerKeys() {
    // Built once: the fixed keys plus every key named in integerRanges. The set sorts them and
    // drops repeats, so "axis" or "num_output" appears once even though several types list it.
    static const std::vector<std::string> keys = [] {
        std::set<std::string> all = {"data_format", "new_mode", "xbl", "bias_term", "global_pooling"};
        for (const auto& entry : integerRanges()) {
            for (const IntRange& range : entry.second) all.insert(range.key);
        }
        return std::vector<std::string>(all.begin(), all.end());
    }();
    return keys;
}

// Value i of an integer parameter, as the layers take it.
int64_t intValue(const cv::dnn::DictValue& value, int i) { return value.get<int64_t>(i); }

// Integer parameter `key` of the record, or `fallback` when absent.
int64_t intParam(const LayerRecord& record, const char* key, int64_t fallback) {
    // Takes only the first value of a list parameter.
    return record.params.has(key) ? intValue(record.params.get(key), 0) : fallback;
}

void checkRealsAreIntegers(const LayerRecord& record) {
    for (const std::string& key : integerKeys()) {
        if (!record.params.has(key)) continue;
        const cv::dnn::DictValue& value = record.params.get(key);
        // Only values held as reals need the test; values held as integers need none.
        if (!value.isReal() || value.isInt()) continue;
        for (int i = 0; i < value.size(); ++i) {
            const double x = value.get<double>(i);
            // The bound is strict. 9.2e18 passes, while 9.3e18 is refused before any later
            // conversion to int64_t could go out of range. A NaN fails the comparison but is let
            // through by the isnan test.
            if (!(std::abs(x) < 0x1p63) && !std::isnan(x)) {
                failLayer(record, "has " + key + " " + cv::format("%g", x) + ", beyond any integer a layer can take");
            }
        }
    }
}

// A type missing from the table has nothing to check here. Every value of a list is tested, e.g.
// each element of Permute's order.
void checkIntegerRanges(const LayerRecord& record) {
    const auto it = integerRanges().find(record.type);
    if (it == integerRanges().end()) return;
    for (const IntRange& range : it->second) {
        if (!record.params.has(range.key)) continue;
        const cv::dnn::DictValue& value = record.params.get(range.key);
        for (int i = 0; i < value.size(); ++i) {
            // Safe to convert only because checkRealsAreIntegers has already refused reals beyond
            // 64 bits; checkLayerParams runs the two in that order.
            const int64_t v = intValue(value, i);
            if (v < range.least) {
                failLayer(record, "has " + std::string(range.key) + " " + std::to_string(v) + ", below " +
                                      std::to_string(range.least));
            }
            if (v > range.most) {
                failLayer(record, "has " + std::string(range.key) + " " + std::to_string(v) + ", above " +
                                      std::to_string(range.most));
            }
        }
    }
}

// (height, width) of `single` (one or two values), overridden by "<key>_h" and
// "<key>_w"; `fallback` where none is given.
void pairParam(const LayerRecord& record, const std::string& key, const std::string& single, int64_t fallback,
               int64_t& h, int64_t& w) {
    // Worked case: kernel_size [3, 5] gives 3 x 5, and a single 3 gives 3 x 3. Adding kernel_h 7
    // to [3, 5] gives 7 x 5. With neither given, both sides stay at fallback.
    h = w = fallback;
    if (record.params.has(single)) {
        const cv::dnn::DictValue& v = record.params.get(single);
        h = intValue(v, 0);
        w = v.size() >= 2 ? intValue(v, 1) : h;
    }
    h = intParam(record, (key + "_h").c_str(), h);
    w = intParam(record, (key + "_w").c_str(), w);
}

// Paddings inside the kernel's extent: a padding beyond it adds output that sees no
// input, as large as the padding.
void checkPaddingsInsideTheKernel(const LayerRecord& record, bool dilated) {
    int64_t kh, kw, dh = 1, dw = 1;
    pairParam(record, "kernel", "kernel_size", 0, kh, kw);
    // kernel_size and its _h/_w forms are absent here, so both sides kept the fallback 0.
    if (kh == 0 || kw == 0) return;  // the layer refuses a missing kernel itself
    if (dilated) pairParam(record, "dilation", "dilation", 1, dh, dw);
    // The extent is the span the dilated kernel covers. A 3-tap kernel with dilation 2 spans
    // 2*(3-1)+1 = 5, so pads of 0 to 4 pass and 5 is refused. Pooling passes dilated false and
    // keeps dilation 1, so its extent is the kernel itself.
    const int64_t extentH = dh * (kh - 1) + 1, extentW = dw * (kw - 1) + 1;
    const struct {
        const char* key;
        int64_t extent;
    } pads[] = {{"pad", std::min(extentH, extentW)},
                {"pad_h", extentH},
                {"pad_t", extentH},
                {"pad_b", extentH},
                {"pad_w", extentW},
                {"pad_l", extentW},
                {"pad_r", extentW}};
    for (const auto& pad : pads) {
        if (!record.params.has(pad.key)) continue;
        const cv::dnn::DictValue& value = record.params.get(pad.key);
        for (int i = 0; i < value.size(); ++i) {
            const int64_t v = intValue(value, i);
            if (v >= pad.extent) {
                failLayer(record, "has " + std::string(pad.key) + " " + std::to_string(v) +
                                      ", not below its kernel's " + std::to_string(pad.extent));
            }
        }
    }
}

// !(x > 0) refuses zero, negatives and NaN; isfinite then refuses infinity.
void checkPositiveReals(const LayerRecord& record, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        if (!record.params.has(key)) continue;
        const cv::dnn::DictValue& value = record.params.get(key);
        for (int i = 0; i < value.size(); ++i) {
            const double x = value.get<double>(i);
            if (!(x > 0) || !std::isfinite(x))
                failLayer(record, "has " + key + " " + cv::format("%g", x) + ", not above 0");
        }
    }
}

// Count of values of a list parameter; 0 when absent.
int listSize(const LayerRecord& record, const char* key) {
    // Used to compare list lengths, where an absent list counts as empty.
    return record.params.has(key) ? record.params.get(key).size() : 0;
}

// Checks that tie several parameters of one type together and that no single range can express.
void checkTypeSpecificParams(const LayerRecord& record) {
    const std::string& type = record.type;
    const cv::dnn::LayerParams& params = record.params;
    if (type == "Convolution") {
        checkPaddingsInsideTheKernel(record, true);
    } else if (type == "Pooling") {
        // A missing "pool" counts as MAX.
        const std::string pool = params.get<std::string>("pool", "MAX");
        if (pool != "MAX" && pool != "AVE") failLayer(record, "has pool \"" + pool + "\" (MAX or AVE expected)");
        // Global pooling takes the whole input, so its kernel and paddings are not checked.
        if (!params.get<bool>("global_pooling", false)) {
            checkPaddingsInsideTheKernel(record, false);
            // OpenCV's pooling counts the kernel's taps in int.
            int64_t kh, kw;
            pairParam(record, "kernel", "kernel_size", 0, kh, kw);
            // Both sides are at most INT_MAX after the range check, so the product fits in
            // int64_t. A 65536 x 65536 kernel, 4294967296 taps, is refused.
            if (kh * kw > INT_MAX) {
                failLayer(record, "has a kernel of " + std::to_string(kh) + " x " + std::to_string(kw) + ", " +
                                      std::to_string(kh * kw) + " taps, above " + std::to_string(INT_MAX));
            }
        }
    } else if (type == "Slice") {
        if (params.has("slice_point")) {
            const cv::dnn::DictValue& points = params.get("slice_point");
            for (int i = 1; i < points.size(); ++i) {
                // Points must strictly increase: [1, 3] passes, while [2, 2] and [3, 1] are
                // refused.
                if (intValue(points, i) <= intValue(points, i - 1))
                    failLayer(record, "has slice points that do not increase");
            }
        }
    } else if (type == "Reshape") {
        // At most 32 values, one per dimension a tensor can have.
        if (listSize(record, "dim") > kMaxAxis) failLayer(record, "has more dim values than a tensor has dimensions");
        if (params.has("dim")) {
            const cv::dnn::DictValue& dim = params.get("dim");
            int inferred = 0;
            int64_t total = 1;
            for (int i = 0; i < dim.size(); ++i) {
                const int64_t d = intValue(dim, i);
                if (d == -1) ++inferred;
                // Only positive values enter the product; 0 and -1 stand for dimensions taken from
                // the input. The test follows each multiplication, so total stays at or below
                // INT_MAX before the next factor and never overflows int64_t.
                if (d > 0) total *= d;
                if (total > INT_MAX) failLayer(record, "has dim values whose product exceeds any tensor");
            }
            // Only one dimension can be inferred from the others.
            if (inferred > 1) failLayer(record, "has more than one dim value of -1");
        }
    } else if (type == "Permute") {
        if (params.has("order")) {
            const cv::dnn::DictValue& order = params.get("order");
            std::vector<bool> seen(static_cast<size_t>(order.size()), false);
            for (int i = 0; i < order.size(); ++i) {
                const int64_t axis = intValue(order, i);
                // The range check has already kept each value at 0 or more. This test refuses
                // values at or past the list's length and repeats, before seen is indexed. [0, 2,
                // 1] passes; [0, 0, 1] and [0, 3, 1] are refused.
                if (axis >= order.size() || seen[static_cast<size_t>(axis)]) {
                    failLayer(record, "has an order that is not a permutation of its axes");
                }
                seen[static_cast<size_t>(axis)] = true;
            }
        }
    } else if (type == "PriorBox") {
        checkPositiveReals(record, {"min_size", "max_size", "aspect_ratio", "width", "height", "variance", "step"});
        const int variances = listSize(record, "variance");
        // Either one variance for all four box coordinates or one for each.
        if (variances != 0 && variances != 1 && variances != 4) {
            failLayer(record, "has " + std::to_string(variances) + " variance values (1 or 4 expected)");
        }
        // Widths and heights pair up by position.
        if (listSize(record, "width") != listSize(record, "height")) {
            failLayer(record, "has unlike counts of width and height values");
        }
        // OpenCV's layer takes offsets for both axes or for neither, as many of each; it
        // sizes its output by the count less one, in unsigned arithmetic that an empty
        // list wraps.
        const int offsetsH = listSize(record, "offset_h"), offsetsW = listSize(record, "offset_w");
        // Refused when either list is present and the counts differ, or when both are given with
        // no values.
        if ((params.has("offset_h") || params.has("offset_w")) && (offsetsH != offsetsW || offsetsH == 0)) {
            failLayer(record, "has " + std::to_string(offsetsH) + " offset_h and " + std::to_string(offsetsW) +
                                  " offset_w values (as many of each, 1 or more, expected)");
        }
    } else if (type == "DetectionOutput") {
        // Absent values default to 0 and 1, so a record with neither passes. With num_classes 21,
        // ids up to 20 pass and 21 is refused; -1 is allowed by the range check.
        if (intParam(record, "background_label_id", 0) >= intParam(record, "num_classes", 1)) {
            failLayer(record, "has background_label_id " + std::to_string(intParam(record, "background_label_id", 0)) +
                                  ", not below num_classes " + std::to_string(intParam(record, "num_classes", 1)));
        }
    }
}

// Singular or plural form for messages.
std::string blobCountText(size_t n) { return std::to_string(n) + (n == 1 ? " weight blob" : " weight blobs"); }

// Starts at `from` so that blob 0 can be left out where quantised weights hold 8- or 16-bit
// values.
void checkFloatBlobs(const LayerRecord& record, size_t from) {
    for (size_t i = from; i < record.params.blobs.size(); ++i) {
        if (record.params.blobs[i].type() != CV_32F) {
            failLayer(record, "has a weight blob " + std::to_string(i) + " that is not of 32-bit floats");
        }
    }
}

// Compares the blob's element count with the count the layer reads per output or channel.
void checkBlobTotal(const LayerRecord& record, size_t index, size_t expected, const char* what) {
    const size_t total = record.params.blobs[index].total();
    if (total != expected) {
        failLayer(record, "has " + std::to_string(total) + " " + what + " values, where " + std::to_string(expected) +
                              " are needed");
    }
}

void checkConvolutionWeights(const LayerRecord& record) {
    const std::vector<cv::Mat>& blobs = record.params.blobs;
    if (blobs.empty() || blobs.size() > 4) {
        failLayer(record, "has " + blobCountText(blobs.size()) + ", where Convolution takes 1 to 4");
    }
    const cv::Mat& w = blobs[0];
    // The weights must have four dimensions and some values, because w.size[0], [2] and [3] are
    // read below.
    if (w.dims != 4 || w.total() == 0) {
        failLayer(record, "has weights of " + std::to_string(w.dims) + " dimensions, where Convolution takes 4");
    }
    // The first dimension of the weights is the count of outputs.
    const int64_t outputs = w.size[0];
    int64_t kh, kw;
    pairParam(record, "kernel", "kernel_size", 0, kh, kw);
    // A kernel of 0 means none was given; only a given kernel must match the weights. E.g.
    // kernel_size 3 against 5x5 weights is refused.
    if ((kh != 0 && kh != w.size[2]) || (kw != 0 && kw != w.size[3])) {
        failLayer(record, "has weights of a " + std::to_string(w.size[2]) + "x" + std::to_string(w.size[3]) +
                              " kernel for its kernel of " + std::to_string(kh) + "x" + std::to_string(kw));
    }
    // With num_output absent, the fallback is the weights' own count, so the test passes.
    if (intParam(record, "num_output", outputs) != outputs) {
        failLayer(record, "has weights of " + std::to_string(outputs) + " outputs for its num_output " +
                              std::to_string(intParam(record, "num_output", outputs)));
    }
    for (const char* key : {"group", "num_groups"}) {
        const int64_t groups = intParam(record, key, 1);
        // Groups are 1 or more once the range check has passed the record. Worked case: 64 outputs
        // pass group 4 and are refused with group 3.
        if (outputs % groups != 0) {
            failLayer(record, "has " + std::to_string(outputs) + " outputs, not a multiple of its " + key + " " +
                                  std::to_string(groups));
        }
    }
    checkFloatBlobs(record, 1);
    // [weights, bias, scale] or, quantised, [weights, bias, range] and [weights, bias, scale, range].
    const bool quantised = intParam(record, "data_format", kWeightsFloat) >= kWeights8;
    for (size_t i = 1; i < blobs.size(); ++i) {
        // When quantised, the last blob is the range, which is checked elsewhere together with the
        // data format.
        if (quantised && i + 1 == blobs.size()) continue;  // the range, checked with the data format
        // Blob 1 is the bias and any later one a scale; each holds one value per output.
        checkBlobTotal(record, i, static_cast<size_t>(outputs), i == 1 ? "bias" : "scale");
    }
}

void checkInnerProductWeights(const LayerRecord& record) {
    const std::vector<cv::Mat>& blobs = record.params.blobs;
    const bool quantised = intParam(record, "data_format", kWeightsFloat) >= kWeights8;
    // Quantised weights take exactly weights, bias and range. Float weights take the weights and
    // an optional bias.
    if (quantised ? blobs.size() != 3 : (blobs.empty() || blobs.size() > 2)) {
        failLayer(record,
                  "has " + blobCountText(blobs.size()) + ", where InnerProduct takes 1 or 2 (3 when quantised)");
    }
    const int64_t outputs = intParam(record, "num_output", 0);
    const cv::Mat& w = blobs[0];
    // outputs == 0 is tested first, so the modulo never divides by zero. 1000 weights with
    // num_output 10 give rows of 100; with num_output 3 they are refused.
    if (w.dims < 2 || outputs == 0 || w.total() == 0 || w.total() % static_cast<size_t>(outputs) != 0) {
        failLayer(record, "has " + std::to_string(w.total()) + " weights, not rows of equal length for num_output " +
                              std::to_string(outputs));
    }
    checkFloatBlobs(record, 1);
    // The bias is checked whenever bias_term holds (true by default) or a second blob is there.
    // That includes every quantised record, which has three blobs.
    if (record.params.get<bool>("bias_term", true) || blobs.size() >= 2) {
        if (blobs.size() < 2) failLayer(record, "has no bias blob but bias_term");
        checkBlobTotal(record, 1, static_cast<size_t>(outputs), "bias");
    }
}

void checkBatchNormWeights(const LayerRecord& record) {
    const std::vector<cv::Mat>& blobs = record.params.blobs;
    const bool scaleBias = record.params.get<bool>("scale_bias", false);
    const bool hasWeight = scaleBias || record.params.get<bool>("has_weight", false);
    const bool hasBias = scaleBias || record.params.get<bool>("has_bias", false);
    // [mean, variance], then the weight and the bias where asked for, else an optional
    // factor of the statistics.
    const size_t least = 2 + (hasWeight ? 1 : 0) + (hasBias ? 1 : 0);
    // Worked case: scale_bias needs exactly 4 blobs; has_weight alone needs exactly 3. With
    // neither flag, 2 or 3 blobs pass, the third being the statistics factor.
    const size_t most = hasWeight || hasBias ? least : 3;
    if (blobs.size() < least || blobs.size() > most) {
        failLayer(record, "has " + blobCountText(blobs.size()) + ", where this BatchNorm takes " +
                              std::to_string(least) + (most > least ? " or " + std::to_string(most) : ""));
    }
    checkFloatBlobs(record, 0);
    const size_t channels = blobs[0].total();
    if (channels == 0) failLayer(record, "has no mean values");
    for (size_t i = 1; i < least; ++i) checkBlobTotal(record, i, channels, i == 1 ? "variance" : "scale or shift");
    // An optional factor of the statistics must hold at least one value.
    if (blobs.size() > least && blobs[least].total() == 0) failLayer(record, "has an empty statistics factor");
}

// Inputs a layer of the type takes: at least `least`, at most `most`.
void checkInputCount(const LayerRecord& record, size_t least, size_t most) {
    const size_t n = record.inputs.size();
    if (n >= least && n <= most) return;
    std::string expected = std::to_string(least);
    // Produces "2 or more" for an open upper bound, "1 to 3" for a closed range and just "3" when
    // both bounds match.
    if (most != least) expected += most == SIZE_MAX ? " or more" : " to " + std::to_string(most);
    failLayer(record, "has " + std::to_string(n) + (n == 1 ? " input" : " inputs") + ", where " + record.type +
                          " takes " + expected);
}

}  // namespace

// The prefix marks refusals made by these checks, so rethrowNamingNetwork can recognise them and
// put a file name in.
const char kUnnamedNetworkFile[] = "Network file: ";

void failNetworkFile(const std::string& what) {
    cv::Exception refusal(cv::Error::StsParseError, kUnnamedNetworkFile + what, CV_Func, __FILE__, __LINE__);
    // The constructor builds msg from the function, file and line; copying err over it leaves only
    // the plain refusal text in what().
    refusal.msg = refusal.err;
    throw refusal;
}

// Must be called from inside a catch block: the bare throw rethrows the exception being handled,
// and with none active the program terminates.
void rethrowNamingNetwork(const std::string& name) {
    try {
        throw;
    } catch (cv::Exception& e) {
        const std::string unnamed = kUnnamedNetworkFile;
        // Only parse errors that begin with the prefix are renamed. "Network file: layer "x" ..."
        // becomes "Network file <name>: layer "x" ...". Other exceptions go on unchanged, and
        // exceptions that are not cv::Exception pass the handler by.
        if (!name.empty() && e.code == cv::Error::StsParseError && e.err.rfind(unnamed, 0) == 0) {
            e.err = "Network file " + name + ": " + e.err.substr(unnamed.size());
            e.msg = e.err;
        }
        throw;
    }
}

void checkLayerType(const LayerRecord& record) {
    static const std::set<std::string> allowed = {
        "Convolution", "InnerProduct", "Pooling", "ReLU",    "PReLU",   "BatchNorm", "Power",    "Eltwise",
        "Concat",      "Slice",        "Reshape", "Flatten", "Permute", "Softmax",   "PriorBox", "DetectionOutput"};
    // The network's input layer is the one record allowed a type outside the list.
    if (record.id == 0 && record.type == kInputLayerType) return;
    if (allowed.count(record.type) == 0) {
        failLayer(record, "has type \"" + record.type + "\", which this program does not run");
    }
}

// Order matters: reals are checked for integer range before any value is converted to int64_t, and
// ranges are checked before the type-specific tests, which rely on them, e.g. Permute's
// non-negative order values.
void checkLayerParams(const LayerRecord& record) {
    checkRealsAreIntegers(record);
    checkIntegerRanges(record);
    checkTypeSpecificParams(record);
}

void checkLayerWeightsAndInputs(const LayerRecord& record) {
    const std::string& type = record.type;
    // The network's input layer has neither weights nor inputs to check.
    if (record.id == 0) return;
    if (type == "Convolution") {
        checkConvolutionWeights(record);
    } else if (type == "InnerProduct") {
        checkInnerProductWeights(record);
    } else if (type == "BatchNorm") {
        checkBatchNormWeights(record);
    } else if (type == "PReLU") {
        if (record.params.blobs.size() != 1 || record.params.blobs[0].total() == 0) {
            failLayer(record, "has " + blobCountText(record.params.blobs.size()) + ", where PReLU takes 1 of slopes");
        }
        checkFloatBlobs(record, 0);
    } else if (!record.params.blobs.empty()) {
        failLayer(record, "has " + blobCountText(record.params.blobs.size()) + ", where " + type + " takes none");
    }

    if (type == "Eltwise") {
        checkInputCount(record, 2, SIZE_MAX);
        const int coefficients = listSize(record, "coeff");
        // Coefficients are either absent or one per input: 3 inputs take 0 or 3 values.
        if (coefficients != 0 && static_cast<size_t>(coefficients) != record.inputs.size()) {
            failLayer(record, "has " + std::to_string(coefficients) + " coefficients for " +
                                  std::to_string(record.inputs.size()) + " inputs");
        }
    } else if (type == "Concat") {
        checkInputCount(record, 1, SIZE_MAX);
    } else if (type == "PriorBox") {
        checkInputCount(record, 2, 2);
    } else if (type == "DetectionOutput") {
        checkInputCount(record, 3, 3);
    } else {
        // Every other type takes exactly one input.
        checkInputCount(record, 1, 1);
    }
}

void checkLayerOutputs(const std::map<int, LayerRecord>& layers) {
    // The number of input pins that name each producing layer, counted over the whole network. A
    // Slice without split settings gives one output per pin that takes from it.
    std::map<int, size_t> takers;
    for (const auto& entry : layers) {
        for (const LayerPin& pin : entry.second.inputs) ++takers[pin.lid];
    }
    for (const auto& entry : layers) {
        for (const LayerPin& pin : entry.second.inputs) {
            // Pins of layer 0 are the network inputs, checked against their names elsewhere.
            if (pin.lid == 0) continue;  // the network inputs, checked against their names
            const LayerRecord& producer = layers.at(pin.lid);
            int64_t outputs = 1;
            // Only Slice gives more than one output; any other producer gives one, so its pins
            // must use oid 0.
            if (producer.type == "Slice") {
                if (producer.params.has("slice_point")) {
                    // slice_point [2, 5] cuts three parts, so outputs 0 to 2 are valid and oid 3
                    // is refused.
                    outputs = int64_t{producer.params.get("slice_point").size()} + 1;
                } else if (producer.params.has("num_split")) {
                    outputs = intParam(producer, "num_split", 1);
                } else {
                    outputs = static_cast<int64_t>(takers[pin.lid]);
                }
            }
            if (pin.oid >= outputs) {
                failLayer(entry.second, "takes output " + std::to_string(pin.oid) + " of layer \"" + producer.name +
                                            "\", which gives " + std::to_string(outputs));
            }
        }
    }
}

}  // namespace dnn
}  // namespace vantor
