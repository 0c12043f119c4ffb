#include "fitting/vertex_neighborhoods.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/check.h"
#include "fitting/closest_point_finder.h"
#include "meshtools/connected_components.h"

namespace {

using Cell = cv::Point3_<int>;
using Grid = std::unordered_map<Cell, std::vector<size_t>, pcu::Hasher, pcu::Comparator>;

int cellCoordinate(float value, float threshold) {
    const float q = std::floor(value / threshold);
    // note: NaN and out-of-range quotients land in an edge cell; such vertices are never
    // close to anything anyway (the distance test decides).
    if (!(q > static_cast<float>(std::numeric_limits<int>::min()))) return std::numeric_limits<int>::min();
    if (!(q < static_cast<float>(std::numeric_limits<int>::max()))) return std::numeric_limits<int>::max();
    return static_cast<int>(q);
}

Cell cellOf(const cv::Point3f& p, float threshold) {
    return Cell(cellCoordinate(p.x, threshold), cellCoordinate(p.y, threshold), cellCoordinate(p.z, threshold));
}

Grid buildGrid(const std::vector<cv::Point3f>& vertices, float threshold) {
    Grid grid(10);
    grid.max_load_factor(1.0f);
    for (size_t i = 0; i < vertices.size(); ++i) grid[cellOf(vertices[i], threshold)].push_back(i);
    return grid;
}

// Calls visit(p) for every vertex p of vertex i's cell and the seven cells one step in
// the positive directions (dx outermost, dz innermost), in ascending order per cell.
template <typename Visit>
void forEachStencilVertex(const Grid& grid, const Cell& cell, Visit&& visit) {
    for (int dx = 0; dx <= 1; ++dx) {
        for (int dy = 0; dy <= 1; ++dy) {
            for (int dz = 0; dz <= 1; ++dz) {
                // note: the step wraps like the 32-bit cell arithmetic it mirrors.
                const Cell probe(static_cast<int>(static_cast<unsigned>(cell.x) + dx),
                                 static_cast<int>(static_cast<unsigned>(cell.y) + dy),
                                 static_cast<int>(static_cast<unsigned>(cell.z) + dz));
                const auto it = grid.find(probe);
                if (it == grid.end()) continue;
                for (size_t p : it->second) visit(p);
            }
        }
    }
}

// Sorted, unique edge keys of the faces: the keys of the edge-to-faces map, in its order.
std::vector<std::pair<size_t, size_t>> faceEdgeKeys(const std::vector<std::vector<size_t>>& faces) {
    std::vector<std::pair<size_t, size_t>> keys;
    std::vector<size_t> sorted;
    for (const std::vector<size_t>& face : faces) {
        sorted = face;
        std::sort(sorted.begin(), sorted.end());
        for (size_t a = 0; a < sorted.size(); ++a) {
            for (size_t b = a + 1; b < sorted.size(); ++b) keys.emplace_back(sorted[a], sorted[b]);
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace

void computeVerticesNeighborhoods(const std::vector<cv::Point3f>& vertices,
                                  const std::vector<std::vector<size_t>>& faces,
                                  std::vector<std::vector<size_t>>& verticesNeighborhoods, float threshold) {
    verticesNeighborhoods.assign(vertices.size(), std::vector<size_t>());
    const bool proximity = threshold > 0;
    for (const auto& key : faceEdgeKeys(faces)) {
        if (proximity && pointDistance(vertices[key.first], vertices[key.second]) < threshold) continue;
        verticesNeighborhoods[key.first].push_back(key.second);
        verticesNeighborhoods[key.second].push_back(key.first);
    }
    if (!proximity) return;
    const Grid grid = buildGrid(vertices, threshold);
    for (size_t i = 0; i < vertices.size(); ++i) {
        forEachStencilVertex(grid, cellOf(vertices[i], threshold), [&](size_t p) {
            if (p != i && pointDistance(vertices[i], vertices[p]) < threshold) {
                verticesNeighborhoods[i].push_back(p);
                verticesNeighborhoods[p].push_back(i);
            }
        });
    }
}

void computeNeighborhoodsEdges(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                               std::vector<std::pair<size_t, size_t>>& edges, float threshold) {
    const std::vector<std::pair<size_t, size_t>> keys = faceEdgeKeys(faces);
    edges.insert(edges.end(), keys.begin(), keys.end());
    if (!(threshold > 0)) return;
    std::vector<std::vector<std::vector<size_t>>> components;
    std::vector<size_t> facesFlags;
    vantor::findMeshConnectedComponents(vertices.size(), faces, components, &facesFlags);
    CHECK_EQ(facesFlags.size(), faces.size());
    // A vertex in no face carries the label "number of components", which no face has.
    std::vector<size_t> label(vertices.size(), components.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        for (size_t v : faces[f]) label[v] = facesFlags[f];
    }
    const Grid grid = buildGrid(vertices, threshold);
    for (size_t j = 0; j < vertices.size(); ++j) {
        forEachStencilVertex(grid, cellOf(vertices[j], threshold), [&](size_t n) {
            if (n > j && label[n] != label[j] && pointDistance(vertices[j], vertices[n]) < threshold) {
                edges.emplace_back(j, n);
            }
        });
    }
}
