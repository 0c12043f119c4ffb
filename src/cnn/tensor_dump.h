// Debug tensor files: the per-layer dumps of the training side read by the network
// file converter.
//
// Layout (little-endian): an int64 tensor count, then per tensor an int32 number of
// dimensions d (at most 4), d int64 extents and the product of the extents as
// float32 values (one value when d is 0).
#pragma once

#include <cstdint>
#include <istream>
#include <vector>

namespace vantor {

// Reads one shape: the number of dimensions and that many extents into shape[0..d-1].
// Returns d. A negative or over-large count, a negative extent or a short read fails
// a check.
int read_shape(std::istream& in, int64_t shape[4]);

// Reads a whole tensor group. shapes receives four slots per tensor (missing trailing
// extents are 1), blobs one array per tensor. A four-dimensional tensor whose first
// extent is 1 gets up4(extent 1)*extent 3*extent 2 + 2*extent 3 values, the part past
// its data zero. Values strictly between -1e-30 and 1e-30 become 0. With transpose,
// four-dimensional tensors are reordered from (n, h, w, c) to (n, c, h, w).
// Returns the tensor count. Counts are checked against the bytes present; when more
// data follows the group, `in` must be seekable (a file or string stream).
int64_t read_blob_array(std::istream& in, std::vector<int64_t>& shapes, std::vector<std::vector<float>>& blobs,
                        bool transpose);

// Reorders a tensor in place from (n, h, w, c) to (n, c, h, w); shape becomes (n, c, h, w).
void transpose4tensor(float* data, int64_t shape[4]);

}  // namespace vantor
