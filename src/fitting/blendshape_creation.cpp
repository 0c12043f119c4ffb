/*
 * Builds an avatar's blendshapes from a model folder. The avatar is first aligned to the template
 * by a similarity. Each listed blendshape is then read either as a solver right side or as a
 * template mesh, and mesh shapes are moved onto the avatar by an eye-blink transfer or by a shared
 * per-vertex deformation field. Right sides are solved together by deformation transfer on the
 * aligned avatar, and every result is returned to the avatar's frame as deltas. The overload
 * taking a fitted template runs this on the fitted template and carries the deltas to another
 * topology, while the PLY and binary writers run it and save the output.
 */
#include "fitting/blendshape_creation.h"

#include <glog/logging.h>

#include <memory>

#include "core/check.h"
#include "core/filenames.h"
#include "core/pose_rt.h"
#include "fitting/blendshape_transfer.h"
#include "fitting/deformation_field.h"
#include "fitting/deformation_transfer.h"
#include "fitting/similarity_alignment.h"
#include "geometry/rigid_transform.h"
#include "io/ply.h"
#include "io/text_files.h"
#include "mesh/blendshapes_io.h"
#include "mesh/mesh.h"
#include "meshtools/deformation_transfer_solver.h"
#include "resources/resource_manager.h"
#include "utils/path_join.h"
#include "utils/path_names.h"

namespace {

// Compares exact strings, so both naming schemes and their case must match; a match routes the
// shape to transferTransform instead of the shared field.
bool isEyeBlink(const std::string& name) {
    return name == "eyeBlinkLeft" || name == "eyeBlinkRight" || name == "EyeBlink_L" || name == "EyeBlink_R";
}

}  // namespace

void createBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const std::vector<cv::Point3f>& templateVertices, const std::string& folder,
                       std::vector<std::string>& names, std::vector<std::vector<cv::Point3f>>& blendshapes) {
    CHECK_EQ(vertices.size(), templateVertices.size());
    vantor::ResourceManager* resources = vantor::ResourceManager::getInstance();

    // The avatar in the template's frame.
    double scale = 1.0;
    PoseRT pose;
    // scale and pose map the avatar onto the template; they are kept so the mapping can be undone
    // at the end.
    computePoseAndScale(vertices, templateVertices, scale, pose);
    std::vector<cv::Point3f> alignedVertices;
    applyTransform(vertices, alignedVertices, static_cast<float>(scale), pose);

    std::vector<std::vector<size_t>> modelFaces;
    std::vector<int> pinnedVertexIndices;
    // A false result is tolerated here and only becomes an error if some blendshape turns out to
    // be a right side.
    const bool modelDataFound =
        vantor::loadPreprocessedModelData(pathJoin(folder, filenames::blendshapesPreprocessedModelFilename),
                                          templateVertices.size(), modelFaces, pinnedVertexIndices);

    names.clear();
    std::vector<std::string> blendshapesPaths;
    {
        std::unique_ptr<vantor::Resource> listResource =
            resources->getResource(pathJoin(folder, filenames::blendshapesNamesListFilename));
        // With a list, each name becomes a path under the blendshapes subfolder; without one, the
        // single default right-side path is used and names stays empty.
        if (listResource->good()) {
            loadLinesFromTextFile(listResource->getStream(), names);
            for (const std::string& name : names) {
                CHECK(vantor::isPlainNameComponent(name)) << "blendshape name \"" << name << "\" in "
                                               << pathJoin(folder, filenames::blendshapesNamesListFilename)
                                               << " is not a plain file name";
                blendshapesPaths.push_back(pathJoin(folder, filenames::blendshapesFolder, name));
            }
        } else {
            blendshapesPaths.push_back(pathJoin(folder, filenames::blendshapesDefaultFilename));
        }
    }
    // Only an empty list can fail this, since the fallback branch always pushes one path.
    CHECK_GT(blendshapesPaths.size(), 0u);

    blendshapes.clear();
    blendshapes.resize(blendshapesPaths.size());
    // The output vector is filled in place: it holds shapes in the template frame until the last
    // loop turns them into avatar deltas.
    std::vector<std::vector<cv::Point3f>>& deltaVertices = blendshapes;
    // Indices whose shape comes from a mesh keep a default, empty matrix here.
    std::vector<Eigen::MatrixXd> rightSides(blendshapesPaths.size());
    cv::Mat transform;
    bool anyRightSide = false;
    for (size_t blendshapeIndex = 0; blendshapeIndex < blendshapesPaths.size(); ++blendshapeIndex) {
        const std::string& path = blendshapesPaths[blendshapeIndex];
        std::unique_ptr<vantor::Resource> rightSideResource = resources->getResource(path);
        // A right side wins over a .ply of the same name, because the mesh path is never tried
        // once it loads.
        if (rightSideResource->good()) {
            vantor::readEigenDenseBin(rightSideResource->getStream(), rightSides[blendshapeIndex]);
            anyRightSide = true;
            continue;
        }
        rightSideResource.reset();
        // note: without a list the only blendshape is the unnamed right side; a mesh
        // fallback would need a name to choose its transfer. A missing file is the
        // set's own fault, told as a missing resource rather than a failed check.
        if (names.empty()) {
            throw vantor::Failure("resource '" + pathJoin(folder, filenames::blendshapesNamesListFilename) +
                                  "' is missing, and so is '" + path + "'");
        }
        // The missing-.ply failure comes from this lookup, since nothing else here handles an
        // absent mesh.
        std::unique_ptr<vantor::Resource> blendshapeMeshResource = vantor::getPresentResource(path + ".ply");
        tesmo::loadModelFromBinPLY(blendshapeMeshResource->getStream(), &deltaVertices[blendshapeIndex], nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
        CHECK_EQ(deltaVertices[blendshapeIndex].size(), templateVertices.size());
        std::vector<cv::Point3f>& shape = deltaVertices[blendshapeIndex];
        if (isEyeBlink(names[blendshapeIndex])) {
            transferTransform(templateVertices, alignedVertices, shape, faces, false, 1e-5f, 0.001f, 1e-6f, 1.0f,
                              0.0f);
        } else {
            // The field depends only on the template and the aligned avatar, so it is extracted on
            // the first non-blink mesh shape and reused; a set made only of blinks or right sides
            // never computes it.
            if (transform.empty()) {
                extractTransform(templateVertices, faces, alignedVertices, transform, 0.001f, 0.0001f, -2);
            }
            // Each vertex owns 12 floats: a 3x3 matrix stored by column in m[0..8], added to the
            // identity, and a translation in m[9..11]. For example, m[0] = 0.1, m[9] = 0.5 and all
            // else zero turn p = (2, 1, 0) into (2 + 0.2 + 0.5, 1, 0) = (2.7, 1, 0).
            const float* field = transform.ptr<float>();
            for (size_t v = 0; v < shape.size(); ++v) {
                const float* m = field + 12 * v;
                const cv::Point3f p = shape[v];
                shape[v] = cv::Point3f(p.x + p.x * m[0] + p.y * m[3] + p.z * m[6] + m[9],
                                       p.y + p.x * m[1] + p.y * m[4] + p.z * m[7] + m[10],
                                       p.z + p.x * m[2] + p.y * m[5] + p.z * m[8] + m[11]);
            }
        }
    }

    // The solver receives all right sides, including the empty ones, and writes into
    // deltaVertices; without data.yml and without right sides, the mesh-derived shapes are kept
    // unchanged.
    if (modelDataFound) {
        vantor::transferMeshDeformationBijection(alignedVertices, modelFaces, pinnedVertexIndices, rightSides,
                                                 deltaVertices);
    } else if (anyRightSide) {
        // Right sides cannot be solved without the model's faces and pinned vertices.
        throw vantor::Failure("resource '" + pathJoin(folder, filenames::blendshapesPreprocessedModelFilename) +
                              "' is missing");
    }

    // Back into the avatar's frame, as deltas.
    const PoseRT inverse = pose.inv();
    // The pose is inverted first and the scale removed second; with scale 2, k is 0.5, halving the
    // unposed shape before the avatar's neutral position is subtracted.
    const float k = static_cast<float>(1.0 / scale);
    for (std::vector<cv::Point3f>& shape : deltaVertices) {
        project3dPoints(shape, inverse, shape);
        // Indexing by vertices.size() relies on each shape having one point per avatar vertex,
        // which the opening size check and the per-mesh check ensure for mesh shapes.
        for (size_t v = 0; v < vertices.size(); ++v) {
            shape[v] = shape[v] * k - vertices[v];
        }
    }
}

void createBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const std::vector<cv::Point3f>& templateVertices,
                       const std::vector<cv::Point3f>& fittedTemplateVertices,
                       const std::vector<std::vector<size_t>>& templateFaces, const std::string& folder,
                       std::vector<std::string>& names, std::vector<std::vector<cv::Point3f>>& blendshapes) {
    std::vector<std::vector<cv::Point3f>> templateDeltaVertices;
    // The fitted template plays the avatar here and templateFaces supplies its faces, so the
    // returned deltas live on the fitted template's vertices.
    createBlendshapes(fittedTemplateVertices, templateFaces, templateVertices, folder, names, templateDeltaVertices);
    // Without a list, names is empty while one right side still yields one delta, so 0 against 1
    // fails this check.
    const size_t blendshapesCount = names.size();
    CHECK_EQ(blendshapesCount, templateDeltaVertices.size());
    // templateDeltaVertices is moved in and must not be read after this call.
    transferBlendshapeDeltas(vertices, faces, fittedTemplateVertices, templateFaces, std::move(templateDeltaVertices),
                             blendshapes);
}

void createPLYBlendshapes(const vantor::Mesh& mesh, const std::vector<cv::Point3f>& templateVertices,
                          const std::string& folder, const std::string& outputFolder) {
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> blendshapes;
    createBlendshapes(mesh.vertices, mesh.faces, templateVertices, folder, names, blendshapes);
    savePLYBlendshapes(mesh, names, blendshapes, outputFolder);
}

void createBinBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                          const std::vector<cv::Point3f>& templateVertices, const std::string& folder,
                          const std::string& outputFolder) {
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> blendshapes;
    createBlendshapes(vertices, faces, templateVertices, folder, names, blendshapes);
    saveBinBlendshapes(outputFolder, names, blendshapes, 1e-4f);
}

void transferAnimationFromFBX() {}
