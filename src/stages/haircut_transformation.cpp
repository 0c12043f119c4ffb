/*
 * Fits library haircuts onto a head mesh, then writes them and/or keeps them in memory.
 * transformHairsFast aligns the template to the head by scale and pose, derives a deformation from
 * the aligned template to the head, and opens every haircut's library mesh before the parallel
 * work starts. It then runs TransformHairBody over the names: each task matches haircut vertices
 * to template vertices, applies the same scale and pose, transfers the deformation, and saves
 * files or fills the shared model map under a mutex. A failing haircut only logs an ERROR line and
 * keeps an empty output name. realignHaircut separately pushes a haircut out of a head by repeated
 * regularization.
 */
#include "stages/haircut_transformation.h"

#include <glog/logging.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

#include "core/check.h"
#include "core/filenames.h"
#include "fbx/fbx_export.h"
#include "fitting/deformation_field.h"
#include "fitting/mesh_regularization.h"
#include "fitting/similarity_alignment.h"
#include "fitting/vertex_neighborhoods.h"
#include "io/corner_split.h"
#include "io/model_io.h"
#include "io/ply.h"
#include "mesh/mesh_measures.h"
#include "meshtools/parallel_loop.h"
#include "meshtools/vertex_welding.h"
#include "pipeline/avatar_data.h"
#include "resources/encryption.h"
#include "resources/resource_manager.h"
#include "resources/resource_utils.h"
#include "utils/file_system.h"
#include "utils/output_file.h"
#include "utils/path_join.h"
#include "utils/path_names.h"

namespace vantor {

namespace {

// One set of finder settings, shared by the template finder and by both finders in realignHaircut.
ClosestPointFinderParams finderParams() {
    ClosestPointFinderParams params;
    params.mode = 1;
    params.maxDistance = FLT_MAX;
    params.maxCount = 100000;
    params.flag = true;
    return params;
}


// A function-local static, created on first use and shared by every task; it guards only the
// insertion into the haircutModels map, because std::map is not safe for concurrent insertion.
std::mutex& haircutModelsMutex() {
    static std::mutex mutex;
    return mutex;
}

// A missing or damaged file throws (getPresentResource), so that its cause reaches the
// haircut's ERROR line.
std::unique_ptr<Resource> libraryResource(const std::string& haircutName, const std::string& file) {
    return getPresentResource(pathJoin(filenames::haircutsFolder, haircutName, file));
}

// Plain bytes are written unchanged; when encrypting, the encrypted buffer from encryptSymmetric
// is written in their place.
void writeBytes(const std::string& path, const std::string& bytes, bool encrypt) {
    if (!encrypt) {
        writeFileAtomically(path, bytes);
        return;
    }
    std::vector<unsigned char> encrypted;
    // encryptSymmetric takes an int length, so a payload longer than INT32_MAX fails the check
    // instead of having its length truncated.
    CHECK_LE(bytes.size(), static_cast<size_t>(INT32_MAX)) << path;
    encryptSymmetric(bytes.data(), static_cast<int>(bytes.size()), encrypted);
    writeFileAtomically(path, encrypted.data(), encrypted.size());
}

}  // namespace

// Returns an empty string for a usable mesh, or else the first problem, worded to follow "is
// damaged (". Positions are checked first, then weights, then faces and UVs only when withFaces is
// set. Example: a NaN y in vertex 3 gives "vertex 3 is not at a finite position".
std::string haircutMeshFault(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                             const std::vector<std::vector<cv::Point2d>>& uvMapping, const std::vector<float>& weights,
                             bool withFaces) {
    if (vertices.empty()) return "it has no vertices";
    for (size_t v = 0; v < vertices.size(); ++v) {
        const cv::Point3f& p = vertices[v];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            return "vertex " + std::to_string(v) + " is not at a finite position";
        }
    }
    // The weights may be fewer than the vertices or missing altogether; only the weights present
    // are checked, and transformOne replaces a list of the wrong length.
    for (size_t v = 0; v < weights.size(); ++v) {
        if (!std::isfinite(weights[v])) return "the weight of vertex " + std::to_string(v) + " is not a finite number";
    }
    // A point cloud needs only finite positions and weights.
    if (!withFaces) return std::string();
    if (faces.empty()) return "it has no faces";
    if (uvMapping.empty()) return "it has no texture coordinates";
    // note: the reader gives one UV list per face and one UV per corner; only their
    // values remain to be checked.
    for (size_t f = 0; f < uvMapping.size(); ++f) {
        for (const cv::Point2d& uv : uvMapping[f]) {
            if (!std::isfinite(uv.x) || !std::isfinite(uv.y)) {
                return "face " + std::to_string(f) + " has a texture coordinate that is not a finite number";
            }
        }
    }
    return std::string();
}

