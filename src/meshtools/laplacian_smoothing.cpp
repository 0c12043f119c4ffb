/*
 * Builds each vertex's neighbour list and border flag once per call from the edge-to-faces map,
 * then runs passes that write averages into a second buffer and swap it in. The neighbourhood
 * helper instead gathers every ordered pair of face-mates in a set and appends them in set order,
 * which removes duplicates.
 */
#include "meshtools/laplacian_smoothing.h"

#include <set>
#include <utility>

#include "core/check.h"
#include "mesh/mesh_edges.h"

namespace vantor {

void LaplacianSmooth(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     size_t iterations, bool fixBorder) {
    LOG(INFO) << "Laplacian smoothing...";
    const size_t n = vertices.size();
    std::vector<std::vector<size_t>> neighbours(n);
    std::vector<bool> border(n, false);
    {
        // Keys come in ascending order, so every list ends up sorted.
        EdgeToFacesMap edges;
        computeEdgeToFacesMap(faces, edges);
        for (const auto& entry : edges) {
            const size_t a = entry.first.first;
            const size_t b = entry.first.second;
            neighbours[a].push_back(b);
            neighbours[b].push_back(a);
            // An edge with exactly one adjacent face marks both of its ends as fixed, but only
            // under fixBorder; otherwise border stays all false.
            if (fixBorder && entry.second.size() == 1) {
                border[a] = true;
                border[b] = true;
            }
        }
    }

    std::vector<cv::Point3f> other(n, cv::Point3f(0, 0, 0));
    for (size_t pass = 0; pass < iterations; ++pass) {
        for (size_t i = 0; i < n; ++i) {
            const std::vector<size_t>& list = neighbours[i];
            // Fixed and isolated vertices are copied across, so the swapped-in buffer is complete.
            if (border[i] || list.empty()) {
                other[i] = vertices[i];
                continue;
            }
            float x = 0.0f, y = 0.0f, z = 0.0f;
            for (size_t j : list) {
                x += vertices[j].x;
                y += vertices[j].y;
                z += vertices[j].z;
            }
            const float factor = 1.0f / static_cast<float>(list.size());
            other[i] = cv::Point3f(x * factor, y * factor, z * factor);
        }
        // After the swap, other holds the previous positions; every index is rewritten in the next
        // pass, so stale values are never read.
        vertices.swap(other);
    }
    LOG(INFO) << "done.";
}

void computeVerticesNeighborhoods(const std::vector<std::vector<size_t>>& faces,
                                  std::vector<std::vector<size_t>>& neighborhoods) {
    std::set<std::pair<size_t, size_t>> pairs;
    for (const std::vector<size_t>& face : faces) {
        for (size_t j = 0; j < face.size(); ++j) {
            for (size_t k = j + 1; k < face.size(); ++k) {
                pairs.emplace(face[j], face[k]);
                pairs.emplace(face[k], face[j]);
            }
        }
    }
    // The set is ordered by (first, second), so each list comes out ascending.
    for (const auto& pair : pairs) neighborhoods[pair.first].push_back(pair.second);
}

}  // namespace vantor
