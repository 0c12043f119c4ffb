/*
 * Checks the binary skeleton format written by saveSkeletonData and read by loadSkeletonData:
 * three int32 counts (nodes, bones, vertices), then three floats per node, two int32 per bone,
 * four float weights per vertex and four int32 indices per vertex. Tests read a saved file at
 * fixed byte offsets, round-trip it, and feed damaged byte strings through the stream overload.
 * Each bad input must fail with a check and leave the output vectors as they were.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "mesh/skeleton_data.h"
#include "test_support.h"

namespace {

using Weights = std::vector<cv::Vec<float, 4>>;
using Indices = std::vector<cv::Vec<int, 4>>;
using Edges = std::vector<std::vector<size_t>>;

// Reads the whole file as raw bytes, for offset checks and byte-for-byte comparison.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies sizeof(T) bytes at the offset into a T, so any offset works whatever its alignment.
template <typename T>
T valueAt(const std::string& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

}  // namespace

TEST(SkeletonData, TwoNodesOneBoneThreeVerticesRoundTripByteExact) {
    vantor_test::TempDir dir;
    const std::vector<cv::Point3f> nodes = {{0, 1, 2}, {3, 4, 5}};
    const Edges bones = {{0, 1}};
    const Weights weights = {{0.5f, 0.5f, 0, 0}, {1, 0, 0, 0}, {0.25f, 0.25f, 0.25f, 0.25f}};
    const Indices indices = {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 1, 1, 0}};
    const std::string path = dir.file("skeleton.bin");
    saveSkeletonData(path, nodes, bones, weights, indices);

    const std::string bytes = readBytes(path);
    // 12 header bytes + 2 nodes x 12 + 1 bone x 8 + 3 vertices x 16 of weights + 3 x 16 of indices
    // = 140.
    ASSERT_EQ(bytes.size(), 140u);
    EXPECT_EQ(valueAt<int32_t>(bytes, 0), 2);
    EXPECT_EQ(valueAt<int32_t>(bytes, 4), 1);
    EXPECT_EQ(valueAt<int32_t>(bytes, 8), 3);
    // Nodes start at 12, so node 1 starts at 24 and its y is at 28; bones start at 36, weights at
    // 44 and indices at 44 + 48 = 92.
    EXPECT_EQ(valueAt<float>(bytes, 28), 4.0f);           // y of node 1
    EXPECT_EQ(valueAt<int32_t>(bytes, 40), 1);            // second index of the bone
    EXPECT_EQ(valueAt<float>(bytes, 44), 0.5f);           // first weight of the first vertex
    EXPECT_EQ(valueAt<int32_t>(bytes, 92), 0);            // its first index
    EXPECT_EQ(valueAt<int32_t>(bytes, 96), 1);

    std::vector<cv::Point3f> readNodes;
    Edges readBones;
    Weights readWeights;
    Indices readIndices;
    loadSkeletonData(path, readNodes, readBones, readWeights, readIndices);
    EXPECT_EQ(readNodes, nodes);
    EXPECT_EQ(readBones, bones);
    EXPECT_EQ(readWeights, weights);
    EXPECT_EQ(readIndices, indices);

    const std::string again = dir.file("again.bin");
    saveSkeletonData(again, readNodes, readBones, readWeights, readIndices);
    // Saving what was loaded reproduces the file byte for byte.
    EXPECT_EQ(readBytes(again), bytes);
}

TEST(SkeletonData, EmptyRigAndNegativeBoneIndex) {
    vantor_test::TempDir dir;
    const std::string path = dir.file("empty.bin");
    saveSkeletonData(path, {}, {}, {}, {});
    // An empty rig is just the three zero counts.
    EXPECT_EQ(readBytes(path), std::string(12, '\0'));
    std::vector<cv::Point3f> nodes(3);
    Edges bones(2);
    Weights weights(1);
    Indices indices(1);
    // Loading replaces the prefilled vectors instead of appending to them.
    loadSkeletonData(path, nodes, bones, weights, indices);
    EXPECT_TRUE(nodes.empty() && bones.empty() && weights.empty() && indices.empty());

    // Hand-built stream: counts of 0 nodes, 1 bone and 0 vertices, then one bone with indices -1
    // and 7.
    std::string bytes(12 + 8, '\0');
    const int32_t counts[3] = {0, 1, 0};
    const int32_t bone[2] = {-1, 7};
    std::memcpy(&bytes[0], counts, 12);
    std::memcpy(&bytes[12], bone, 8);
    std::istringstream stream(bytes);
    loadSkeletonData(stream, nodes, bones, weights, indices);
    // Bone indices are converted as read: -1 becomes the largest size_t, and 7 is accepted
    // although there are no nodes.
    EXPECT_EQ(bones, (Edges{{std::numeric_limits<size_t>::max(), 7}}));
}

TEST(SkeletonData, BadInputIsRefusedBeforeAnythingChanges) {
    vantor_test::TempDir dir;
    const std::string path = dir.file("bad.bin");
    // Weights and indices must have the same length.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { saveSkeletonData(path, {}, {}, Weights(2), Indices(1)); },
                                            "verticesBonesWeights.size() == verticesBonesIndices.size() (2 vs. 1)"));
    // Each bone must list exactly two node indices.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { saveSkeletonData(path, {}, {{0, 1, 2}}, {}, {}); },
                                            "nodesFaces[i].size() == 2 (3 vs. 2)"));
    // The checks run before the file is opened, so no file is created.
    EXPECT_FALSE(std::ifstream(path).good()) << "no file after a failed check";
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { saveSkeletonData(dir.file("no/such/dir.bin"), {}, {}, {}, {}); },
                                            "Could not open file for writing, file: " + dir.file("no/such/dir.bin")));

    // A file cut after the node section, counts that do not fit, negative counts and
    // a missing file all fail and leave the outputs untouched.
    const std::vector<cv::Point3f> nodes = {{1, 1, 1}, {2, 2, 2}};
    // A valid 140-byte file: 12 + 2 x 12 + 8 + 3 x 32.
    saveSkeletonData(path, nodes, {{0, 1}}, Weights(3), Indices(3));
    const std::string full = readBytes(path);
    std::string negative = full;
    const int32_t minusOne = -1;
    std::memcpy(&negative[8], &minusOne, 4);
    std::string huge = full;
    const int32_t many = 1 << 30;
    std::memcpy(&huge[8], &many, 4);
    // Cut right after the nodes at byte 36, one byte short, a cut header, a vertex count of -1,
    // and a vertex count of 2^30 that the remaining bytes cannot hold.
    const std::vector<std::string> damaged = {full.substr(0, 36), full.substr(0, 139), full.substr(0, 5), negative, huge};
    for (size_t i = 0; i < damaged.size(); ++i) {
        std::vector<cv::Point3f> readNodes = {{9, 9, 9}};
        Edges readBones;
        Weights readWeights;
        Indices readIndices;
        std::istringstream stream(damaged[i]);
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { loadSkeletonData(stream, readNodes, readBones, readWeights, readIndices); }, "skeleton data"))
            << "case " << i;
        // The sentinel node survives, so the loader fails before writing any output.
        EXPECT_EQ(readNodes, (std::vector<cv::Point3f>{{9, 9, 9}})) << "case " << i;
    }
    std::vector<cv::Point3f> readNodes;
    Edges readBones;
    Weights readWeights;
    Indices readIndices;
    // A missing file fails the open check, with the path in the message.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { loadSkeletonData(dir.file("absent.bin"), readNodes, readBones, readWeights, readIndices); },
        "stream.is_open() " + dir.file("absent.bin")));
}