// The finder is built without faces, so lookups return template vertices. transformHairsFast must
// call initFast before any task uses it.
TransformHairBody::TransformHairBody(const std::vector<cv::Point3f>& templateVertices)
    : templateFinder(templateVertices, noFaces, finderParams()) {}

TransformHairBody::~TransformHairBody() = default;

void TransformHairBody::operator()(const cv::Range& range) const {
    // Indices are independent, and each task writes only its own outputNames slot and its own
    // model entry, which lets parallelFor split the range freely.
    for (int i = range.start; i < range.end; ++i) transformOne(static_cast<size_t>(i));
}

void TransformHairBody::transformOne(size_t index) const {
    const std::string& name = (*haircutNames)[index];
    const std::unique_ptr<Resource>& resource = haircutResources[index];
    // A null resource means transformHairsFast rejected the name or failed to open its mesh; the
    // reason it stored there is appended in brackets.
    if (!resource || !resource->good()) {
        const std::string& failure = resourceFailures[index];
        LOG(ERROR) << "Wrong resource: " << name << (failure.empty() ? "" : " (" + failure + ")");
        return;
    }
    // The library texture is read and decoded before anything is written, so that a
    // missing or damaged one leaves the whole haircut out and is never copied. Like a
    // missing or damaged library mesh, it is a wrong resource, not an unexpected failure.
    const bool needsTexture = saveHaircutMeshes || (saveToFiles && meshFormat == MESH_FORMAT_FBX);
    std::string textureBytes;
    cv::Mat texture;
    if (needsTexture) {
        try {
            const std::string textureName = pathJoin(filenames::haircutsFolder, name, filenames::haircutTextureFilename);
            // The raw bytes are kept so that writeBytes can write the library image unchanged; the
            // decoded image serves FBX, GLB embedding and the model map.
            textureBytes = getPresentResource(textureName)->extractData();
            texture = decodeImageResource(textureBytes, textureName);
        } catch (...) {
            LOG(ERROR) << "Wrong resource: " << name << " (" << currentExceptionText() << ")";
            return;
        }
    }
    // A library mesh that decrypts but cannot be read or used is a wrong resource too,
    // and costs only its own haircut.
    const std::string meshName = pathJoin(filenames::haircutsFolder, name, filenames::haircutTemplateFilename);
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvMapping;
    std::vector<float> weights;
    try {
        // UVs are read only when meshes are saved; per-vertex weights come from the same file when
        // it has them.
        tesmo::loadModelFromBinPLY(resource->getStream(), &vertices, nullptr, &faces,
                                   saveHaircutMeshes ? &uvMapping : nullptr, nullptr, nullptr, nullptr, &weights);
    } catch (...) {
        LOG(ERROR) << "Wrong resource: " << name << " (resource '" << meshName << "' is damaged ("
                   << currentExceptionText() << "))";
        return;
    }
    const std::string fault = haircutMeshFault(vertices, faces, uvMapping, weights, saveHaircutMeshes);
    if (!fault.empty()) {
        LOG(ERROR) << "Wrong resource: " << name << " (resource '" << meshName << "' is damaged (" << fault << "))";
        return;
    }
    // Missing or mismatched weights become all 1, so transferTransform gets one weight per vertex;
    // for example, 500 vertices with no weights get 500 ones.
    if (weights.size() != vertices.size()) weights.assign(vertices.size(), 1.0f);
    try {
        std::vector<std::vector<size_t>> neighborhoods;
        computeVerticesNeighborhoods(vertices, faces, neighborhoods, 0.005f);
        std::vector<size_t> matchesIndices(vertices.size());
        for (size_t vertexIndex = 0; vertexIndex < vertices.size(); ++vertexIndex) {
            // Matching happens before applyTransform, while the haircut is still in the same frame
            // as the unaligned template vertices the finder was built on.
            matchesIndices[vertexIndex] = templateFinder.getClosestVertex(vertices[vertexIndex]);
            // The matched index has to address a head vertex, as headVerticesCount is the head's
            // vertex count.
            CHECK_LT(matchesIndices[vertexIndex], headVerticesCount);
        }
        // The haircut gets the scale and pose that aligned the template, so it is in the frame
        // where the deformation was extracted before that deformation is transferred.
        applyTransform(vertices, static_cast<float>(scale), pose);
        transferTransform(transform, vertices, neighborhoods, matchesIndices, weights, nullptr);

        // glTF keeps one UV a vertex: the haircut is split at its UV seams, and its normals
        // are those of the unsplit surface, joined through the copies' sources (cards
        // that share positions stay apart), so that no seam shows in the shading.
        std::vector<size_t> sources;
        std::vector<cv::Point3f> normals;
        if ((meshFormat == MESH_FORMAT_GLTF || meshFormat == MESH_FORMAT_GLB) && saveHaircutMeshes) {
            // sources gives, for each vertex after splitting, the vertex it was copied from; it
            // stays empty in every other format.
            splitVerticesByUvMapping(vertices, faces, uvMapping, nullptr, &sources);
            normals = sharedSeamNormals(vertices, faces, sources);
        }

        // Any folder part of a nested library name is dropped, with either slash as separator.
        const std::string baseName = extractBasename(name, "/\\");
        if (saveToFiles) {
            const std::string extension = getFileExtensionForMeshFormat(meshFormat);
            // Meshes and clouds use different file prefixes inside the haircuts subfolder, for
            // example haircuts/<prefix>bob.glb for the name "bob".
            outputNames[index] =
                pathJoin(filenames::haircutsFolder, (saveHaircutMeshes ? filenames::haircutTransformedModelFilePrefix
                                                                        : filenames::haircutTransformedCloudFilePrefix) +
                                                        baseName + extension);
            // A point cloud has no texture, so it gets no texture name.
            const std::string textureName = saveHaircutMeshes ? baseName + ".png" : std::string();
            const std::string outputPath = pathJoin(*outputFolder, outputNames[index]);
            const std::vector<std::vector<size_t>>* facesOut = saveHaircutMeshes ? &faces : nullptr;
            const std::vector<std::vector<cv::Point2d>>* uvOut = saveHaircutMeshes ? &uvMapping : nullptr;
            if (meshFormat == MESH_FORMAT_FBX) {
                // FBX receives the texture path inside the haircuts subfolder together with the
                // decoded image.
                tesmo::saveModelToFbx(outputPath, &vertices, facesOut, uvOut,
                                      pathJoin(*outputFolder, filenames::haircutsFolder, textureName), &texture, nullptr,
                                      nullptr);
            } else {
                // A GLB carries its texture: it gets the image itself, without a name, as
                // the image file beside it is written below.
                const bool embed = meshFormat == MESH_FORMAT_GLB && saveHaircutMeshes;
                tesmo::saveModel(outputPath, &vertices, normals.empty() ? nullptr : &normals, facesOut, uvOut,
                                 embed ? std::string() : textureName, embed ? &texture : nullptr, nullptr, nullptr,
                                 PHYSICAL_UNITS_METERS, encrypt);
                if (saveHaircutMeshes) {
                    // The texture is copied next to the mesh under the name the mesh refers to; a
                    // GLB gets it too, although its own copy is embedded.
                    writeBytes(pathJoin(*outputFolder, filenames::haircutsFolder, textureName), textureBytes, encrypt);
                }
            }
        }

        // Models are filled only when this is requested and a map was actually given.
        if (fillModels && haircutModels) {
            MireloModel* model = nullptr;
            {
                std::lock_guard<std::mutex> lock(haircutModelsMutex());
                // Only the insertion runs under the lock. std::map nodes never move, so the
                // pointer stays valid and the moves below run without the lock.
                model = &(*haircutModels)[name];
            }
            model->vertices = std::move(vertices);
            if (saveHaircutMeshes) {
                model->faces = std::move(faces);
                model->uvMapping = std::move(uvMapping);
                model->texture = texture;
            }
            // This is empty unless the haircut was split for glTF.
            model->vertexSources = std::move(sources);
        }
    } catch (...) {
        LOG(ERROR) << "Unsuspected error! Haircut: " << name
                   << (outputNames[index].empty() ? std::string() : ", " + outputNames[index]) << " ("
                   << vantor::currentExceptionText() << ")";
        // Clearing the name keeps a haircut that failed partway out of the saved list, even when
        // some of its files were already written.
        outputNames[index].clear();
    }
}

