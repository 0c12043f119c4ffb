// Merge path of the template stage: the reconstructed bust keeps its surface, the
// template part that matches it best is cut out, regularised and merged with it, and
// the merged texture is repacked into a square.
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/filenames.h"
#include "core/types.h"
#include "driver/head_pipeline_run.h"
#include "driver/template_resources.h"
#include "driver/template_stage.h"
#include "fitting/closest_point_finder.h"
#include "fitting/mesh_regularization.h"
#include "geometry/rigid_transform.h"
#include "mesh/mesh.h"
#include "meshtools/vertex_welding.h"
#include "pipeline/internal_parameters.h"
#include "texture/texture_merge.h"
#include "texture/texture_repacker.h"
#include "utils/path_join.h"

namespace vantor {

// Distances beyond this count as this much: a level is judged by how closely it
// follows the head, not by how far its outliers are.
constexpr double kMergeDistanceClip = 0.01;

// For each level stored in verticesWeights, sums each template vertex's distance to the head
// surface, capped at kMergeDistanceClip, and counts the vertices; NaN and negative levels are left
// out. Example: distances 0.002, 0.004 and 0.05 score (0.016, 3).
MergeLevelScores scoreMergeLevels(const Mesh& fittedTemplate, const Mesh& head) {
    ClosestPointFinderParams params;
    params.mode = 1;
    params.maxDistance = FLT_MAX;
    params.maxCount = 100000;
    params.flag = true;
    ClosestPointFinder finder(head.vertices, head.faces, params);
    finder.initFast();

    const std::vector<float>& levels = fittedTemplate.verticesWeights;
    CHECK_EQ(levels.size(), fittedTemplate.vertices.size());
    MergeLevelScores scores;
    for (size_t i = 0; i < levels.size(); ++i) {
        const float level = levels[i];
        if (std::isnan(level) || level < 0.f) continue;
        // Made before the distance, so each level present has a count of at least one for
        // bestMergeLevel to divide by.
        std::pair<double, size_t>& entry = scores[level];
        const cv::Point3f& vertex = fittedTemplate.vertices[i];
        const cv::Point3f closest = finder.getClosestPoint(vertex, nullptr);
        if (std::isnan(closest.x) || std::isnan(closest.y) || std::isnan(closest.z)) {
            // A query that finds nothing counts as the full cap.
            entry.first += kMergeDistanceClip;
        } else {
            entry.first += std::min(static_cast<double>(pointDistance(vertex, closest)), kMergeDistanceClip);
        }
        ++entry.second;
    }
    return scores;
}

// The smallest mean wins: means of 0.006 for level 1 and 0.0053 for level 2 pick 2. Only a
// strictly smaller mean replaces the best, so a tie keeps the level met first.
float bestMergeLevel(const MergeLevelScores& indicesScores) {
    CHECK(!indicesScores.empty());
    float best = 0.f;
    double bestMean = FLT_MAX;
    for (const auto& entry : indicesScores) {
        const double mean = entry.second.first / static_cast<double>(entry.second.second);
        if (mean < bestMean) {
            bestMean = mean;
            best = entry.first;
        }
    }
    return best;
}

// Drops every face with a vertex below `level` (a negative level included) and gives all its
// vertices a NaN weight, even ones shared with kept faces; e.g. level 2 drops a face with levels
// {2, 3, 1}. `kept` gets no vertices here, so its faces still index the full template list.
void keepMergeLevel(const Mesh& fittedTemplate, float level, Mesh& kept, std::vector<float>& weights) {
    const std::vector<float>& levels = fittedTemplate.verticesWeights;
    CHECK_EQ(levels.size(), fittedTemplate.vertices.size());
    CHECK_EQ(fittedTemplate.parametrization.uvMapping.size(), fittedTemplate.faces.size());
    weights.assign(fittedTemplate.vertices.size(), 1.0f);
    kept.faces.clear();
    kept.parametrization.uvMapping.clear();
    for (size_t f = 0; f < fittedTemplate.faces.size(); ++f) {
        const std::vector<size_t>& face = fittedTemplate.faces[f];
        bool below = false;
        for (size_t v : face) {
            CHECK_LT(v, levels.size());
            // note: a NaN level is never below.
            if (levels[v] < level) below = true;
        }
        if (below) {
            for (size_t v : face) weights[v] = std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        kept.faces.push_back(face);
        kept.parametrization.uvMapping.push_back(fittedTemplate.parametrization.uvMapping[f]);
    }
    kept.parametrization.texture = fittedTemplate.parametrization.texture;
}

TextureRepacker mergedTextureRepacker(const cv::Point2d& point) {
    TextureRepacker repacker;
    // The 32 x 32 patch is centred on `point`, whose x is shifted by 2048 into the texture's right
    // half: point (100, 200) gives the source rect (2132, 184, 32, 32).
    repacker.sourceRects = {cv::Rect(0, 0, 2048, 2048), cv::Rect(2128, 48, 624, 528),
                            cv::Rect(static_cast<int>(2048 + point.x - 16), static_cast<int>(point.y - 16), 32, 32)};
    repacker.destinationRects = {cv::Rect(0, 0, 2048, 2048), cv::Rect(1024, 0, 624, 528), cv::Rect(0, 0, 32, 32)};
    repacker.outputSize = cv::Size(2048, 2048);
    repacker.fallbackUv = cv::Point2d(16.0, 48.0);
    return repacker;
}

bool repackMergedTexture(Mesh& mesh, const TextureRepacker& repacker) {
    const cv::Mat& texture = mesh.parametrization.texture;
    // Only the 4096 x 2048 layout these rects assume is repacked; any other size leaves the mesh
    // as it was.
    if (texture.rows != 2048 || texture.cols != 4096) {
        LOG(ERROR) << "Unsuspected texture size!";
        return false;
    }
    LOG(INFO) << "Repacking texture...";
    // The UVs, the main texture and every additional texture go through the same rects, so they
    // stay in step.
    repacker.repackUvMapping(mesh.parametrization.uvMapping);
    repacker.repackTexture(mesh.parametrization.texture);
    for (auto& extra : mesh.additionalTextures) {
        repacker.repackTexture(extra.second);
    }
    LOG(INFO) << "done.";
    return true;
}

void runTemplateMerge(HeadPipelineRun& run) {
    const HeadPipelineInternalParameters& internal = *run.internal;
    Mesh& head = run.head;
    Mesh& fittedTemplate = run.fittedTemplate;

    // Everything into the viewing frame.
    head.projectToMeshlabSystem(DEVICE_ORIENTATION_LANDSCAPE_LEFT, nullptr, &run.viewingPose);
    std::vector<cv::Point3f> moved;
    project3dPoints(fittedTemplate.vertices, run.viewingPose, moved);
    fittedTemplate.vertices.swap(moved);
    cv::Point3f point3d;
    project3dPoints(run.reconstructionPoint3d, run.viewingPose, point3d);
    run.reconstructionPoint3d = point3d;

    // The template part that follows the head best.
    const float level = bestMergeLevel(scoreMergeLevels(fittedTemplate, head));
    Mesh kept{std::string()};
    std::vector<float> weights;
    keepMergeLevel(fittedTemplate, level, kept, weights);

    // Weights are 1, or NaN on the vertices of dropped faces.
    regularizeMesh(run.templateVertices, fittedTemplate.vertices, weights, fittedTemplate.faces,
                   ALIGN_TEMPLATE_TO_VERTICES, 1e-5f, internal.regularizationNeighborhoodDistance,
                   internal.regularizationWeight);
    // Copied after regularisation so that the kept part gets the regularised positions.
    kept.vertices = fittedTemplate.vertices;
    removeUnreferencedVertices(kept.vertices, kept.faces, nullptr, nullptr);

    // The head merged into the kept part, which becomes the avatar.
    const cv::Mat templateMask = readTemplateImage(pathJoin(run.templateFolder, filenames::templateMaskFilename));
    const cv::Mat aoImage = readTemplateColorImage(pathJoin(run.templateFolder, filenames::ambientOcclusionsMaskFilename));
    // The template's additional textures go to kept before the merge.
    std::swap(kept.additionalTextures, fittedTemplate.additionalTextures);
    mergeAndTransferTexture(kept, fittedTemplate, head, templateMask, aoImage);
    // From here on the run's head is the merged mesh, and kept holds the old head surface.
    head.swap(kept);

    if (internal.createLod || internal.skeletonSupported) {
        // The full regularised vertex list is kept only for LOD or skeleton output.
        run.fittedTemplateVertices = fittedTemplate.vertices;
    }

    const TextureRepacker repacker = mergedTextureRepacker(run.reconstructionPoint);
    // The run keeps the repacker only when the texture was repacked.
    if (repackMergedTexture(head, repacker)) {
        run.textureRepacker = repacker;
    }
}

}  // namespace vantor
