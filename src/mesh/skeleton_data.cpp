/*
 * Saves and loads the skeleton rig in the header's layout by copying the raw memory of each
 * vector, so values are stored in the host's representation. Saving checks the sizes, narrows bone
 * node indices to int32, builds the whole file as one byte string and hands it to
 * writeFileAtomically. Loading reads the three counts and checks that the stream holds enough
 * bytes for them before allocating anything. It then fills fresh vectors and swaps them into the
 * outputs only after every read has succeeded.
 */
#include "mesh/skeleton_data.h"

#include <cstdint>
#include <fstream>
#include <limits>

#include "core/check.h"
#include "utils/output_file.h"

namespace {

// Counts and node indices are stored as int32, so none may exceed its largest value.
const uint64_t kMaxCount = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

template <typename T>
void writeBlock(std::string& bytes, const std::vector<T>& values) {
    if (!values.empty()) bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// Bytes left between the stream's position and its end; -1 when it cannot tell.
int64_t remainingBytes(std::istream& stream) {
    // The stream is seeked to its end to measure and then back, so the read position is left where
    // it was; a stream that cannot report positions gives -1.
    const std::istream::pos_type start = stream.tellg();
    if (start == std::istream::pos_type(-1)) return -1;
    stream.seekg(0, std::ios::end);
    const std::istream::pos_type end = stream.tellg();
    stream.seekg(start);
    if (end == std::istream::pos_type(-1) || !stream) return -1;
    return static_cast<int64_t>(end - start);
}

template <typename T>
void readBlock(std::istream& stream, std::vector<T>& values) {
    if (values.empty()) return;
    const std::streamsize bytes = static_cast<std::streamsize>(values.size() * sizeof(T));
    stream.read(reinterpret_cast<char*>(values.data()), bytes);
    // A short read is a failed check, never partly filled data.
    CHECK(stream.gcount() == bytes) << "skeleton data ends early";
}

}  // namespace

void saveSkeletonData(const std::string& path, const std::vector<cv::Point3f>& nodes,
                      const std::vector<std::vector<size_t>>& nodesFaces,
                      const std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      const std::vector<cv::Vec<int, 4>>& verticesBonesIndices) {
    // Weights and indices describe the same vertices, so their lengths must match; the file stores
    // one count V for both.
    CHECK_EQ(verticesBonesWeights.size(), verticesBonesIndices.size());
    CHECK_LE(nodes.size(), kMaxCount) << "too many skeleton nodes";
    CHECK_LE(nodesFaces.size(), kMaxCount) << "too many skeleton bones";
    CHECK_LE(verticesBonesWeights.size(), kMaxCount) << "too many skinned vertices";
    const int32_t counts[3] = {static_cast<int32_t>(nodes.size()), static_cast<int32_t>(nodesFaces.size()),
                               static_cast<int32_t>(verticesBonesWeights.size())};
    std::vector<int32_t> edges;
    edges.reserve(nodesFaces.size() * 2);
    for (size_t i = 0; i < nodesFaces.size(); ++i) {
        CHECK_EQ(nodesFaces[i].size(), 2);
        for (size_t node : nodesFaces[i]) {
            // note: the all-ones index is stored as -1 and reads back as itself.
            CHECK(node <= kMaxCount || node == std::numeric_limits<size_t>::max()) << "bone node index " << node;
            edges.push_back(static_cast<int32_t>(node));
        }
    }

    // The counts come first, then the four blocks in the order the loader reads them.
    std::string bytes(reinterpret_cast<const char*>(counts), sizeof(counts));
    writeBlock(bytes, nodes);
    writeBlock(bytes, edges);
    writeBlock(bytes, verticesBonesWeights);
    writeBlock(bytes, verticesBonesIndices);
    writeFileAtomically(path, bytes);
}

void loadSkeletonData(std::istream& stream, std::vector<cv::Point3f>& nodes,
                      std::vector<std::vector<size_t>>& nodesFaces, std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      std::vector<cv::Vec<int, 4>>& verticesBonesIndices) {
    int32_t counts[3] = {0, 0, 0};
    stream.read(reinterpret_cast<char*>(counts), sizeof(counts));
    CHECK(stream.gcount() == static_cast<std::streamsize>(sizeof(counts))) << "skeleton data ends early";
    const int32_t nodeCount = counts[0];
    const int32_t edgeCount = counts[1];
    const int32_t vertexCount = counts[2];
    CHECK(nodeCount >= 0 && edgeCount >= 0 && vertexCount >= 0)
        << "skeleton data holds negative counts: " << nodeCount << " " << edgeCount << " " << vertexCount;
    // Every count is below 2^31, so the needed size fits easily in 64 bits.
    const int64_t needed = int64_t(12) * nodeCount + int64_t(8) * edgeCount + int64_t(32) * vertexCount;
    const int64_t available = remainingBytes(stream);
    CHECK(available >= 0) << "skeleton data stream cannot tell its length";
    // Because the counts are checked against the stream length, a corrupt count fails here instead
    // of driving a huge allocation.
    CHECK(needed <= available) << "skeleton data announces " << needed << " bytes, holds " << available;

    std::vector<cv::Point3f> newNodes(static_cast<size_t>(nodeCount));
    std::vector<int32_t> edges(static_cast<size_t>(edgeCount) * 2, 0);
    std::vector<cv::Vec<float, 4>> newWeights(static_cast<size_t>(vertexCount));
    std::vector<cv::Vec<int, 4>> newIndices(static_cast<size_t>(vertexCount));
    readBlock(stream, newNodes);
    readBlock(stream, edges);
    readBlock(stream, newWeights);
    readBlock(stream, newIndices);

    std::vector<std::vector<size_t>> newFaces(static_cast<size_t>(edgeCount));
    for (size_t i = 0; i < newFaces.size(); ++i) {
        // Sign extension: a stored -1 becomes the all-ones index.
        newFaces[i] = {static_cast<size_t>(static_cast<int64_t>(edges[2 * i])),
                       static_cast<size_t>(static_cast<int64_t>(edges[2 * i + 1]))};
    }
    nodes.swap(newNodes);
    nodesFaces.swap(newFaces);
    verticesBonesWeights.swap(newWeights);
    verticesBonesIndices.swap(newIndices);
}

void loadSkeletonData(const std::string& path, std::vector<cv::Point3f>& nodes,
                      std::vector<std::vector<size_t>>& nodesFaces, std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      std::vector<cv::Vec<int, 4>>& verticesBonesIndices) {
    // Binary mode keeps the platform from translating line-end bytes inside the data.
    std::ifstream stream(path, std::ios::binary);
    CHECK(stream.is_open()) << path;
    loadSkeletonData(stream, nodes, nodesFaces, verticesBonesWeights, verticesBonesIndices);
}
