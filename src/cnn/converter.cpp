// Network file converter: layer dumps in, network file and reference inputs out.
#include "cnn/converter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "cnn/network.h"
#include "cnn/tensor_dump.h"
#include "core/check.h"
#include "utils/output_file.h"

namespace vantor {

namespace {

// The dump kind comes from the file name prefix: conv, dconv or fc.
enum class DumpKind { kConv, kDeformable, kDense };

// Header fields of the record being built; the dense dump keeps what the previous
// record left.
struct Header {
    // Zero-initialised, so fields that a shape record does not fill are written as 0.
    int64_t h64[8] = {};  // kernel_h, kernel_w, stride_x, stride_y, reserved0, reserved1, pad_x, pad_y
    int32_t out_c_valid = 0, groups = 0, deform_groups = 0, reserved2 = 0;
};

void putI64(std::string& out, int64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}
void putI32(std::string& out, int32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
}
void putF32(std::string& out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    putI32(out, static_cast<int32_t>(bits));
}

// A shape record stored into consecutive 64-bit header fields from `first` on.
void readShapeRecord(std::ifstream& in, Header& h, int first, const std::string& path) {
    int32_t n = 0;
    in.read(reinterpret_cast<char*>(&n), 4);
    CHECK(in.good()) << "Layer dump ends inside a shape record: " << path;
    // A record may fill only the header fields from `first` to the end. For example, the strides
    // record starting at 2 may hold up to 6 values.
    CHECK(n >= 0 && n <= 8 - first) << "Layer dump " << path << " has a shape record of " << n << " values";
    in.read(reinterpret_cast<char*>(&h.h64[first]), 8 * static_cast<std::streamsize>(n));
    CHECK(in.good()) << "Layer dump ends inside a shape record: " << path;
}

void readI32(std::ifstream& in, int32_t& v, const std::string& path) {
    in.read(reinterpret_cast<char*>(&v), 4);
    CHECK(in.good()) << "Layer dump ends inside its header: " << path;
}

int64_t elementsOf(const int64_t* shape) { return shape[0] * shape[1] * shape[2] * shape[3]; }

int32_t extentAsInt(int64_t v, const std::string& path) {
    CHECK(v >= 0 && v <= std::numeric_limits<int32_t>::max()) << "Layer dump " << path << " has extent " << v;
    return static_cast<int32_t>(v);
}

// Product of non-negative 32-bit counts; a check fails when it leaves the 32-bit range.
int64_t count32(std::initializer_list<int64_t> factors, const std::string& path) {
    // Each factor is tested before multiplying, so the product never exceeds the int32 maximum. A
    // zero factor makes the product 0 without the division test.
    int64_t p = 1;
    for (int64_t f : factors) {
        CHECK(f >= 0 && (f == 0 || p <= std::numeric_limits<int32_t>::max() / f))
            << "Layer dump " << path << " gives a count out of range";
        p *= f;
    }
    return p;
}

// Weights as stored: float32, or codes over [lo, hi] (8 or 16 bits).
void encodeWeights(const float* w, size_t n, int precision, std::string& out, float& lo, float& hi) {
    // Precision 0 or -1 stores plain float32 values and leaves lo and hi untouched.
    if (precision <= 0) {
        for (size_t i = 0; i < n; ++i) putF32(out, w[i]);
        return;
    }
    float m = n ? w[0] : 0.0f, M = m;
    for (size_t i = 1; i < n; ++i) {
        m = std::min(m, w[i]);
        M = std::max(M, w[i]);
    }
    const double r = static_cast<double>(M) - m;
    const double levels = precision == 1 ? 0.00390625 : 1.0 / 65536.0;
    const uint32_t maxCode = precision == 1 ? 255u : 65535u;
    // Precision 1 divides the range into 256 bins and precision 2 into 65536. Example: with
    // precision 1 and weights in [0, 1], step is about 0.0039063, and w = 1 gives floor(255.997) =
    // 255.
    const float step = static_cast<float>(1.00001 * r * levels);
    // When all weights are equal the step is 0, and every code becomes 0.
    const float inv = step > 0.0f ? 1.0f / step : 0.0f;
    for (size_t i = 0; i < n; ++i) {
        // note: (w - m)*inv stays below 256 (65536) by the 1e-5 margin; the clamp only
        // guards the rounding of the last bin
        const float f = step > 0.0f ? std::floor((w[i] - m) * inv) : 0.0f;
        const uint32_t q = f <= 0.0f ? 0u : std::min<uint32_t>(static_cast<uint32_t>(f), maxCode);
        if (precision == 1)
            out.push_back(static_cast<char>(q));
        else {
            out.push_back(static_cast<char>(q & 0xff));
            // 16-bit codes are written low byte first.
            out.push_back(static_cast<char>(q >> 8));
        }
    }
    // lo sits half a step above the minimum and hi half a step above the slightly widened maximum,
    // so both are bin centres.
    lo = static_cast<float>(m + 0.5 * step);
    hi = static_cast<float>(M + r * 1e-5 + 0.5 * step);
}

void convert(const std::string& folder, int precision, const std::string& netPath, const std::string& refPath) {
    // Both files are built in memory and written once every layer has been read.
    std::string net;
    std::string ref;

    Header h;
    std::vector<int64_t> shapes1, shapes2;
    std::vector<std::vector<float>> blobs1, blobs2;
    // Layers are numbered from 0 with no gaps, and the loop stops at the first index that has no
    // dump file. Within an index, a conv file is chosen before dconv, and dconv before fc.
    for (int i = 0;; ++i) {
        // Find the dump of layer i.
        DumpKind kind = DumpKind::kConv;
        std::string path;
        const std::pair<const char*, DumpKind> kinds[] = {
            {"conv", DumpKind::kConv}, {"dconv", DumpKind::kDeformable}, {"fc", DumpKind::kDense}};
        for (const auto& k : kinds) {
            const std::string p = folder + "/tmp/" + k.first + std::to_string(i) + ".bin";
            if (std::filesystem::is_regular_file(p)) {
                path = p;
                kind = k.second;
                break;
            }
        }
        if (path.empty()) break;
        std::ifstream in(path, std::ios::binary);
        CHECK(in.is_open()) << "Could not open layer dump " << path;

        // Header items of convolution dumps.
        if (kind != DumpKind::kDense) {
            // A kernel height of -1 marks a dense layer. A convolution dump's kernel record
            // normally overwrites it.
            h.h64[0] = -1;
            readShapeRecord(in, h, 0, path);  // kernel
            readShapeRecord(in, h, 2, path);  // strides
            readShapeRecord(in, h, 4, path);
            readShapeRecord(in, h, 6, path);  // padding
            readI32(in, h.out_c_valid, path);
            readI32(in, h.groups, path);
            readI32(in, h.deform_groups, path);
        } else {
            // Dense dumps have no header of their own. The other fields, including deform_groups
            // and thus the nhwc choice, keep the previous record's values.
            h.h64[0] = -1;
        }
        const bool nhwc = h.deform_groups == -2;
        const int64_t n1 = read_blob_array(in, shapes1, blobs1, nhwc);
        const int64_t n2 = read_blob_array(in, shapes2, blobs2, nhwc);
        const int64_t weightIndex = kind == DumpKind::kDeformable ? 2 : 1;
        // The first array must hold the input, the weights and the bias, at indices 0, weightIndex
        // and weightIndex + 1. The second array must hold at least the output.
        CHECK(n1 >= weightIndex + 2 && n2 >= 1) << "Layer dump " << path << " lacks tensors (" << n1 << " and " << n2
                                                << ")";
        const int64_t* inShape = &shapes1[0];
        const int64_t* wShape = &shapes1[4 * weightIndex];
        const int64_t* outShape = &shapes2[0];

        // In this layout the kernel and valid output count come from the weight shape. A padding
        // value of 1 is replaced by symmetric padding. Example: kernel 3 and stride 1 give pad (3
        // - 1) / 2 = 1.
        if (nhwc && kind != DumpKind::kDense) {
            h.out_c_valid = extentAsInt(wShape[0], path);
            h.h64[1] = wShape[2];
            h.h64[0] = wShape[3];
            const int64_t pad = h.h64[6] == 1 ? (h.h64[0] - h.h64[2]) / 2 : 0;
            h.h64[6] = h.h64[7] = pad;
        }

        net_layer L;
        L.kernel_h = h.h64[0];
        L.kernel_w = h.h64[1];
        L.groups = h.groups;
        L.no_reference = kind == DumpKind::kDeformable ? 1 : 0;
        L.in_w = extentAsInt(inShape[3], path);
        L.in_h = extentAsInt(inShape[2], path);
        L.in_c = extentAsInt(inShape[1], path);
        L.out_c = extentAsInt(wShape[0], path);
        L.out_h = extentAsInt(outShape[2], path);
        L.out_w = extentAsInt(outShape[3], path);

        std::string rec;
        // The record starts with 8 int64 fields followed by 11 int32 fields, 108 bytes in all,
        // each written little-endian.
        for (int k = 0; k < 8; ++k) putI64(rec, h.h64[k]);
        for (int32_t v : {h.out_c_valid, h.groups, h.deform_groups, h.reserved2, L.no_reference, L.in_w, L.in_h,
                          L.in_c, L.out_c, L.out_h, L.out_w})
            putI32(rec, v);

        // Weight count by the reader's rule.
        const bool dense = L.kernel_h == -1;
        int64_t n = 0;
        if (dense)
            n = count32({L.in_c, L.out_c, L.in_w, L.in_h}, path);
        else {
            CHECK(L.kernel_h >= 1 && L.kernel_w >= 1)
                << "Layer dump " << path << " gives kernel " << L.kernel_h << "x" << L.kernel_w;
            // Example: out_c 64, in_c 32 and a 3 x 3 kernel with groups 1 give 64 * 288 = 18432
            // weights. With groups 2 the count is halved to 9216.
            n = count32({L.out_c, count32({L.in_c, L.kernel_h, L.kernel_w}, path)}, path) /
                (L.groups > 1 ? L.groups : 1);
        }
        CHECK_LE(n, elementsOf(wShape)) << "Layer dump " << path << " holds fewer weights than its layer needs";
        // With groups = -1 there is one bias per input channel instead of one per output channel.
        const int64_t biasCount = L.groups == -1 ? L.in_c : L.out_c;
        CHECK_LE(biasCount, elementsOf(&shapes1[4 * (weightIndex + 1)]))
            << "Layer dump " << path << " holds fewer biases than its layer needs";
        const int64_t inputCount = count32({L.in_c, L.in_w, L.in_h}, path);
        CHECK_LE(inputCount, elementsOf(inShape)) << "Layer dump " << path << " holds less input than its layer reads";

        // Precision record and weights.
        const std::vector<float>& w = blobs1[static_cast<size_t>(weightIndex)];
        int usedPrecision = 0;
        // Precision -1, whether requested or forced by groups = -1, writes float32 weights with no
        // precision record. Grouped layers write float32 weights behind a precision record of 0.
        if (precision == -1 || L.groups == -1) {
            usedPrecision = -1;
        } else if (L.groups > 1) {
            usedPrecision = 0;
        } else {
            usedPrecision = precision;
        }
        std::string weights;
        float lo = 0.0f, hi = 0.0f;
        encodeWeights(w.data(), static_cast<size_t>(n), usedPrecision, weights, lo, hi);
        if (usedPrecision >= 0) {
            putI32(rec, usedPrecision);
            putF32(rec, lo);
            putF32(rec, hi);
        }
        rec += weights;
        const std::vector<float>& bias = blobs1[static_cast<size_t>(weightIndex + 1)];
        // Only the first biasCount values of the bias tensor are written. The checks above ensure
        // the tensor holds at least that many.
        for (int64_t k = 0; k < biasCount; ++k) putF32(rec, bias[static_cast<size_t>(k)]);
        net += rec;

        // Expected input of convolution and dense layers.
        if (kind != DumpKind::kDeformable) {
            std::string input;
            input.reserve(4 * static_cast<size_t>(inputCount));
            for (int64_t k = 0; k < inputCount; ++k) putF32(input, blobs1[0][static_cast<size_t>(k)]);
            ref += input;
        }
    }
    // Neither file is written until every layer has been read, so a failing dump leaves no output
    // behind from this call.
    writeFileAtomically(netPath, net);
    writeFileAtomically(refPath, ref);
}

}  // namespace

int mxnet_conv_net(const char* folder, int precision, const char* name) {
    // Only weight precisions -1, 0, 1 and 2 are accepted.
    CHECK(precision >= -1 && precision <= 2) << "Unsupported weight precision " << precision;
    const std::string base = folder;
    const std::string netPath = base + "/" + name + ".bin";
    // The reference inputs always go to netin.bin in `folder`, whatever `name` is.
    const std::string refPath = base + "/netin.bin";
    try {
        convert(base, precision, netPath, refPath);
    } catch (...) {
        std::error_code ec;
        // On any failure, both output paths are removed, with errors ignored, and the exception is
        // rethrown. Success always returns 0.
        std::filesystem::remove(netPath, ec);
        std::filesystem::remove(refPath, ec);
        throw;
    }
    return 0;
}

}  // namespace vantor
