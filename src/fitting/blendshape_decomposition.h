// Replacing a fitted head by its nearest combination of a rig's blendshapes.
//
// The rig lies in the sub-folder "decomposition" of the template folder, read through
// the resource manager: "vertices.ply" (the neutral head, binary PLY, the fitted mesh's
// topology and vertex order), "list.txt" (blendshape names separated by white space),
// "blendshapes/<name>.bin" (one delta per vertex, three little-endian float32 each, no
// header) and "matrixA.bin" (the n x n normal matrix, little-endian float32 row by row).
// Delta or matrix data shorter than stated leave the missing values at 0.
#pragma once

#include <json/value.h>

#include <string>

#include "core/pipeline_config.h"

namespace vantor {
class Mesh;
}

// Projects `mesh` onto the span of the rig's deltas around its neutral head, with a
// least-squares fit weighing vertex positions (1) and neighbour differences (10) over
// the face adjacency, sets the mesh vertices to neutral + sum of coefficient * delta and
// writes one member per blendshape name into `coefficients` (the last value for a
// repeated name), plus "BaseM_Morphs.BaseM" = 1.0 when `subtype` points to TINDRA_MALE.
// Checks, each failing before the mesh or the JSON changes:
// "templateVertices.size() == targetVertices.size()", "blendshapesCount > 0" and
// "llt.info() == Eigen::Success" (a matrix that is not positive definite).
void runDecomposeTransformTindra(vantor::Mesh& mesh, Json::Value& coefficients, const std::string& templateFolder,
                                 const HeadPipelineSubtype* subtype);
