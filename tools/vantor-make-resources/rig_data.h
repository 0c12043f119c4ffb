// Rig data of the kit: the blendshape-coefficient decomposition of the tindra subtypes.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "head_mesh.h"
#include "kit_writer.h"

namespace kit {

// "decomposition/{vertices.ply, list.txt, blendshapes/<name>.bin, matrixA.bin}" under
// `folder`: eight smooth regional identity morphs of `full` and the exact normal matrix
// of the decomposition's least-squares problem (face-adjacency neighbour term weighted
// 10), computed in double precision and stored as float32.
void writeDecomposition(KitWriter& writer, const std::string& folder, const KitMesh& full);

// The morph names, in list order.
extern const char* const kDecompositionMorphs[8];

}  // namespace kit

namespace kit {

// A node of the rig: its name, its parent's 1-based position in the node list (-1 for
// none) and its position in frame R. Left and right in a name are the subject's own:
// left is x > 0.
struct SkeletonNode {
    const char* name;
    int parent;
    cv::Point3d position;
};

// The 32 nodes of the rig in file order: a body (positions 0-7, 9-15 and 18-26) that
// is no part of the head's joints, "Head" at 8, "LeftEye" and "RightEye" at 16 and 17,
// and the face joints from 27 on.
std::vector<SkeletonNode> skeletonNodes();

// "bones.bin" (skeleton with bind poses and skinning influences; the nodes above, the
// head joints at positions 8, 16, 17 and from 27 on) and "bones.ply" (the skinned
// template, "w" = 1) under `folder`, for the full template `full` (frame R positions):
// each eyeball follows the eye joint of its side.
void writeSkeleton(KitWriter& writer, const std::string& folder, const KitMesh& full);

}  // namespace kit
