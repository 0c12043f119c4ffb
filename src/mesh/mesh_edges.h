// Face and edge topology of a polygon mesh.
//
// An edge key is the pair of its two vertex indices, smaller first. The edge-to-faces
// map lists, per key, the faces that hold both vertices, in ascending face order: for
// each face every pair of its sorted corners counts (for a triangle, its three sides).
// A face naming one vertex twice gives a key with two equal indices.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace vantor {

class Mesh;

using EdgeKey = std::pair<size_t, size_t>;
using EdgeToFacesMap = std::map<EdgeKey, std::vector<size_t>>;

// Adds the faces to `edgeToFaces` (not cleared first).
void computeEdgeToFacesMap(const std::vector<std::vector<size_t>>& faces, EdgeToFacesMap& edgeToFaces);
// The edges of one face along its sorted corner cycle (not its winding), each as
// (smaller, larger): (a, b), (b, c), (a, c) for a triangle with a < b < c.
void getFaceEdges(const std::vector<size_t>& face, std::vector<EdgeKey>& edges);
// False when some edge lies in fewer than two faces; true for no faces.
bool isMeshWatertight(const std::vector<std::vector<size_t>>& faces);

// Boundary edges (edges of one face) met by walking from face to face around the
// boundary that holds `vertex`; builds missing `vertex2faces` / `neighboringFaces`
// on the mesh. Edges are not oriented. Reports dead ends with WARNING lines.
void getBoundaryWithVertex(Mesh& mesh, size_t vertex, std::vector<EdgeKey>& boundary);
// Appends the vertices of every boundary edge, then sorts and de-duplicates the
// whole vector.
void computeBoundaryVertices(const std::vector<std::vector<size_t>>& faces, std::vector<size_t>& boundaryVertices);
// Per vertex, the vertices joined to it by a face side, in order of first meeting
// (next corner before previous). Builds a missing `vertex2faces` on the mesh.
void computeVerticesAdjacency(Mesh& mesh, std::vector<std::vector<size_t>>& adjacency);

}  // namespace vantor
