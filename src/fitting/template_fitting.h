// Fitting the subtype's full template to the reconstructed head.
//
// runMeshRetopology gives the avatar its final topology: it loads the subtype's
// fitting template ("template_nicp.ply", with one weight "w" per vertex), optionally
// its copy placed on the full template ("template_nicp_aligned.ply") and the full
// template ("template_full.ply" with UVs, texture and weights) from the resources; it
// aligns the reconstructed head to the template by the similarity of their landmarks,
// fits the fitting template to it by non-rigid ICP, carries the fit to the full
// template by deformation transfer, and maps the result back into the reconstructed
// head's frame.
//
// Frames: the template files are in the template frame; `mesh`, `meshLandmarks` and
// the fitted full template are in the reconstructed head's frame. Distances inside
// the fit (match radii, link distances) are in the template frame's metres.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class HeadPipelineInternalParameters;

namespace vantor {
class Mesh;
}

// `mesh`: the reconstructed head; `meshLandmarks`: its 68 landmarks (NaN where none was
// found). `resourcesPath`: the subtype's template folder as a resource name prefix.
// `templateVertices` receives the full template's vertices as stored; `alignedTemplateMesh`
// the fitted full template: vertices, faces, UVs (in pixels once the texture named by
// the file was read; a missing texture fails its read check, which names it), texture,
// weights (1.0 each, with a WARNING, when the file's
// weights do not match its vertices) and, for every key of `mesh.additionalTextures`,
// the template folder's image of that name (same size as the texture, checked); its
// other fields are left alone. `parameters` give the aligned-template flag and the
// deformation transfer's neighbourhood distance and minimum edge length.
// The texture name from the file must stay inside the template folder (no absolute
// path, no ".." component) and extra-texture names must be single file names; other
// names are refused with a failed check. With no usable landmark pair the alignment
// throws (cv::Exception "!srcPoints.empty()").
void runMeshRetopology(const vantor::Mesh& mesh, const std::vector<cv::Point3f>& meshLandmarks,
                       const std::string& resourcesPath, std::vector<cv::Point3f>& templateVertices,
                       vantor::Mesh& alignedTemplateMesh, const HeadPipelineInternalParameters& parameters);

// The fitting step, in the template frame: non-rigid ICP of the fitting template onto
// the target (30 iterations from a match radius of 0.1, landmark pairs where neither
// side is NaN), then deformation transfer of that motion from the aligned fitting
// template to the full template's vertices (in `alignedTemplateMesh`), each full
// vertex within 0.01 of a fitting face whose vertices all have weight > 0 being tied
// to that face. `transformedNicpVertices` receives the fitted fitting template.
void runNicp(const std::vector<cv::Point3f>& targetVertices, const std::vector<std::vector<size_t>>& targetFaces,
             const std::vector<cv::Point3f>& targetLandmarks, vantor::Mesh& alignedTemplateMesh,
             const std::vector<cv::Point3f>& templateAlignedVertices,
             const std::vector<cv::Point3f>& templateNicpVertices,
             const std::vector<std::vector<size_t>>& templateNicpFaces,
             std::vector<cv::Point3f>& transformedNicpVertices, const std::vector<float>& templateNicpVerticesWeights,
             const std::vector<cv::Point3f>& templateLandmarks, const HeadPipelineInternalParameters& parameters);

// Replaces `landmarks` by the 68 landmarks of the fitting template's built-in table:
// w0 a + w1 b + w2 c of the row's face (single precision, summed from zero), or
// (NaN, 0, 0) for a row without a face or with a face index not below faces.size().
void getNicpLandmarks(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                      std::vector<cv::Point3f>& landmarks);

// Edges held by exactly one face, in ascending key order, each stored against the
// winding of its face (the face runs a -> b: (b, a)); both ends are flagged in
// `isBoundaryVertex` (resized to `verticesCount`, which must exceed every index).
void findBoundary(const std::vector<std::vector<size_t>>& faces, size_t verticesCount,
                  std::vector<bool>& isBoundaryVertex, std::vector<std::pair<size_t, size_t>>& boundaryEdges);