void transformHairsFast(const std::vector<cv::Point3f>& templateVertices, const std::vector<cv::Point3f>& headVertices,
                        const std::vector<std::vector<size_t>>& headFaces, const std::vector<std::string>& haircutNames,
                        const std::string& outputFolder, std::vector<std::string>& outputNames, bool encrypt,
                        bool saveHaircutMeshes, bool saveToFiles, bool fillModels, MeshFormat meshFormat, int stripes,
                        std::map<std::string, MireloModel>* haircutModels) {
    TransformHairBody body(templateVertices);
    // initFast must run before the parallel tasks start their closest-vertex lookups.
    body.templateFinder.initFast();
    body.haircutNames = &haircutNames;
    body.outputFolder = &outputFolder;
    body.encrypt = encrypt;
    body.saveHaircutMeshes = saveHaircutMeshes;
    body.saveToFiles = saveToFiles;
    body.fillModels = fillModels;
    body.meshFormat = meshFormat;
    body.haircutModels = haircutModels;

    // The haircuts subfolder is created once, before the tasks start writing into it.
    if (saveToFiles) makeDirectory(pathJoin(outputFolder, filenames::haircutsFolder));

    body.haircutResources.resize(haircutNames.size());
    body.resourceFailures.assign(haircutNames.size(), std::string());
    body.outputNames.assign(haircutNames.size(), std::string());
    // Resources are opened one after another before the parallel loop. A rejected or failed name
    // keeps a null resource and a reason, which transformOne reports.
    for (size_t i = 0; i < haircutNames.size(); ++i) {
        // Empty names and names that would leave the library folder are rejected.
        if (haircutNames[i].empty() || !isRelativeNameInside(haircutNames[i])) {
            body.resourceFailures[i] = "not a name inside the haircut library";
            continue;
        }
        // note: a damaged library mesh costs only its own haircut, like a missing one.
        try {
            body.haircutResources[i] = libraryResource(haircutNames[i], filenames::haircutTemplateFilename);
        } catch (...) {
            body.resourceFailures[i] = currentExceptionText();
        }
    }

    // Finds the scale and pose that bring the template onto the head.
    computePoseAndScale(templateVertices, headVertices, body.scale, body.pose);
    std::vector<cv::Point3f> aligned;
    applyTransform(templateVertices, aligned, static_cast<float>(body.scale), body.pose);
    // Derives the deformation from the aligned template to the head; every task then transfers it
    // to its own haircut.
    extractTransform(aligned, headFaces, headVertices, body.transform, 0.001f, 1e-4f, -2);
    body.headVerticesCount = headVertices.size();

    parallelFor(cv::Range(0, static_cast<int>(haircutNames.size())), body, static_cast<double>(stripes), true);
    // Swapping hands back one name per requested haircut, left empty for each haircut that failed.
    outputNames.swap(body.outputNames);
}

