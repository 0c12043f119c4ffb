/*
 * Applies named, weighted reshapes to avatar vertices one entry at a time. Each entry is isolated,
 * so a failure rolls it back and logs it instead of ending the run. applyShapeModifications
 * chooses the kind per entry by whether the modification's mesh file opens. The mesh path fits the
 * current vertices to a loaded target and blends the fit in. The template path adds a
 * one-blendshape delta built from the vertices as they were on entry. The check functions turn
 * unfit resources, weights and results into vantor::Failure with a readable cause, which the entry
 * loop catches.
 */
#include "fitting/shape_modifications.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <sstream>

#include "core/check.h"
#include "core/filenames.h"
#include "fitting/blendshape_creation.h"
#include "fitting/mesh_regularization.h"
#include "io/ply.h"
#include "resources/resource_manager.h"
#include "utils/path_join.h"
#include "utils/string_utils.h"
#include "utils/path_names.h"

namespace {


// The fit of the current vertices to the mesh-kind target `resource`, blended in.
void applyMeshModification(const std::string& resourceName, vantor::Resource& resource,
                           std::vector<cv::Point3f>& vertices,
                           const std::vector<std::vector<size_t>>& faces,
                           const std::vector<cv::Point3f>& templateVertices, float weight,
                           std::vector<cv::Point3f>* modificationVertices) {
    std::vector<cv::Point3f> blendshapeVertices;
    std::vector<float> blendshapeWeights;
    tesmo::loadModelFromBinPLY(resource.getStream(), &blendshapeVertices, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &blendshapeWeights);
    checkShapeModificationFits(resourceName, blendshapeVertices.size(), vertices.size());
    // The weights are consumed per vertex by regularizeMesh, so a count mismatch is refused as a
    // resource fault.
    if (blendshapeWeights.size() != blendshapeVertices.size()) {
        throw vantor::Failure("resource '" + resourceName + "' has " + std::to_string(blendshapeWeights.size()) +
                              " vertex weights for its " + std::to_string(blendshapeVertices.size()) + " vertices");
    }
    CHECK_EQ(templateVertices.size(), vertices.size());
    // The fit starts from the current vertices and is moved towards the loaded shape. Weight 0.25
    // gives 0.75 current plus 0.25 fitted, and a weight above 1 extrapolates past the fit.
    std::vector<cv::Point3f> fitted = vertices;
    regularizeMesh(blendshapeVertices, fitted, blendshapeWeights, faces, ALIGN_VERTICES_TO_TEMPLATE, 1e-6f, 0.001f,
                   0.0001f);
    for (size_t v = 0; v < vertices.size(); ++v) {
        vertices[v] = vertices[v] * (1.f - weight) + fitted[v] * weight;
    }
    // The output receives the loaded target, not the fit, so among several mesh-kind entries the
    // last one applied wins.
    if (modificationVertices) modificationVertices->swap(blendshapeVertices);
}

// Adds `weight` times the single blendshape of the template-kind modification in
// `modificationFolder`, created from `initialVertices`.
void applyTemplateModification(const std::string& modificationFolder, std::vector<cv::Point3f>& vertices,
                               const std::vector<cv::Point3f>& initialVertices,
                               const std::vector<std::vector<size_t>>& faces, float weight) {
    const std::string resourceName = pathJoin(modificationFolder, "template.ply");
    std::unique_ptr<vantor::Resource> shapeModificationTemplateResource = vantor::getPresentResource(resourceName);
    std::vector<cv::Point3f> templateVertices;
    tesmo::loadModelFromBinPLY(shapeModificationTemplateResource->getStream(), &templateVertices, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
    // The template resource is released before createBlendshapes reads the same folder.
    shapeModificationTemplateResource.reset();
    checkShapeModificationFits(resourceName, templateVertices.size(), vertices.size());
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> deltaVertices;
    createBlendshapes(initialVertices, faces, templateVertices, modificationFolder, names, deltaVertices);
    // Exactly one blendshape per template-kind folder is expected; its delta is scaled by weight
    // and added.
    CHECK_EQ(deltaVertices.size(), 1u);
    for (size_t v = 0; v < vertices.size(); ++v) vertices[v] += deltaVertices[0][v] * weight;
}

}  // namespace

void checkShapeModificationResult(const std::vector<cv::Point3f>& original, const std::vector<cv::Point3f>& result) {
    CHECK_EQ(original.size(), result.size());
    for (const cv::Point3f& p : result) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            throw vantor::Failure("its result is not finite");
        }
    }
    // Every result coordinate is finite at this point. An empty mesh has no size to compare
    // against.
    if (original.empty()) return;
    cv::Point3d low(original[0]), high(original[0]);
    for (const cv::Point3f& p : original) {
        low = cv::Point3d(std::min<double>(low.x, p.x), std::min<double>(low.y, p.y), std::min<double>(low.z, p.z));
        high = cv::Point3d(std::max<double>(high.x, p.x), std::max<double>(high.y, p.y), std::max<double>(high.z, p.z));
    }
    // Size is the bounding-box diagonal of the unmodified vertices. Example: a box from (0,0,0) to
    // (0.2,0.3,0.2) gives sqrt(0.17), about 0.41, so any vertex moved by 0.5 is refused.
    const double size = cv::norm(high - low);
    double farthest = 0;
    for (size_t v = 0; v < original.size(); ++v) {
        farthest = std::max(farthest, cv::norm(cv::Point3d(result[v]) - cv::Point3d(original[v])));
    }
    if (farthest > size) {
        std::ostringstream text;
        text << "its result moves a vertex by " << farthest << ", more than the size of the whole mesh (" << size
             << ")";
        throw vantor::Failure(text.str());
    }
}

