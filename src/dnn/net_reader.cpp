// Reader of the network file format.
//
// All integers little-endian, reals IEEE-754, no padding, no header and no end mark:
//   file:    int32 n, n strings (input names), then layer records to the end of the data
//   string:  int32 length, bytes
//   pin:     int32 layer id, int32 output index
//   record:  int32 id, string name, string type, dictionary, int32 B, B blobs,
//            int32 count + pins (inputs), int32 count + int32s (input layer ids),
//            int32 count + int32s (used outputs), int32 count + pins (consumers),
//            uint8 skip, int32 flag
//   dictionary: int32 count, per entry: string key, int32 type (0 int, 2 real,
//            3 string), int32 c, c int64 / c float64 / c strings (other types: nothing)
//   blob:    int32 rows, cols, dims, type (an OpenCV type code); rows = -1: dims int32
//            sizes follow (1 to 6 dimensions); then the elements, row-major
// The first record is the input layer's (id 0).
//
// note: every count, length and size is checked against the bytes that remain before
// anything is allocated, so a damaged file is a parse error, never a huge allocation
// or a read past the data.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/cv_assert.h"
#include "dnn/fast_ops.h"
#include "dnn/layer_rules.h"
#include "dnn/net.h"
#include "dnn/weight_layout.h"

namespace vantor {
namespace dnn {
namespace {

[[noreturn]] void fail(const std::string& what) { failNetworkFile(what); }

// A bounded view of the file's bytes.
class Source {
public:
    Source(const char* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - pos_; }
    bool atEnd() const { return pos_ >= size_; }

