/*
 * Builds the rig files of a full template: eight regional identity morphs with the normal matrix
 * of their least-squares problem, and a 32-node skeleton with per-vertex skinning weights.
 * morphDelta gives each morph's frame-R displacement from landmark targets and smooth weights.
 * writeDecomposition evaluates it on the base-head grid vertices, flips it into frame T, and both
 * writes it and feeds it to the matrix. skeletonNodes places the joints, and writeSkeleton gives
 * each vertex joints by region, then writes nodes, bind poses and influences as raw host-order
 * binary.
 */
#include "rig_data.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fitting/vertex_neighborhoods.h"
#include "head_shape.h"

namespace kit {

// Order matters: index m here is case m of morphDelta, the m-th blendshape file, the m-th list
// entry and row m of the matrix.
const char* const kDecompositionMorphs[8] = {"JawWidth",  "NoseLength", "CheekFullness", "BrowHeight",
                                             "ChinDepth", "FaceWidth",  "EyeSpacing",    "LipFullness"};

namespace {

// Isotropic weight exp(-d²/2σ²): 1 at the centre, about 0.61 at d = σ and about 0.14 at 2σ, so a
// morph reaches only a few σ from its centre.
double gaussian(const cv::Point3d& p, const cv::Point3d& centre, double sigma) {
    const double d = cv::norm(p - centre);
    return std::exp(-0.5 * d * d / (sigma * sigma));
}

// Displacement of morph `m` at frame-R point p (frame R).
cv::Point3d morphDelta(int m, const cv::Point3d& p, const std::array<cv::Point3d, 68>& lm) {
    // Horizontal angle of p around the vertical axis through z = kAxisZ, 0 straight ahead; front
    // keeps full weight up to 1 rad and falls to 0 by 1.5 rad, so the face-width morph leaves the
    // back of the head still.
    const double front = 1.0 - smoothstep(1.0, 1.5, std::abs(std::atan2(p.x, kAxisZ - p.z)));
    switch (m) {
        case 0: {  // jaw width
            // Band in y (frame R, where y grows downwards, as the skeleton's node heights show):
            // the weight rises over 0 to 0.03 and falls over 0.07 to 0.1. The shift is
            // proportional to x, so both sides move outwards; e.g. p.x = 0.06 at full weight moves
            // 0.0048 outwards.
            const double w = smoothstep(0.0, 0.03, p.y) * (1.0 - smoothstep(0.07, 0.1, p.y));
            return {0.08 * p.x * w, 0, 0};
        }
        case 1:  // nose length
            // Moves the area around landmark 30 by 4 mm along -z at its centre, less with distance
            // (σ = 12 mm).
            return cv::Point3d(0, 0, -0.004) * gaussian(p, lm[30], 0.012);
        case 2: {  // cheek fullness
            cv::Point3d d(0, 0, 0);
            for (double side : {-1.0, 1.0}) {
                // Two cheek centres, one per side; out is the unit horizontal direction from the
                // vertical axis to that centre, so each cheek swells 4 mm radially at its centre.
                const cv::Point3d cheek = cylinderPoint(side * 0.55, 0.01);
                cv::Point3d out(cheek.x, 0, cheek.z - kAxisZ);
                out *= 1.0 / cv::norm(out);
                d += 0.004 * gaussian(p, cheek, 0.015) * out;
            }
            return d;
        }
        case 3:  // brow height
            // Negative y is upwards in frame R: both brows rise 3 mm at their landmarks.
            return cv::Point3d(0, -0.003, 0) * (gaussian(p, lm[19], 0.012) + gaussian(p, lm[24], 0.012));
        case 4:  // chin depth
            return cv::Point3d(0, 0, -0.004) * gaussian(p, lm[8], 0.012);
        case 5: {  // face width
            const double w = front * smoothstep(-0.1, -0.07, p.y) * (1.0 - smoothstep(0.05, 0.09, p.y));
            return {0.05 * p.x * w, 0, 0};
        }
        case 6: {  // eye spacing: each eye moves outward (the subject's right eye at x < 0)
            // Each eye centre is the midpoint of that eye's two corner landmarks; the right eye
            // moves by -2 mm in x and the left by +2 mm, so the spacing grows.
            const cv::Point3d right = (lm[36] + lm[39]) * 0.5, left = (lm[42] + lm[45]) * 0.5;
            return cv::Point3d(-0.002, 0, 0) * gaussian(p, right, 0.01) + cv::Point3d(0.002, 0, 0) * gaussian(p, left, 0.01);
        }
        default:  // lip fullness
            // Centred between landmarks 51 and 57, with a tighter σ of 8 mm and a 2 mm push along
            // -z.
            return cv::Point3d(0, 0, -0.002) * gaussian(p, (lm[51] + lm[57]) * 0.5, 0.008);
    }
}

template <typename T>
std::string bytesOf(const std::vector<T>& values) {
    // Raw host-order bytes of the elements; an empty vector gives an empty string without touching
    // data().
    std::string bytes(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(&bytes[0], values.data(), bytes.size());
    return bytes;
}

}  // namespace

void writeDecomposition(KitWriter& writer, const std::string& folder, const KitMesh& full) {
    const std::string base = folder + "/decomposition";
    KitMesh neutral;
    neutral.positions = full.positions;
    // A mesh with the template's positions and no faces.
    writer.mesh(base + "/vertices.ply", neutral, std::string(), nullptr);
    std::string list;
    // Names joined by single spaces on one line, ending in a newline.
    for (const char* name : kDecompositionMorphs) list += std::string(list.empty() ? "" : " ") + name;
    writer.text(base + "/list.txt", list + "\n");

    const std::array<cv::Point3d, 68> lm = landmarkTargets();
    // n is fixed at 8 to match kDecompositionMorphs.
    const size_t n = 8, vertexCount = full.positions.size();
    std::vector<std::vector<cv::Point3f>> deltas(n, std::vector<cv::Point3f>(vertexCount, cv::Point3f(0, 0, 0)));
    for (size_t m = 0; m < n; ++m) {
        std::vector<float> record(vertexCount * 3, 0.0f);
        // Only the base-head grid vertices get a morph; the vertices after the grid keep zero
        // deltas, both in the files and in the matrix.
        for (size_t v = 0; v < kGridVertexCount; ++v) {
            const cv::Point3d d = morphDelta(static_cast<int>(m), full.positions[v], lm);
            // Frame T turns y and z around.
            deltas[m][v] = cv::Point3f(static_cast<float>(d.x), static_cast<float>(-d.y), static_cast<float>(-d.z));
            record[3 * v] = deltas[m][v].x;
            record[3 * v + 1] = deltas[m][v].y;
            record[3 * v + 2] = deltas[m][v].z;
        }
        // vertexCount × 3 float32 values, x y z per vertex: 12 bytes per vertex.
        writer.text(base + "/blendshapes/" + kDecompositionMorphs[m] + ".bin", bytesOf(record));
    }

    // The normal matrix over the neutral head's face adjacency.
    std::vector<std::vector<size_t>> lists;
    computeVerticesNeighborhoods(templatePositions(full), full.faces, lists, 0.0f);
    // Products are taken in double so that sums over every vertex do not lose float precision.
    auto dot = [](const cv::Point3f& a, const cv::Point3f& b) {
        return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
    };
    std::vector<float> matrix(n * n, 0.0f);
    for (size_t r = 0; r < n; ++r) {
        // Only s ≥ r is summed; each entry is mirrored on assignment, so the stored matrix is
        // exactly symmetric.
        for (size_t s = r; s < n; ++s) {
            double a = 0.0;
            for (size_t v = 0; v < vertexCount; ++v) {
                a += dot(deltas[r][v], deltas[s][v]);
                // Entry (r, s) = Σ_v δr·δs + 10 Σ_v Σ_{o in lists[v]} (δr(v) - δr(o))·(δs(v) -
                // δs(o)): a data term plus a neighbour-difference smoothness term weighted 10.
                for (size_t o : lists[v]) a += 10.0 * dot(deltas[r][v] - deltas[r][o], deltas[s][v] - deltas[s][o]);
            }
            matrix[r * n + s] = matrix[s * n + r] = static_cast<float>(a);
        }
    }
    // n × n float32 values in row-major order.
    writer.text(base + "/matrixA.bin", bytesOf(matrix));
}

namespace {

// Appends raw bytes in host order; the typed helpers fix the widths at 4 bytes (int32, float) and
// 8 (double), the widths the skeleton reader in the self check takes.
void put(std::string& out, const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }
void putInt(std::string& out, int32_t v) { put(out, &v, sizeof(v)); }
void putDouble(std::string& out, double v) { put(out, &v, sizeof(v)); }
void putFloat(std::string& out, float v) { put(out, &v, sizeof(v)); }

}  // namespace

// Positions are in frame R (y downwards); parent is the 1-based list index, e.g. Head's 7 is Neck1
// at index 6, and the eyes' and face joints' 9 is Head at index 8.
std::vector<SkeletonNode> skeletonNodes() {
    const std::array<cv::Point3d, 68> lm = landmarkTargets();
    const std::array<cv::Point3d, 2> eyes = eyeballCentres();  // the subject's right eye first
    const cv::Point3d head(0, kHeadCentreY, kAxisZ);
    return {
        {"Root", -1, {0, 0.9, kAxisZ}},          {"Hips", 1, {0, 0.8, kAxisZ}},
        {"Spine", 2, {0, 0.6, kAxisZ}},          {"Spine1", 3, {0, 0.45, kAxisZ}},
        {"Spine2", 4, {0, 0.3, kAxisZ}},         {"Neck", 5, {0, 0.12, kAxisZ}},
        {"Neck1", 6, {0, 0.07, kAxisZ}},         {"LeftShoulder", 5, {0.05, 0.2, kAxisZ}},
        {"Head", 7, head},                       {"LeftArm", 8, {0.17, 0.22, kAxisZ}},
        {"LeftForeArm", 10, {0.2, 0.45, kAxisZ}}, {"LeftHand", 11, {0.22, 0.7, kAxisZ}},
        {"RightShoulder", 5, {-0.05, 0.2, kAxisZ}}, {"RightArm", 13, {-0.17, 0.22, kAxisZ}},
        {"RightForeArm", 14, {-0.2, 0.45, kAxisZ}}, {"RightHand", 15, {-0.22, 0.7, kAxisZ}},
        {"LeftEye", 9, eyes[1]},                 {"RightEye", 9, eyes[0]},
        {"LeftUpLeg", 2, {0.1, 0.85, kAxisZ}},   {"LeftLeg", 19, {0.1, 1.3, kAxisZ}},
        {"LeftFoot", 20, {0.1, 1.7, kAxisZ}},    {"LeftToeBase", 21, {0.1, 1.75, kAxisZ - 0.1}},
        {"RightUpLeg", 2, {-0.1, 0.85, kAxisZ}}, {"RightLeg", 23, {-0.1, 1.3, kAxisZ}},
        {"RightFoot", 24, {-0.1, 1.7, kAxisZ}},  {"RightToeBase", 25, {-0.1, 1.75, kAxisZ - 0.1}},
        {"HeadTop", 9, {0, -0.165, kAxisZ}},     {"Mandible", 9, {0, -0.02, kAxisZ}},
        {"Jaw", 28, (lm[8] + lm[57]) * 0.5},     {"BrowL", 9, (lm[22] + lm[26]) * 0.5},
        {"BrowR", 9, (lm[17] + lm[21]) * 0.5},   {"LipUpper", 9, lm[51]},
    };
}

void writeSkeleton(KitWriter& writer, const std::string& folder, const KitMesh& full) {
    const std::array<cv::Point3d, 68> lm = landmarkTargets();
    const std::vector<SkeletonNode> nodes = skeletonNodes();
    const size_t vertexCount = full.positions.size();
    std::vector<std::vector<std::pair<int32_t, float>>> influences(nodes.size());
    // Linear search by name; an unknown name is a logic error in this code, not a data error.
    auto nodeIndex = [&](const char* name) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (std::string(nodes[i].name) == name) return i;
        }
        throw std::logic_error("unknown skeleton node");
    };
    const size_t headNode = nodeIndex("Head"), neck = nodeIndex("Neck"), spine2 = nodeIndex("Spine2");
    for (size_t v = 0; v < vertexCount; ++v) {
        const cv::Point3d& p = full.positions[v];
        if (v >= kGridVertexCount) {  // eyeballs follow their eyes: the subject's right eyeball comes first
            // The first kEyeballVertexCount vertices after the grid go to RightEye and the rest to
            // LeftEye, each with weight 1.
            const size_t eye = v < kGridVertexCount + kEyeballVertexCount ? nodeIndex("RightEye") : nodeIndex("LeftEye");
            influences[eye].emplace_back(static_cast<int32_t>(v), 1.0f);
            continue;
        }
        // Lower than y = 0.09 (y grows downwards): vertices down to 0.17 follow Neck and lower
        // ones Spine2, with full weight and no head share.
        if (p.y > 0.09) {
            influences[p.y < 0.17 ? neck : spine2].emplace_back(static_cast<int32_t>(v), 1.0f);
            continue;
        }
        // Regional joints take up to 0.3 each; the head takes the rest.
        float rest = 1.0f;
        auto share = [&](const char* name, double w) {
            // Rounded to 0.001, and anything rounding to 0 is dropped, so no zero weight is
            // written; e.g. 0.3 × 0.6065 for a vertex 12 mm from a brow joint gives 0.182, and the
            // head keeps 0.818.
            const float weight = static_cast<float>(std::round(w * 1000.0) / 1000.0);
            if (weight <= 0.0f) return;
            influences[nodeIndex(name)].emplace_back(static_cast<int32_t>(v), weight);
            rest -= weight;
        };
        share("BrowL", 0.3 * gaussian(p, nodes[nodeIndex("BrowL")].position, 0.012));
        share("BrowR", 0.3 * gaussian(p, nodes[nodeIndex("BrowR")].position, 0.012));
        share("LipUpper", 0.3 * gaussian(p, lm[51], 0.008));
        // Up to 0.15 in a y band rising over 0.035 to 0.05 and falling over 0.08 to 0.09, faded
        // out beyond 0.8 to 1.2 rad around the axis; Mandible and Jaw each take it, up to 0.3
        // together.
        const double jaw = 0.15 * smoothstep(0.035, 0.05, p.y) * (1.0 - smoothstep(0.08, 0.09, p.y)) *
                           (1.0 - smoothstep(0.8, 1.2, std::abs(std::atan2(p.x, kAxisZ - p.z))));
        share("Mandible", jaw);
        share("Jaw", jaw);
        // The head takes what is left, so the vertex's weights add to 1 within float rounding.
        influences[headNode].emplace_back(static_cast<int32_t>(v), rest);
    }

