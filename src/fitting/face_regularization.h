// Face-based regularisation: evens out the triangles of a fitted mesh without changing
// the surface it describes.
//
// The vertices slide so that their uniform Laplacian coordinates (for each vertex the
// sum of the differences to its neighbours) approach those of a template of the same
// topology; after every block of relaxation steps each vertex is put back onto the
// input surface, on the nearest of the faces that held it on input. Neighbours are the
// vertices sharing a face side; border vertices (on a side held by one face) are damped
// far more than interior ones.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

// Replaces `vertices` in place. Each relaxation step solves A x = r per coordinate with
//     A_ll = (borderWeight or interiorWeight) + |N(l)|,   A_ln = +1 for n in N(l),
//     r_l  = sum over N(l) of (T_l - T_n) + (V_n - V_l),
// and adds x to the vertices; one factorisation of A serves every solve. The fixed
// point does not depend on A: a step is zero exactly when the mesh has the template's
// Laplacian coordinates, so only the template's orientation and scale matter (the
// caller aligns it first). `innerIterations` steps run before each of the
// `outerIterations` projections; only the first `dimensionsCount` (1 to 3) coordinates
// move. A vertex used by no face never moves and is not projected. Faces must be
// triangles; weights must be positive. Checks: "templateVertices.size() ==
// vertices.size()", "solver.info() == Eigen::Success"; a failure leaves `vertices` as
// far as the iterations had got.
void regularizeMeshFaces(const std::vector<cv::Point3f>& templateVertices, std::vector<cv::Point3f>& vertices,
                         const std::vector<std::vector<size_t>>& faces, size_t outerIterations,
                         size_t innerIterations, float interiorWeight, float borderWeight, int dimensionsCount);
