// Network file reader, weight repacking and the debug reference check.
#include "cnn/network.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "cnn/byte_source.h"
#include "cnn/network_cost.h"

namespace vantor {

net_layer* l0 = nullptr;

namespace {

using cnn_detail::ByteSource;

static_assert(sizeof(float) == 4, "float32 weights");

int64_t loadI64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

int32_t loadI32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<int32_t>(v);
}

// Product of non-negative factors; false when it exceeds the 32-bit signed range in
// which the file's counts are defined.
bool countOf(std::initializer_list<int64_t> factors, int64_t& out) {
    int64_t p = 1;
    for (int64_t f : factors) {
        if (f < 0) return false;
        if (f != 0 && p > std::numeric_limits<int32_t>::max() / f) return false;
        p *= f;
    }
    out = p;
    return true;
}

void readOrFail(ByteSource& src, void* dst, uint64_t n, size_t index, const char* what) {
    CHECK_LE(n, src.left()) << "Network file ends inside the " << what << " of layer " << index << ": " << n
                            << " bytes needed, " << src.left() << " left";
    CHECK(src.read(dst, n)) << "Read error in the " << what << " of layer " << index;
}

// The most bytes of weights read at once while they are packed.
constexpr uint64_t kPackScratchBytes = uint64_t{1} << 20;

// Reads the weights of a convolution, `rows` rows of t elements E in file order, into
// the packed layout of block length D (net_layer::weights), a run of at most
// kPackScratchBytes of one row at a time: the layout interleaves the rows of each
// group of 8, so a row's elements land 8 apart. The lanes of the rows past `rows` in
// its last group are zero.
template <typename E>
void readPacked(ByteSource& src, E* packed, uint64_t rows, uint64_t t, uint64_t D, size_t index) {
    const uint64_t mp = up8(rows);
    if (rows % 8 != 0) {
        const uint64_t last = rows - rows % 8;
        for (uint64_t b0 = 0; b0 < t; b0 += D) {
            const uint64_t len = std::min(D, t - b0);
            std::memset(packed + b0 * mp + last * len, 0, len * 8 * sizeof(E));
        }
    }
    const uint64_t chunk = std::min<uint64_t>(t, kPackScratchBytes / sizeof(E));
    std::vector<E> scratch(chunk);
    for (uint64_t oc = 0; oc < rows; ++oc) {
        const uint64_t group = oc - oc % 8, lane = oc % 8;
        for (uint64_t k0 = 0; k0 < t; k0 += chunk) {
            const uint64_t n = std::min(chunk, t - k0);
            readOrFail(src, scratch.data(), n * sizeof(E), index, "weights");
            for (uint64_t k = k0; k < k0 + n;) {
                const uint64_t b0 = k / D * D, len = std::min(D, t - b0), end = std::min(b0 + len, k0 + n);
                E* block = packed + b0 * mp + group * len + lane;
                for (; k < end; ++k) block[(k - b0) * 8] = scratch[k - k0];
            }
        }
    }
}

}  // namespace

int64_t packing_block_length(const net_layer& layer) {
    const int64_t taps = layer.kernel_h * layer.kernel_w;
    if (layer.deform_groups <= 1) {
        const int64_t d = 8 * taps;
        return d > 0 ? (255 / d + 1) * d : 0;
    }
    int64_t d = (layer.in_c / layer.deform_groups) * taps;
    while (d > 511 && d % 16 == 0) d /= 2;
    return d;
}

