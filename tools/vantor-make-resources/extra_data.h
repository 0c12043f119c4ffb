// Optional data of the kit that the deformation transfer solver, the body texture
// blend and the lips mask of the bust read, and the parameters file that asks for
// every optional feature.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "head_mesh.h"
#include "kit_writer.h"

namespace kit {

// The lips mask of the bust without template: the reconstructed head's own 1024 x 1024
// layout (the predicted 512 x 512 texture at (96, 64)), 255 on the lips, 128 on a ring
// of 6 pixels round them, 85 elsewhere.
cv::Mat bustLipsMask();

// "blendshapes/solver_demo": the base head's vertices, "data.yml" (vertex count, the
// pinned back and neck vertices, the faces), "list.txt" ("jawOpen smile") and one right
// side per blendshape: the deformation gradients of the target shape, per face
// transposed (3F x 3 float64).
void writeSolverDemoSet(KitWriter& writer);

// "shape_modifications/demo/slim_face": a template-kind modification of the full
// template (`full`): "template.ply", "data.yml" and the single right side
// "right_side.bin" of a face narrowed at the cheeks and jaw.
void writeSlimFace(KitWriter& writer, const KitMesh& full);

// The target shapes of those right sides (frame T, one point per vertex): the base head
// with "jawOpen" or "smile", and the full template with the slim face.
std::vector<cv::Point3f> solverDemoTarget(const std::string& name);
std::vector<cv::Point3f> slimFaceTarget(const KitMesh& full);
// Vertices the right sides keep in place.
std::vector<int> solverDemoPinned();
std::vector<int> slimFacePinned(const KitMesh& full);

// "edges.bin" and "regularization_map.png" of a skin-type body map in `folder` (2048 x
// 1024, skin on top): the map's top edge matched, grid column by grid column, to the
// bottom ring of the avatar texture's neck band (`full`'s UVs in a texture of
// `avatarSize`), one seam list joining the map's left and right edges, and a pull
// towards no change that is 0 on the skin and 255 on the cloth.
void writeBodyBlendData(KitWriter& writer, const std::string& folder, const KitMesh& full, cv::Size avatarSize);

// The parameters file that asks for every optional feature the kit serves, on
// head/mobile: every model attribute, the lips mask and extra maps, every haircut,
// both blendshape sets, both demo shape modifications, the watermark, relighting,
// smile, glasses and stubble removal and the parametric eyes.
std::string allFeaturesParameters();

}  // namespace kit
