// Connected components of a face list, and keeping or dropping components.
//
// Components are numbered 0, 1, ... in the order of their lowest face position.
// Every face index must be below the vertex count (not checked).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

class Mesh;

// Faces that share a vertex belong together. `connectedComponents` is replaced by one
// face list per component (copies of the faces, in ascending face order; indices still
// refer to the full vertex array). `faceComponentIndices`, when given, receives each
// face's component. Logs INFO "Found <n> connected components in mesh.".
void findMeshConnectedComponents(size_t verticesCount, const std::vector<std::vector<size_t>>& faces,
                                 std::vector<std::vector<std::vector<size_t>>>& connectedComponents,
                                 std::vector<size_t>* faceComponentIndices = nullptr);

// Faces that share an edge (a vertex pair) belong together; an edge in three or more
// faces joins all of them. `connectedComponents` is replaced by the ascending face
// positions of each component. No log line.
void findMeshConnectedByFaceComponents(const std::vector<std::vector<size_t>>& faces,
                                       std::vector<std::vector<size_t>>& connectedComponents,
                                       std::vector<int>* faceComponentIndices = nullptr);

// Keeps one vertex-connected component of `mesh`: the largest (first on ties) or, with
// `preferWatertight`, the largest closed one when the largest component has fewer than
// `watertightFactor` times its faces. The other faces (with their UV lists) are
// appended to `restMesh` when given, which gets a copy of the vertex array trimmed to
// what it uses. UV lists are carried only when there is one per face; normals,
// blendshapes and the texture are not touched. A mesh without faces fails a check.
void selectMaxConnectedComponent(Mesh& mesh, Mesh* restMesh, bool preferWatertight, size_t watertightFactor);

// Drops small or compact vertex-connected components. Without `keepBestOnly`, keeps
// the components of at least `minFacesCount` faces whose corners reach at least
// `minRadius` from their mean. With `keepBestOnly`, keeps only the largest and the
// widest component and, with weights (one per vertex), the one of greatest average
// corner weight (above 1) and the largest one whose average weight exceeds 1; the two
// thresholds are ignored then. Kept faces are grouped by component; unused vertices
// are dropped. When nothing would be kept, logs ERROR and changes nothing.
void RemoveIsolatedPieces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                          size_t minFacesCount, float minRadius, bool keepBestOnly,
                          const std::vector<float>* verticesWeightsPtr = nullptr);

}  // namespace vantor
