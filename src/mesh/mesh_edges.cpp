/*
 * Derives face adjacency, watertightness and boundary information from a map that sends each
 * sorted vertex pair to the faces holding both vertices. computeEdgeToFacesMap builds that map and
 * the other functions read it. A pair held by one face is a boundary edge, and a pair held by two
 * or more faces links those faces as neighbours. Mesh::findEdges gets neighbours by comparing
 * every pair of faces instead. getBoundaryWithVertex and computeVerticesAdjacency first build the
 * Mesh caches they read when those are empty.
 */
#include "mesh/mesh_edges.h"

#include <algorithm>
#include <set>
#include <string>

#include "core/check.h"
#include "mesh/mesh.h"

namespace vantor {

// Every pair of corners of a face becomes a key (smaller index first), and the face index is
// appended to its list in ascending face order; for a quad this includes both diagonals. The map
// is not cleared first, so callers pass an empty one. Example: face 4 = (9, 2, 5) adds 4 to keys
// (2, 5), (2, 9) and (5, 9).
void computeEdgeToFacesMap(const std::vector<std::vector<size_t>>& faces, EdgeToFacesMap& edgeToFaces) {
    std::vector<size_t> sorted;
    for (size_t i = 0; i < faces.size(); ++i) {
        sorted = faces[i];
        std::sort(sorted.begin(), sorted.end());
        for (size_t a = 0; a < sorted.size(); ++a) {
            for (size_t b = a + 1; b < sorted.size(); ++b) edgeToFaces[EdgeKey(sorted[a], sorted[b])].push_back(i);
        }
    }
}

// For a triangle, the consecutive pairs of its sorted corners are exactly its three corner pairs,
// the keys computeEdgeToFacesMap uses: (7, 2, 5) sorts to (2, 5, 7) and gives (2, 5), (5, 7) and
// (2, 7), the last ordered by min and max.
void getFaceEdges(const std::vector<size_t>& face, std::vector<EdgeKey>& edges) {
    std::vector<size_t> sorted = face;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    edges.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const size_t a = sorted[k];
        const size_t b = sorted[(k + 1) % n];
        edges[k] = EdgeKey(std::min(a, b), std::max(a, b));
    }
}

// A mesh counts as watertight when every corner pair is held by at least two faces; an empty face
// list gives true.
bool isMeshWatertight(const std::vector<std::vector<size_t>>& faces) {
    EdgeToFacesMap edgeToFaces;
    computeEdgeToFacesMap(faces, edgeToFaces);
    for (const auto& entry : edgeToFaces) {
        if (entry.second.size() < 2) return false;
    }
    return true;
}

void Mesh::findEdges() {
    // Both caches are rebuilt from scratch, and the scan below is quadratic in the face count.
    neighboringFaces.clear();
    neighboringFaces.resize(faces.size());
    faces2edge.clear();
    std::vector<std::vector<size_t>> sortedFaces = faces;
    for (std::vector<size_t>& face : sortedFaces) {
        // The pre-test below reads three corners of every face.
        CHECK_EQ(face.size(), 3u) << "findEdges needs triangles";
        std::sort(face.begin(), face.end());
    }
    std::vector<size_t> common;
    for (size_t i = 0; i < sortedFaces.size(); ++i) {
        const std::vector<size_t>& s = sortedFaces[i];
        for (size_t j = i + 1; j < sortedFaces.size(); ++j) {
            const std::vector<size_t>& t = sortedFaces[j];
            // Cheap pre-test: two triangles with two common vertices always pass it.
            if (!(s[0] == t[0] || s[0] == t[1] || s[2] == t[2] || s[2] == t[1])) continue;
            common.clear();
            std::set_intersection(s.begin(), s.end(), t.begin(), t.end(), std::back_inserter(common));
            if (common.size() != 2) continue;
            // Each neighbour relation is stored on both faces, and faces2edge keys the pair with
            // the smaller face index first because i < j.
            neighboringFaces[i].push_back(j);
            neighboringFaces[j].push_back(i);
            faces2edge[EdgeKey(i, j)] = EdgeKey(common[0], common[1]);
        }
    }
}

void Mesh::findEdgesFast(bool verbose) {
    neighboringFaces.clear();
    neighboringFaces.resize(faces.size());
    faces2edge.clear();
    EdgeToFacesMap edgeToFaces;
    computeEdgeToFacesMap(faces, edgeToFaces);
    if (verbose) LOG(INFO) << "Checking mesh watertightness...";
    // Watertightness is assumed here and then cleared by any corner pair held by one face only.
    isWatertight = true;
    for (auto& entry : edgeToFaces) {
        std::vector<size_t>& list = entry.second;
        if (list.size() < 2) {
            isWatertight = false;
            continue;
        }
        if (list.size() != 2 && verbose) LOG(INFO) << "WARNING! Edge with " << list.size() << " faces" << std::endl;
        // Sorting makes every faces2edge key list its smaller face first. Two faces that share
        // several pairs, as duplicated triangles do, appear once per pair in each other's lists,
        // and faces2edge keeps the last such pair in key order.
        std::sort(list.begin(), list.end());
        for (size_t a = 0; a < list.size(); ++a) {
            for (size_t b = a + 1; b < list.size(); ++b) {
                neighboringFaces[list[a]].push_back(list[b]);
                neighboringFaces[list[b]].push_back(list[a]);
                faces2edge[EdgeKey(list[a], list[b])] = entry.first;
            }
        }
    }
    if (verbose) {
        if (isWatertight) {
            LOG(INFO) << "Mesh is watertight!";
        } else {
            LOG(WARNING) << "WARNING!!! This mesh is not watertight!";
        }
    }
    // The final sort gives ascending neighbour lists; repeats are not removed.
    for (std::vector<size_t>& list : neighboringFaces) std::sort(list.begin(), list.end());
}

