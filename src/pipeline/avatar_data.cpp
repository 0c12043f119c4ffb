/*
 * Swaps a finished mesh's geometry, UVs and textures into a MireloModel, then rescales the UVs
 * from pixels to 0..1 of the texture.
 */
#include "pipeline/avatar_data.h"

#include "mesh/mesh.h"
#include "mesh/uv_helpers.h"

namespace vantor {

void MireloModel::swapData(Mesh& mesh) {
    vertices.swap(mesh.vertices);
    faces.swap(mesh.faces);
    uvMapping.swap(mesh.parametrization.uvMapping);
    std::swap(texture, mesh.parametrization.texture);
    additionalTextures.swap(mesh.additionalTextures);
    normalizeMapping(uvMapping, texture);
}

}  // namespace vantor