// Runs 10 rounds, each solved from the previous result. Haircut vertices within maxDistance of the
// head that sit less than offset in front of it get targets moved out along their normals. Head
// vertices within maxDistance that sit less than offset behind a haircut face become extra handle
// vertices tied to that face. regularizeMesh then moves the haircut towards these targets.
void realignHaircut(const std::vector<cv::Point3f>& headVertices, const std::vector<std::vector<size_t>>& headFaces,
                    std::vector<cv::Point3f>& haircutVertices, const std::vector<std::vector<size_t>>& haircutFaces,
                    float offset, float maxDistance) {
    // An empty haircut or head only logs a warning and leaves the haircut unchanged.
    if (haircutVertices.empty() || headVertices.empty()) {
        LOG(WARNING) << "empty mesh!";
        return;
    }
    const ClosestPointFinder headFinder(headVertices, headFaces, finderParams());
    const size_t haircutCount = haircutVertices.size();
    std::vector<std::vector<size_t>> combinedFaces = haircutFaces;
    for (int iteration = 0; iteration < 10; ++iteration) {
        // Each round drops the handle edges added in the previous round, keeping only the
        // haircut's own faces.
        combinedFaces.resize(haircutFaces.size());
        std::vector<cv::Point3f> combinedVertices = haircutVertices;
        std::vector<cv::Point3f> targets = haircutVertices;
        std::vector<cv::Point3f> normals;
        computeVerticesNormals(haircutVertices, haircutFaces, normals);

        // Haircut vertices that sink into the head move out along their normals.
        for (size_t v = 0; v < haircutCount; ++v) {
            const cv::Point3f& n = normals[v];
            const cv::Point3f d = haircutVertices[v] - headFinder.getClosestPoint(haircutVertices[v], nullptr);
            // Writing the test as !(x <= maxDistance) also skips a NaN distance.
            if (!(cv::norm(cv::Point3d(d)) <= maxDistance)) continue;
            const float s = d.dot(n);
            // s is the vertex's height above the head along its normal. Example: offset 0.002 and
            // s = -0.001 move the target out by 0.003, to 0.002 in front of the head.
            if (!std::isnan(s) && s < offset) targets[v] += n * (offset - s);
        }

        // Head vertices too close to a haircut face become handles pulling it out.
        const ClosestPointFinder haircutFinder(haircutVertices, haircutFaces, finderParams());
        for (const cv::Point3f& h : headVertices) {
            // The face index starts out of range, so a lookup that sets no face is skipped by the
            // next check.
            size_t f = haircutFaces.size();
            const cv::Point3f d = haircutFinder.getClosestPoint(h, &f) - h;
            if (!(cv::norm(cv::Point3d(d)) <= maxDistance) || f >= haircutFaces.size()) continue;
            const cv::Point3d normal(computeFaceNormal(haircutVertices, haircutFaces[f]));
            const cv::Point3f n(normal * (1.0 / cv::norm(normal)));
            const float s = n.dot(d);
            if (std::isnan(s) || !(s < offset)) continue;
            const size_t handle = combinedVertices.size();
            // The handle is joined by a two-vertex edge to each corner of the face, so moving the
            // handle pulls that face along.
            for (size_t w : haircutFaces[f]) combinedFaces.push_back({handle, w});
            combinedVertices.push_back(h);
            // The handle's target is the head vertex moved along the face normal by the missing
            // clearance; for example, s = 0.0005 with offset 0.002 moves it by 0.0015.
            targets.push_back(h + n * (offset - s));
        }

        const std::vector<float> weights(combinedVertices.size(), 1.0f);
        regularizeMesh(combinedVertices, targets, weights, combinedFaces, ALIGN_NONE, 1e-5f, 0.0f, 1e-4f);
        // Dropping the handles leaves only the solved haircut positions, which become the start of
        // the next round.
        targets.resize(haircutCount);
        haircutVertices.swap(targets);
    }
}

}  // namespace vantor
