#include "rig_data.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "fitting/vertex_neighborhoods.h"
#include "head_shape.h"

namespace kit {

const char* const kDecompositionMorphs[8] = {"JawWidth",  "NoseLength", "CheekFullness", "BrowHeight",
                                             "ChinDepth", "FaceWidth",  "EyeSpacing",    "LipFullness"};

namespace {

double smoothstep(double e0, double e1, double x) {
    const double t = std::min(1.0, std::max(0.0, (x - e0) / (e1 - e0)));
    return t * t * (3.0 - 2.0 * t);
}

double gaussian(const cv::Point3d& p, const cv::Point3d& centre, double sigma) {
    const double d = cv::norm(p - centre);
    return std::exp(-0.5 * d * d / (sigma * sigma));
}

// Displacement of morph `m` at frame-R point p (frame R).
cv::Point3d morphDelta(int m, const cv::Point3d& p, const std::array<cv::Point3d, 68>& lm) {
    const double front = 1.0 - smoothstep(1.0, 1.5, std::abs(std::atan2(p.x, kAxisZ - p.z)));
    switch (m) {
        case 0: {  // jaw width
            const double w = smoothstep(0.0, 0.03, p.y) * (1.0 - smoothstep(0.07, 0.1, p.y));
            return {0.08 * p.x * w, 0, 0};
        }
        case 1:  // nose length
            return cv::Point3d(0, 0, -0.004) * gaussian(p, lm[30], 0.012);
        case 2: {  // cheek fullness
            cv::Point3d d(0, 0, 0);
            for (double side : {-1.0, 1.0}) {
                const cv::Point3d cheek = cylinderPoint(side * 0.55, 0.01);
                cv::Point3d out(cheek.x, 0, cheek.z - kAxisZ);
                out *= 1.0 / cv::norm(out);
                d += 0.004 * gaussian(p, cheek, 0.015) * out;
            }
            return d;
        }
        case 3:  // brow height
            return cv::Point3d(0, -0.003, 0) * (gaussian(p, lm[19], 0.012) + gaussian(p, lm[24], 0.012));
        case 4:  // chin depth
            return cv::Point3d(0, 0, -0.004) * gaussian(p, lm[8], 0.012);
        case 5: {  // face width
            const double w = front * smoothstep(-0.1, -0.07, p.y) * (1.0 - smoothstep(0.05, 0.09, p.y));
            return {0.05 * p.x * w, 0, 0};
        }
        case 6: {  // eye spacing
            const cv::Point3d left = (lm[36] + lm[39]) * 0.5, right = (lm[42] + lm[45]) * 0.5;
            return cv::Point3d(-0.002, 0, 0) * gaussian(p, left, 0.01) + cv::Point3d(0.002, 0, 0) * gaussian(p, right, 0.01);
        }
        default:  // lip fullness
            return cv::Point3d(0, 0, -0.002) * gaussian(p, (lm[51] + lm[57]) * 0.5, 0.008);
    }
}

template <typename T>
std::string bytesOf(const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(&bytes[0], values.data(), bytes.size());
    return bytes;
}

}  // namespace

void writeDecomposition(KitWriter& writer, const std::string& folder, const KitMesh& full) {
    const std::string base = folder + "/decomposition";
    KitMesh neutral;
    neutral.positions = full.positions;
    writer.mesh(base + "/vertices.ply", neutral, std::string(), nullptr);
    std::string list;
    for (const char* name : kDecompositionMorphs) list += std::string(list.empty() ? "" : " ") + name;
    writer.text(base + "/list.txt", list + "\n");

    const std::array<cv::Point3d, 68> lm = landmarkTargets();
    const size_t n = 8, vertexCount = full.positions.size();
    std::vector<std::vector<cv::Point3f>> deltas(n, std::vector<cv::Point3f>(vertexCount, cv::Point3f(0, 0, 0)));
    for (size_t m = 0; m < n; ++m) {
        std::vector<float> record(vertexCount * 3, 0.0f);
        for (size_t v = 0; v < kGridVertexCount; ++v) {
            const cv::Point3d d = morphDelta(static_cast<int>(m), full.positions[v], lm);
            // Frame T turns y and z around.
            deltas[m][v] = cv::Point3f(static_cast<float>(d.x), static_cast<float>(-d.y), static_cast<float>(-d.z));
            record[3 * v] = deltas[m][v].x;
            record[3 * v + 1] = deltas[m][v].y;
            record[3 * v + 2] = deltas[m][v].z;
        }
        writer.text(base + "/blendshapes/" + kDecompositionMorphs[m] + ".bin", bytesOf(record));
    }

    // The normal matrix over the neutral head's face adjacency.
    std::vector<std::vector<size_t>> lists;
    computeVerticesNeighborhoods(templatePositions(full), full.faces, lists, 0.0f);
    auto dot = [](const cv::Point3f& a, const cv::Point3f& b) {
        return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
    };
    std::vector<float> matrix(n * n, 0.0f);
    for (size_t r = 0; r < n; ++r) {
        for (size_t s = r; s < n; ++s) {
            double a = 0.0;
            for (size_t v = 0; v < vertexCount; ++v) {
                a += dot(deltas[r][v], deltas[s][v]);
                for (size_t o : lists[v]) a += 10.0 * dot(deltas[r][v] - deltas[r][o], deltas[s][v] - deltas[s][o]);
            }
            matrix[r * n + s] = matrix[s * n + r] = static_cast<float>(a);
        }
    }
    writer.text(base + "/matrixA.bin", bytesOf(matrix));
}

}  // namespace kit
