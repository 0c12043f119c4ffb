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

// Applies the modifications in key order (byte-wise). Names ending in "female_neck"
// and zero weights are skipped (a NaN weight is not). A name is a relative path below
// `folder` without ".." components. An entry that fails (missing or damaged resources,
// a failed check, a solver error) is abandoned with the ERROR line "Shape modification
// <name> skipped: <cause>": `vertices` and `modificationVertices` stay as they were
// before it, and the next entry runs. A damaged "mesh.ply" abandons its entry; only a
// missing one selects the template kind.
// `templateVertices` only has its size checked against the vertices for mesh-kind
// entries. `modificationVertices`, when given, receives the target of the last
// mesh-kind entry applied and is otherwise left as it was.
void applyShapeModifications(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                             const std::vector<cv::Point3f>& templateVertices, const std::string& folder,
                             const std::map<std::string, float>& shapeModifications,
                             std::vector<cv::Point3f>* modificationVertices);
