// FBX operations that work from files: converting a mesh with its binary blendshape
// folder (and an animation file) or a folder of level-of-detail meshes, rewriting the
// geometry and skin weights of a rigged template, and overwriting blend-shape targets.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

struct FBXExportParameters;

namespace vantor {
class Mesh;
class MeshAnimation;

// Exports a mesh with its own blendshapes (target positions) as the group "blendshapes".
// An empty texture file name in the settings is replaced by `textureName`.
void convertModelWithBinaryBlendshapesToFbx(Mesh& mesh, std::string textureName, const FBXExportParameters& parameters,
                                            const std::string& outputPath, MeshAnimation* animation);
// The same from files: the mesh (without its texture image), the blendshapes named in
// `blendshapesNames` (all files of the folder when empty) and an optional animation file.
void convertModelWithBinaryBlendshapesToFbx(const std::string& meshPath, const std::string& blendshapesFolder,
                                            std::vector<std::string>& blendshapesNames,
                                            const FBXExportParameters& parameters, const std::string& outputPath,
                                            const std::string* animationPath);
// One FBX file per ".ply" file of the folder, in name order.
void convertModelLODToFbx(std::string lodFolder, std::string outputFolder, std::string blendshapesFolder,
                          const FBXExportParameters& parameters);
}  // namespace vantor

// Rewrites the mesh of a rigged template FBX file with the model's geometry, normals and
// UVs (coordinates times 100) and, with a skeleton file, its skin weights.
void saveFbxModelWithTemplate(const std::string& modelPath, const std::string& skeletonPath,
                              const std::string& templatePath, const std::string& outputPath);
// Overwrites the blend-shape targets and the mesh of an FBX file, matching channels by name.
void forgeBlendshapesInFBXanimation(const std::string& inputPath, const vantor::Mesh& mesh,
                                    std::vector<std::string>& blendshapesNames,
                                    const std::vector<std::vector<cv::Point3f>>& targetVertices,
                                    const std::string& outputPath);
