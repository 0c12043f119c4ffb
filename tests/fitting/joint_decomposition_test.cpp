/*
 * Tests that decomposeTransform recovers one uniform scale and one rigid pose per joint from a
 * template and its linear-blend-skinned copy, and that runDecomposeTransform reads a binary
 * skeleton file and a template PLY through the resource manager, returns the joints and bind-pose
 * vertices as bytes, and updates the mesh. The helpers build a bumpy head, three-joint weights and
 * known similarities, skin the head with them, write skeleton files in the layout that serialize
 * produces, and parse the returned bytes back. The fixture writes its files into a temporary
 * directory and registers a filesystem resource manager in SetUp, which TearDown clears.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/pose_rt.h"
#include "fitting/joint_decomposition.h"
#include "fitting_fixtures.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "resources/resource_manager.h"
#include "test_support.h"

namespace {

// A uniform scale followed by a pose; apply scales the point before rotating and translating it.
struct Similarity {
    float scale;
    PoseRT pose;
};

// Builds the pose from the vectors r and t.
Similarity similarity(float scale, cv::Vec3d r, cv::Vec3d t) { return {scale, PoseRT(cv::Mat(r), cv::Mat(t))}; }

// Computes R (s p) + t: the scale reaches the rotated point but not t. With scale 2, identity
// rotation, t = (1, 0, 0) and p = (1, 0, 0), the result is (3, 0, 0).
cv::Point3f apply(const Similarity& s, const cv::Point3f& p) {
    cv::Mat R = s.pose.getRotationMatrix(CV_64F), t = s.pose.getTvec();
    cv::Mat q = R * (cv::Mat_<double>(3, 1) << p.x, p.y, p.z) * s.scale + t;
    return cv::Point3f(static_cast<float>(q.at<double>(0)), static_cast<float>(q.at<double>(1)),
                       static_cast<float>(q.at<double>(2)));
}

// Linear blend skinning of `vertices` by the similarities.
std::vector<cv::Point3f> skin(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<float>>& weights,
                              const std::vector<Similarity>& joints) {
    // Each output vertex is the weighted sum of the joint-mapped points plus the unassigned weight
    // times the template point. With weights {0.5, 0.3, 0}, rest is 0.2, so a fifth of the
    // original position remains, and an all-zero row leaves the vertex where it is.
    std::vector<cv::Point3f> out;
    for (size_t i = 0; i < vertices.size(); ++i) {
        cv::Point3f p(0, 0, 0);
        float rest = 1;
        for (size_t j = 0; j < joints.size(); ++j) {
            // The negated test also skips negative and NaN weights, and a skipped weight is not
            // taken from rest.
            if (!(weights[i][j] > 0)) continue;
            p += weights[i][j] * apply(joints[j], vertices[i]);
            rest -= weights[i][j];
        }
        out.push_back(p + rest * vertices[i]);
    }
    return out;
}

// A head-sized sphere with a bumpy, non-quadric surface (on a quadric a blend of
// affine maps is not unique).
fitting_test::TriangleMesh rigHead() {
    // Level 2 of the icosphere has 162 vertices; the fixture's extra vertices therefore get
    // indices 162 and 163. The bumps scale each radius by a factor between 0.75 and 1.25.
    auto head = fitting_test::icosphere(2, 0.1f);
    for (cv::Point3f& p : head.vertices)
        p *= 1.0f + 0.15f * std::sin(30.0f * p.x) * std::cos(20.0f * p.z) + 0.1f * std::sin(40.0f * p.y);
    return head;
}

// Three joints on a head-sized sphere: upper, lower and a side patch.
std::vector<std::vector<float>> rigWeights(const std::vector<cv::Point3f>& vertices) {
    std::vector<std::vector<float>> weights;
    for (const cv::Point3f& p : vertices) {
        // Ramps linearly from 0 at y = -0.1 to 1 at y = 0.1; at y = 0.02 it is 0.6.
        const float upper = std::min(1.0f, std::max(0.0f, 0.5f + 5.0f * p.y));
        std::vector<float> row = {upper, 1.0f - upper, 0.0f};
        // Halving the first two weights and adding 0.5 for the side joint keeps each row summing
        // to 1.
        if (p.x > 0.05f) row = {0.5f * row[0], 0.5f * row[1], 0.5f};
        weights.push_back(row);
    }
    return weights;
}

// Scales near 1, rotation vectors of at most 0.05 in each component and translations of a few
// millimetres at the 0.1 head radius.
const std::vector<Similarity> kJoints = {similarity(1.05f, {0.05, 0.02, 0}, {0.004, 0.01, 0}),
                                         similarity(0.97f, {0, -0.04, 0.03}, {-0.002, 0, 0.003}),
                                         similarity(1.02f, {0.02, 0, 0.01}, {0.003, -0.002, 0.001})};

TEST(JointDecomposition, IdenticalTargetGivesIdentitySimilarities) {
    auto head = rigHead();
    const auto weights = rigWeights(head.vertices);
    std::vector<float> scales;
    std::vector<PoseRT> poses;
    auto vertices = head.vertices;
    // The target equals the template, so the results must be unit scales and identity poses, and
    // the vertices must not move.
    decomposeTransform(vertices, head.vertices, head.faces, weights, scales, poses, 0.0015f, 0.001f, 0.0002f, 0.0001f);
    ASSERT_EQ(scales.size(), 3u);
    ASSERT_EQ(poses.size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
        EXPECT_NEAR(scales[j], 1.0f, 1e-4);
        EXPECT_TRUE(poses[j].isIdentityPose(1e-4)) << poses[j];
    }
    for (size_t i = 0; i < vertices.size(); ++i) EXPECT_LT(cv::norm(vertices[i] - head.vertices[i]), 1e-5);
}

TEST(JointDecomposition, RecoversTheSimilaritiesOfASkinnedHead) {
    auto head = rigHead();
    auto weights = rigWeights(head.vertices);
    // A vertex with no positive weight stays where it is.
    weights[0] = {0.0f, 0.0f, 0.0f};
    const auto target = skin(head.vertices, weights, kJoints);
    // Five entries of 7 check that the output is resized to the three joints and overwritten.
    std::vector<float> scales(5, 7.0f);
    std::vector<PoseRT> poses;
    auto vertices = head.vertices;
    decomposeTransform(vertices, target, head.faces, weights, scales, poses, 0.0015f, 0.001f, 0.0002f, 0.0001f);
    ASSERT_EQ(scales.size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
        EXPECT_NEAR(scales[j], kJoints[j].scale, 1e-3) << j;
        double rotation = 0, translation = 0;
        PoseRT::computeDistance(poses[j], kJoints[j].pose, rotation, translation);
        EXPECT_LT(rotation, 1e-2) << j;
        EXPECT_LT(translation, 1e-3) << j;
    }
    // Vertex 0 has only zero weights, so it must come back bit-for-bit unchanged.
    EXPECT_EQ(vertices[0], head.vertices[0]);
    for (size_t i = 0; i < vertices.size(); ++i) EXPECT_LT(cv::norm(vertices[i] - target[i]), 2e-4) << i;
    // The vertices are the template skinned by the returned similarities.
    std::vector<Similarity> found;
    for (size_t j = 0; j < 3; ++j) found.push_back({scales[j], poses[j]});
    const auto reskinned = skin(head.vertices, weights, found);
    // The returned vertices must be the template re-skinned by the returned similarities, not just
    // close to the target.
    for (size_t i = 0; i < vertices.size(); ++i) EXPECT_LT(cv::norm(vertices[i] - reskinned[i]), 1e-5) << i;

    std::vector<cv::Point3f> none;
    // Empty input does not throw and leaves scales as they were.
    EXPECT_NO_THROW(decomposeTransform(none, none, {}, {}, scales, poses, 0.0015f, 0.001f, 0.0002f, 0.0001f));
    EXPECT_EQ(scales.size(), 3u);
    // A target whose size differs from the vertices throws.
    EXPECT_THROW(decomposeTransform(vertices, none, head.faces, weights, scales, poses, 0.0015f, 0.001f, 0.0002f,
                                    0.0001f),
                 std::exception);
    // A weight row longer than the joint count throws.
    weights[3].push_back(1.0f);
    EXPECT_THROW(decomposeTransform(vertices, target, head.faces, weights, scales, poses, 0.0015f, 0.001f, 0.0002f,
                                    0.0001f),
                 std::exception);
}

// --- The skeleton file --------------------------------------------------------------

template <typename T>
void put(std::string& out, T value) {
    // Appends the value's raw bytes in host byte order, so the files depend on the sizes of
    // int32_t, float and double.
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// parent is a 1-based index into the node list; each influence is a (vertex index, weight) pair.
struct FileNode {
    std::string name;
    int32_t parent;  // 1-based, negative: none
    cv::Vec3d rvec, tvec;
    std::vector<std::pair<int32_t, float>> influences;
};

// Layout: int32 vertex count, int32 node count, then per node an int32 name length, the name
// bytes, the int32 parent, three doubles of rvec, three of tvec, an int32 influence count and
// 8-byte (int32, float) pairs.
std::string serialize(int32_t vertexCount, const std::vector<FileNode>& nodes) {
    std::string out;
    put(out, vertexCount);
    put(out, static_cast<int32_t>(nodes.size()));
    for (const FileNode& node : nodes) {
        put(out, static_cast<int32_t>(node.name.size()));
        out += node.name;
        put(out, node.parent);
        for (int c = 0; c < 3; ++c) put(out, node.rvec[c]);
        for (int c = 0; c < 3; ++c) put(out, node.tvec[c]);
        put(out, static_cast<int32_t>(node.influences.size()));
        for (const auto& influence : node.influences) {
            put(out, influence.first);
            put(out, influence.second);
        }
    }
    return out;
}

// The test reads values 0 to 3 as a unit quaternion, 4 to 6 as the local translation and 7 to 9 as
// three equal scales.
struct DecomposedJoint {
    std::string name;
    float values[10];
};

// Parses a decomposed skeleton file and writes it again from the parsed values.
bool parseDecomposed(const std::string& data, std::vector<DecomposedJoint>& joints,
                     std::vector<cv::Point3f>& vertices, std::string& rewritten) {
    // Expected layout: int32 joint count, per joint an int32 name length, the name and ten floats,
    // then an int32 vertex count and three floats per vertex. Any short read or negative count
    // fails, and success also needs every byte consumed.
    size_t at = 0;
    const auto take = [&](void* target, size_t size) {
        // Comparing against the remaining byte count keeps at from passing data.size() and avoids
        // the sum at + size.
        if (size > data.size() - at) return false;
        std::memcpy(target, data.data() + at, size);
        at += size;
        return true;
    };
    int32_t count = 0;
    if (!take(&count, 4) || count < 0) return false;
    // rewritten is rebuilt from the parsed values so that comparing it to the input proves every
    // byte was understood.
    put(rewritten, count);
    for (int32_t j = 0; j < count; ++j) {
        DecomposedJoint joint;
        int32_t length = 0;
        // The length is checked against the remaining bytes before substr.
        if (!take(&length, 4) || length < 0 || static_cast<size_t>(length) > data.size() - at) return false;
        joint.name = data.substr(at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
        if (!take(joint.values, sizeof(joint.values))) return false;
        put(rewritten, length);
        rewritten += joint.name;
        for (float v : joint.values) put(rewritten, v);
        joints.push_back(joint);
    }
    int32_t vertexCount = 0;
    if (!take(&vertexCount, 4) || vertexCount < 0) return false;
    put(rewritten, vertexCount);
    for (int32_t v = 0; v < vertexCount; ++v) {
        cv::Point3f p;
        if (!take(&p, sizeof(p))) return false;
        put(rewritten, p.x);
        put(rewritten, p.y);
        put(rewritten, p.z);
        vertices.push_back(p);
    }
    return at == data.size();
}

class SkeletonDecomposition : public ::testing::Test {
protected:
    void SetUp() override {
        // The head supplies vertices 0 to 161; the next two are added for the influence cases.
        head = rigHead();
        // Vertex 162: influenced by "Mandible" only; vertex 163: by no node.
        head.vertices.push_back({0.0f, -0.12f, 0.02f});
        head.vertices.push_back({0.0f, 0.0f, 0.13f});
        count = static_cast<int32_t>(head.vertices.size());
        std::vector<std::vector<float>> weights = rigWeights(head.vertices);
        weights[162] = {0, 0, 0};
        weights[163] = {0, 0, 0};

        // 30 nodes in a chain; joints are the nodes at positions 8, 16 and 27 (27's
        // parent 17 is selected but lists no influence); 28 is "Mandible".
        for (int i = 0; i < 30; ++i)
            nodes.push_back({"node" + std::to_string(i), i == 0 ? -1 : i, {0.01 * i, 0, 0.02}, {0, 0.001 * i, 0}, {}});
        // Node i's 1-based parent i is node i - 1, so the nodes form one chain rooted at node 0.
        nodes[8].rvec = {0.1, 0, 0};
        nodes[8].tvec = {0, 0.05, 0};
        nodes[16].rvec = {0, 0.2, 0};
        nodes[16].tvec = {0, -0.05, 0};
        // Parent 18 is node 17; Mandible's parent 9 is node 8, the first joint.
        nodes[27].parent = 18;
        nodes[27].tvec = {0.08, 0, 0};
        nodes[28].name = "Mandible";
        nodes[28].parent = 9;
        const int jointNodes[3] = {8, 16, 27};
        // Only positive weights are listed, so vertices 162 and 163 and zero-weight entries get no
        // joint influence.
        for (int32_t v = 0; v < count; ++v)
            for (int j = 0; j < 3; ++j)
                if (weights[v][j] > 0) nodes[jointNodes[j]].influences.push_back({v, weights[v][j]});
        // Vertex 162 is tied to Mandible alone, with weight 1.
        nodes[28].influences.push_back({162, 1.0f});
        // A node outside the joints adds nothing to the blended skinning.
        nodes[3].influences.push_back({5, 0.0f});

        const std::string rig = dir.file("rig");
        ::mkdir(rig.c_str(), 0755);
        std::ofstream(rig + "/bones.bin", std::ios::binary) << serialize(count, nodes);
        const std::vector<float> ones(head.vertices.size(), 1.0f);
        // Saves the template head with a per-vertex array of ones as the last argument.
        tesmo::saveModelToBinPLY(rig + "/bones.ply", &head.vertices, nullptr, &head.faces, nullptr, "", nullptr,
                                 nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, &ones);
        // The zero weights of vertices 162 and 163 leave them at their template positions in
        // fitted.
        fitted = skin(head.vertices, weights, kJoints);
        // The manager is rooted at the temporary directory, so the paths under rig resolve to the
        // files written above.
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
    }
    void TearDown() override { vantor::ResourceManager::cleanResourceManager(); }

    // Each call builds a fresh mesh, so runs can be compared from the same start.
    vantor::Mesh fittedMesh() const {
        vantor::Mesh mesh("");
        mesh.vertices = fitted;
        mesh.faces = head.faces;
        return mesh;
    }

    vantor_test::TempDir dir;
    fitting_test::TriangleMesh head;
    int32_t count = 0;
    std::vector<FileNode> nodes;
    std::vector<cv::Point3f> fitted;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
};

TEST_F(SkeletonDecomposition, GivesJointsAndBindPoseVerticesThatReadBack) {
    vantor::Mesh mesh = fittedMesh();
    const std::string data = runDecomposeTransform(mesh, true, "rig/bones.ply", "rig/bones.bin");
    std::vector<DecomposedJoint> joints;
    std::vector<cv::Point3f> bind;
    std::string rewritten;
    ASSERT_TRUE(parseDecomposed(data, joints, bind, rewritten));
    // A byte-exact rewrite shows the output holds nothing beyond the parsed layout.
    EXPECT_EQ(rewritten, data);
    ASSERT_EQ(joints.size(), 3u);
    EXPECT_EQ(joints[0].name, "node8");
    EXPECT_EQ(joints[1].name, "node16");
    EXPECT_EQ(joints[2].name, "node27");
    for (size_t j = 0; j < 3; ++j) {
        // Every parent has scale 1, so the local scale is the joint's own.
        EXPECT_NEAR(joints[j].values[7], kJoints[j].scale, 2e-3) << j;
        EXPECT_EQ(joints[j].values[7], joints[j].values[8]);
        EXPECT_EQ(joints[j].values[7], joints[j].values[9]);
        const float qn = std::sqrt(joints[j].values[0] * joints[j].values[0] + joints[j].values[1] * joints[j].values[1] +
                                   joints[j].values[2] * joints[j].values[2] + joints[j].values[3] * joints[j].values[3]);
        EXPECT_NEAR(qn, 1.0f, 1e-5);
    }
    // Node 8 hangs below the unchanged node 7: its local pose is P7^-1 (J0 Q8).
    const PoseRT p7(cv::Mat(nodes[7].rvec), cv::Mat(nodes[7].tvec));
    // Node 8's own pose with its translation scaled by joint 0's scale, since the similarity
    // scales before it rotates.
    PoseRT q8(cv::Mat(nodes[8].rvec), cv::Mat(nodes[8].tvec * kJoints[0].scale));
    // Only the translation of the expected local pose is compared.
    const cv::Mat expectedT = (p7.inv() * (kJoints[0].pose * q8)).getTvec();
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(joints[0].values[4 + c], expectedT.at<double>(c), 2e-3);

    // The fitted head brought back into the bind pose is the template again.
    ASSERT_EQ(bind.size(), head.vertices.size());
    for (size_t v = 0; v < 162; ++v) EXPECT_LT(cv::norm(bind[v] - head.vertices[v]), 1e-3) << v;
    // Vertex 162, influenced only by Mandible, keeps in the bind output the position the run left
    // in the mesh.
    EXPECT_LT(cv::norm(bind[162] - mesh.vertices[162]), 1e-6);
    // Vertex 163, influenced by no node, is written at the origin.
    EXPECT_EQ(bind[163], cv::Point3f(0, 0, 0));
    // The run also rewrites the mesh's vertices, which must stay within 1e-3 of the fitted head.
    for (size_t v = 0; v < 162; ++v) EXPECT_LT(cv::norm(mesh.vertices[v] - fitted[v]), 1e-3) << v;

    // A second run gives the same bytes and the same head.
    vantor::Mesh again = fittedMesh();
    // A second run on a fresh mesh must give identical bytes and vertices.
    EXPECT_EQ(runDecomposeTransform(again, true, "rig/bones.ply", "rig/bones.bin"), data);
    EXPECT_EQ(again.vertices, mesh.vertices);
}

TEST_F(SkeletonDecomposition, FixedVerticesTakeTheSkinnedTemplate) {
    vantor::Mesh mesh = fittedMesh();
    // Zero vertex weights with the second argument false make the vertices take the skinned
    // template.
    mesh.verticesWeights.assign(mesh.vertices.size(), 0.0f);
    // A shift along x that the skinning cannot express must be replaced by the skinned position.
    mesh.vertices[40] += cv::Point3f(0.01f, 0, 0);  // not reachable by the skinning
    runDecomposeTransform(mesh, false, "rig/bones.ply", "rig/bones.bin");
    EXPECT_LT(cv::norm(mesh.vertices[40] - fitted[40]), 1e-3);
    EXPECT_EQ(mesh.vertices[162], head.vertices[162]);
}

// Every malformed file must throw and leave the mesh's vertices untouched.
TEST_F(SkeletonDecomposition, RefusesMalformedSkeletonData) {
    struct Case {
        const char* name;
        std::string data;
    };
    std::vector<Case> cases;
    const std::string good = serialize(count, nodes);
    cases.push_back({"truncated", good.substr(0, good.size() - 3)});
    cases.push_back({"empty", ""});
    auto badVertex = nodes;
    // An index equal to the vertex count is one past the last vertex; node 8 has influences, so
    // element 0 exists.
    badVertex[8].influences[0].first = count;
    cases.push_back({"vertex index at the vertex count", serialize(count, badVertex)});
    auto negativeVertex = nodes;
    negativeVertex[16].influences[0].first = -1;
    cases.push_back({"negative vertex index", serialize(count, negativeVertex)});
    auto zeroParent = nodes;
    // Parents are 1-based, so 0 names no node.
    zeroParent[5].parent = 0;
    cases.push_back({"parent 0", serialize(count, zeroParent)});
    auto farParent = nodes;
    // There are only 30 nodes.
    farParent[5].parent = 31;
    cases.push_back({"parent beyond the node count", serialize(count, farParent)});
    auto loop = nodes;
    // Node 0's parent becomes node 2, whose chain leads back to node 0.
    loop[0].parent = 3;
    cases.push_back({"parent loop", serialize(count, loop)});
    std::string hugeCount = good;
    const int32_t huge = 0x7fffffff;
    // Bytes 4 to 7 hold the node count.
    std::memcpy(&hugeCount[4], &huge, 4);
    cases.push_back({"node count beyond the data", hugeCount});
    std::string negativeCount = good;
    const int32_t minusOne = -1;
    // Bytes 0 to 3 hold the vertex count.
    std::memcpy(&negativeCount[0], &minusOne, 4);
    cases.push_back({"negative vertex count", negativeCount});

    for (const Case& c : cases) {
        // The same file is truncated and rewritten for each case.
        std::ofstream(dir.file("rig/bad.bin"), std::ios::binary | std::ios::trunc) << c.data;
        vantor::Mesh mesh = fittedMesh();
        EXPECT_THROW(runDecomposeTransform(mesh, true, "rig/bones.ply", "rig/bad.bin"), std::exception) << c.name;
        EXPECT_EQ(mesh.vertices, fitted) << c.name;
    }
    vantor::Mesh mesh = fittedMesh();
    // A skeleton file that does not exist also throws.
    EXPECT_THROW(runDecomposeTransform(mesh, true, "rig/bones.ply", "rig/missing.bin"), std::exception);
}

}  // namespace
