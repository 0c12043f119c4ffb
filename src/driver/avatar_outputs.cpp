// The run's outputs: the files of the output folder, AvatarData and "model.json".
#include "driver/avatar_outputs.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <json/json.h>
#include <opencv2/core.hpp>

#include "core/check.h"
#include "core/cv_parallel.h"
#include "core/filenames.h"
#include "core/pipeline_config.h"
#include "core/records.h"
#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"
#include "io/corner_split.h"
#include "io/gltf.h"
#include "io/ply.h"
#include "io/skeleton.h"
#include "mesh/blendshapes_io.h"
#include "mesh/uv_helpers.h"
#include "meshtools/vertex_welding.h"
#include "resources/resource_manager.h"
#include "stages/haircut_lists.h"
#include "stages/head_reconstruction.h"
#include "stages/levels_of_detail.h"
#include "stages/skeleton.h"
#include "texture/mesh_landmarks.h"
#include "texture/recoloring.h"
#include "utils/file_system.h"
#include "utils/output_file.h"
#include "utils/path_join.h"

namespace vantor {

std::vector<BodyTextureCrop> bodyTextureCrops(const cv::Size& textureSize) {
    CHECK(textureSize.width >= 2 && textureSize.height >= 2)
        << "the head texture (" << textureSize.width << " x " << textureSize.height
        << ") is too small for the four body textures";
    const int fullSide = 4096;
    int width = fullSide, height = fullSide;
    if (textureSize.width < 2 * fullSide || textureSize.height < 2 * fullSide) {
        width = textureSize.width / 2;
        height = textureSize.height / 2;
        LOG(WARNING) << "The head texture is " << textureSize.width << " x " << textureSize.height
                     << " instead of " << 2 * fullSide << " x " << 2 * fullSide
                     << ": the body textures are its quadrants";
    }
    return {{"face_texture.jpg", cv::Rect(0, 0, width, height)},
            {"torso_texture.jpg", cv::Rect(width, 0, width, height)},
            {"legs_texture.jpg", cv::Rect(0, height, width, height)},
            {"arms_texture.jpg", cv::Rect(width, height, width, height)}};
}

std::vector<int> mapTemplateToHeadVertices(const std::vector<cv::Point3f>& templateVertices,
                                           const std::vector<cv::Point3f>& headVertices) {
    auto hasNaN = [](const cv::Point3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); };
    // note: the tuple order compares floats with <, so -0 and 0 are one key, as with ==.
    std::map<std::tuple<float, float, float>, int> firstAt;
    for (size_t i = 0; i < headVertices.size(); ++i) {
        const cv::Point3f& p = headVertices[i];
        if (!hasNaN(p)) firstAt.emplace(std::make_tuple(p.x, p.y, p.z), static_cast<int>(i));
    }
    std::vector<int> indices(templateVertices.size(), -1);
    for (size_t j = 0; j < templateVertices.size(); ++j) {
        const cv::Point3f& p = templateVertices[j];
        if (hasNaN(p)) continue;
        const auto found = firstAt.find(std::make_tuple(p.x, p.y, p.z));
        if (found != firstAt.end()) indices[j] = found->second;
    }
    return indices;
}

