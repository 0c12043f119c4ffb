/*
 * Fits a scaled rigid pose per joint to a mesh deformation and serialises the result with
 * bind-pose vertices. decomposeTransform runs three least-squares stages on the template vertices.
 * The first fits an affine displacement per joint with edge smoothing. The second reduces each
 * joint to its nearest scaled pose and moves the vertices through the blend weights. The third
 * corrects each joint's translation. runDecomposeTransform reads a binary skeleton and a template
 * from resources, sets up weights for the selected joints, decomposes the template against the
 * mesh and regularises the mesh. It then inverts each vertex's blended skinning and writes the
 * joints and bind vertices into a byte string.
 */
#include "fitting/joint_decomposition.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <array>
#include <cmath>
#include <utility>

#include "core/check.h"
#include "fitting/closest_point_finder.h"
#include "fitting/similarity_alignment.h"
#include "fitting/mesh_regularization.h"
#include "fitting/vertex_neighborhoods.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "resources/resource_manager.h"

namespace {

// A NaN length falls back to minEdgeLength. With sigma 0.001 and minEdgeLength 0.0001, an edge of
// 0.01 weighs 0.001 / 1e-4 = 10, and an edge of 0.00005 is floored to 0.0001 and weighs 1e5.
float edgeWeight(float sigma, const cv::Point3f& a, const cv::Point3f& b, float minEdgeLength) {
    const float length = pointDistance(a, b);
    const float m = std::isnan(length) ? minEdgeLength : std::max(length, minEdgeLength);
    return sigma / (m * m);
}

float coordinate(const cv::Point3f& p, int c) { return c == 0 ? p.x : c == 1 ? p.y : p.z; }

}  // namespace