    void bytes(void* dst, size_t n, const char* what) {
        if (n > remaining()) fail(std::string("the data ends inside ") + what);
        std::memcpy(dst, data_ + pos_, n);
        pos_ += n;
    }
    int32_t i32(const char* what) {
        int32_t v;
        bytes(&v, sizeof v, what);
        return v;
    }
    // A count of items of at least itemSize bytes each, checked against what remains.
    int32_t count(size_t itemSize, const char* what) {
        const int32_t n = i32(what);
        if (n < 0) fail(std::string("negative count of ") + what);
        if (static_cast<size_t>(n) > remaining() / itemSize) fail(std::string("count of ") + what + " exceeds the data");
        return n;
    }
    std::string str(const char* what) {
        const int32_t n = count(1, what);
        std::string s(static_cast<size_t>(n), '\0');
        bytes(&s[0], s.size(), what);
        return s;
    }

private:
    const char* data_;
    size_t size_;
    size_t pos_ = 0;
};

void readDict(cv::dnn::LayerParams& params, Source& in) {
    const int32_t n = in.count(12, "dictionary entries");
    for (int32_t e = 0; e < n; ++e) {
        const std::string key = in.str("a parameter name");
        const int32_t type = in.i32("a parameter");
        switch (type) {
            case 0: {
                const int32_t c = in.count(8, "parameter values");
                std::vector<int64_t> v(c);
                if (c > 0) in.bytes(v.data(), v.size() * 8, "parameter values");
                params.set(key, cv::dnn::DictValue::arrayInt(v.data(), c));
                break;
            }
            case 2: {
                const int32_t c = in.count(8, "parameter values");
                std::vector<double> v(c);
                if (c > 0) in.bytes(v.data(), v.size() * 8, "parameter values");
                params.set(key, cv::dnn::DictValue::arrayReal(v.data(), c));
                break;
            }
            case 3: {
                const int32_t c = in.count(4, "parameter values");
                std::vector<cv::String> v;
                for (int32_t i = 0; i < c; ++i) v.push_back(in.str("a parameter value"));
                params.set(key, cv::dnn::DictValue::arrayString(v.data(), c));
                break;
            }
            default: {
                // An entry with no value: reading it as a scalar fails as any list would.
                in.i32("a parameter");
                const int64_t none = 0;
                params.set(key, cv::dnn::DictValue::arrayInt(&none, 0));
            }
        }
    }
}

// One blob into m. pack 1 asks for the panel layout with column block xbl and
// becomes 0 when the first dimension is not a multiple of 8.
void readBlob(cv::Mat& m, Source& in, int& pack, size_t xbl) {
    const int32_t rows = in.i32("a blob header");
    const int32_t cols = in.i32("a blob header");
    const int32_t dims = in.i32("a blob header");
    const int32_t type = in.i32("a blob header");
    if (type < 0 || type != CV_MAT_TYPE(type) || CV_MAT_DEPTH(type) > CV_64F) {
        fail("unsupported blob element type " + std::to_string(type));
    }
    const size_t elemSize = CV_ELEM_SIZE(type);
    std::vector<int> sizes;
    if (rows == -1) {
        if (dims < 1 || dims > 6) fail("a blob has " + std::to_string(dims) + " dimensions (1 to 6 allowed)");
        for (int32_t d = 0; d < dims; ++d) {
            const int32_t s = in.i32("a blob header");
            if (s < 0) fail("negative blob size");
            sizes.push_back(s);
        }
    } else {
        if (rows < 0 || cols < 0) fail("negative blob size");
        sizes = {rows, cols};
    }
    size_t total = 1;
    for (int s : sizes) {
        if (s != 0 && total > in.remaining() / elemSize / static_cast<size_t>(s)) fail("blob data exceeds the data");
        total *= static_cast<size_t>(s);
    }
    if (total * elemSize > in.remaining()) fail("blob data exceeds the data");
    if (rows == -1) {
        m.create(static_cast<int>(sizes.size()), sizes.data(), type);
    } else {
        m.create(rows, cols, type);
    }
    if (total == 0) {
        pack = pack == 1 ? 0 : pack;
        return;
    }
    const size_t R = static_cast<size_t>(sizes[0]);
    if (pack == 1 && R % 8 != 0) pack = 0;
    unsigned char* dst = m.ptr<unsigned char>();
    if (pack == 1) {
        const size_t K = total / R;
        std::vector<unsigned char> rows8(8 * K * elemSize);
        for (size_t g = 0; g < R / 8; ++g) {
            in.bytes(rows8.data(), rows8.size(), "blob data");
            scatterRowGroup(rows8.data(), g, R, K, xbl, elemSize, dst);
        }
    } else {
        in.bytes(dst, total * elemSize, "blob data");
    }
}

int scalarInt(const cv::dnn::LayerParams& params, const char* key, int fallback) {
    return params.has(key) ? params.get<int>(key) : fallback;
}

// Dictionary and blobs of one record, with the weights adapted to the arithmetic that
// will run them. False when no byte is left before the dictionary.
bool readParams(LayerRecord& record, Source& in) {
    if (in.atEnd()) return false;
    cv::dnn::LayerParams& params = record.params;
    readDict(params, in);
    checkLayerParams(record);
    const int32_t B = in.count(16, "blobs");
    params.blobs.assign(B, cv::Mat());

    const bool conv = record.type == "Convolution";
    const int df = scalarInt(params, "data_format", kWeightsFloat);
    if (df != kWeightsFloat && df != kWeights8 && df != kWeights16) {
        fail("layer \"" + record.name + "\" has data_format " + std::to_string(df) + " (0, 2 or 3 expected)");
    }
    const bool dilated = params.has("dilation") && params.get<int>("dilation") > 1;
    const bool grouped = scalarInt(params, "num_groups", 1) > 1;
    record.new_mode = true;
    for (int32_t j = 0; j < B; ++j) {
        int pack = (grouped || dilated || OLD_MODE != 0) ? -1 : (conv && j == 0 ? 1 : 0);
        size_t xbl = 0;
        if (pack == 1) {
            int kw, kh;
            if (params.has("kernel_size")) {
                kw = kh = params.get<int>("kernel_size");
            } else {
                kw = params.get<int>("kernel_w");
                kh = params.get<int>("kernel_h");
            }
            xbl = panelColumnBlock(static_cast<size_t>(kw), static_cast<size_t>(kh));
        }
        readBlob(params.blobs[j], in, pack, xbl);
        if (pack == -1) {
            record.new_mode = false;
        } else if (pack == 1) {
            params.set("xbl", static_cast<int>(xbl));
            if (df == kWeightsFloat) params.set("data_format", static_cast<int>(kWeightsPackedFloat));
        }
    }

    const bool quantised = df == kWeights8 || df == kWeights16;
    if ((conv || record.type == "InnerProduct") && df == kWeightsFloat && B > 0 &&
        params.blobs[0].type() != CV_32F) {
        fail("layer \"" + record.name + "\" has weights that are not 32-bit floats");
    }
    if (quantised) {
        const int depth = df == kWeights8 ? CV_8U : CV_16U;
        if (B < 3 || params.blobs[0].depth() != depth || params.blobs[B - 1].type() != CV_32F ||
            params.blobs[B - 1].total() < 2) {
            fail("quantised layer \"" + record.name + "\" needs weights of its data_format, a bias and a range blob");
        }
    }
    if ((df == kWeightsFloat && !conv) || (df == kWeightsFloat && B <= 2) || record.new_mode) {
        return true;
    }
    if (!quantised && params.blobs[0].type() != CV_32F) {
        fail("layer \"" + record.name + "\" has weights that are not 32-bit floats");
    }
    // Conversion for OpenCV's own arithmetic: floats, channel scale multiplied in.
    params.blobs = toPlainFloatBlobs(params.blobs, df, 0);
    params.set("data_format", static_cast<int>(kWeightsFloat));
    return true;
}

std::vector<LayerPin> readPins(Source& in, const char* what) {
    const int32_t n = in.count(8, what);
    std::vector<LayerPin> pins(n);
    for (auto& pin : pins) {
        pin.lid = in.i32(what);
        pin.oid = in.i32(what);
    }
    return pins;
}

std::set<int> readSet(Source& in, const char* what) {
    const int32_t n = in.count(4, what);
    std::set<int> s;
    for (int32_t i = 0; i < n; ++i) s.insert(in.i32(what));
    return s;
}

// One layer record. False (the record dropped) when the data ends before the record,
// inside or right after its id, or right before its dictionary.
bool readRecord(LayerRecord& record, Source& in) {
    if (in.atEnd()) return false;
    if (in.remaining() <= sizeof(int32_t)) return false;
    record.id = in.i32("a layer id");
    record.name = in.str("a layer name");
    record.type = in.str("a layer type");
    checkLayerType(record);
    record.params.name = record.name;
    record.params.type = record.type;
    if (!readParams(record, in)) return false;
    record.inputs = readPins(in, "layer inputs");
    record.inputLayerIds = readSet(in, "input layer ids");
    record.usedOutputs = readSet(in, "used outputs");
    record.consumers = readPins(in, "layer consumers");
    unsigned char skip;
    in.bytes(&skip, 1, "a layer record");
    record.skip = skip != 0;
    record.flag = in.i32("a layer record");
    checkLayerWeightsAndInputs(record);
    return true;
}

}  // namespace

bool Net::read(const char* data, size_t length) {
    try {
        return readTable(data, length);
    } catch (...) {
        rethrowNamingNetwork(name_);
    }
}

bool Net::readTable(const char* data, size_t length) {
    if (data == nullptr || length == 0) return false;
    Source in(data, length);
    registerLayers();

    const int32_t n = in.count(4, "network inputs");
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; ++i) names.push_back(in.str("an input name"));

