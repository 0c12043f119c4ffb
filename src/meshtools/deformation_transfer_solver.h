// Deformation transfer on a triangle mesh: new shapes from prescribed per-face
// deformation gradients, with a set of pinned vertices, plus the readers of a
// blendshape model's data file and of its dense right-side matrices.
//
// For face f with corners a, b, c let E_f = [b - a, c - a] (3 x 2) on the neutral mesh
// and G_f its 2 x 3 left pseudo-inverse. The deformation gradient of a shape X is
// E'_f G_f, E'_f holding the same edges taken from X. A right side holds, per face, the
// wanted gradient T_f transposed: rows 3f..3f+2, entry (3f + s, c) = T_f(c, s), so a
// right side has 3F rows and 3 columns. A solved shape minimises
//     sum_f |E'_f G_f - T_f|_F^2
// over the free vertices, the pinned ones keeping their neutral positions exactly.
#pragma once

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace vantor {

// Faces are triangles: only the first three indices of a face are read.
extern const uint64_t verticesPerFace;

// Reads a dense matrix: rows and cols as little-endian int64, then rows * cols float64
// entries in column-major order. Negative sizes and sizes that need more bytes than the
// stream holds are failed checks and leave `matrix` untouched; so is a short read.
void readEigenDenseBin(std::istream& stream, Eigen::MatrixXd& matrix);

// Reads a blendshape model's data file (an OpenCV FileStorage document: optional int
// "verticesNum", int sequence "fixedVertexIndices", CV_32S matrix "facesIntMat" of F x 3)
// through the resource manager. False, with both outputs untouched, when the resource
// is not good. Checks: "storageFile.isOpened()" (and the path), "verticesNum ==
// expectedVerticesNum" when the key is present, a CV_32SC1 face matrix,
// "verticesPerFace == facesIntMat.cols", every face index in 0..expectedVerticesNum-1,
// "!pinnedVertexIndices.empty()" and "!faces.empty()".
bool loadPreprocessedModelData(const std::string& path, size_t expectedVerticesNum,
                               std::vector<std::vector<size_t>>& faces, std::vector<int>& pinnedVertexIndices);

// Fills every empty entry i of `targetVertices` (sized by the caller to the number of
// right sides) with the shape solved for right side i; an entry that is already filled
// only has its size checked ("targetVertices[blendshapeIndex].size() == verticesNum")
// and its right side is not read. The system depends only on the neutral mesh and is
// factored once per call. Checks: "!faces.empty()", "!pinnedVertexIndices.empty()",
// "!preprocessedRightSides.empty()", "targetVertices.size() ==
// preprocessedRightSides.size()", face and pinned indices in range, "nonFixedVertexIndex
// == verticesNum - pinnedVertexIndices.size()" (a repeated pinned index), the right
// side's shape against "CorrectionMat.rows() == B.rows()" and "CorrectionMat.cols() ==
// B.cols()", and "solver.info() == Eigen::Success" (a free vertex on no face makes the
// system singular). Entries filled before a failure stay filled.
void transferMeshDeformationBijection(const std::vector<cv::Point3f>& vertices,
                                      const std::vector<std::vector<size_t>>& faces,
                                      const std::vector<int>& pinnedVertexIndices,
                                      const std::vector<Eigen::MatrixXd>& preprocessedRightSides,
                                      std::vector<std::vector<cv::Point3f>>& targetVertices);

}  // namespace vantor
