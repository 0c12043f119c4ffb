// Writer of the network file format (layout in net_reader.cpp), with optional 8- or
// 16-bit quantisation of the weights.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/cv_assert.h"
#include "dnn/fast_ops.h"
#include "dnn/net.h"
#include "dnn/weight_layout.h"
#include "utils/output_file.h"

namespace vantor {
namespace dnn {
namespace {

// Builds the whole file in memory. tryWriteFileAtomically is only called once every record is
// serialised, so an error thrown while building writes nothing.
class Sink {
public:
    void bytes(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
    void i32(int32_t v) { bytes(&v, sizeof v); }
    void str(const std::string& s) {
        // The length goes out as an int32, as the reader's string field expects, so longer strings
        // cannot be represented.
        VANTOR_ASSERT(s.size() <= static_cast<size_t>(INT32_MAX));
        i32(static_cast<int32_t>(s.size()));
        bytes(s.data(), s.size());
    }
    const std::string& data() const { return out_; }

private:
    std::string out_;
};

void writeBlob(const cv::Mat& blob, Sink& out) {
    // A non-continuous blob is cloned so that its elements can be written as one run starting at
    // ptr().
    const cv::Mat m = blob.isContinuous() ? blob : blob.clone();
    if (m.dims <= 2) {
        out.i32(m.rows);
        out.i32(m.cols);
        // The reader uses the dims field only when rows is -1, so for a 2-D blob it only marks
        // empty (0) or not (2).
        out.i32(m.empty() ? 0 : 2);
        out.i32(m.type());
    } else {
        // Rows -1 tells the reader that explicit sizes follow; the reader accepts 1 to 6 of them.
        // Example: 16x3x3x3 weights write -1, -1, 4, type, 16, 3, 3, 3.
        out.i32(-1);
        out.i32(-1);
        out.i32(m.dims);
        out.i32(m.type());
        for (int d = 0; d < m.dims; ++d) out.i32(m.size[d]);
    }
    // The elements are written row-major. For 16x3x3x3 CV_32F that is 432 * 4 = 1728 bytes; an
    // empty blob writes none.
    if (!m.empty()) out.bytes(m.ptr(), m.total() * m.elemSize());
}

void writePins(const std::vector<LayerPin>& pins, Sink& out) {
    out.i32(static_cast<int32_t>(pins.size()));
    for (const LayerPin& pin : pins) {
        out.i32(pin.lid);
        out.i32(pin.oid);
    }
}

void writeSet(const std::set<int>& s, Sink& out) {
    out.i32(static_cast<int32_t>(s.size()));
    for (int v : s) out.i32(v);
}

void writeDict(const cv::dnn::LayerParams& params, Sink& out) {
    // The entry count is the length of the same iteration the loop below follows, so count and
    // entries agree.
    out.i32(static_cast<int32_t>(std::distance(params.begin(), params.end())));
    for (auto it = params.begin(); it != params.end(); ++it) {
        const cv::dnn::DictValue& v = it->second;
        out.str(it->first);
        const int n = v.size();
        // Ints are widened to int64 and reals to double, 8 bytes per value, which matches the
        // reader's 8-byte minimum per value for codes 0 and 2.
        if (v.isInt()) {
            out.i32(0);
            out.i32(n);
            for (int i = 0; i < n; ++i) {
                const int64_t x = v.get<int64_t>(i);
                out.bytes(&x, sizeof x);
            }
        } else if (v.isReal()) {
            out.i32(2);
            out.i32(n);
            for (int i = 0; i < n; ++i) {
                const double x = v.get<double>(i);
                out.bytes(&x, sizeof x);
            }
        } else if (v.isString()) {
            out.i32(3);
            out.i32(n);
            for (int i = 0; i < n; ++i) out.str(v.get<cv::String>(i));
        } else {
            // Any other value kind stops the write; because the Sink only buffers, no file is
            // produced.
            CV_Error(cv::Error::StsInternal, "");
        }
    }
}

// Quantisation of blob 0: q = floor((v - lo) / step) with step just above (hi - lo)/S,
// and the range blob {r0, r1} under which q reads back as lo + (q + 0.5)*step.
struct Quantised {
    // Holds blob 0's shape as CV_8U (mode 1) or CV_16U (mode 2).
    cv::Mat q;
    // A 1x2 float {r0, r1} that is written as the layer's last blob.
    cv::Mat range;
};

// Example with weights in [-1, 1] and mode 1: span 2, step = 2*1.00001/256 ≈ 0.0078126. Then v = 1
// gives floor(255.997) = 255. The widened step keeps hi inside the S levels, and the min with qmax
// guards against float rounding.
Quantised quantise(const cv::Mat& weights, int mode) {
    const cv::Mat w = weights.isContinuous() ? weights : weights.clone();
    VANTOR_ASSERT(w.type() == CV_32F);
    const float* v = w.ptr<float>();
    const size_t n = w.total();
    float lo = FLT_MAX, hi = -FLT_MAX;
    for (size_t i = 0; i < n; ++i) {
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
    }
    const double S = mode == 1 ? 256.0 : 65536.0;
    const float span = hi - lo;
    const float step = static_cast<float>(static_cast<double>(span) * 1.00001 / S);
    const float inv = 1.0f / step;
    Quantised result;
    result.q.create(w.dims, w.size.p, mode == 1 ? CV_8U : CV_16U);
    const float qmax = static_cast<float>(S - 1);
    for (size_t i = 0; i < n; ++i) {
        // note: equal weights give step 0; they are all stored as 0 and read back as lo.
        const float q = step > 0 ? std::min(std::floor((v[i] - lo) * inv), qmax) : 0.0f;
        if (mode == 1) {
            result.q.ptr<uint8_t>()[i] = static_cast<uint8_t>(q);
        } else {
            result.q.ptr<uint16_t>()[i] = static_cast<uint16_t>(q);
        }
    }
    const float half = step * 0.5f;
    const float r0 = lo + half;
    // This gives r1 - r0 = span*1.00001 = S*step, so dequantise's (r1 - r0)/S recovers step and
    // reads q back as the centre of its bucket.
    const float r1 = static_cast<float>(static_cast<double>(half) + (static_cast<double>(span) * 0.00001 + hi));
    result.range = (cv::Mat_<float>(1, 2) << r0, r1);
    return result;
}

// Fields 4 to 6 of a record: dictionary and blobs, quantised as asked.
// note: "data_format" goes into the written dictionary only; the table keeps its float
// weights under their own format, so the network still runs after being written.
void writeParams(const LayerRecord& record, int quantMode, Sink& out) {
    cv::dnn::LayerParams params = record.params;
    const std::vector<cv::Mat>& blobs = record.params.blobs;
    int q = 0;
    // A convolution qualifies only with float weights whose first dimension, the output channels,
    // is a multiple of 8. These are the weights the reader can lay out in panels.
    if (quantMode != 0 && OLD_MODE == 0 && !blobs.empty()) {
        if (record.type == "InnerProduct") {
            q = quantMode;
        } else if (record.type == "Convolution" && blobs[0].type() == CV_32F && blobs[0].dims >= 1 &&
                   blobs[0].size[0] % 8 == 0) {
            q = quantMode;
        }
    }
    // Mode 1 writes format 2 (kWeights8) and mode 2 writes format 3 (kWeights16).
    if (q != 0) params.set("data_format", q + 1);
    writeDict(params, out);
    if (q == 0) {
        out.i32(static_cast<int32_t>(blobs.size()));
        for (const cv::Mat& b : blobs) writeBlob(b, out);
        return;
    }
    const Quantised quantised = quantise(blobs[0], q);
    // The reader needs at least 3 blobs with the range last. One weight blob therefore becomes [q,
    // zero bias, range], and [w, bias] becomes [q, bias, range]. [w, bias, scale] becomes [q,
    // bias, scale, range], where toPlainFloatBlobs reads the scale at B-2.
    out.i32(static_cast<int32_t>(blobs.size() + (blobs.size() == 1 ? 2 : 1)));
    writeBlob(quantised.q, out);
    for (size_t j = 1; j < blobs.size(); ++j) writeBlob(blobs[j], out);
    // The zero bias has one value per output channel, size[0].
    if (blobs.size() == 1) writeBlob(cv::Mat::zeros(1, blobs[0].size[0], CV_32F), out);
    writeBlob(quantised.range, out);
}

}  // namespace

// quantMode 0 writes the weights as they are, 1 writes 8-bit and 2 writes 16-bit. The records are
// written in map order, which is ascending id, so the input layer (id 0) comes first as the reader
// requires. The field order must match readRecord exactly.
bool Net::write(const char* path, int quantMode) const {
    VANTOR_ASSERT(quantMode >= 0 && quantMode <= 2);
    Sink out;
    out.i32(static_cast<int32_t>(inputNames_.size()));
    for (const std::string& name : inputNames_) out.str(name);
    for (const auto& entry : layers_) {
        const LayerRecord& record = entry.second;
        out.i32(record.id);
        out.str(record.name);
        out.str(record.type);
        writeParams(record, quantMode, out);
        writePins(record.inputs, out);
        writeSet(record.inputLayerIds, out);
        writeSet(record.usedOutputs, out);
        writePins(record.consumers, out);
        const unsigned char skip = record.skip ? 1 : 0;
        out.bytes(&skip, 1);
        out.i32(record.flag);
    }

    const std::string& data = out.data();
    std::string error;
    // Only success or failure is returned; the error text is dropped.
    return tryWriteFileAtomically(path, data.data(), data.size(), error);
}

}  // namespace dnn
}  // namespace vantor
