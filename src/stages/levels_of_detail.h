// Levels of detail of the finished head mesh.
//
// A level template is a binary PLY in the template's vertex numbering ("LOD/LOD<i>.ply"
// of a subtype's template folder) whose faces are a hand-made reduced face set and whose
// per-corner UVs are fractions of a 2048-pixel layout. ComputeLodBody writes one level
// file per loop index: the template faces carried over to the mesh's vertex numbering,
// completed by the mesh faces the templates do not cover, then decimated to the
// level's face target. Every level keeps the mesh's whole vertex array. applyLOD cuts a
// model down to the vertices one level template uses.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "core/pipeline_config.h"
#include "core/records.h"

namespace vantor {

class Mesh;
struct TextureRepacker;

using BlendshapeGroupsMap = std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>;

// "LOD" + the index in decimal + `extension` ("LOD7.obj"; "LOD7" for an empty extension).
std::string getLODFilenameFromIndex(int index, std::string extension);

// `target` becomes source[indices[i]] for every i. An index outside `source` fails a check.
void compressVertices(const std::vector<size_t>& indices, const std::vector<cv::Point3f>& source,
                      std::vector<cv::Point3f>& target);

// One level file per index of a parallel loop. Every pointer is borrowed and must
// outlive the loop; the body reads the shared data only.
class ComputeLodBody : public cv::ParallelLoopBody {
public:
    ~ComputeLodBody() override = default;
    // Writes levels range.start .. range.end - 1 in order. A level whose making fails is
    // left out with the ERROR line "Level of detail <i> is left out (<cause>)", and
    // nothing is written for it: its template missing or unreadable (damaged), a template
    // that does not fit the mesh (levelTemplateFault: "resource '<name>' does not fit the
    // head: <fault>"), or a failure while simplifying. A level file that cannot be
    // written is logged at ERROR ("Level of detail <i> was not written: ") and the
    // remaining levels of the range are still written; the first such failure is then
    // rethrown, so the loop's caller learns of it after every level was attempted.
    void operator()(const cv::Range& range) const override;

    const Mesh* mesh = nullptr;                          // textured head mesh (UVs in texture pixels)
    const std::string* subtypeTemplateFolder = nullptr;  // resource folder holding "LOD/LOD<i>.ply"
    // Output folder of the level files, created with its parents when a level is written.
    const std::string* outputLodFolder = nullptr;
    const std::vector<SimplificationRule>* rules = nullptr;  // one rule per level; face limit 0: mesh as is
    // Per template vertex, the mesh vertex at exactly its position, or -1.
    const std::vector<int>* sourceTemplateIndices = nullptr;
    const std::vector<float>* verticesWeights = nullptr;  // per mesh vertex simplification weights
    // Mesh faces (and their pixel UVs) not covered by the level templates.
    const std::vector<std::vector<size_t>>* additionalFaces = nullptr;
    const std::vector<std::vector<cv::Point2d>>* additionalUvMapping = nullptr;
    const BlendshapeGroupsMap* blendshapes = nullptr;     // written into every simplified level
    // For a mesh split at its UV seams (glTF, GLB), per mesh vertex the vertex it repeats
    // (itself where it is no repeat): every level then carries the smooth normals of its
    // unsplit surface (sharedSeamNormals), which its writer cannot see. Null otherwise,
    // and the writer makes its own normals, if any.
    const std::vector<size_t>* vertexSources = nullptr;
    MeshFormat meshFormat = MESH_FORMAT_PLY;
    bool saveMeshes = true;                               // write the simplified levels
    bool passTexture = false;  // hand the texture image to the writer (FBX, GLB: the file embeds it)
    const TextureRepacker* textureRepacker = nullptr;     // applied to the templates' UVs; may be null
    // Per level, set to 1 once its file is written (each index by its own iteration);
    // may be null.
    std::vector<unsigned char>* writtenLevels = nullptr;

private:
    void computeLevel(int index) const;
    // The simplified faces of a level with their pixel UVs; false when the level is left
    // out (its ERROR line logged).
    bool makeLevel(int index, std::vector<std::vector<size_t>>& levelFaces,
                   std::vector<std::vector<cv::Point2d>>& levelUv) const;
};

// Why a level template's faces and per-corner UVs (as read from "LOD<i>.ply") cannot be
// carried over to the mesh: no face, a face without one finite UV per corner, or a
// corner whose template vertex has no mesh vertex (beyond `sourceTemplateIndices`, or
// mapped to -1 or past `meshVerticesCount`). Empty when they can. Nothing is thrown or
// logged, so that a level left out for it has one ERROR line.
std::string levelTemplateFault(const std::vector<std::vector<size_t>>& faces,
                               const std::vector<std::vector<cv::Point2d>>& uvMapping,
                               const std::vector<int>& sourceTemplateIndices, size_t meshVerticesCount);

// Why bust/mobile's "template_lod.ply" (`templateVerticesCount` vertices, `faces`)
// cannot mark the mesh's template part: fewer vertices than the template
// (`sourceTemplateIndices`), no face, or a corner whose template vertex has no mesh
// vertex. Empty when it can; nothing is thrown or logged.
std::string templatePartFault(size_t templateVerticesCount, const std::vector<std::vector<size_t>>& faces,
                              const std::vector<int>& sourceTemplateIndices, size_t meshVerticesCount);

// A level template as applyLOD takes it: the template vertices its faces use
// (ascending), its faces renumbered onto them and their per-corner UVs as read.
struct LevelTemplate {
    std::vector<size_t> keptVertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvMapping;
};

// Reads a level template ("LOD<i>.ply") from `stream`. A file that does not read as a
// binary PLY fails a check.
LevelTemplate readLevelTemplate(std::istream& stream);

// Cuts the model to the vertices of `level`: `vertices` and every blendshape are
// gathered, `faces` and `uvMapping` become the level's. A level vertex beyond the model
// (or beyond a blendshape) fails a check, and nothing is changed.
void applyLOD(const LevelTemplate& level, std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
              std::vector<std::vector<cv::Point2d>>& uvMapping, BlendshapeGroupsMap& blendshapes);

}  // namespace vantor
