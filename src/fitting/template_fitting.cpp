/*
 * Fits a full head template to a reconstructed head mesh in stages that share the template meshes.
 * runMeshRetopology loads the fitting template with its per-vertex weights, the optional aligned
 * copy of it, and the full template with its textures. It then takes landmarks on the fitting
 * template from a barycentric table through getNicpLandmarks. A landmark similarity moves the head
 * into the template frame, runNicp fits the fitting template and carries that motion onto
 * alignedTemplateMesh's vertices, and the inverse similarity returns them to the head's frame.
 * Landmark lists are paired by index throughout, so every list must follow table row order;
 * findBoundary stands apart and the fitting path never calls it.
 */
#include "fitting/template_fitting.h"

#include <cmath>
#include <limits>
#include <memory>

#include "core/check.h"
#include "core/filenames.h"
#include "fitting/deformation_transfer.h"
#include "fitting/landmark_tables.h"
#include "fitting/nicp.h"
#include "fitting/similarity_alignment.h"
#include "geometry/rigid_transform.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "mesh/mesh_edges.h"
#include "mesh/uv_helpers.h"
#include "pipeline/internal_parameters.h"
#include "resources/resource_manager.h"
#include "resources/resource_utils.h"
#include "utils/path_join.h"
#include "utils/path_names.h"

// Expands OpenCV's type macros before the condition is stringised.
#define FITTING_CHECK(condition) CHECK(condition)

