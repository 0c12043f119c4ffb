/*
 * Writes level-of-detail meshes of the head, one per simplification rule, as the parallel loop
 * body ComputeLodBody. A rule with facesLimit 0 writes the full mesh. Otherwise makeLevel loads
 * the subtype's level template, maps its corners into the head's vertex numbering and texture
 * pixels, and appends the additional faces. It then simplifies with the rule and picks per face
 * the tightest UV combination among each vertex's distinct UVs, which computeLevel writes.
 * Template faults and build failures leave only that level out; write errors propagate. Separate
 * helpers validate templates and shrink a mesh with its blendshapes to a template's kept vertices.
 */
#include "stages/levels_of_detail.h"

#include <glog/logging.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>

#include "core/check.h"
#include "core/exception_text.h"
#include "core/filenames.h"
#include "io/corner_split.h"
#include "io/model_io.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "mesh/uv_helpers.h"
#include "meshtools/mesh_simplifier.h"
#include "meshtools/vertex_welding.h"
#include "resources/resource_manager.h"
#include "texture/texture_repacker.h"
#include "utils/file_system.h"
#include "utils/path_join.h"

namespace vantor {

namespace {

// Pixel size of the layout that level-template UVs are scaled into before repacking.
constexpr double templateLayoutSize = 2048.0;

// Exact comparison: UVs that differ in any bit count as distinct.
bool sameUv(const cv::Point2d& a, const cv::Point2d& b) { return a.x == b.x && a.y == b.y; }

}  // namespace

std::string getLODFilenameFromIndex(int index, std::string extension) {
    // For example, index 2 and ".ply" give "LOD2.ply".
    return "LOD" + std::to_string(index) + extension;
}

void compressVertices(const std::vector<size_t>& indices, const std::vector<cv::Point3f>& source,
                      std::vector<cv::Point3f>& target) {
    // Gathered into a fresh vector and swapped in, so target may be source itself. On an
    // out-of-range index the CHECK throws and target keeps its contents. Order is kept and
    // repeated indices are allowed.
    std::vector<cv::Point3f> gathered(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
        CHECK_LT(indices[i], source.size()) << "vertex index out of range";
        gathered[i] = source[indices[i]];
    }
    target.swap(gathered);
}

void ComputeLodBody::operator()(const cv::Range& range) const {
    // Every level in the range is tried after a failure. All failures are logged, but only the
    // first is rethrown, once the range is done.
    std::exception_ptr firstFailure;
    for (int i = range.start; i < range.end; ++i) {
        try {
            computeLevel(i);
        } catch (const std::exception& e) {
            LOG(ERROR) << "Level of detail " << i << " was not written: " << vantor::exceptionText(e);
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

void ComputeLodBody::computeLevel(int index) const {
    const std::string extension = getFileExtensionForMeshFormat(meshFormat);
    const std::string outputPath = pathJoin(*outputLodFolder, getLODFilenameFromIndex(index, extension));
    const std::string texturePath = pathJoin(*outputLodFolder, filenames::avatarTextureFilename);
    const SimplificationRule& rule = (*rules)[static_cast<size_t>(index)];
    const cv::Mat& texture = mesh->parametrization.texture;
    // note: a GLB embeds the texture it is handed; without a name it writes no image
    // file, so the levels, written in parallel, never write the same file.
    const bool embedOnly = passTexture && meshFormat == MESH_FORMAT_GLB;

    // A zero face limit writes the mesh's own faces and UVs, with no template or simplification.
    // The UVs are copied before normalizing because the levels share the mesh.
    if (rule.facesLimit == 0) {
        std::vector<std::vector<cv::Point2d>> uvMapping = mesh->parametrization.uvMapping;
        normalizeMapping(uvMapping, texture);
        const std::vector<cv::Point3f> normals =
            vertexSources != nullptr ? sharedSeamNormals(mesh->vertices, mesh->faces, *vertexSources)
                                     : std::vector<cv::Point3f>();
        makeDirectoryWithParents(*outputLodFolder);
        tesmo::saveModel(outputPath, &mesh->vertices, normals.empty() ? nullptr : &normals, &mesh->faces, &uvMapping,
                         embedOnly ? std::string() : filenames::avatarTextureFilename, embedOnly ? &texture : nullptr,
                         nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
        // Each index marks only its own slot, so the parallel levels never write the same element.
        if (writtenLevels) (*writtenLevels)[static_cast<size_t>(index)] = 1;
        return;
    }

    std::vector<std::vector<size_t>> levelFaces;
    std::vector<std::vector<cv::Point2d>> levelUv;
    // On false the level was already logged and left out; nothing is written and its slot stays
    // unset.
    if (!makeLevel(index, levelFaces, levelUv)) return;

    // note: a level file that cannot be written is no fault of the level: it ends the run.
    if (saveMeshes) {
        const std::vector<cv::Point3f> normals =
            vertexSources != nullptr ? sharedSeamNormals(mesh->vertices, levelFaces, *vertexSources)
                                     : std::vector<cv::Point3f>();
        makeDirectoryWithParents(*outputLodFolder);
        // Unlike the full level, this passes the texture path, the texture itself with
        // passTexture, the blendshapes and the additional textures.
        tesmo::saveModel(outputPath, &mesh->vertices, normals.empty() ? nullptr : &normals, &levelFaces, &levelUv,
                         embedOnly ? std::string() : texturePath, passTexture ? &texture : nullptr, nullptr, nullptr,
                         PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, blendshapes,
                         &mesh->additionalTextures);
        if (writtenLevels) (*writtenLevels)[static_cast<size_t>(index)] = 1;
    }
}

bool ComputeLodBody::makeLevel(int index, std::vector<std::vector<size_t>>& levelFaces,
                               std::vector<std::vector<cv::Point2d>>& levelUv) const {
    const SimplificationRule& rule = (*rules)[static_cast<size_t>(index)];
    const cv::Mat& texture = mesh->parametrization.texture;

    // The level template, carried over to the mesh's numbering and texture pixels.
    const std::string name =
        pathJoin(*subtypeTemplateFolder, filenames::LODFolder, getLODFilenameFromIndex(index, ".ply"));
    std::vector<cv::Point3f> templateVertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvMapping;
    try {
        // A missing resource and an unreadable PLY both end in the catch below and leave the level
        // out.
        std::unique_ptr<Resource> resource = getPresentResource(name);
        tesmo::loadModelFromBinPLY(resource->getStream(), &templateVertices, nullptr, &faces, &uvMapping, nullptr,
                                   nullptr);
    } catch (...) {
        // note: without its template the level would be the additional faces alone, a
        // head without its face.
        LOG(ERROR) << "Level of detail " << index << " is left out (" << currentExceptionText() << ")";
        return false;
    }
    const size_t meshVerticesCount = mesh->vertices.size();
    // Checked before remapping: every corner then maps onto a head vertex and every face has one
    // UV per corner.
    const std::string fault = levelTemplateFault(faces, uvMapping, *sourceTemplateIndices, meshVerticesCount);
    if (!fault.empty()) {
        LOG(ERROR) << "Level of detail " << index << " is left out (resource '" << name
                   << "' does not fit the head: " << fault << ")";
        return false;
    }
    // A failure while making the level leaves that level out: the levels are optional.
    try {
        for (size_t f = 0; f < faces.size(); ++f) {
            for (size_t k = 0; k < faces[f].size(); ++k) {
                // Corners take the head vertex their template vertex maps to. UVs are scaled by
                // 2048, so 0.25 becomes 512.
                faces[f][k] = static_cast<size_t>((*sourceTemplateIndices)[faces[f][k]]);
                uvMapping[f][k] *= templateLayoutSize;
            }
        }
        // Repacking works in the 2048 layout, so it runs before rescaling to the actual texture
        // size.
        if (textureRepacker) textureRepacker->repackUvMapping(uvMapping);
        // For a 1024 x 1024 texture both scales are 0.5, so 512 becomes 256.
        if (texture.rows != 2048 || texture.cols != 2048) {
            const double uScale = texture.cols * (1.0 / templateLayoutSize);
            const double vScale = texture.rows * (1.0 / templateLayoutSize);
            for (std::vector<cv::Point2d>& corners : uvMapping) {
                for (cv::Point2d& uv : corners) {
                    uv.x *= uScale;
                    uv.y *= vScale;
                }
            }
        }
        // Appended after scaling: the additional faces' UVs are used as already being in the
        // texture's pixels.
        faces.insert(faces.end(), additionalFaces->begin(), additionalFaces->end());
        uvMapping.insert(uvMapping.end(), additionalUvMapping->begin(), additionalUvMapping->end());
        CHECK_EQ(faces.size(), uvMapping.size());

        // The distinct UVs of every vertex, normalised.
        std::vector<std::vector<cv::Point2d>> verticesUv(meshVerticesCount);
        for (size_t f = 0; f < faces.size(); ++f) {
            for (size_t k = 0; k < faces[f].size() && k < uvMapping[f].size(); ++k) {
                std::vector<cv::Point2d>& list = verticesUv[faces[f][k]];
                const cv::Point2d& uv = uvMapping[f][k];
                bool known = false;
                for (const cv::Point2d& other : list) known = known || sameUv(other, uv);
                if (!known) list.push_back(uv);
            }
        }
        // Reciprocals taken in float, then widened: pixel 512 of a 1024 texture becomes 0.5.
        const double uNorm = static_cast<double>(1.0f / static_cast<float>(texture.cols));
        const double vNorm = static_cast<double>(1.0f / static_cast<float>(texture.rows));
        for (std::vector<cv::Point2d>& list : verticesUv) {
            for (cv::Point2d& uv : list) {
                uv.x *= uNorm;
                uv.y *= vNorm;
            }
        }

        const std::vector<SimplificationRule> singleSimplificationRule = {rule};
        std::vector<std::vector<cv::Point3f>> outVertices;
        std::vector<std::vector<std::vector<size_t>>> outFaces;
        std::vector<std::vector<size_t>> originalVerticesIndices;
        const Simplifier simplifier(true, 0.0f, INT_MAX);
        // originalVerticesIndices maps each output vertex back to a head vertex; the checks
        // confirm exactly one result for the single rule.
        simplifier.vmSimplifyMesh(mesh->vertices, *verticesWeights, faces, singleSimplificationRule, outVertices,
                                  outFaces, nullptr, &originalVerticesIndices, &uvMapping);
        CHECK_EQ(outVertices.size(), singleSimplificationRule.size());
        CHECK_EQ(outFaces.size(), singleSimplificationRule.size());
        CHECK_EQ(originalVerticesIndices.size(), singleSimplificationRule.size());

        // Per output face, the UV combination whose longest UV edge is shortest.
        const size_t faceSize = 3;
        levelFaces.swap(outFaces[0]);
        levelUv.assign(levelFaces.size(), std::vector<cv::Point2d>());
        for (size_t faceIndex = 0; faceIndex < levelFaces.size(); ++faceIndex) {
            std::vector<size_t>& face = levelFaces[faceIndex];
            CHECK_EQ(face.size(), faceSize);
            // Renumbered to head vertices, so the level indexes mesh->vertices as written.
            for (size_t& v : face) v = originalVerticesIndices[0][v];
            // Tries every combination of the corners' vertex UVs and keeps the one whose longest
            // UV edge is shortest, so corners come from the same island. With candidates (0.1,
            // 0.5) and (0.9, 0.5) against (0.12, 0.5), the near pair wins. A vertex with no UV
            // leaves the face at (0, 0) corners.
            std::vector<cv::Point2d> best(3, cv::Point2d(0, 0));
            float bestLength = FLT_MAX;
            for (const cv::Point2d& a : verticesUv[face[0]]) {
                for (const cv::Point2d& b : verticesUv[face[1]]) {
                    for (const cv::Point2d& c : verticesUv[face[2]]) {
                        const double longest =
                            std::max(std::max(cv::norm(c - a), cv::norm(b - c)), cv::norm(a - b));
                        const float length = static_cast<float>(longest);
                        if (length < bestLength) {
                            bestLength = length;
                            best = {a, b, c};
                        }
                    }
                }
            }
            levelUv[faceIndex] = best;
        }
    } catch (...) {
        LOG(ERROR) << "Level of detail " << index << " is left out (" << currentExceptionText() << ")";
        return false;
    }
    return true;
}

namespace {

// Why a corner of `faces` has no mesh vertex through `sourceTemplateIndices`; empty when
// every corner has one.
std::string cornerFault(const std::vector<std::vector<size_t>>& faces, const std::vector<int>& sourceTemplateIndices,
                        size_t meshVerticesCount) {
    // The first corner found wins. It fails when its template index is past the mapping, or when
    // the mapped value is negative or not below the head's vertex count.
    for (size_t f = 0; f < faces.size(); ++f) {
        for (const size_t templateIndex : faces[f]) {
            if (templateIndex >= sourceTemplateIndices.size()) {
                return "face " + std::to_string(f) + " uses vertex " + std::to_string(templateIndex) +
                       ", beyond the template's " + std::to_string(sourceTemplateIndices.size()) + " vertices";
            }
            const int meshIndex = sourceTemplateIndices[templateIndex];
            if (meshIndex < 0 || static_cast<size_t>(meshIndex) >= meshVerticesCount) {
                return "face " + std::to_string(f) + " uses template vertex " + std::to_string(templateIndex) +
                       ", which is not a vertex of the head";
            }
        }
    }
    return std::string();
}

}  // namespace

std::string levelTemplateFault(const std::vector<std::vector<size_t>>& faces,
                               const std::vector<std::vector<cv::Point2d>>& uvMapping,
                               const std::vector<int>& sourceTemplateIndices, size_t meshVerticesCount) {
    // Checks run in order and the first fault is returned: no faces, no UVs, count mismatch,
    // per-face corner/UV mismatch or non-finite UV, then corner mapping.
    if (faces.empty()) return "it has no faces";
    if (uvMapping.empty()) return "it has no texture coordinates";
    if (uvMapping.size() != faces.size()) {
        return std::to_string(uvMapping.size()) + " faces with texture coordinates, " + std::to_string(faces.size()) +
               " faces";
    }
    for (size_t f = 0; f < faces.size(); ++f) {
        if (uvMapping[f].size() != faces[f].size()) {
            return "face " + std::to_string(f) + " has " + std::to_string(faces[f].size()) + " corners and " +
                   std::to_string(uvMapping[f].size()) + " texture coordinates";
        }
        for (const cv::Point2d& uv : uvMapping[f]) {
            if (!std::isfinite(uv.x) || !std::isfinite(uv.y)) {
                return "face " + std::to_string(f) + " has a texture coordinate that is not a finite number";
            }
        }
    }
    return cornerFault(faces, sourceTemplateIndices, meshVerticesCount);
}

std::string templatePartFault(size_t templateVerticesCount, const std::vector<std::vector<size_t>>& faces,
                              const std::vector<int>& sourceTemplateIndices, size_t meshVerticesCount) {
    // Fewer part vertices than mapping entries fails before the faces are looked at.
    if (templateVerticesCount < sourceTemplateIndices.size()) {
        return "it has " + std::to_string(templateVerticesCount) + " vertices, fewer than the template's " +
               std::to_string(sourceTemplateIndices.size());
    }
    if (faces.empty()) return "it has no faces";
    return cornerFault(faces, sourceTemplateIndices, meshVerticesCount);
}

LevelTemplate readLevelTemplate(std::istream& stream) {
    Mesh levelTemplate{std::string()};
    tesmo::loadModelFromBinPLY(stream, &levelTemplate.vertices, nullptr, &levelTemplate.faces,
                               &levelTemplate.parametrization.uvMapping, nullptr, nullptr);
    LevelTemplate level;
    // applyLOD gathers vertices by keptVertices, reading each entry as an original vertex index,
    // one per level vertex.
    removeUnreferencedVertices(levelTemplate.vertices, levelTemplate.faces, nullptr, &level.keptVertices);
    level.faces.swap(levelTemplate.faces);
    level.uvMapping.swap(levelTemplate.parametrization.uvMapping);
    return level;
}

void applyLOD(const LevelTemplate& level, std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
              std::vector<std::vector<cv::Point2d>>& uvMapping, BlendshapeGroupsMap& blendshapes) {
    std::vector<cv::Point3f> levelVertices;
    // Throws on any kept index past `vertices`, before anything is changed.
    compressVertices(level.keptVertices, vertices, levelVertices);
    // Every blendshape is checked before anything is replaced.
    BlendshapeGroupsMap levelBlendshapes = blendshapes;
    for (auto& group : levelBlendshapes) {
        for (auto& blendshape : group.second) {
            std::vector<cv::Point3f> gathered;
            compressVertices(level.keptVertices, blendshape.second, gathered);
            blendshape.second.swap(gathered);
        }
    }
    // Replacement happens only after every gather succeeded.
    vertices.swap(levelVertices);
    faces = level.faces;
    uvMapping = level.uvMapping;
    blendshapes.swap(levelBlendshapes);
}

}  // namespace vantor
