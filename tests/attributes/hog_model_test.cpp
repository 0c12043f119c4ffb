/*
 * Tests loading the HOG detection classifier. The embedded text is joined from three pieces,
 * decoded into bytes, and read by load_dlib_classifier into weights, per-plane ranks and filter
 * taps. modelBytes writes hand-made models in the same layout: an int32 holding the weight count
 * minus one, the doubles, kHogPlanes int32 ranks, then each plane's float taps. The tests check
 * that decoding does not depend on how the text is chunked or wrapped, that rank zero leaves a
 * plane empty, that storage is 64-byte aligned, and that truncated or implausible input throws and
 * leaves the record empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "attributes/hog_model.h"
#include "resources/encoding.h"

namespace {

using vantor::dlib_classifier;

using ClassifierPtr = std::unique_ptr<dlib_classifier, void (*)(dlib_classifier*)>;

// Wrapping the raw pointer at once means the model is freed even when a failed ASSERT ends the
// test early.
ClassifierPtr load(std::istream& stream) {
    return ClassifierPtr(vantor::load_dlib_classifier(stream), vantor::free_dlib_classifier);
}

template <typename T>
void put(std::string& out, T value) {
    // The value's in-memory bytes are copied unchanged, so the stream uses the host's byte order
    // and layout.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// A model in the binary format: `weights` (bias last), ranks, and per plane its taps.
std::string modelBytes(const std::vector<double>& weights, const std::vector<int32_t>& ranks,
                       const std::vector<std::vector<float>>& taps) {
    std::string bytes;
    // The count stored is one less than the number of weights: {0.25, -1.5, 7.0} writes 2, and the
    // loader gives back 3 weights.
    put<int32_t>(bytes, static_cast<int32_t>(weights.size()) - 1);
    for (double w : weights) put(bytes, w);
    for (int32_t r : ranks) put(bytes, r);
    for (const auto& plane : taps)
        for (float t : plane) put(bytes, t);
    return bytes;
}

TEST(HogModel, EmbeddedTextDecodesToTheFullModel) {
    const std::string text = vantor::get_file_dlib_classifier_dat();
    EXPECT_EQ(text.size(), 39756u);
    EXPECT_EQ(text, vantor::file_dlib_classifier_dat[0] + vantor::file_dlib_classifier_dat[1] +
                        vantor::file_dlib_classifier_dat[2]);
    const std::string bytes = vantor::decode_dlib_classifier_text(text);
    // 29816 = 4 + 8 * 3101 + 4 * 31 + 4 * 20 * 61, where 61 is the sum of the ranks checked below.
    ASSERT_EQ(bytes.size(), 29816u);

    std::istringstream stream(bytes);
    ClassifierPtr model = load(stream);
    // Reaching the end of the stream shows the loader consumed exactly one model, with no bytes
    // left over.
    EXPECT_EQ(stream.peek(), std::char_traits<char>::eof()) << "bytes left after the model";
    EXPECT_EQ(model->weights.size, 3101u);
    const std::vector<int32_t> ranks(model->ranks, model->ranks + vantor::kHogPlanes);
    EXPECT_EQ(ranks, (std::vector<int32_t>{2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 3, 2, 2, 2, 3,
                                           3, 2, 2, 3, 2, 2, 2, 2, 2, 1, 2, 1, 2, 1, 2}));
    for (int p = 0; p < vantor::kHogPlanes; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(model->filters[p].size, static_cast<uint64_t>(model->ranks[p]) * 20);
    }
    // The bias sits where detection reads it and is a plain positive number.
    EXPECT_GT(model->weights[3100], 0.0);
    EXPECT_LT(model->weights[3100], 100.0);

    ClassifierPtr embedded(vantor::load_embedded_dlib_classifier(), vantor::free_dlib_classifier);
    // memcmp compares the doubles bit for bit, so the embedded loader must produce the very same
    // weights.
    EXPECT_EQ(std::memcmp(embedded->weights.data, model->weights.data, 3101 * sizeof(double)), 0);
}

TEST(HogModel, AnyChunkSplitDecodesTheSameBytes) {
    const std::string text = vantor::get_file_dlib_classifier_dat();
    const std::string whole = vantor::decode_dlib_classifier_text(text, text.size());
    // Small chunks split the text at many positions, and 65536 exceeds the 39756 characters, so
    // that case decodes in a single piece.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{4095}, size_t{16000}, size_t{65536}}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(vantor::decode_dlib_classifier_text(text, chunk), whole);
    }
    // Line breaks inside the text are skipped.
    std::string wrapped;
    // The text is cut into lines of 76 characters, each ending in a newline.
    for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\n";
    EXPECT_EQ(vantor::decode_dlib_classifier_text(wrapped), whole);
}

TEST(HogModel, HandMadeModelReadsBackWithEmptyPlanesForRankZero) {
    // Only planes 3 (rank 1, taps 1 to 20) and 30 (rank 2, 40 taps of -0.5) get taps, matching 20
    // taps per rank.
    std::vector<int32_t> ranks(vantor::kHogPlanes, 0);
    ranks[3] = 1;
    ranks[30] = 2;
    std::vector<std::vector<float>> taps(vantor::kHogPlanes);
    taps[3].resize(20);
    std::iota(taps[3].begin(), taps[3].end(), 1.0f);
    taps[30].assign(40, -0.5f);
    const std::vector<double> weights = {0.25, -1.5, 7.0};
    std::istringstream stream(modelBytes(weights, ranks, taps));
    ClassifierPtr model = load(stream);

    ASSERT_EQ(model->weights.size, 3u);
    EXPECT_EQ(model->weights[2], 7.0);
    for (int p = 0; p < vantor::kHogPlanes; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(model->filters[p].size, taps[p].size());
        if (taps[p].empty()) {
            // A plane with rank zero gets no allocation at all.
            EXPECT_EQ(model->filters[p].data, nullptr);
        }
        for (size_t i = 0; i < taps[p].size(); ++i) EXPECT_EQ(model->filters[p][i], taps[p][i]);
    }
    // 64-byte aligned storage.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(model->filters[3].data) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(model->weights.data) % 64, 0u);
}

TEST(HogModel, TruncatedOrImplausibleModelsAreRefused) {
    const std::string full = vantor::decode_dlib_classifier_text(vantor::get_file_dlib_classifier_dat());
    std::vector<std::string> bad;
    // Cut points: empty, inside the count, count only, one byte short of the weights, 30 of the 31
    // ranks, 79 bytes into the first plane's taps, and one byte short of the end.
    for (size_t length : {size_t{0}, size_t{3}, size_t{4}, size_t{4 + 8 * 3101 - 1}, size_t{4 + 8 * 3101 + 120},
                          size_t{4 + 8 * 3101 + 124 + 79}, full.size() - 1})
        bad.push_back(full.substr(0, length));
    {
        // A weight count far beyond the data must not be allocated up front.
        std::string huge = full;
        const int32_t n = 0x7ffffff0;
        std::memcpy(&huge[0], &n, 4);
        bad.push_back(huge);
    }
    {
        std::string negative = full;
        const int32_t n = -2;
        std::memcpy(&negative[0], &n, 4);
        bad.push_back(negative);
    }
    for (int32_t rank : {-1, 11}) {
        std::string badRank = full;
        // Overwrites the rank of plane 7, which follows the count, the 3101 weights and seven
        // earlier ranks.
        std::memcpy(&badRank[4 + 8 * 3101 + 4 * 7], &rank, 4);
        bad.push_back(badRank);
    }
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        std::istringstream stream(bad[i]);
        // Freeing the result keeps memory tidy in case a load unexpectedly succeeds.
        EXPECT_ANY_THROW(vantor::free_dlib_classifier(vantor::load_dlib_classifier(stream)));
    }
}

TEST(HogModel, FailedReadLeavesTheRecordEmptyAndFreeIgnoresNull) {
    const std::string full = vantor::decode_dlib_classifier_text(vantor::get_file_dlib_classifier_dat());
    dlib_classifier record;
    std::istringstream stream(full.substr(0, full.size() - 10));
    // Cutting the last 10 bytes makes the read fail inside the final plane's taps.
    EXPECT_ANY_THROW(vantor::read_dlib_cfer(&record, stream));
    EXPECT_EQ(record.weights.size, 0u);
    EXPECT_EQ(record.weights.data, nullptr);
    for (int p = 0; p < vantor::kHogPlanes; ++p) {
        EXPECT_EQ(record.ranks[p], 0);
        EXPECT_EQ(record.filters[p].data, nullptr);
    }
    // Passing null to free must do nothing.
    vantor::free_dlib_classifier(nullptr);
}

}  // namespace
