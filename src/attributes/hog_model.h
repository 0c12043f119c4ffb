// The linear HOG face classifier: its record, its binary format and the copy compiled
// into the program.
//
// Binary format (little-endian, no header): int32 n, the index of the bias; n + 1
// float64 weights, bias last; 31 int32 ranks, one per feature plane; then per plane,
// plane 0 first, ranks[p] separable terms of 10 horizontal (row) taps followed by 10
// vertical (column) taps, as float32. A plane's 10 by 10 filter is the sum over its
// terms of column tap (cell row) times row tap (cell column).
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "cnn/fvec.h"

namespace vantor {

constexpr int kHogPlanes = 31;
// Taps of one separable term: 10 row taps and 10 column taps.
constexpr int kHogTermTaps = 20;

struct dlib_classifier {
    fvec<double> weights;  // the classifier's weights; the last one is the bias
    int32_t ranks[kHogPlanes] = {};
    fvec<float> filters[kHogPlanes];  // ranks[p] * 20 taps per plane
};

// The pieces of the embedded model text, in order.
extern const std::string file_dlib_classifier_dat[3];
// The embedded model as standard Base64 text (the pieces concatenated).
std::string get_file_dlib_classifier_dat();

// Decodes Base64 text in chunks of `chunkSize` characters; characters outside the
// alphabet are skipped and groups carry over between chunks, so the result does not
// depend on the chunk size.
std::string decode_dlib_classifier_text(const std::string& text, size_t chunkSize = 65536);

// A new record read from the stream's current position; the caller frees it with
// free_dlib_classifier.
dlib_classifier* load_dlib_classifier(std::istream& stream);
// Reads one model into an empty record. Storage grows only as the bytes arrive, so a
// size read from the stream never allocates more than the stream holds. A negative
// weight count, a rank outside 0..10 or a stream that ends early fails a CHECK
// ("HOG model is truncated" for the latter) and leaves the record empty.
void read_dlib_cfer(dlib_classifier* classifier, std::istream& stream);
// Releases the filters (plane 30 first), the weights and the record; null is ignored.
void free_dlib_classifier(dlib_classifier* classifier);

// The embedded model, decoded and loaded; the caller frees it.
dlib_classifier* load_embedded_dlib_classifier();

}  // namespace vantor