void decomposeTransform(std::vector<cv::Point3f>& vertices, const std::vector<cv::Point3f>& targetVertices,
                        const std::vector<std::vector<size_t>>& faces,
                        const std::vector<std::vector<float>>& verticesJointsWeights, std::vector<float>& jointScales,
                        std::vector<PoseRT>& jointPoses, float neighborhoodThreshold, float affineSmoothness,
                        float translationSmoothness, float minEdgeLength) {
    // The weight rows define the vertex count; with no vertices the function returns before
    // jointScales and jointPoses are touched.
    const size_t verticesCount = verticesJointsWeights.size();
    CHECK(vertices.size() == verticesCount);
    CHECK(targetVertices.size() == verticesCount);
    if (verticesCount == 0) return;
    const size_t jointsCount = verticesJointsWeights[0].size();
    for (size_t i = 0; i < verticesCount; ++i) CHECK(verticesJointsWeights[i].size() == jointsCount);
    // resize keeps existing entries and sets new scales to 1.
    jointScales.resize(jointsCount, 1.0f);
    jointPoses.resize(jointsCount);
    const std::vector<std::vector<float>>& W = verticesJointsWeights;
    const int J = static_cast<int>(jointsCount);

    std::vector<std::pair<size_t, size_t>> edges;
    computeNeighborhoodsEdges(vertices, faces, edges, neighborhoodThreshold);

    // Joints with a positive weight on a vertex, and on either end of an edge.
    std::vector<std::vector<int>> influencing(verticesCount);
    for (size_t i = 0; i < verticesCount; ++i)
        for (int j = 0; j < J; ++j)
            if (W[i][j] > 0) influencing[i].push_back(j);
    const auto edgeJoints = [&](size_t a, size_t b) {
        std::vector<int> joints;
        for (int j = 0; j < J; ++j)
            if (W[a][j] > 0 || W[b][j] > 0) joints.push_back(j);
        return joints;
    };

    // Stage 1: one affine displacement per joint.
    Eigen::MatrixXf A = Eigen::MatrixXf::Zero(4 * J, 4 * J);
    Eigen::MatrixXf B = Eigen::MatrixXf::Zero(4 * J, 3);
    // Normal equations of sum over i of |sum_j W_ij X_j^T pt_i - d_i|^2: A gets blocks W_ij W_ik
    // pt pt^T and B gets W_ij pt d^T, with X_j in rows 4j to 4j+3 and one column per displacement
    // coordinate.
    for (size_t i = 0; i < verticesCount; ++i) {
        const cv::Point3f& p = vertices[i];
        const float pt[4] = {p.x, p.y, p.z, 1.0f};
        const cv::Point3f d = targetVertices[i] - p;
        for (int j : influencing[i]) {
            for (int k : influencing[i]) {
                const float wjk = W[i][j] * W[i][k];
                for (int a = 0; a < 4; ++a)
                    for (int b = 0; b < 4; ++b) A(4 * j + a, 4 * k + b) += wjk * pt[a] * pt[b];
            }
            for (int a = 0; a < 4; ++a)
                for (int c = 0; c < 3; ++c) B(4 * j + a, c) += W[i][j] * pt[a] * coordinate(d, c);
        }
    }
    // The edge term pulls the blended displacement difference between a and b toward the observed
    // one, e; its regressor for joint j is r_j = W_aj pa - W_bj pb, weighted by F.
    for (const auto& edge : edges) {
        const size_t a = edge.first, b = edge.second;
        const float F = edgeWeight(affineSmoothness, vertices[a], vertices[b], minEdgeLength);
        const cv::Point3f e = (targetVertices[a] - vertices[a]) - (targetVertices[b] - vertices[b]);
        const float pa[4] = {vertices[a].x, vertices[a].y, vertices[a].z, 1.0f};
        const float pb[4] = {vertices[b].x, vertices[b].y, vertices[b].z, 1.0f};
        const std::vector<int> joints = edgeJoints(a, b);
        std::vector<std::array<float, 4>> r(joints.size());
        for (size_t n = 0; n < joints.size(); ++n)
            for (int x = 0; x < 4; ++x) r[n][x] = W[a][joints[n]] * pa[x] - W[b][joints[n]] * pb[x];
        for (size_t n = 0; n < joints.size(); ++n) {
            const int j = joints[n];
            for (size_t o = 0; o < joints.size(); ++o) {
                const int k = joints[o];
                for (int x = 0; x < 4; ++x)
                    for (int y = 0; y < 4; ++y) A(4 * j + x, 4 * k + y) += F * r[n][x] * r[o][y];
            }
            for (int x = 0; x < 4; ++x)
                for (int c = 0; c < 3; ++c) B(4 * j + x, c) += F * coordinate(e, c) * r[n][x];
        }
    }
    // A dense solve over 4J unknowns, so cost grows cubically with the joint count.
    const Eigen::FullPivLU<Eigen::MatrixXf> affineLu(A);
    const Eigen::MatrixXf X = affineLu.solve(B);

    // Stage 2: the nearest similarity of every joint's affine action.
    std::vector<cv::Matx34f> M(jointsCount);
    for (int j = 0; j < J; ++j) {
        // Pairs each influenced vertex with where that joint's affine map alone would move it; the
        // similarity fitted to these pairs replaces the affine map.
        std::vector<cv::Point3f> source, destination;
        for (size_t i = 0; i < verticesCount; ++i) {
            if (!(W[i][j] > 0)) continue;
            const cv::Point3f& p = vertices[i];
            source.push_back(p);
            cv::Point3f moved = p;
            for (int c = 0; c < 3; ++c) {
                const float value = X(4 * j, c) * p.x + X(4 * j + 1, c) * p.y + X(4 * j + 2, c) * p.z + X(4 * j + 3, c);
                (c == 0 ? moved.x : c == 1 ? moved.y : moved.z) += value;
            }
            destination.push_back(moved);
        }
        double scale = 1.0;
        computePoseAndScale(source, destination, scale, jointPoses[j]);
        jointScales[j] = static_cast<float>(scale);
        cv::Mat rt;
        jointPoses[j].getProjectiveMatrix(CV_64F).rowRange(0, 3).convertTo(rt, CV_32F);
        cv::Matx34f m = rt;
        // Displacement form: m = [sR | t] minus the identity on its 3x3 part, so m * pt = sRp + t
        // - p. Scale 1.1 with no rotation and t = 0 moves (1, 0, 0) by (0.1, 0, 0).
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m(r, c) *= jointScales[j];
            m(r, r) -= 1.0f;
        }
        M[j] = m;
    }
    for (size_t i = 0; i < verticesCount; ++i) {
        const cv::Vec4f pt(vertices[i].x, vertices[i].y, vertices[i].z, 1.0f);
        cv::Vec3f shift(0, 0, 0);
        // Weighted sum of each joint's displacement; when a vertex's weights sum to 1 this equals
        // moving it to the weighted sum of the joints' similarity images.
        for (int j : influencing[i]) shift += W[i][j] * (M[j] * pt);
        vertices[i] += cv::Point3f(shift[0], shift[1], shift[2]);
    }

    // Stage 3: translation corrections on the moved vertices.
    Eigen::MatrixXf T = Eigen::MatrixXf::Zero(J, J);
    Eigen::MatrixXf C = Eigen::MatrixXf::Zero(J, 3);
    // Same structure as stage 1 with one translation per joint, so T is only J by J and the
    // residuals are measured from the moved vertices.
    for (size_t i = 0; i < verticesCount; ++i) {
        const cv::Point3f d = targetVertices[i] - vertices[i];
        for (int j : influencing[i]) {
            for (int k : influencing[i]) T(j, k) += W[i][j] * W[i][k];
            for (int c = 0; c < 3; ++c) C(j, c) += W[i][j] * coordinate(d, c);
        }
    }
    for (const auto& edge : edges) {
        const size_t a = edge.first, b = edge.second;
        const float G = edgeWeight(translationSmoothness, vertices[a], vertices[b], minEdgeLength);
        const cv::Point3f e = (targetVertices[a] - vertices[a]) - (targetVertices[b] - vertices[b]);
        const std::vector<int> joints = edgeJoints(a, b);
        for (int l : joints) {
            // E is joint l's weight difference across the edge times G; the edge term pulls the
            // difference of blended translations toward e.
            const float E = (W[a][l] - W[b][l]) * G;
            for (int k : joints) T(l, k) += (W[a][k] - W[b][k]) * E;
            for (int c = 0; c < 3; ++c) C(l, c) += coordinate(e, c) * E;
        }
    }
    const Eigen::FullPivLU<Eigen::MatrixXf> translationLu(T);
    const Eigen::MatrixXf delta = translationLu.solve(C);
    // delta is added both to each joint's translation and, through the weights, to the vertices,
    // so the poses and moved vertices agree.
    for (int j = 0; j < J; ++j) {
        cv::Mat t = jointPoses[j].getTvec().clone();
        for (int c = 0; c < 3; ++c) t.at<double>(c) += delta(j, c);
        jointPoses[j].setTvec(t);
    }
    for (size_t i = 0; i < verticesCount; ++i)
        for (int j : influencing[i])
            vertices[i] += W[i][j] * cv::Point3f(delta(j, 0), delta(j, 1), delta(j, 2));
}

