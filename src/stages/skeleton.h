// The head rig: a fixed eight-node skeleton for the finished head mesh and four joint
// slots with weights per vertex.
//
// Nodes, in this order: 0 "root" (child 2), 1 "mesh" (mesh and skin 0; no parent, so
// that the skinned mesh is a root of the scene), 2 "skeleton", then the joints
// 3 "chest" (parent 2), 4 "neck" (parent 3), 5 "head" (parent 4), 6 "eyeLeft" and
// 7 "eyeRight" (parent 5). Joint slot j is node j + 3 (the
// skin's joint list is the joint nodes in node order). Every node has scale 1 and no
// rotation; a joint's pose is its position minus its parent's, its inverse bind pose
// minus its position.
//
// Heights are measured in the neck frame, the mesh rotated by -0.4 rad about x; there
// the neck is the y axis. Template vertex 2309 marks the head joint's height, vertex
// 2477 the chest joint's; the neck joint lies half-way. Neck and head blend linearly
// between the neck and head heights; below the neck, chest and neck blend with a
// chest weight that grows faster away from the neck axis (shoulders). The eyeballs are
// the vertex-connected components of exactly 840 faces: the one with the larger x
// centroid is the left eye (the subject's own left); each is bound rigidly to its
// joint.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

#include "io/skeleton.h"

namespace vantor {

// `vertices`/`faces`: the mesh to rig; `templateVertices`: the head template aligned to
// it (same frame; at least 2478 vertices, checked). `nodes` is replaced by the eight
// nodes; `jointIndices` and `jointWeights` are resized to the vertex count (entries
// already there keep their joint slots, new ones get (0, 1, 2, 0); every weight is
// rewritten). Checks: "headMinY > neckMinY", "neckMinY > chestMaxY", one eyeball per
// side ("!leftEyeExists", "!rightEyeExists") and both present ("leftEyeExists",
// "rightEyeExists").
void computeSkeleton(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     const std::vector<cv::Point3f>& templateVertices, std::vector<vantor::Node>& nodes,
                     std::vector<cv::Vec4i>& jointIndices, std::vector<cv::Vec4f>& jointWeights);

}  // namespace vantor