    std::map<int, LayerRecord> layers;
    layers.emplace(0, layers_.at(0));
    LayerRecord first;
    if (readRecord(first, in)) {
        if (first.id != 0) fail("the first layer record is not the input layer (id 0)");
        layers[0] = std::move(first);
    }
    for (;;) {
        LayerRecord record;
        if (!readRecord(record, in)) break;
        if (record.id <= 0) fail("layer \"" + record.name + "\" has id " + std::to_string(record.id));
        if (layers.count(record.id) != 0) fail("layer id " + std::to_string(record.id) + " is used twice");
        for (const auto& entry : layers) {
            if (entry.second.name == record.name) fail("layer name \"" + record.name + "\" is used twice");
        }
        for (const LayerPin& pin : record.inputs) {
            if (pin.lid < 0 || pin.oid < 0) {
                fail("layer \"" + record.name + "\" has an input that is not connected");
            }
        }
        layers.emplace(record.id, std::move(record));
    }
    for (const auto& entry : layers) {
        for (const LayerPin& pin : entry.second.inputs) {
            if (layers.count(pin.lid) == 0 || (pin.lid == 0 && static_cast<size_t>(pin.oid) >= names.size())) {
                fail("layer \"" + entry.second.name + "\" is fed by a layer or input that does not exist");
            }
        }
    }
    checkLayerOutputs(layers);
    layers_ = std::move(layers);
    inputNames_ = std::move(names);
    net_.reset();
    checked_ = false;
    return true;
}

bool Net::read(const char* path) {
    std::error_code error;
    if (path == nullptr || std::filesystem::is_directory(path, error)) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) fail(std::string("could not read ") + path);
    name_ = path;
    return read(data.data(), data.size());
}

}  // namespace dnn
}  // namespace vantor