namespace {

// Bounds-checked little-endian reader over a whole file.
class ByteReader {
public:
    // Keeps a reference, so the string must outlive the reader.
    explicit ByteReader(const std::string& data) : data_(data) {}
    template <typename T>
    T read() {
        T value;
        // position_ never exceeds the size, so the subtraction cannot wrap; a short read stops
        // through CHECK, and the value is copied in native byte order.
        CHECK(sizeof(T) <= data_.size() - position_) << "Unexpected end of skeleton data";
        std::memcpy(&value, data_.data() + position_, sizeof(T));
        position_ += sizeof(T);
        return value;
    }
    std::string readString(size_t length) {
        CHECK(length <= data_.size() - position_) << "Unexpected end of skeleton data";
        std::string value = data_.substr(position_, length);
        position_ += length;
        return value;
    }
    size_t remaining() const { return data_.size() - position_; }

private:
    const std::string& data_;
    size_t position_ = 0;
};

// parent -1 marks a root; influenceVertices and influenceWeights are parallel lists.
struct SkeletonNode {
    std::string name;
    int parent = -1;
    PoseRT pose;
    std::vector<int> influenceVertices;
    std::vector<float> influenceWeights;
};

std::string readWholeResource(const std::string& name) {
    std::unique_ptr<vantor::Resource> resource = vantor::ResourceManager::getInstance()->getResource(name);
    CHECK(resource->good()) << name;
    return resource->extractData();
}

// The layout is int32 vertex count and int32 node count, then per node: int32 name length, the
// name, int32 parent, six doubles passed to PoseRT as two 3-vectors, and int32 influence count
// followed by that many (int32 vertex, float weight) pairs.
std::vector<SkeletonNode> readSkeleton(const std::string& data, int& vertexCount) {
    ByteReader in(data);
    vertexCount = in.read<int32_t>();
    const int32_t nodeCount = in.read<int32_t>();
    CHECK_GE(vertexCount, 0);
    CHECK_GE(nodeCount, 0);
    // Every node record takes at least 60 bytes.
    CHECK_LE(static_cast<size_t>(nodeCount), in.remaining() / 60) << "Node count beyond the skeleton data";
    // A node record with an empty name and no influences takes 4 + 4 + 48 + 4 = 60 bytes, so the
    // earlier bound keeps this allocation within what the data could describe.
    std::vector<SkeletonNode> nodes(static_cast<size_t>(nodeCount));
    std::vector<int> nodesParents(nodes.size());
    for (size_t nodeNum = 0; nodeNum < nodes.size(); ++nodeNum) {
        SkeletonNode& node = nodes[nodeNum];
        const int32_t nameLength = in.read<int32_t>();
        CHECK_GE(nameLength, 0);
        node.name = in.readString(static_cast<size_t>(nameLength));
        nodesParents[nodeNum] = in.read<int32_t>();
        CHECK(nodesParents[nodeNum] != 0);
        CHECK_LE(nodesParents[nodeNum], nodeCount) << "Parent beyond the node count";
        // Positive parents are 1-based (stored 3 means node 2) and capped at nodeCount; zero is
        // rejected, and negative values are kept and read as roots.
        node.parent = nodesParents[nodeNum] > 0 ? nodesParents[nodeNum] - 1 : nodesParents[nodeNum];
        double values[6];
        for (double& value : values) value = in.read<double>();
        node.pose = PoseRT(cv::Mat(cv::Vec3d(values[0], values[1], values[2])),
                           cv::Mat(cv::Vec3d(values[3], values[4], values[5])));
        const int32_t influenceCount = in.read<int32_t>();
        CHECK_GE(influenceCount, 0);
        // Each influence takes 8 bytes, an int32 vertex and a float weight.
        CHECK_LE(static_cast<size_t>(influenceCount), in.remaining() / 8) << "Influence count beyond the skeleton data";
        for (int32_t k = 0; k < influenceCount; ++k) {
            const int32_t vertex = in.read<int32_t>();
            CHECK(vertex >= 0 && vertex < vertexCount) << "Influence vertex " << vertex << " out of range";
            node.influenceVertices.push_back(vertex);
            node.influenceWeights.push_back(in.read<float>());
        }
    }
    // No node may be its own ancestor.
    for (size_t start = 0; start < nodes.size(); ++start) {
        int node = nodes[start].parent;
        // Any chain longer than nodes.size() steps must repeat a node, so the step bound also
        // catches loops that do not pass through start.
        for (size_t steps = 0; node >= 0; ++steps) {
            CHECK(steps < nodes.size() && node != static_cast<int>(start)) << "Parent loop in the skeleton data";
            node = nodes[static_cast<size_t>(node)].parent;
        }
    }
    return nodes;
}

PoseRT scaledTranslation(const PoseRT& pose, double factor) {
    PoseRT result(pose);
    result.setTvec(cv::Mat(pose.getTvec() * factor));
    return result;
}

template <typename T>
void put(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

}  // namespace

std::string runDecomposeTransform(vantor::Mesh& mesh, bool allowModifyVertices, const std::string& templatePath,
                                  const std::string& bonesDataPath) {
    int vertexCount = 0;
    std::vector<SkeletonNode> nodes = readSkeleton(readWholeResource(bonesDataPath), vertexCount);
    const size_t nodeCount = nodes.size();

    // Joint selection.
    std::vector<bool> selected(nodeCount, false);
    for (size_t i = 0; i < nodeCount; ++i) {
        // Nodes 8, 16 and 17 are selected outright; from 27 on, a node joins when its parent is
        // already selected. The scan runs forward, so a parent with a higher index is still
        // unselected when its child is tested.
        if (i == 8 || i == 16 || i == 17) selected[i] = true;
        else if (i >= 27 && nodes[i].parent >= 0 && selected[static_cast<size_t>(nodes[i].parent)]) selected[i] = true;
    }
    for (size_t i = 0; i < nodeCount; ++i) {
        // Only the first node with that name is deselected; children selected through it stay
        // selected.
        if (nodes[i].name == "Mandible") {
            selected[i] = false;
            break;
        }
    }
    std::vector<int> jointIndex(nodeCount, -1);
    int jointCount = 0;
    // Joints are numbered compactly over selected nodes that have influences: if 8, 16 and 17 are
    // selected and 16 has none, 8 becomes joint 0 and 17 joint 1.
    for (size_t i = 0; i < nodeCount; ++i)
        if (selected[i] && !nodes[i].influenceVertices.empty()) jointIndex[i] = jointCount++;
    std::vector<std::vector<float>> verticesJointsWeights(static_cast<size_t>(vertexCount),
                                                          std::vector<float>(static_cast<size_t>(jointCount), 0.0f));
    for (size_t i = 0; i < nodeCount; ++i) {
        if (jointIndex[i] < 0) continue;
        // Repeated entries for one vertex and joint add up.
        for (size_t k = 0; k < nodes[i].influenceVertices.size(); ++k)
            verticesJointsWeights[nodes[i].influenceVertices[k]][jointIndex[i]] += nodes[i].influenceWeights[k];
    }

    std::vector<cv::Point3f> templateVertices;
    std::vector<float> templateWeights;
    {
        std::istringstream in(readWholeResource(templatePath));
        tesmo::loadModelFromBinPLY(in, &templateVertices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &templateWeights);
    }
    CHECK(templateWeights.size() == templateVertices.size());
    CHECK(mesh.vertices.size() == templateVertices.size());
    CHECK(verticesJointsWeights.size() == templateVertices.size());

    std::vector<float> jointScales;
    std::vector<PoseRT> jointPoses;
    // decomposeTransform moves templateVertices toward mesh.vertices in place, so the template
    // passed to regularizeMesh is already the fitted one.
    decomposeTransform(templateVertices, mesh.vertices, mesh.faces, verticesJointsWeights, jointScales, jointPoses,
                       0.0015f, 0.001f, 0.0002f, 0.0001f);

    std::vector<PoseRT> inverseBind(nodeCount);
    std::vector<float> nodeScales(nodeCount, 1.0f);
    for (size_t i = 0; i < nodeCount; ++i) {
        // The inverse is taken before the pose is overwritten, so it belongs to the skeleton as
        // read.
        inverseBind[i] = nodes[i].pose.inv();
        const int j = jointIndex[i];
        if (j < 0) continue;
        nodeScales[i] = jointScales[j];
        // New pose: the joint's similarity applied after the original pose with its translation
        // scaled by the joint scale. Nodes that are not joints keep their pose and scale 1.
        nodes[i].pose = jointPoses[j] * scaledTranslation(nodes[i].pose, jointScales[j]);
    }

    if (!allowModifyVertices && !templateWeights.empty()) {
        for (size_t v = 0; v < templateWeights.size(); ++v) {
            const float own = v < mesh.verticesWeights.size() ? mesh.verticesWeights[v] : 0.0f;
            // Unless vertex changes are allowed, each template weight becomes the mesh's own
            // weight when positive and -1 otherwise, including when the mesh has no weight for
            // that vertex.
            templateWeights[v] = own > 0 ? own : -1.0f;
        }
    }
    regularizeMesh(templateVertices, mesh.vertices, templateWeights, mesh.faces, ALIGN_NONE, 1e-6f, 0.001f, 0.0001f);

    // Bind pose: inverse of the blended skinning of every vertex.
    std::vector<cv::Matx33f> blended(static_cast<size_t>(vertexCount), cv::Matx33f::zeros());
    std::vector<cv::Vec3f> offsets(static_cast<size_t>(vertexCount), cv::Vec3f(0, 0, 0));
    for (size_t i = 0; i < nodeCount; ++i) {
        if (nodes[i].influenceVertices.empty()) continue;
        // S takes a bind position to the current one with its translation divided by the node
        // scale; multiplying the weight by the scale makes each vertex p = (sum w s R) bind + sum
        // w s tau.
        const PoseRT S = scaledTranslation(nodes[i].pose, 1.0 / nodeScales[i]) * inverseBind[i];
        cv::Mat rotation;
        S.getRotationMatrix(CV_64F).convertTo(rotation, CV_32F);
        const cv::Matx33f G = rotation;
        const cv::Mat tau = S.getTvec();
        for (size_t k = 0; k < nodes[i].influenceVertices.size(); ++k) {
            const size_t v = static_cast<size_t>(nodes[i].influenceVertices[k]);
            const float omega = nodes[i].influenceWeights[k] * nodeScales[i];
            blended[v] += omega * G;
            for (int c = 0; c < 3; ++c) offsets[v][c] = static_cast<float>(offsets[v][c] + omega * tau.at<double>(c));
        }
    }
    std::vector<cv::Point3f> bindVertices(static_cast<size_t>(vertexCount));
    for (size_t v = 0; v < bindVertices.size(); ++v) {
        const cv::Matx33f& A = blended[v];
        const float det = cv::determinant(A);
        cv::Matx33f inverse = cv::Matx33f::zeros();
        // A vertex that no node influences has an all-zero blend, determinant 0 and a zero
        // inverse, so its bind position is the origin.
        if (det != 0.0f) {
            // Adjugate divided by the determinant: the explicit inverse of the 3x3 blend.
            inverse = cv::Matx33f(A(1, 1) * A(2, 2) - A(1, 2) * A(2, 1), A(0, 2) * A(2, 1) - A(0, 1) * A(2, 2),
                                  A(0, 1) * A(1, 2) - A(0, 2) * A(1, 1), A(1, 2) * A(2, 0) - A(1, 0) * A(2, 2),
                                  A(0, 0) * A(2, 2) - A(0, 2) * A(2, 0), A(0, 2) * A(1, 0) - A(0, 0) * A(1, 2),
                                  A(1, 0) * A(2, 1) - A(1, 1) * A(2, 0), A(0, 1) * A(2, 0) - A(0, 0) * A(2, 1),
                                  A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0)) *
                      (1.0f / det);
        }
        const cv::Point3f& p = mesh.vertices[v];
        // Removing the blended offset and applying the inverse solves p = A bind + offset for
        // bind.
        const cv::Vec3f bind = inverse * cv::Vec3f(p.x - offsets[v][0], p.y - offsets[v][1], p.z - offsets[v][2]);
        bindVertices[v] = cv::Point3f(bind[0], bind[1], bind[2]);
    }