void checkShapeModificationFits(const std::string& resourceName, size_t vertexCount, size_t templateVertexCount) {
    if (vertexCount != templateVertexCount) {
        throw vantor::Failure("resource '" + resourceName + "' does not fit the template (a vertex count of " +
                              std::to_string(vertexCount) + ", the template's is " +
                              std::to_string(templateVertexCount) + ")");
    }
}

void checkShapeModificationWeight(float weight) {
    if (!std::isfinite(weight)) {
        std::ostringstream text;
        text << "its weight " << weight << " is not a finite float";
        throw vantor::Failure(text.str());
    }
}

void applyShapeModifications(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                             const std::vector<cv::Point3f>& templateVertices, const std::string& folder,
                             const std::map<std::string, float>& shapeModifications,
                             std::vector<cv::Point3f>* modificationVertices) {
    // Every template-kind entry builds its delta from this snapshot, so earlier entries do not
    // change it.
    const std::vector<cv::Point3f> initialVertices = vertices;
    // std::map iterates in key order, so each mesh-kind or additive entry acts on the result of
    // the entries before it.
    for (const auto& [name, weight] : shapeModifications) {
        if (vantor::endsWith(name, "female_neck") || weight == 0.f) continue;
        // An abandoned entry leaves no trace: both outputs are restored from these.
        std::vector<cv::Point3f> before = vertices;
        std::vector<cv::Point3f> outputBefore;
        if (modificationVertices) outputBefore = *modificationVertices;
        try {
            // note: the name and the weight are the caller's, not the kit's: refused
            // with the cause alone, not as a failed check.
            if (name.empty() || !vantor::isRelativeNameInside(name)) {
                throw vantor::Failure("shape modification name \"" + name + "\" leaves its folder");
            }
            checkShapeModificationWeight(weight);
            const std::string modificationFolder = pathJoin(folder, name);
            const std::string meshName = pathJoin(modificationFolder, filenames::shapeModificationsFilename);
            std::unique_ptr<vantor::Resource> meshResource = vantor::ResourceManager::getInstance()->getResource(meshName);
            // An openable mesh file selects the mesh kind. Otherwise the resource is released and
            // the template kind is tried.
            if (meshResource->good()) {
                applyMeshModification(meshName, *meshResource, vertices, faces, templateVertices, weight, modificationVertices);
            } else {
                meshResource.reset();
                applyTemplateModification(modificationFolder, vertices, initialVertices, faces, weight);
            }
            // A weight far beyond any shape's range can overflow the sum, or leave a
            // head of absurd size; either would fail the later stages.
            checkShapeModificationResult(before, vertices);
        } catch (...) {
            // note: the entry is optional, so the avatar goes on without it; the user is
            // told which one and why (a damaged resource says so here only).
            LOG(ERROR) << "Shape modification " << name << " skipped: " << vantor::currentExceptionText();
            // Swapping the snapshots back undoes any partial change from any step of the try
            // block.
            vertices.swap(before);
            if (modificationVertices) modificationVertices->swap(outputBefore);
        }
    }
}
