// Face selections on the edge adjacency of a mesh: boundary faces, flood fill and
// component labels, dilation. (Face clustering is Mesh::facesClusterization.)
//
// Selections are vectors of face indices; results are sorted ascending without
// repeats. Each optional output (a face list, a sub-mesh made by
// Mesh::getMeshSubsetFromFaces) may be null. Edge-based operations need
// `neighboringFaces` built (Mesh::findEdgesFast), the vertex form `vertex2faces`.
#pragma once

#include <cstddef>
#include <vector>

namespace vantor {

class Mesh;

enum FaceStatus { FACE_NOT_VISITED = 0, FACE_QUEUED = 1, FACE_PROCESSED = 2 };

// Faces with fewer edge neighbours than corners. Needs non-empty `neighboringFaces`.
void findBoundary(const Mesh& mesh, std::vector<size_t>* boundaryFaces, Mesh* boundaryMesh);
// Union of the edge-connected components of the seeds. A seed given twice is taken once.
void selectConnectedComponents(const Mesh& mesh, const std::vector<size_t>& seedFaces,
                               std::vector<size_t>* selectedFaces, Mesh* selectedMesh);
// One label per face: the component of face 0 is 0, each further label goes to the
// component of the lowest-indexed face not labelled yet.
void findConnectedComponents(const Mesh& mesh, std::vector<size_t>& componentIndices);
// The selection plus its edge neighbours; `rings` < 1 counts as 1.
void dilateSelection(const Mesh& mesh, const std::vector<size_t>& selection, std::vector<size_t>* dilatedFaces,
                     Mesh* dilatedMesh);
void dilateSelection(const Mesh& mesh, const std::vector<size_t>& selection, int rings,
                     std::vector<size_t>* dilatedFaces, Mesh* dilatedMesh);
// The selection plus every face that shares a vertex with it.
void dilateSelectionByVertexNeighbourhood(const Mesh& mesh, const std::vector<size_t>& selection,
                                          std::vector<size_t>* dilatedFaces, Mesh* dilatedMesh);

}  // namespace vantor