namespace {

// Tests each coordinate, so a landmark marked by a NaN in x alone counts as missing; runNicp uses
// this to drop landmark pairs.
bool hasNaN(const cv::Point3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

// Every caller holds the returned resource in a scope that ends right after reading, so the stream
// is released before the next file is opened.
std::unique_ptr<vantor::Resource> openResource(const std::string& name) {
    return vantor::ResourceManager::getInstance()->getResource(name);
}

}  // namespace

void getNicpLandmarks(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                      std::vector<cv::Point3f>& landmarks) {
    const vantor::LandmarkTableRow* table = vantor::landmarkTable(vantor::LandmarkTableKind::Nicp);
    landmarks.clear();
    for (size_t i = 0; i < vantor::kLandmarkTableRows; ++i) {
        const vantor::LandmarkTableRow& row = table[i];
        // A faceless or out-of-range row still yields an entry, so the output keeps one landmark
        // per table row and stays index-aligned with the head's landmarks.
        if (row.face == vantor::kNoLandmarkFace || row.face >= faces.size()) {
            // A NaN in x alone is enough to mark the landmark, because hasNaN checks every
            // coordinate.
            landmarks.emplace_back(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f);
            continue;
        }
        const std::vector<size_t>& face = faces[row.face];
        CHECK_GE(face.size(), size_t(3));
        const float weights[3] = {row.w0, row.w1, row.w2};
        cv::Point3f point(0.0f, 0.0f, 0.0f);
        // Only the first three vertices of a face are used, so any further vertices of a polygon
        // are ignored. Example: weights (0.2, 0.3, 0.5) on vertices a, b, c give 0.2a + 0.3b +
        // 0.5c.
        for (int k = 0; k < 3; ++k) {
            CHECK_LT(face[k], vertices.size());
            point += weights[k] * vertices[face[k]];
        }
        landmarks.push_back(point);
    }
}

void findBoundary(const std::vector<std::vector<size_t>>& faces, size_t verticesCount,
                  std::vector<bool>& isBoundaryVertex, std::vector<std::pair<size_t, size_t>>& boundaryEdges) {
    vantor::EdgeToFacesMap edgeToFaces;
    vantor::computeEdgeToFacesMap(faces, edgeToFaces);
    isBoundaryVertex.assign(verticesCount, false);
    boundaryEdges.clear();
    // An edge shared by two or more faces is interior and skipped; only edges with exactly one
    // face are boundary edges.
    for (const auto& [key, keyFaces] : edgeToFaces) {
        if (keyFaces.size() != 1) continue;
        const auto [a, b] = key;
        CHECK_LT(b, verticesCount);
        const std::vector<size_t>& face = faces[keyFaces[0]];
        // Finds a's position in the single face to read the winding. Example: face {4, 7, 9} with
        // key (4, 7) gives i = 0, face[1] is 7, so the edge is stored as (7, 4).
        size_t i = 0;
        while (face[i] != a) ++i;
        // Stored against the face's winding.
        if (face[(i + 1) % face.size()] == b)
            boundaryEdges.emplace_back(b, a);
        else
            boundaryEdges.emplace_back(a, b);
        // Only b is range-checked above, so both flags depend on every face index already being
        // below verticesCount.
        isBoundaryVertex[a] = true;
        isBoundaryVertex[b] = true;
    }
}

void runNicp(const std::vector<cv::Point3f>& targetVertices, const std::vector<std::vector<size_t>>& targetFaces,
             const std::vector<cv::Point3f>& targetLandmarks, vantor::Mesh& alignedTemplateMesh,
             const std::vector<cv::Point3f>& templateAlignedVertices,
             const std::vector<cv::Point3f>& templateNicpVertices,
             const std::vector<std::vector<size_t>>& templateNicpFaces,
             std::vector<cv::Point3f>& transformedNicpVertices, const std::vector<float>& templateNicpVerticesWeights,
             const std::vector<cv::Point3f>& templateLandmarks, const HeadPipelineInternalParameters& parameters) {
    CHECK(targetLandmarks.size() == templateLandmarks.size());
    CHECK(templateNicpVertices.size() == templateAlignedVertices.size());

    // Pairs are taken only where both sides exist, so a faceless table row and an undetected head
    // landmark both simply drop out of the fit.
    std::vector<std::pair<cv::Point3f, cv::Point3f>> landmarkPairs;
    for (size_t i = 0; i < templateLandmarks.size(); ++i)
        if (!hasNaN(templateLandmarks[i]) && !hasNaN(targetLandmarks[i]))
            landmarkPairs.emplace_back(templateLandmarks[i], targetLandmarks[i]);

    transformTemplateToTargetFast(templateNicpVertices, templateNicpVerticesWeights, templateNicpFaces, landmarkPairs,
                                  targetVertices, targetFaces, transformedNicpVertices, 30, 0.1f, false);
    CHECK(templateNicpVertices.size() == transformedNicpVertices.size());

    // Only faces that were matched throughout carry the full template.
    std::vector<std::vector<size_t>> keptFaces;
    // A comparison with NaN is false, so a face with any vertex whose weight is zero, negative or
    // NaN is left out of the transfer; full-template vertices are then tied only to reliably
    // fitted regions.
    for (const std::vector<size_t>& face : templateNicpFaces) {
        bool matched = true;
        for (size_t v : face) matched = matched && templateNicpVerticesWeights[v] > 0.0f;
        if (matched) keptFaces.push_back(face);
    }
    // alignedTemplateMesh must already hold the full template loaded by runMeshRetopology, because
    // its vertices and faces are passed here and receive the result.
    transferTransform2(templateAlignedVertices, keptFaces, transformedNicpVertices, alignedTemplateMesh.vertices,
                       alignedTemplateMesh.faces, true, 0.001f, 0.01f, parameters.regularizationNeighborhoodDistance,
                       parameters.regularizationWeight, 0.0f, 0.0f, false);
}

void runMeshRetopology(const vantor::Mesh& mesh, const std::vector<cv::Point3f>& meshLandmarks,
                       const std::string& resourcesPath, std::vector<cv::Point3f>& templateVertices,
                       vantor::Mesh& alignedTemplateMesh, const HeadPipelineInternalParameters& parameters) {
    LOG(INFO) << "Loading resourses...";

    // Fitting template with its per-vertex match weights.
    std::vector<cv::Point3f> templateNicpVertices;
    std::vector<std::vector<size_t>> templateNicpFaces;
    std::vector<float> templateNicpVerticesWeights;
    {
        // The block closes the resource as soon as the template has been read.
        std::unique_ptr<vantor::Resource> resource =
            openResource(pathJoin(resourcesPath, filenames::templateNicpFilename));
        tesmo::loadModelFromBinPLY(resource->getStream(), &templateNicpVertices, nullptr, &templateNicpFaces, nullptr,
                                   nullptr, nullptr, nullptr, &templateNicpVerticesWeights);
    }
    // runNicp indexes the weights by vertex, so there must be exactly one weight per vertex.
    CHECK(templateNicpVertices.size() == templateNicpVerticesWeights.size());
    std::vector<cv::Point3f> templateLandmarks;
    getNicpLandmarks(templateNicpVertices, templateNicpFaces, templateLandmarks);

    std::vector<cv::Point3f> templateAlignedVertices;
    // When the flag is off, the transfer source equals the fitting template itself, so the motion
    // is measured from the same vertices that NICP moves.
    if (parameters.useAlignedNicpTemplate) {
        std::unique_ptr<vantor::Resource> resource =
            openResource(pathJoin(resourcesPath, filenames::templateNicpAlignedFilename));
        tesmo::loadModelFromBinPLY(resource->getStream(), &templateAlignedVertices, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
        // The aligned copy must match the fitting template vertex for vertex, because the transfer
        // pairs them by index.
        CHECK(templateNicpVertices.size() == templateAlignedVertices.size());
    } else {
        templateAlignedVertices = templateNicpVertices;
    }

    // Full template: geometry, UVs, texture name and weights.
    std::string textureName;
    {
        std::unique_ptr<vantor::Resource> resource =
            openResource(pathJoin(resourcesPath, filenames::templateFullFilename));
        tesmo::loadModelFromBinPLY(resource->getStream(), &alignedTemplateMesh.vertices, nullptr,
                                   &alignedTemplateMesh.faces, &alignedTemplateMesh.parametrization.uvMapping,
                                   &textureName, nullptr, nullptr, &alignedTemplateMesh.verticesWeights);
    }
    // The transfer and later stages expect one weight per vertex, so a mismatched or absent weight
    // list is replaced by 1.0 for every vertex.
    if (alignedTemplateMesh.verticesWeights.size() != alignedTemplateMesh.vertices.size()) {
        alignedTemplateMesh.verticesWeights.assign(alignedTemplateMesh.vertices.size(), 1.0f);
        LOG(WARNING) << "alignedTemplateMesh vertices weights set to 1.0!";
    }

    // The texture the template names; the UVs then go to pixels. A missing one fails its
    // read check, which names it.
    if (!textureName.empty()) {
        // The name comes from the file, so it is checked before it is used to build a resource
        // path.
        CHECK(vantor::isRelativeNameInside(textureName))
            << "template texture name leaves the template folder: " << textureName;
        std::unique_ptr<vantor::Resource> resource = openResource(pathJoin(resourcesPath, textureName));
        alignedTemplateMesh.parametrization.texture = vantor::resourceToImage(*resource, -1);
        // The mapping must hold one UV entry per face before it is converted to pixel units
        // against the texture size.
        CHECK(alignedTemplateMesh.faces.size() == alignedTemplateMesh.parametrization.uvMapping.size());
        FITTING_CHECK(alignedTemplateMesh.parametrization.texture.type() == CV_8UC3);
        vantor::denormalizeMapping(alignedTemplateMesh.parametrization.uvMapping,
                                   alignedTemplateMesh.parametrization.texture);
    }

    // The extra maps the caller asks for, from the same folder.
    for (const auto& entry : mesh.additionalTextures) {
        const std::string& name = entry.first;
        CHECK(vantor::isPlainNameComponent(name)) << "extra texture name is not a file name: " << name;
        std::unique_ptr<vantor::Resource> resource = openResource(pathJoin(resourcesPath, name));
        cv::Mat texture = vantor::resourceToImage(*resource, -1);
        // Each extra map must match the main texture's size, so the pixel UVs set above also
        // address it.
        CHECK(texture.size() == alignedTemplateMesh.parametrization.texture.size());
        alignedTemplateMesh.additionalTextures[name] = texture;
    }
    LOG(INFO) << "done.";
    // Copied before runNicp replaces alignedTemplateMesh.vertices, so this keeps the
    // template-frame geometry as it was stored.
    templateVertices = alignedTemplateMesh.vertices;

    // The reconstructed head into the template's frame.
    LOG(INFO) << "Initial alignment...";
    // The head's landmarks pair with the table rows by index, so the counts must agree.
    CHECK(meshLandmarks.size() == templateLandmarks.size());
    double scale = 1.0;
    PoseRT pose;
    computePoseAndScale(meshLandmarks, templateLandmarks, scale, pose);
    std::vector<cv::Point3f> alignedLandmarks, alignedTarget;
    applyTransform(meshLandmarks, alignedLandmarks, static_cast<float>(scale), pose);
    // The whole head is moved, not the template, so the fit's distances stay in template-frame
    // units.
    applyTransform(mesh.vertices, alignedTarget, static_cast<float>(scale), pose);
    LOG(INFO) << "done.";

    LOG(INFO) << "NICP...";
    std::vector<cv::Point3f> transformedNicpVertices;
    runNicp(alignedTarget, mesh.faces, alignedLandmarks, alignedTemplateMesh, templateAlignedVertices,
            templateNicpVertices, templateNicpFaces, transformedNicpVertices, templateNicpVerticesWeights,
            templateLandmarks, parameters);
    LOG(INFO) << "done.";

    // Back into the reconstructed head's frame: x -> R^-1 (x - t) / s.
    const float inverseScale = static_cast<float>(1.0 / scale);
    std::vector<cv::Point3f>& vertices = alignedTemplateMesh.vertices;
    // The rigid part must be undone before dividing by the scale. Example: s = 2, R = I, t = (1,
    // 0, 0) maps 1 to 3; undoing t gives 2, and dividing by 2 gives 1 again.
    project3dPoints(vertices, pose.inv(), vertices);
    for (cv::Point3f& v : vertices) v *= inverseScale;
}