void read_net(std::istream& in, fvec<net_layer>& net, std::istream* reference, int quantised,
              const std::string& name) {
    ByteSource src(in);
    std::unique_ptr<ByteSource> ref;
    if (reference) ref = std::make_unique<ByteSource>(*reference);

    for (size_t index = 0;; ++index) {
        if (src.left() == 0) break;
        net_layer L;

        // Header and block.
        unsigned char head[kNetLayerHeaderBytes + kNetLayerBlockBytes];
        readOrFail(src, head, kNetLayerHeaderBytes, index, "80-byte header");
        readOrFail(src, head + kNetLayerHeaderBytes, kNetLayerBlockBytes, index, "28-byte block");
        int64_t* h64[] = {&L.kernel_h, &L.kernel_w, &L.stride_x, &L.stride_y,
                          &L.reserved0, &L.reserved1, &L.pad_x, &L.pad_y};
        for (int i = 0; i < 8; ++i) *h64[i] = loadI64(head + 8 * i);
        int32_t* h32[] = {&L.out_c_valid, &L.groups, &L.deform_groups, &L.reserved2, &L.no_reference, &L.in_w,
                          &L.in_h,        &L.in_c,   &L.out_c,         &L.out_h,     &L.out_w};
        for (int i = 0; i < 11; ++i) *h32[i] = loadI32(head + 64 + 4 * i);

        // Precision record.
        if (quantised && L.groups != -1) {
            unsigned char rec[12];
            readOrFail(src, rec, sizeof rec, index, "precision record");
            L.precision = loadI32(rec);
            std::memcpy(L.quant_range, rec + 4, 8);
            CHECK(L.precision >= 0 && L.precision <= 2)
                << "Layer " << index << " of the network file has unknown weight precision " << L.precision;
        }
        const uint64_t e = L.precision == 0 ? 4 : static_cast<uint64_t>(L.precision);

        CHECK(L.in_w >= 0 && L.in_h >= 0 && L.in_c >= 0 && L.out_c >= 0 && L.out_h >= 0 && L.out_w >= 0)
            << "Layer " << index << " of the network file has a negative size (in " << L.in_c << "x" << L.in_h << "x"
            << L.in_w << ", out " << L.out_c << "x" << L.out_h << "x" << L.out_w << ")";
        const bool dense = L.kernel_h == -1;
        // The kernel area is bounded on its own: with no input channels the weight count
        // below says nothing about it, and the packing block length multiplies it.
        int64_t kernelArea = 0;
        CHECK(dense || (L.kernel_h >= 1 && L.kernel_w >= 1 && countOf({L.kernel_h, L.kernel_w, 8}, kernelArea)))
            << "Layer " << index << " of the network file has kernel " << L.kernel_h << "x" << L.kernel_w;

        // Weights.
        int64_t count = 0, t = 0;
        if (dense) {
            CHECK(countOf({L.in_c, L.out_c, L.in_w, L.in_h}, count))
                << "Weight count of layer " << index << " of the network file is out of range";
        } else {
            const int64_t g = L.groups > 1 ? L.groups : 1;
            CHECK(countOf({L.in_c, L.kernel_h, L.kernel_w}, t) && countOf({L.out_c, t}, count))
                << "Weight count of layer " << index << " of the network file is out of range";
            count /= g;
        }
        const uint64_t weightBytes = static_cast<uint64_t>(count) * e;
        CHECK_LE(weightBytes, src.left()) << "Network file ends inside the weights of layer " << index << ": "
                                          << weightBytes << " bytes needed, " << src.left() << " left";
        // Checked before the allocation: without input channels there are no weights to
        // bound the output channel count.
        const uint64_t B = static_cast<uint64_t>(L.groups == -1 ? L.in_c : L.out_c);
        CHECK_LE(4 * B, src.left() - weightBytes)
            << "Network file ends inside the bias of layer " << index << ": " << 4 * B << " bytes needed, "
            << src.left() - weightBytes << " left";

        // The layer operations size and index tensors by these extents.
        int64_t inValues = 0, outValues = 0;
        CHECK(countOf({L.in_w, L.in_h, L.in_c}, inValues) && countOf({L.out_w, L.out_h, L.out_c}, outValues))
            << "Layer " << index << " of the network file has a tensor beyond 2^31 - 1 values (in " << L.in_c << "x"
            << L.in_h << "x" << L.in_w << ", out " << L.out_c << "x" << L.out_h << "x" << L.out_w << ")";

        const bool packed = !dense && (L.groups == 0 || L.groups == 1);
        if (packed) {
            L.k_block = packing_block_length(L);
            CHECK_GT(L.k_block, 0) << "Layer " << index << " of the network file has " << L.deform_groups
                                   << " offset groups for " << L.in_c << " input channels";
        }
        // The checks the record allows, before its weights take memory: a record the
        // network's check refuses whatever its plan is refused before it is packed.
        check_layer_record(L, index, name);

        // Weights.
        if (packed) {
            const uint64_t mp = up8(static_cast<uint64_t>(L.out_c)), ut = static_cast<uint64_t>(t);
            L.weights.reserve(mp * ut * e);
            L.weights.resize(static_cast<uint64_t>(count) * e);
            const uint64_t D = static_cast<uint64_t>(L.k_block), rows = static_cast<uint64_t>(L.out_c);
            if (rows > 0 && ut > 0) {
                if (e == 4)
                    readPacked(src, reinterpret_cast<float*>(L.weights.data), rows, ut, D, index);
                else if (e == 2)
                    readPacked(src, reinterpret_cast<uint16_t*>(L.weights.data), rows, ut, D, index);
                else
                    readPacked(src, L.weights.data, rows, ut, D, index);
            }
        } else {
            L.weights.resize(weightBytes);
            readOrFail(src, L.weights.data, weightBytes, index, "weights");
            L.k_block = 0;
        }

        // Bias, zero-padded in storage to a multiple of 8.
        L.bias.resize(B);
        readOrFail(src, L.bias.data, 4 * B, index, "bias");
        L.bias.reserve(up8(B));
        for (uint64_t i = B; i < up8(B); ++i) L.bias.data[i] = 0.0f;

        // Reference input.
        if (ref && L.no_reference == 0) {
            int64_t n = 0;
            CHECK(countOf({L.in_c, L.in_w, L.in_h}, n))
                << "Reference size of layer " << index << " of the network file is out of range";
            const uint64_t bytes = 4 * static_cast<uint64_t>(n);
            CHECK_LE(bytes, ref->left()) << "Reference file ends inside the input of layer " << index << ": " << bytes
                                         << " bytes needed, " << ref->left() << " left";
            L.reference.resize(static_cast<uint64_t>(n));
            CHECK(ref->read(L.reference.data, bytes)) << "Read error in the reference input of layer " << index;
        }

        *net.append(1) = std::move(L);
    }
}

