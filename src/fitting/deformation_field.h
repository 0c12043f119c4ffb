// Deformation fields: how a mesh changed between two states of one topology, as one
// affine displacement map per vertex, so that the change can be carried to geometry
// lying near the mesh (haircuts) or to shapes defined on it.
//
// A vertex's map has twelve coefficients M[a][c] (a = 0..3: weights of x, y, z and of
// the constant 1; c = 0..2: the displacement coordinate): d_c = M[0][c] x + M[1][c] y +
// M[2][c] z + M[3][c], and the moved point is p + d. A field is a continuous CV_32FC3
// matrix of 4 N rows and 1 column; row 4 i + a holds (M_i[a][0], M_i[a][1], M_i[a][2]),
// so read as a flat float array M_i[a][c] is element 12 i + 3 a + c.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

// Computes the field taking `initialVertices` to `transformedVertices` (replacing
// `transform`): each vertex's own displacement is reproduced with weight 1e6 and the
// maps of neighbouring vertices (computeVerticesNeighborhoods with
// `neighborhoodThreshold`) are pulled together with weight `smoothness` times the edge
// length to the power `distancePower` (0: constant; lengths below 1e-4 count as 1e-4).
// A transformed vertex with a NaN coordinate has no target; its map is interpolated
// from its neighbours. Checks: "initialVertices.size() == transformedVertices.size()",
// "vertexIndex != neighborIndex", "solver.info() == Eigen::Success".
void extractTransform(const std::vector<cv::Point3f>& initialVertices, const std::vector<std::vector<size_t>>& faces,
                      const std::vector<cv::Point3f>& transformedVertices, cv::Mat& transform,
                      float neighborhoodThreshold, float smoothness, int distancePower);

// Carries `transform` (a float matrix with the flat layout above) to another mesh and
// moves its `vertices` in place. Vertex i is matched to vertex `matchesIndices[i]` of
// the field's mesh (below its vertex count; not checked) and follows that map with
// weight `matchWeights[i]` (NaN: takes it exactly) while its own map stays smooth over
// `verticesNeighborhoods` (weight 1e-5 / edge length^2; edges of 1e-4 or less weigh
// 1000.0000610351562). `verticesTransforms`, when given, receives every vertex's map
// as a 3x4 CV_32F matrix whose twelve values, read row by row, are in the flat order.
// Checks the three list sizes against the vertex count, "vertexIndex != neighborIndex"
// and "solver.info() == Eigen::Success" (a group of free vertices with no positive
// weight and no NaN-weight neighbour is singular; sparse_ldlt.h says what the solver's
// checks catch of such a system).
void transferTransform(const cv::Mat& transform, std::vector<cv::Point3f>& vertices,
                       const std::vector<std::vector<size_t>>& verticesNeighborhoods,
                       const std::vector<size_t>& matchesIndices, const std::vector<float>& matchWeights,
                       std::vector<cv::Mat>* verticesTransforms);