namespace {

bool isTindra(HeadPipelineSubtype subtype) { return subtype == TINDRA_MALE || subtype == TINDRA_FEMALE; }

bool isGltfFormat(MeshFormat format) { return format == MESH_FORMAT_GLTF || format == MESH_FORMAT_GLB; }

// A JSON document written by the driver itself. The file is part of the result, so a
// file that cannot be written fails the run after `writeError` and the path are logged.
void writeJsonFile(const std::string& path, const Json::Value& document, const std::string& writeError) {
    Json::StyledWriter writer;
    try {
        writeFileAtomically(path, writer.write(document));
    } catch (const Failure&) {
        LOG(ERROR) << writeError << path;
        throw;
    }
}

// The head split at its UV seams, as glTF stores it (one UV a vertex): vertex i of the
// split head repeats vertex source[i] of the unsplit head, whose vertices keep their
// indices (the first `unsplitCount`) with the repeats after them.
struct SeamSplit {
    size_t unsplitCount = 0;
    std::vector<size_t> source;
};

// Gives every vertex of the head a single UV, as glTF stores them. The blendshape
// offsets of a split vertex go to its copies too, so that every per-vertex array still
// has one entry per vertex. The head's normals become the smooth normals of the
// unsplit surface, the same on every copy of a seam vertex: the glTF writer, which
// sees the split head only, would give the copies the normals of their own sides.
SeamSplit splitHeadByUv(HeadPipelineRun& run) {
    Mesh& head = run.head;
    std::vector<std::vector<cv::Point3f>> arrays;
    for (auto& set : run.blendshapes) {
        for (auto& shape : set.second) arrays.push_back(std::move(shape.second));
    }
    SeamSplit split;
    split.unsplitCount = head.vertices.size();
    splitVerticesByUvMapping(head.vertices, head.faces, head.parametrization.uvMapping, &arrays, &split.source);
    size_t next = 0;
    for (auto& set : run.blendshapes) {
        for (auto& shape : set.second) shape.second = std::move(arrays[next++]);
    }
    head.verticesNormals = sharedSeamNormals(head.vertices, head.faces, split.source);
    return split;
}

void finishGeneratedHaircut(HeadPipelineRun& run) {
    const MeshFormat format = run.params.outputMeshFormat;
    Mesh& haircut = run.generatedHaircut;
    haircut.encrypted = run.params.encryptOutputFiles;
    // note: split at its seams as the head is, with the normals of its unsplit surface.
    std::vector<size_t> sources;
    if (isGltfFormat(format)) {
        splitVerticesByUvMapping(haircut.vertices, haircut.faces, haircut.parametrization.uvMapping, nullptr, &sources);
        haircut.verticesNormals = sharedSeamNormals(haircut.vertices, haircut.faces, sources);
    }
    if (run.writeFiles) {
        const std::string filename = filenames::generatedHaircutFilename + "." + meshFormatToString(format);
        // note: the list of haircuts and the list of their files stay parallel.
        if (run.producedHaircuts.size() < run.haircuts.size()) run.producedHaircuts.resize(run.haircuts.size());
        run.haircuts.push_back(run.generatedHaircutName);
        run.producedHaircuts.push_back(pathJoin(filenames::haircutsFolder, filename));
        const std::string folder = pathJoin(run.outputFolderForWriting(), filenames::haircutsFolder);
        if (!doesDirectoryExist(folder)) makeDirectory(folder);
        haircut.save(pathJoin(folder, filename), pathJoin(folder, filenames::generatedHaircutFilename + ".png"), true,
                     isGltfFormat(format), nullptr, true);
    }
    if (run.fillAvatarData) {
        MireloModel& model = run.avatar->haircutModels[run.generatedHaircutName];
        model.swapData(haircut);
        model.vertexSources = std::move(sources);
    }
}

// The template's recoloured textures and fitted rig, the body textures, the model with its
// texture, the extra textures and the blendshape sets.
void writeHeadFiles(HeadPipelineRun& run, const std::vector<BodyTextureCrop>& bodyCrops) {
    const MeshFormat format = run.params.outputMeshFormat;
    const Mesh& head = run.head;
    const cv::Mat& texture = head.parametrization.texture;
    const std::string& folder = run.outputFolderForWriting();
    for (const RecoloredMap& map : run.templateMaps) {
        writeImageAtomically(pathJoin(folder, map.filename), map.image);
    }
    if (!run.bonesFile.empty()) writeFileAtomically(pathJoin(folder, filenames::bonesDataFilename), run.bonesFile);
    for (const BodyTextureCrop& crop : bodyCrops) {
        writeImageAtomically(pathJoin(folder, crop.filename), texture(crop.rect));
    }

    // note: the glTF head is split at its seams: it carries the normals of its unsplit surface.
    head.save(pathJoin(folder, getAvatarMeshFilename(format)),
              pathJoin(folder, filenames::avatarTextureFilename), true, isGltfFormat(format),
              run.blendshapes.empty() ? nullptr : &run.blendshapes, true);
    // note: an FBX file carries its extra textures and blendshapes itself.
    if (format == MESH_FORMAT_FBX) return;

    for (const auto& extra : head.additionalTextures) {
        CHECK_EQ(extra.second.size(), texture.size()) << "extra texture " << extra.first;
        writeImageAtomically(pathJoin(folder, extra.first), extra.second);
    }
    if (run.blendshapes.empty()) return;
    LOG(INFO) << "Saving blendshapes...";
    Json::Value index;
    for (const auto& set : run.blendshapes) {
        saveBinBlendshapes(pathJoin(folder, filenames::blendshapesFolder, set.first), set.second, 1e-4f);
        index[set.first] = pathJoin(filenames::blendshapesFolder, set.first);
    }
    if (!index.empty()) {
        writeJsonFile(pathJoin(folder, filenames::blendshapesSetsListFilename), index,
                      "cannot open the file ");
    }
    LOG(INFO) << "done.";
}

// The simplified levels of the head in the folder "LOD": the head's own template part
// keeps the level templates' hand-made faces, the rest of the head is simplified. The
// levels are optional: without the subtype's "template_lod.ply" (missing, damaged, or
// not fitting the head) all of them are left out with one ERROR line, and "LOD" is made
// only when a level is written. `headSplit`, when the head is split at its UV seams,
// gives every level the normals of its unsplit surface.
void writeLevelsOfDetail(HeadPipelineRun& run, const SeamSplit* headSplit) {
    const MeshFormat format = run.params.outputMeshFormat;
    const Mesh& head = run.head;
    const std::vector<int> sourceTemplateIndices = mapTemplateToHeadVertices(run.fittedTemplateVertices, head.vertices);

    // Level 0 aims at the head's own face count: it goes through the same path as the
    // others, so it also carries the level template's faces, the texture (FBX) and the
    // blendshapes. (A target of 0 would save the bare mesh instead.)
    const size_t targets[] = {head.faces.size(), 40000, 30000, 20000, 10000, 8000, 7000, 4000};
    std::vector<SimplificationRule> rules;
    for (size_t target : targets) rules.emplace_back(target, target, 1e-4f, FLT_MAX);
    std::vector<float> weights;
    fillSimplificationWeights(head, weights, run.reconstructionPoint3d, 5.0f, 1.0f, 0.1f);

    const std::string lodFolder = pathJoin(run.outputFolderForWriting(), filenames::LODFolder);

    const std::string templateName = pathJoin(run.templateFolder, filenames::templateLODFilename);
    std::vector<cv::Point3f> templateVertices;
    std::vector<std::vector<size_t>> templateFaces;
    try {
        std::unique_ptr<Resource> resource = getPresentResource(templateName);
        tesmo::loadModelFromBinPLY(resource->getStream(), &templateVertices, nullptr, &templateFaces, nullptr, nullptr,
                                   nullptr);
    } catch (...) {
        LOG(ERROR) << "The levels of detail are left out (" << currentExceptionText() << ")";
        return;
    }
    // note: checked without throwing, so that the levels left out give one ERROR line.
    const std::string fault =
        templatePartFault(templateVertices.size(), templateFaces, sourceTemplateIndices, head.vertices.size());
    if (!fault.empty()) {
        LOG(ERROR) << "The levels of detail are left out (resource '" << templateName
                   << "' does not fit the head: " << fault << ")";
        return;
    }

    // The head vertices of the template part are fixed: its faces come from the level
    // templates. (Every corner has a head vertex: templatePartFault.)
    std::vector<bool> fixed(head.vertices.size(), false);
    for (const auto& face : templateFaces) {
        for (size_t q : face) {
            const size_t k = static_cast<size_t>(sourceTemplateIndices[q]);
            fixed[k] = true;
            weights[k] = 10000.0f;
        }
    }
    std::vector<std::vector<size_t>> lodFaces;
    std::vector<std::vector<cv::Point2d>> lodUvs;
    for (size_t f = 0; f < head.faces.size(); ++f) {
        const auto& face = head.faces[f];
        if (std::any_of(face.begin(), face.end(), [&](size_t v) { return !fixed[v]; })) {
            lodFaces.push_back(face);
            lodUvs.push_back(head.parametrization.uvMapping[f]);
        }
    }
    ComputeLodBody body;
    body.mesh = &head;
    body.subtypeTemplateFolder = &run.templateFolder;
    body.outputLodFolder = &lodFolder;
    body.rules = &rules;
    body.sourceTemplateIndices = &sourceTemplateIndices;
    body.verticesWeights = &weights;
    body.additionalFaces = &lodFaces;
    body.additionalUvMapping = &lodUvs;
    body.blendshapes = &run.blendshapes;
    body.vertexSources = headSplit != nullptr ? &headSplit->source : nullptr;
    body.meshFormat = format;
    body.saveMeshes = true;
    // note: FBX and GLB files carry their texture inside.
    body.passTexture = format == MESH_FORMAT_FBX || format == MESH_FORMAT_GLB;
    body.textureRepacker = run.textureRepacker.destinationRects.empty() ? nullptr : &run.textureRepacker;
    std::vector<unsigned char> written(rules.size(), 0);
    body.writtenLevels = &written;
    cvParallelFor(cv::Range(0, static_cast<int>(rules.size())), body, -1);

    // note: the shared texture follows the levels, so that no folder is left holding it alone.
    const bool anyWritten = std::find(written.begin(), written.end(), 1) != written.end();
    if (anyWritten && format != MESH_FORMAT_FBX && run.params.saveLodTexture) {
        writeImageAtomically(pathJoin(lodFolder, filenames::avatarTextureFilename), head.parametrization.texture);
    }
}

// "model_skinned.gltf" with "model_skinned.bin": the head bound to the head rig. Its
// own names keep it from replacing the model of any format (a glTF model is
// "model.gltf" with "model.bin").
//
// glTF keeps one UV a vertex, so the skinned head is the head split at its UV seams:
// `headSplit` when the run has split the head already (glTF and GLB), else a copy
// split here. The rig and the normals are those of the unsplit surface, so that the
// copies of a seam vertex move and shade alike: no seam shows. With `headSplit` the
// normals are the head's own, those its model file carries.
void writeSkeleton(HeadPipelineRun& run, const SeamSplit* headSplit) {
    const Mesh& head = run.head;
    std::vector<cv::Point3f> ownVertices;
    std::vector<std::vector<size_t>> ownFaces;
    SeamSplit ownSplit;
    if (headSplit == nullptr) {
        ownVertices = head.vertices;
        ownFaces = head.faces;
        ownSplit.unsplitCount = head.vertices.size();
        splitVerticesByUvMapping(ownVertices, ownFaces, head.parametrization.uvMapping, nullptr, &ownSplit.source);
        headSplit = &ownSplit;
    }
    const std::vector<cv::Point3f>& vertices = headSplit == &ownSplit ? ownVertices : head.vertices;
    const std::vector<std::vector<size_t>>& faces = headSplit == &ownSplit ? ownFaces : head.faces;
    const std::vector<size_t>& source = headSplit->source;
    CHECK_EQ(source.size(), vertices.size()) << "the split head";
    CHECK_LE(headSplit->unsplitCount, vertices.size()) << "the split head";

    const std::vector<cv::Point3f> unsplitVertices(vertices.begin(),
                                                   vertices.begin() + static_cast<std::ptrdiff_t>(headSplit->unsplitCount));
    std::vector<std::vector<size_t>> unsplitFaces = faces;
    for (auto& face : unsplitFaces) {
        for (size_t& v : face) v = source[v];
    }
    std::vector<Node> nodes;
    std::vector<cv::Vec4i> jointIndices;
    std::vector<cv::Vec4f> jointWeights;
    computeSkeleton(unsplitVertices, unsplitFaces, run.fittedTemplateVertices, nodes, jointIndices, jointWeights);
    jointIndices = gatherVertices(jointIndices, source);
    jointWeights = gatherVertices(jointWeights, source);
    std::vector<cv::Point3f> normals;
    if (headSplit == &ownSplit) {
        normals = sharedSeamNormals(vertices, faces, source);
    } else {
        CHECK_EQ(head.verticesNormals.size(), vertices.size()) << "the split head's normals";
        normals = head.verticesNormals;
    }

    BonesData bonesData;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].isJoint) bonesData.joints.push_back(static_cast<int>(i));
    }
    bonesData.links.resize(vertices.size());
    for (size_t v = 0; v < vertices.size(); ++v) {
        for (int k = 0; k < 4; ++k) {
            BoneLink link;
            link.boneIndex = jointIndices[v][k];
            link.weight = jointWeights[v][k];
            bonesData.links[v].push_back(link);
        }
    }
    // note: the split keeps every face's corners in order, so the corner UVs still fit;
    // the corners of a split vertex all have its one UV.
    std::vector<std::vector<cv::Point2d>> uvs = head.parametrization.uvMapping;
    normalizeMapping(uvs, head.parametrization.texture);

    GltfWriter writer;
    const int mesh = writer.AddModel(&vertices, &faces, &uvs, nullptr);
    writer.AddNormals(mesh, normals);
    // note: an FBX run writes no "model.jpg" beside its model: the texture goes into the buffer then.
    if (run.params.outputMeshFormat == MESH_FORMAT_FBX) {
        writer.AddTexture(mesh, filenames::avatarTextureFilename, head.parametrization.texture, true);
    } else {
        writer.AddTexture(mesh, filenames::avatarTextureFilename);
    }
    writer.AddSkeleton(mesh, nodes, bonesData);
    writer.WriteToFile(pathJoin(run.outputFolderForWriting(), filenames::avatarSkinnedGltfFilename),
                       pathJoin(run.outputFolderForWriting(), filenames::avatarSkinnedBufferFilename));
}

