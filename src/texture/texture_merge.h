// Merging a reconstructed head onto a sub-mesh of the fitted template, texture included.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

class Mesh;

// `mesh` (in: the template sub-mesh with UVs in pixels of its 8-bit BGR texture and
// optionally additional textures; out: the merged head), `templateMesh` (the full fitted
// template, UVs in the same texture space), `targetMesh` (in: the reconstructed head
// with its own UVs and texture; out: its part within 0.003 of `mesh`, textures kept).
//
// The reconstructed head is cut at distance 0.003 from `mesh`. The near part's texture
// is baked onto `mesh`'s layout under `inputMask` (the destination mask codes of
// transferTexture) and multiplied by `ambientOcclusionsMask` / 255 (the texture's size
// and type). The far part keeps its geometry: its border contours (longer than 0.1) are
// stitched to `mesh`'s free border (edges whose first vertex is not on the template's
// own border), gaps between attachments are filled with fans, and its texture goes to
// the right of `mesh`'s texture in an atlas of power-of-two size, its UVs shifted by
// `mesh`'s texture width. Pieces left without a template vertex are removed.
// Logs "Unmatched contour!" / "Incomplete contour!" at WARNING for contours that cannot
// be closed; textures of different types fail a check.
void mergeAndTransferTexture(Mesh& mesh, const Mesh& templateMesh, Mesh& targetMesh, const cv::Mat& inputMask,
                             const cv::Mat& ambientOcclusionsMask);

}  // namespace vantor
