#include "fitting/shape_modifications.h"

#include <glog/logging.h>

#include <algorithm>
#include <exception>
#include <memory>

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
void applyMeshModification(vantor::Resource& resource, std::vector<cv::Point3f>& vertices,
                           const std::vector<std::vector<size_t>>& faces,
                           const std::vector<cv::Point3f>& templateVertices, float weight,
                           std::vector<cv::Point3f>* modificationVertices) {
    std::vector<cv::Point3f> blendshapeVertices;
    std::vector<float> blendshapeWeights;
    tesmo::loadModelFromBinPLY(resource.getStream(), &blendshapeVertices, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &blendshapeWeights);
    CHECK_EQ(blendshapeVertices.size(), blendshapeWeights.size());
    CHECK_EQ(blendshapeVertices.size(), vertices.size());
    CHECK_EQ(templateVertices.size(), vertices.size());
    std::vector<cv::Point3f> fitted = vertices;
    regularizeMesh(blendshapeVertices, fitted, blendshapeWeights, faces, ALIGN_VERTICES_TO_TEMPLATE, 1e-6f, 0.001f,
                   0.0001f);
    for (size_t v = 0; v < vertices.size(); ++v) {
        vertices[v] = vertices[v] * (1.f - weight) + fitted[v] * weight;
    }
    if (modificationVertices) modificationVertices->swap(blendshapeVertices);
}

// Adds `weight` times the single blendshape of the template-kind modification in
// `modificationFolder`, created from `initialVertices`.
void applyTemplateModification(const std::string& modificationFolder, std::vector<cv::Point3f>& vertices,
                               const std::vector<cv::Point3f>& initialVertices,
                               const std::vector<std::vector<size_t>>& faces, float weight) {
    std::unique_ptr<vantor::Resource> shapeModificationTemplateResource =
        vantor::getPresentResource(pathJoin(modificationFolder, "template.ply"));
    std::vector<cv::Point3f> templateVertices;
    tesmo::loadModelFromBinPLY(shapeModificationTemplateResource->getStream(), &templateVertices, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
    shapeModificationTemplateResource.reset();
    CHECK_EQ(templateVertices.size(), vertices.size());
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> deltaVertices;
    createBlendshapes(initialVertices, faces, templateVertices, modificationFolder, names, deltaVertices);
    CHECK_EQ(deltaVertices.size(), 1u);
    for (size_t v = 0; v < vertices.size(); ++v) vertices[v] += deltaVertices[0][v] * weight;
}

}  // namespace

void applyShapeModifications(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                             const std::vector<cv::Point3f>& templateVertices, const std::string& folder,
                             const std::map<std::string, float>& shapeModifications,
                             std::vector<cv::Point3f>* modificationVertices) {
    const std::vector<cv::Point3f> initialVertices = vertices;
    for (const auto& [name, weight] : shapeModifications) {
        if (vantor::endsWith(name, "female_neck") || weight == 0.f) continue;
        // An abandoned entry leaves no trace: both outputs are restored from these.
        std::vector<cv::Point3f> before = vertices;
        std::vector<cv::Point3f> outputBefore;
        if (modificationVertices) outputBefore = *modificationVertices;
        try {
            CHECK(!name.empty() && vantor::isRelativeNameInside(name))
                << "shape modification name \"" << name << "\" leaves its folder";
            const std::string modificationFolder = pathJoin(folder, name);
            std::unique_ptr<vantor::Resource> meshResource =
                vantor::ResourceManager::getInstance()->getResource(pathJoin(modificationFolder, filenames::shapeModificationsFilename));
            if (meshResource->good()) {
                applyMeshModification(*meshResource, vertices, faces, templateVertices, weight, modificationVertices);
            } else {
                meshResource.reset();
                applyTemplateModification(modificationFolder, vertices, initialVertices, faces, weight);
            }
        } catch (...) {
            // note: the entry is optional, so the avatar goes on without it; the user is
            // told which one and why (a damaged resource says so here only).
            LOG(ERROR) << "Shape modification " << name << " skipped: " << vantor::currentExceptionText();
            vertices.swap(before);
            if (modificationVertices) modificationVertices->swap(outputBefore);
        }
    }
}
