// FBX export of a finished avatar with a folder of binary blendshapes. Nothing in the
// command-line program calls these; hosts that want FBX with blendshapes do.
#pragma once

#include <string>

#include "fbx/fbx_export.h"

namespace vantor {

class Mesh;

// The front end's FBX settings, the same on every call: scene "Scene", mesh "Mesh",
// node "Head", UV set "UVmap", texture "Diffuse Texture", material "head_material",
// no texture file name; the exporter's default file version, animated blendshapes as
// channels of one deformer, UVs indexed per polygon corner, blendshapes as offsets,
// media embedded.
FBXExportParameters getFbxExportParameters();

// Loads every binary blendshape of the folder tree into `mesh` and writes the mesh with
// them as FBX to `outputFbxPath`, linking the texture file `textureName`.
// note: the loaded blendshapes are target positions (vertex + offset), so they are
// exported as positions; with the offsets setting of getFbxExportParameters the
// vertices would be added a second time.
void convertAvatarToFbxWithBlendshapes(std::string& blendshapesFolder, std::string& outputFbxPath, Mesh& mesh,
                                       const std::string& textureName);

}  // namespace vantor