void getBoundaryWithVertex(Mesh& mesh, size_t vertex, std::vector<EdgeKey>& boundary) {
    static const std::string kName = "getBoundaryWithVertex";
    boundary.clear();
    // Missing caches are built here, but existing ones are used as they stand; the edge counts
    // come from a fresh map of the current faces.
    if (mesh.vertex2faces.empty()) mesh.fillVertex2faces();
    if (mesh.neighboringFaces.empty()) mesh.findEdgesFast(false);
    EdgeToFacesMap edgeToFaces;
    computeEdgeToFacesMap(mesh.faces, edgeToFaces);

    const std::vector<size_t>& incident = mesh.vertex2faces[vertex];
    if (incident.empty()) {
        LOG(WARNING) << kName << " vertex does not belong to any faces!";
        return;
    }
    // A face with fewer neighbours than corners has at least one boundary edge.
    auto mayLieOnBoundary = [&mesh](size_t face) {
        return mesh.neighboringFaces[face].size() < mesh.faces[face].size();
    };
    const size_t none = static_cast<size_t>(-1);
    size_t startFace = none;
    // The first incident face that may lie on the boundary starts the walk; a warning is logged
    // for each incident face skipped before it.
    for (size_t face : incident) {
        if (mayLieOnBoundary(face)) {
            startFace = face;
            break;
        }
        LOG(WARNING) << kName << " face has too many neighbors, this vertex can't lie on boundary!";
    }
    if (startFace == none) {
        LOG(WARNING) << kName << " could not find starting face!";
        return;
    }

    std::set<size_t> visited;
    size_t previous = none;
    size_t current = startFace;
    std::vector<EdgeKey> edges;
    std::vector<EdgeKey> currentBoundary;
    for (;;) {
        visited.insert(current);
        getFaceEdges(mesh.faces[current], edges);
        currentBoundary.clear();
        for (const EdgeKey& edge : edges) {
            auto it = edgeToFaces.find(edge);
            // Only corner pairs held by exactly one face are boundary edges; each visited face
            // appends its own, so edges arrive in walk order.
            if (it != edgeToFaces.end() && it->second.size() == 1) {
                boundary.push_back(edge);
                currentBoundary.push_back(edge);
            }
        }
        size_t next = none;
        for (size_t corner : mesh.faces[current]) {
            for (size_t candidate : mesh.vertex2faces[corner]) {
                if (candidate == current || candidate == previous) continue;
                // The start face is allowed again so that the walk can close its loop.
                if (candidate != startFace && visited.count(candidate)) {
                    LOG(INFO) << kName << " face " << candidate << " was visited before";
                    continue;
                }
                bool touchesBoundary = false;
                for (size_t v : mesh.faces[candidate]) {
                    for (const EdgeKey& edge : currentBoundary) {
                        if (v == edge.first || v == edge.second) touchesBoundary = true;
                    }
                }
                // A candidate must share a vertex with a boundary edge of the current face and
                // itself possibly lie on the boundary; the first such candidate, in corner then
                // vertex2faces order, is taken.
                if (!touchesBoundary || !mayLieOnBoundary(candidate)) continue;
                next = candidate;
                break;
            }
            if (next != none) break;
        }
        // A face with no boundary edge of its own yields no candidate, so the walk stops there and
        // keeps the edges gathered so far.
        if (next == none) {
            LOG(WARNING) << kName << " could not find next face";
            return;
        }
        // Returning to the start face ends a closed boundary loop.
        if (next == startFace) return;
        previous = current;
        current = next;
    }
}

void computeBoundaryVertices(const std::vector<std::vector<size_t>>& faces, std::vector<size_t>& boundaryVertices) {
    EdgeToFacesMap edgeToFaces;
    computeEdgeToFacesMap(faces, edgeToFaces);
    // Every corner pair held by a single face contributes both of its vertices.
    for (const auto& entry : edgeToFaces) {
        if (entry.second.size() != 1) continue;
        boundaryVertices.push_back(entry.first.first);
        boundaryVertices.push_back(entry.first.second);
    }
    // The vector is not cleared first, so earlier contents merge into the sorted, deduplicated
    // result: {8} plus boundary edges (3, 8) and (3, 5) gives {3, 5, 8}.
    std::sort(boundaryVertices.begin(), boundaryVertices.end());
    boundaryVertices.erase(std::unique(boundaryVertices.begin(), boundaryVertices.end()), boundaryVertices.end());
}

void computeVerticesAdjacency(Mesh& mesh, std::vector<std::vector<size_t>>& adjacency) {
    adjacency.clear();
    adjacency.resize(mesh.vertices.size());
    if (mesh.vertex2faces.empty()) mesh.fillVertex2faces();
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        std::vector<size_t>& list = adjacency[v];
        for (size_t f : mesh.vertex2faces[v]) {
            const std::vector<size_t>& face = mesh.faces[f];
            const size_t n = face.size();
            // Neighbours are the corners just before and after v in face order, so the diagonal
            // vertex of a quad is not adjacent. In face (4, 7, 9), vertex 4 gets 7 and 9. Only the
            // first occurrence of v in a face is used.
            const size_t k = static_cast<size_t>(std::find(face.begin(), face.end(), v) - face.begin());
            const size_t next = face[(k + 1) % n];
            const size_t previous = face[(k + n - 1) % n];
            // The linear search keeps each neighbour once, in order of first appearance.
            if (std::find(list.begin(), list.end(), next) == list.end()) list.push_back(next);
            if (std::find(list.begin(), list.end(), previous) == list.end()) list.push_back(previous);
        }
    }
}

}  // namespace vantor