void check_tensor_holds(const fvec<float>& tensor, uint64_t channels, uint64_t plane, bool blocked,
                        const char* what) {
    // note: divisions, not products: the factors come from a file
    const bool holds =
        plane == 0 || (channels <= tensor.size / plane && (!blocked || up8(channels) <= tensor.capacity / plane));
    CHECK(holds) << what << " holds " << tensor.size << " values where the layer reads " << channels
                 << (blocked ? " channel-blocked" : "") << " planes of " << plane;
}

void check_layer_input(const fvec<float>& input, const net_layer& layer, int blocked) {
    const uint64_t n = layer.reference.size;
    if (n == 0) return;
    const uint64_t C = static_cast<uint64_t>(layer.in_c);
    const uint64_t P = C ? n / C : 0;
    check_tensor_holds(input, C, P, blocked != 0, "Input of the layer compared with its reference data");
    float maxd = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t at = i;
        if (blocked) {
            const uint64_t c = i / P, p = i % P;
            at = (c - c % 8) * P + 8 * p + c % 8;
        }
        maxd = std::max(maxd, std::fabs(input.data[at] - layer.reference.data[i]));
    }
    const long index = l0 ? static_cast<long>(&layer - l0) : 0;
    std::printf("conv %ld, maxd = %g\n", index, static_cast<double>(maxd));
}

void quantizef(float* values, size_t n) {
    if (n == 0) return;
    float lo = values[0], hi = values[0];
    for (size_t i = 1; i < n; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    const float step = static_cast<float>((static_cast<double>(hi) - lo) * 1.00001 * 0.00390625);
    if (step == 0.0f) return;  // all values equal: each is its own level
    const float r = 1.0f / step;
    for (size_t i = 0; i < n; ++i) {
        const int q = static_cast<int>((values[i] - lo) * r);
        values[i] = static_cast<float>(static_cast<double>(q * step + lo) + 0.5 * step);
    }
}

}  // namespace vantor
