// Deformation transfer: known points move from old to new positions and every other
// vertex of a mesh follows by a sparse smoothness solve.
//
// A vertex is known when its position equals one of the initial points exactly (all
// three coordinates; NaN never equals) and then lands exactly on the new position of
// the first initial point at that position. The free vertices' displacements d solve,
// on the free rows,
//     (L^T L + H) d = (what the known displacements imply) - resultSmoothing L^T L p,
// with L = I - (1/|N(i)|) adjacency the uniform graph Laplacian of the neighbour lists
// (computeVerticesNeighborhoods; repeated entries count) and H the graph Laplacian
// weighted by smoothness / max(edge length, minEdgeLength)^2 plus `damping` on the
// diagonal. resultSmoothing 0 makes the displacement field smooth, 1 the new positions.
//
// Cost: classification through a hash of the initial positions and rows accumulated
// over the two-ring of each free vertex, so both grow linearly with the mesh sizes.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

// Moves `vertices` in place. With `align`, the similarity carrying `initialVertices`
// onto `transformedVertices` is first applied to all vertices. `smoothness` <= 0 leaves
// out the edge-length term. No free vertex: WARNING "No new points!" and every vertex
// takes its new position. Checks: "transformedVertices.size() == initialVertices.size()",
// "vertexIndex != neighborIndex", "solver.info() == Eigen::Success" (a group of free
// vertices that no known vertex reaches, without damping, is singular; sparse_ldlt.h
// says what the solver's checks catch of such a system).
void transferTransform(const std::vector<cv::Point3f>& initialVertices,
                       const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& vertices,
                       const std::vector<std::vector<size_t>>& faces, bool align, float smoothness,
                       float neighborhoodThreshold, float minEdgeLength, float resultSmoothing, float damping);

// The same for known points that are not part of the mesh: each mesh vertex whose
// closest point on the initial mesh (`initialVertices`, `initialFaces`) lies closer than
// `linkDistance` is linked to the corners of that face (with `projectInitialVertices`,
// each initial point is linked to the corners of its closest face of the mesh instead);
// the initial points are appended as known vertices for the solve and removed again.
// An empty mesh is left as it is. Checks "initialVertices.size() ==
// transformedVertices.size()" and those of transferTransform.
void transferTransform2(const std::vector<cv::Point3f>& initialVertices,
                        const std::vector<std::vector<size_t>>& initialFaces,
                        const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& vertices,
                        const std::vector<std::vector<size_t>>& faces, bool align, float smoothness, float linkDistance,
                        float neighborhoodThreshold, float minEdgeLength, float resultSmoothing, float damping,
                        bool projectInitialVertices);
