/*
 * Reads the linear HOG classifier from a binary stream: bias index, weights, per-plane ranks and
 * separable filter taps. Each count is checked, and each array grows in pieces only as bytes
 * arrive. read_dlib_cfer empties the record when reading throws, and load_dlib_classifier holds
 * the new record under free_dlib_classifier until reading succeeds. The embedded model first
 * passes through decode_dlib_classifier_text, which decodes its Base64 chunk by chunk.
 */
#include "attributes/hog_model.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "core/check.h"
#include "resources/cdecode.h"

namespace vantor {

namespace {

// A 10 by 10 filter has at most 10 separable terms.
constexpr int32_t kMaxRank = 10;

// Appends `count` values of T read from the stream to `out`, in pieces, so that the
// storage never runs ahead of the data actually read.
template <typename T>
void readValues(std::istream& stream, uint64_t count, fvec<T>& out) {
    // At most 16384 values are appended before their bytes are checked, so a huge count in a short
    // stream fails after one piece.
    const uint64_t piece = 16384;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(piece, count - done);
        T* first = out.append(n);
        stream.read(reinterpret_cast<char*>(first), static_cast<std::streamsize>(n * sizeof(T)));
        CHECK(static_cast<uint64_t>(stream.gcount()) == n * sizeof(T)) << "HOG model is truncated";
        done += n;
    }
}

void clearRecord(dlib_classifier* classifier) {
    for (int p = kHogPlanes - 1; p >= 0; --p) classifier->filters[p].clear();
    classifier->weights.clear();
    std::fill(std::begin(classifier->ranks), std::end(classifier->ranks), 0);
}

void readRecord(dlib_classifier* classifier, std::istream& stream) {
    int32_t biasIndex = 0;
    stream.read(reinterpret_cast<char*>(&biasIndex), sizeof(biasIndex));
    CHECK(stream.gcount() == sizeof(biasIndex)) << "HOG model is truncated";
    // Rejects values below -1 before the cast to uint64_t; -1 reads no weights.
    CHECK_GE(biasIndex, -1) << "HOG model has a negative weight count";
    readValues(stream, static_cast<uint64_t>(biasIndex) + 1, classifier->weights);

    // Read as raw bytes, so the int32 values take the host's byte order.
    stream.read(reinterpret_cast<char*>(classifier->ranks), sizeof(classifier->ranks));
    CHECK(stream.gcount() == sizeof(classifier->ranks)) << "HOG model is truncated";
    for (int p = 0; p < kHogPlanes; ++p) {
        // Bounding each rank bounds the taps read per plane to 10 * 20 = 200.
        CHECK(classifier->ranks[p] >= 0 && classifier->ranks[p] <= kMaxRank)
            << "HOG model has rank " << classifier->ranks[p] << " for plane " << p;
    }
    for (int p = 0; p < kHogPlanes; ++p)
        readValues(stream, static_cast<uint64_t>(classifier->ranks[p]) * kHogTermTaps, classifier->filters[p]);
}

}  // namespace

void read_dlib_cfer(dlib_classifier* classifier, std::istream& stream) {
    CHECK_NOTNULL(classifier);
    try {
        readRecord(classifier, stream);
    } catch (...) {
        clearRecord(classifier);
        throw;
    }
}

dlib_classifier* load_dlib_classifier(std::istream& stream) {
    // If reading throws, the deleter frees the record with free_dlib_classifier; release hands it
    // to the caller only after success.
    std::unique_ptr<dlib_classifier, void (*)(dlib_classifier*)> classifier(new dlib_classifier(),
                                                                            free_dlib_classifier);
    read_dlib_cfer(classifier.get(), stream);
    return classifier.release();
}

void free_dlib_classifier(dlib_classifier* classifier) {
    if (!classifier) return;
    clearRecord(classifier);
    delete classifier;
}

std::string decode_dlib_classifier_text(const std::string& text, size_t chunkSize) {
    CHECK_GT(chunkSize, 0u);
    // This limit keeps a chunk's character count within int for base64_decode_block.
    CHECK_LE(chunkSize, size_t{1} << 30) << "Base64 chunk too large";
    std::istringstream input(text);
    std::string decoded;
    base64_decodestate state;
    base64_init_decodestate(&state);
    // Four characters decode to at most three bytes, so 65536 characters need 49152, and the
    // buffer holds one more.
    std::vector<char> in(chunkSize), out(chunkSize * 3 / 4 + 1);
    while (input) {
        input.read(in.data(), static_cast<std::streamsize>(chunkSize));
        const std::streamsize got = input.gcount();
        // A final read of zero characters ends the loop.
        if (got <= 0) break;
        const int written = base64_decode_block(in.data(), static_cast<int>(got), out.data(), &state);
        decoded.append(out.data(), static_cast<size_t>(written));
    }
    return decoded;
}

dlib_classifier* load_embedded_dlib_classifier() {
    std::istringstream stream(decode_dlib_classifier_text(get_file_dlib_classifier_dat()));
    return load_dlib_classifier(stream);
}

}  // namespace vantor
