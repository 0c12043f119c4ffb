// Rig data of the kit: the blendshape-coefficient decomposition of the tindra subtypes.
#pragma once

#include <string>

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

// "bones.bin" (skeleton with bind poses and skinning influences; 32 nodes, the head
// joints at positions 8, 16, 17 and from 27 on) and "bones.ply" (the skinned template,
// "w" = 1) under `folder`, for the full template `full` (frame R positions).
void writeSkeleton(KitWriter& writer, const std::string& folder, const KitMesh& full);

}  // namespace kit
