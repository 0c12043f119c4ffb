/*
 * Builds the FBX settings the front end uses, and writes an avatar mesh with a folder of binary
 * blendshapes to an FBX file. convertAvatarToFbxWithBlendshapes loads the blendshapes into the
 * mesh, copies the shared settings and switches them to positions, then hands everything to the
 * converter.
 */
#include "pipeline/avatar_fbx_export.h"

#include <vector>

#include "fbx/fbx_conversions.h"
#include "mesh/mesh.h"

namespace vantor {

FBXExportParameters getFbxExportParameters() {
    // A function-local static is built once, on the first call, and C++ makes that initialisation
    // thread-safe. Each call then returns a copy, which a caller may change without touching the
    // shared settings.
    static const FBXExportParameters parameters = [] {
        FBXExportParameters p;
        p.sceneName = "Scene";
        p.meshName = "Mesh";
        p.nodeName = "Head";
        p.uvSetName = "UVmap";
        p.textureName = "Diffuse Texture";
        p.materialName = "head_material";
        p.textureFileName = "";
        p.writeFbx2014Version = false;
        p.blendshapesInOneDeformer = true;
        p.indexedUv = true;
        p.blendshapesAreDeltas = true;
        p.embedMedia = true;
        return p;
    }();
    return parameters;
}

void convertAvatarToFbxWithBlendshapes(std::string& blendshapesFolder, std::string& outputFbxPath, Mesh& mesh,
                                       const std::string& textureName) {
    std::vector<std::string> names;
    mesh.loadBlendshapes(blendshapesFolder, &names);
    FBXExportParameters parameters = getFbxExportParameters();
    // Only this copy changes; later calls to getFbxExportParameters still get offsets.
    parameters.blendshapesAreDeltas = false;
    convertModelWithBinaryBlendshapesToFbx(mesh, textureName, parameters, outputFbxPath, nullptr);
}

}  // namespace vantor
