// Simplifying a textured mesh while keeping every face on one side of its UV seams.
#pragma once

#include <cstddef>

namespace vantor {

class Mesh;

// Reduces `mesh` to `targetFacesCount` faces with the edge-collapse simplifier (UV-seam
// vertices collapse only among themselves). Each surviving face takes, among the UVs
// its three vertices carried before, the combination whose longest UV edge is
// shortest. Nothing changes when the target is 0 or not below the face count. Needs
// one UV list per face, one UV per corner (checked).
void simplifyMesh(Mesh& mesh, size_t targetFacesCount);

}  // namespace vantor