void addFacialLandmarks(HeadPipelineRun& run) {
    const HeadPipelineSubtype requested = run.params.subtype;
    if (requested != HEAD_MOBILE && requested != HEAD_LEGACY) {
        LOG(ERROR) << "Landmarks are unavailable for this pipeline.";
        return;
    }
    std::vector<cv::Point3f> landmarks;
    mesh2landmarks(run.head.vertices, run.head.faces, landmarks, requested == HEAD_LEGACY);
    saveFacialLandmarks(run.modelInfo, landmarks);
}

// The measured colours and the haircut that "model_info" asks for (the classes of the
// person are settled with the subtype, before any file is written).
void addModelInformation(HeadPipelineRun& run) {
    const HeadPipelineParameters& params = run.params;
    Json::Value& info = run.modelInfo;
    if (params.modelInfoHairColor) saveColor8UC3(info["hair_color"], run.hairColor);
    if (params.modelInfoPredictHaircut) {
        info["haircut_name"] = run.predictedHaircutName;
        Json::Value scores(Json::objectValue);
        for (const auto& score : run.haircutScores) scores[score.first] = score.second;
        info["haircut_full_info"] = scores;
    }
    if (params.modelInfoEyeIrisColor) saveColor8UC3(info["eye_iris_color"], run.irisColor);
    if (params.modelInfoEyeScleraColor) saveColor8UC3(info["eye_sclera_color"], run.scleraColor);
    if (params.modelInfoSkinColor) saveColor8UC3(info["skin_color"], run.skinColor);
}

}  // namespace