    std::string bytes;
    // Layout: int32 vertex count, int32 node count, then per node an int32 name length, the name's
    // bytes without terminator, an int32 parent, six doubles (three zero rotation values, then the
    // translation), an int32 influence count and that many (int32 vertex, float32 weight) pairs.
    putInt(bytes, static_cast<int32_t>(vertexCount));
    putInt(bytes, static_cast<int32_t>(nodes.size()));
    for (size_t i = 0; i < nodes.size(); ++i) {
        const std::string name = nodes[i].name;
        putInt(bytes, static_cast<int32_t>(name.size()));
        put(bytes, name.data(), name.size());
        putInt(bytes, nodes[i].parent);
        // Bind pose: no rotation, the joint's position in the template frame.
        const cv::Point3d t = toTemplateFrame(nodes[i].position);
        for (int c = 0; c < 3; ++c) putDouble(bytes, 0.0);
        putDouble(bytes, t.x);
        putDouble(bytes, t.y);
        putDouble(bytes, t.z);
        putInt(bytes, static_cast<int32_t>(influences[i].size()));
        for (const auto& influence : influences[i]) {
            putInt(bytes, influence.first);
            putFloat(bytes, influence.second);
        }
    }
    writer.text(folder + "/bones.bin", bytes);
    KitMesh skinned;
    skinned.positions = full.positions;
    skinned.faces = full.faces;
    // Weight 1 for each vertex in the ply's weight channel.
    const std::vector<float> ones(vertexCount, 1.0f);
    writer.mesh(folder + "/bones.ply", skinned, std::string(), &ones);
}

}  // namespace kit
