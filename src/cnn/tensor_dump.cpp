/*
 * Reads the training side's tensor dumps through a ByteSource and checks every count against the
 * bytes left before reading or allocating. readShapeFrom reads one dimension count and its
 * extents. read_blob_array reads the tensor count and then, for each tensor, its shape and its
 * values into a zero-padded array. It then flushes tiny values to zero and, on request, reorders
 * the tensor with transpose4tensor. A failed check throws through CHECK.
 */
#include "cnn/tensor_dump.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "cnn/byte_source.h"
#include "core/check.h"

namespace vantor {

namespace {

using cnn_detail::ByteSource;

// Values of one tensor are limited to what a 32-bit signed count can address.
constexpr int64_t kMaxValues = std::numeric_limits<int32_t>::max();

int readShapeFrom(ByteSource& src, int64_t shape[4]) {
    int32_t d = 0;
    CHECK(src.left() >= 4 && src.read(&d, 4)) << "Tensor file ends inside a shape";
    CHECK(d >= 0 && d <= 4) << "Tensor file gives " << d << " dimensions (at most 4 are read)";
    // The d extents take 8 bytes each and are checked together before any is read; entries past d
    // keep their earlier values.
    CHECK_LE(8 * static_cast<uint64_t>(d), src.left()) << "Tensor file ends inside a shape";
    for (int i = 0; i < d; ++i) {
        CHECK(src.read(&shape[i], 8)) << "Read error in a tensor shape";
        CHECK_GE(shape[i], 0) << "Tensor file gives a negative extent";
    }
    return d;
}

}  // namespace

int read_shape(std::istream& in, int64_t shape[4]) {
    ByteSource src(in);
    return readShapeFrom(src, shape);
}

int64_t read_blob_array(std::istream& in, std::vector<int64_t>& shapes, std::vector<std::vector<float>>& blobs,
                        bool transpose) {
    ByteSource src(in);
    int64_t count = 0;
    CHECK(src.left() >= 8 && src.read(&count, 8)) << "Tensor file ends inside its tensor count";
    // Every tensor takes at least its 4-byte dimension count and one value.
    CHECK(count >= 0 && static_cast<uint64_t>(count) <= src.left() / 8)
        << "Tensor file announces " << count << " tensors for " << src.left() << " bytes";
    // Filled with 1, so a tensor with extents (3, 5) ends up as (3, 5, 1, 1).
    shapes.assign(4 * static_cast<size_t>(count), 1);
    blobs.resize(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        int64_t* shape = &shapes[4 * static_cast<size_t>(i)];
        const int d = readShapeFrom(src, shape);
        int64_t n = 1;
        for (int k = 0; k < d; ++k) {
            // Keeps n at most INT32_MAX without overflowing. Extents 65536 and 65536 fail, since
            // 65536 exceeds INT32_MAX / 65536 = 32767; a zero extent makes n 0.
            CHECK(shape[k] == 0 || n <= kMaxValues / shape[k]) << "Tensor " << i << " of the tensor file is too large";
            n *= shape[k];
        }
        CHECK_LE(4 * static_cast<uint64_t>(n), src.left())
            << "Tensor file ends inside tensor " << i << ": " << 4 * n << " bytes needed, " << src.left() << " left";
        int64_t room = n;
        // For example, shape (1, 5, 6, 7) has n = 210 and room 8 x 7 x 6 + 14 = 350, so the last
        // 140 values are zero.
        if (d == 4 && shape[0] == 1) room = std::max(n, ((shape[1] + 3) / 4 * 4) * shape[3] * shape[2] + 2 * shape[3]);
        std::vector<float>& blob = blobs[static_cast<size_t>(i)];
        blob.assign(static_cast<size_t>(room), 0.0f);
        CHECK(src.read(blob.data(), 4 * static_cast<uint64_t>(n))) << "Read error in tensor " << i;
        // Only the n values read are flushed; the padding is already zero.
        for (int64_t k = 0; k < n; ++k)
            if (blob[k] > -1e-30f && blob[k] < 1e-30f) blob[k] = 0.0f;
        if (transpose && d == 4) transpose4tensor(blob.data(), shape);
    }
    return count;
}

void transpose4tensor(float* data, int64_t shape[4]) {
    const int64_t n = shape[0], h = shape[1], w = shape[2], c = shape[3];
    const int64_t P = h * w;
    // Each sample is copied into this scratch and scattered back, so element j of pixel p goes to
    // j x P + p.
    std::vector<float> slice(static_cast<size_t>(P * c));
    for (int64_t s = 0; s < n; ++s) {
        float* base = data + s * P * c;
        std::memcpy(slice.data(), base, slice.size() * sizeof(float));
        for (int64_t p = 0; p < P; ++p)
            for (int64_t j = 0; j < c; ++j) base[j * P + p] = slice[p * c + j];
    }
    shape[1] = c;
    shape[2] = h;
    shape[3] = w;
}

}  // namespace vantor