void writeOutputs(HeadPipelineRun& run) {
    const HeadPipelineParameters& params = run.params;
    const MeshFormat format = params.outputMeshFormat;
    CHECK(run.internal) << "the run has no internal parameters";

    // Settled before the first file is written, so that a texture size that does not
    // suit the crop cannot stop the run half-way through its files.
    std::vector<BodyTextureCrop> bodyCrops;
    if (run.writeFiles && isTindra(run.subtype)) bodyCrops = bodyTextureCrops(run.head.parametrization.texture.size());

    if (run.generatedHaircutRequested) finishGeneratedHaircut(run);
    if (run.writeFiles && !run.haircuts.empty()) {
        saveHaircutsList(run.haircuts, run.producedHaircuts, run.outputFolderForWriting());
    }

    run.head.encrypted = params.encryptOutputFiles;
    SeamSplit headSplit;
    if (isGltfFormat(format)) headSplit = splitHeadByUv(run);

    if (run.writeFiles) {
        writeHeadFiles(run, bodyCrops);
        if (run.internal->createLod) {
            LOG(INFO) << "Creation LOD...";
            writeLevelsOfDetail(run, isGltfFormat(format) ? &headSplit : nullptr);
            LOG(INFO) << "done.";
        }
        if (run.internal->skeletonSupported && params.addSkeleton) {
            LOG(INFO) << "Adding Skeleton...";
            writeSkeleton(run, isGltfFormat(format) ? &headSplit : nullptr);
            LOG(INFO) << "done.";
        }
    }
    if (params.modelInfoFacialLandmarks68) addFacialLandmarks(run);
    if (run.fillAvatarData) {
        run.avatar->swapData(run.head);
        run.avatar->blendshapes.swap(run.blendshapes);
        run.avatar->vertexSources = headSplit.source;
    }
    run.progress(0.95f);

    addModelInformation(run);
    // note: "model.json" comes last, so its presence tells that the run finished.
    if (!run.modelInfo.empty()) {
        if (run.writeFiles) {
            writeJsonFile(pathJoin(run.outputFolderForWriting(), filenames::avatarInfoFilename), run.modelInfo,
                          "Cannot open the file for writing: ");
        }
        if (run.fillAvatarData) run.avatar->info = run.modelInfo;
    }
    run.progress(1.0f);
}

}  // namespace vantor
