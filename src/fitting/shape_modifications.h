// Named, weighted shape modifications of the avatar.
//
// A modification named n lives in the resource folder `folder`/n and is of one of two
// kinds:
// - mesh kind, when "mesh.ply" exists there: a target with the avatar's vertex count
//   and order and one weight per vertex (regularizeMesh's meaning). The current
//   vertices are aligned to the target by a similarity and pulled towards it by
//   regularizeMesh; the fit is blended in: v = v (1 - w) + fit w.
// - template kind, otherwise: "template.ply" (the modification's neutral template, same
//   count and order) and a blendshape model of exactly one blendshape in the same
//   folder (createBlendshapes). Its delta, computed from the vertices as they were on
//   entry, is added w times.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// Throws vantor::Failure when `result` (a modification of `original`, same count) has
// a coordinate that is not finite ("its result is not finite") or moves a vertex
// farther than the diagonal of `original`'s bounding box ("its result moves a vertex
// by <d>, more than the size of the whole mesh (<size>)"): no shape modification
// reshapes a head by more than its own size, and such a head would fail later stages.
void checkShapeModificationResult(const std::vector<cv::Point3f>& original, const std::vector<cv::Point3f>& result);

// Throws vantor::Failure "resource '<name>' does not fit the template (a vertex count of
// <n>, the template's is <m>)" when a modification's mesh has another vertex count than
// the template it reshapes: the kit's file, told in one line rather than a failed check.
void checkShapeModificationFits(const std::string& resourceName, size_t vertexCount, size_t templateVertexCount);

// Throws vantor::Failure "its weight <w> is not a finite float" for an infinite or NaN
// weight (a parameters file's 1e308 is read as infinity), and does nothing otherwise.
void checkShapeModificationWeight(float weight);

// Applies the modifications in key order (byte-wise). Names ending in "female_neck"
// and zero weights are skipped. A name is a relative path below `folder` without ".."
// components. An entry that fails (a name that leaves the folder, a weight that is not
// finite, missing or damaged resources, a failed check, a solver error, a result that
// checkShapeModificationResult refuses) is abandoned with the ERROR line "Shape
// modification <name> skipped: <cause>": `vertices` and `modificationVertices` stay as
// they were before it, and the next entry runs. A damaged "mesh.ply" abandons its
// entry; only a missing one selects the template kind. A resource that does not fit
// (another vertex count, weights missing) is told in that line alone; only failed checks
// of the caller's own arguments log a FATAL line of their own.
// `templateVertices` only has its size checked against the vertices for mesh-kind
// entries. `modificationVertices`, when given, receives the target of the last
// mesh-kind entry applied and is otherwise left as it was.
void applyShapeModifications(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                             const std::vector<cv::Point3f>& templateVertices, const std::string& folder,
                             const std::map<std::string, float>& shapeModifications,
                             std::vector<cv::Point3f>* modificationVertices);
