// FBX export of meshes with materials, textures, blendshapes and animation, on top of
// our own FBX layer (fbx_scene.h). Every use of the layer happens under
// vantor::fbxUtilsMutex, from manager creation to its destruction.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

class FbxDocument;
class FbxFileTexture;
class FbxManager;
class FbxMesh;
class FbxNode;
class FbxScene;

namespace vantor {
class Mesh;
class MeshAnimation;

// Serialises every use of the FBX layer. Recursive: an export form that holds it
// may call the exporter, which takes it again.
extern std::recursive_mutex fbxUtilsMutex;
}  // namespace vantor

// Process-wide defaults of the export settings.
class FBXExportGlobalParameters {
public:
    static FBXExportGlobalParameters& instance();
    bool indexedUvDefault = false;  // default of FBXExportParameters::indexedUv

private:
    FBXExportGlobalParameters() = default;
};

// Export settings; the defaults are the constructor's.
struct FBXExportParameters {
    FBXExportParameters();

    std::string sceneName = "Scene";
    std::string meshName = "Mesh";
    std::string nodeName = "Head";            // the node that carries the mesh
    std::string uvSetName = "UVmap";
    std::string textureName = "Diffuse Texture";  // carried, not read by the exporter
    std::string materialName = "head_material";   // carried, not read by the exporter
    std::string textureFileName;              // main texture file beside the FBX file; empty: no material
    bool writeFbx2014Version = true;          // ask for the "FBX201400" file version
    bool blendshapesInOneDeformer = false;    // how addAnimation finds a blendshape's channel
    bool indexedUv;                           // UVs get an index array (default: the global default)
    bool blendshapesAreDeltas = false;        // blendshapes are offsets from the vertices
    bool embedMedia = true;                   // images go into the file (else beside it, never overwriting one)
    bool uvOptional = false;                  // a mesh without UVs gets no UV set (else it is refused)
};

// Writes a scene to a binary FBX file (fileFormat 0). Logs the exporter's failure at
// ERROR level ("Could not write file: <path> (<reason>)" when writing fails) and
// returns false when the file cannot be written.
bool SaveScene(FbxManager* manager, FbxDocument* document, const char* path, int fileFormat,
               bool writeFbx2014Version, bool embedMedia);
// Reads an FBX file into a scene, printing the file's version and animation stacks.
// Password-protected files are refused (false), never prompted for.
bool LoadScene(FbxManager* manager, FbxDocument* document, const char* path);

// The exporter: one node `nodeName` with the mesh, its normals and UVs, a Phong
// material with file textures when the mesh has a texture and `textureFileName` is
// set, one blend-shape deformer per group (key order) whose channels and shapes are
// named by tesmo::blendshapeTargetNames (a name several groups share is "<group>/<name>"),
// and the animation when given (it names channels as written).
// The main texture is the material's diffuse colour; of the extra textures the normal
// map ("normal_map.png") is its normal map and the others (masks, metallic and
// roughness maps, which a Phong material has no property for) are carried unconnected.
void saveAsFBX(const vantor::Mesh& mesh,
               const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>& blendshapeGroups,
               const FBXExportParameters& parameters, const std::string& outputPath,
               vantor::MeshAnimation* animation);
// One blendshape set; when not empty it becomes the only group, "blendshapes".
void saveAsFBX(const vantor::Mesh& mesh, const std::map<std::string, std::vector<cv::Point3f>>& blendshapes,
               const FBXExportParameters& parameters, const std::string& outputPath,
               vantor::MeshAnimation* animation);
// Names and position lists side by side; repeated names are refused.
void saveAsFBX(const vantor::Mesh& mesh, const std::vector<std::string>& blendshapesNames,
               const std::vector<std::vector<cv::Point3f>>& targetVertices, const FBXExportParameters& parameters,
               const std::string& outputPath, vantor::MeshAnimation* animation);

// Creates the mesh (control points, normals, material indices, UVs as (u, 1 - v),
// polygons) and its node in the scene; the node is not attached to the root. A mesh
// without UVs is refused unless `uvOptional`, which writes it without a UV set.
FbxNode* createFBXMesh(const vantor::Mesh& mesh, const std::string& meshName, const std::string& nodeName,
                       const std::string& uvSetName, bool indexedUv, FbxScene* scene,
                       bool uvOptional = false);
// Adds one blendshape set (absolute positions): one deformer named `deformerName`
// holding every channel when `oneDeformer`, else one deformer per blendshape.
void addBlendshapesToMesh(FbxScene* scene, const std::map<std::string, std::vector<cv::Point3f>>& blendshapes,
                          bool oneDeformer, FbxMesh* mesh, const std::string& deformerName);
void addBlendshapesToMesh(FbxScene* scene, const std::vector<std::string>& blendshapesNames,
                          const std::vector<std::vector<cv::Point3f>>& targetVertices, bool oneDeformer, FbxMesh* mesh);
// One file texture for the node's Phong material (created on first use), connected to
// the material property `materialProperty` ("DiffuseColor", "NormalMap"; see
// FbxSurfaceMaterial), or to none when it is null: the texture is then only carried
// in the file. Returns the texture, owned by the scene.
FbxFileTexture* createTexture(const std::string& fileName, const std::string& textureName, const std::string& materialName,
                              FbxScene* scene, FbxMesh* mesh, const char* materialProperty = "DiffuseColor");

// Adds key-frame animation: node translation and rotation (degrees) per pose, and the
// "DeformPercent" of each named blendshape channel per coefficient row.
void addAnimation(FbxScene* scene, FbxMesh* mesh, const vantor::MeshAnimation& animation, bool blendshapesInOneDeformer);
// Opens an FBX file, animates the root child named `nodeName`, and saves it in place.
void addAnimationToFBX(const std::string& path, const FBXExportParameters& parameters,
                       const vantor::MeshAnimation& animation);

namespace vantor {
// Connects tesmo::saveModel's ".fbx" branch to the exporter below. Call once at start-up.
void registerFbxModelSaver();
}  // namespace vantor

namespace tesmo {
// The ".fbx" branch of the model saver: builds a mesh from the arrays (normals always
// computed) and exports it. vertices, faces and uvMapping are required.
void saveModelToFbx(const std::string& path, const std::vector<cv::Point3f>* vertices,
                    const std::vector<std::vector<size_t>>* faces,
                    const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                    const cv::Mat* texture,
                    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups,
                    const std::map<std::string, cv::Mat>* additionalTextures);
// The mesh form: fills the mesh's normals when it has none; blendshapes are offsets.
void saveModelToFbx(const std::string& path, vantor::Mesh& mesh, const std::string& textureName,
                    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups);
}  // namespace tesmo