    // The file: the joints, then the bind-pose vertices.
    std::string out;
    // The output is an int32 joint count, then, for each joint in node order, an int32 name
    // length, the name, four float quaternion values, three float translation values and the scale
    // three times, followed by an int32 vertex count and xyz floats per vertex.
    put(out, static_cast<int32_t>(jointCount));
    for (size_t i = 0; i < nodeCount; ++i) {
        if (jointIndex[i] < 0) continue;
        PoseRT local = nodes[i].pose;
        float localScale = nodeScales[i];
        if (nodes[i].parent >= 0) {
            const size_t parent = static_cast<size_t>(nodes[i].parent);
            // Parent-relative pose and scale ratio. A parent that is not a joint still has its
            // original pose and scale 1, so the ratio reduces to the node's own scale.
            local = nodes[parent].pose.inv() * nodes[i].pose;
            localScale = nodeScales[i] / nodeScales[parent];
        }
        put(out, static_cast<int32_t>(nodes[i].name.size()));
        out += nodes[i].name;
        const cv::Mat q = local.getQuaternion();
        for (int c = 0; c < 4; ++c) put(out, static_cast<float>(q.at<double>(c)));
        const cv::Mat t = local.getTvec();
        for (int c = 0; c < 3; ++c) put(out, static_cast<float>(t.at<double>(c)));
        // One uniform scale is written for each of the three axes.
        for (int c = 0; c < 3; ++c) put(out, localScale);
    }
    put(out, static_cast<int32_t>(vertexCount));
    for (const cv::Point3f& v : bindVertices) {
        put(out, v.x);
        put(out, v.y);
        put(out, v.z);
    }
    return out;
}
