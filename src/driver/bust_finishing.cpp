/*
 * Sets the reconstruction switches; reconstructHead then runs the reconstruction, frees its
 * inputs, attaches the shared material maps and starts the haircut thread. When no template is
 * fitted, it also cuts, and optionally curves, the bust's bottom before deciding on the eye
 * colours. The cut works in a frame turned a quarter turn about x and turns back before it returns
 * or throws. The height it returns is what the curving measures from.
 */
#include "driver/bust_finishing.h"

#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "core/check.h"
#include "core/filenames.h"
#include "geometry/point_set_fitting.h"
#include "mesh/mesh.h"
#include "meshtools/cut_mesh_plane_modifier.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "resources/resource_manager.h"
#include "resources/resource_utils.h"
#include "stages/generated_haircut.h"
#include "stages/head_reconstruction.h"
#include "texture/eye_colors.h"
#include "utils/path_join.h"

namespace vantor {
namespace {

// Quarter turn about x: takes the head frame's y axis onto z, where the plane cut works.
const double kQuarterTurn = 1.5707963267948966;

void rotateAboutX(std::vector<cv::Point3f>& vertices, double angle) {
    const cv::Mat rvec = (cv::Mat_<double>(3, 1) << angle, 0.0, 0.0);
    rotateVertices(vertices, rvec);
}

// Weight of the bend across the neck: 1 - r^3 (4 - 2r) / 4 inside r < 1, a smooth
// 1/r^4 tail outside; both give 0.5 at r = 1.
float bendWeight(float r) {
    double f;
    // Both pieces also meet at r = 1 with slope -1, so the weight has no kink there; e.g. r = 0.5
    // gives 1 - 0.25 * 0.125 * 3 = 0.906 and r = 2 gives 0.25 * 8 / 32 = 0.0625.
    if (r < 1.f) {
        const float k = 4.f - 2.f * r;
        f = 1.0 - 0.25 * std::pow(static_cast<double>(r), 3.0) * k;
    } else {
        const float k = 6.f * r - 4.f;
        f = 0.25 * k * std::pow(static_cast<double>(r), -5.0);
    }
    // A NaN r falls to the second branch, and std::max turns its NaN into 0.
    return static_cast<float>(std::min(1.0, std::max(0.0, f)));
}

}  // namespace

float cutBustBottom(Mesh& mesh, float cylinderTopY, const cv::Point2d& capUv, int maxAttempts) {
    rotateAboutX(mesh.vertices, kQuarterTurn);
    // The first window is centred on 0.0015 - cylinderTopY: with cylinderTopY = 0.3, t = 0.299 and
    // z is sought in [-0.2986, -0.2984].
    float t = cylinderTopY - 0.001f;
    bool succeeded = false;
    for (int attempt = 0; attempt < maxAttempts && !succeeded; ++attempt) {
        const float c = 0.0005f - t;
        const float z = findBestCutZ(mesh.vertices, c - 0.0001f, c + 0.0001f);
        // t is the plane's level with the sign flipped back; the next window's centre lies 0.5 mm
        // past it, and the last t is what the call returns.
        t = -z;
        Meshing::CutMeshPlaneModifier::Parameters parameters;
        parameters.cutLevel = z;
        parameters.cutThickness = 0.f;
        parameters.qualityRatio = 0.3;
        parameters.capUv = capUv;
        Meshing::CutMeshPlaneModifier modifier(mesh, parameters, 5.0, 1.5);
        modifier.run();
        succeeded = modifier.cutSucceeded;
    }
    // note: a failed cut leaves the mesh untouched, so turning back restores it.
    rotateAboutX(mesh.vertices, -kQuarterTurn);
    // The throw comes after the turn back; with maxAttempts of 0 or less nothing is cut and this
    // throws at once.
    if (!succeeded) {
        throw std::runtime_error("Cutting the bottom of the bust failed after " + std::to_string(maxAttempts) +
                                 " attempts");
    }
    return t;
}

void curveBustBottom(std::vector<cv::Point3f>& vertices, float cutY) {
    const float depth = cutY - 0.15f;
    for (cv::Point3f& v : vertices) {
        const float a = (v.y - 0.15f) / depth;
        // Written as !(a > 0) so that a NaN a (y = cutY = 0.15) is skipped along with the vertices
        // on the far side of y = 0.15.
        if (!(a > 0.f)) {
            continue;
        }
        const float w = bendWeight(std::abs(v.x) / 0.09f);
        const double s = std::min(a, 1.f);
        // Example: cutY = 0.35 and a vertex at x = 0, y = 0.25 give a = 0.5, w = 1 and a move of
        // 0.05 * 0.25 = 0.0125; a vertex at |x| = 0.09 with a of 1 or more moves 0.025.
        v.y = static_cast<float>(v.y + 0.05 * s * s * w);
    }
}

ReconstructionOptions reconstructionOptions(const HeadPipelineParameters& params,
                                            const HeadPipelineInternalParameters& internal) {
    ReconstructionOptions options;
    const bool fit = internal.fitTemplate;
    // The product is taken in long long so it cannot overflow int; a 0 x 0 size counts as unset,
    // which is the case where an unfitted reconstruction pads to 1024.
    const bool textureSized = static_cast<long long>(params.textureSize.width) * params.textureSize.height > 0;
    options.fillWithMedian = !fit;
    options.padTo1024 = fit ? false : !textureSized;
    options.capAndReconstruct = fit ? false : params.cutAndCapBottom;
    options.facesCount = fit ? std::numeric_limits<size_t>::max() : params.reconstructionFacesCount;
    return options;
}

void attachMaterialMaps(Mesh& mesh, const HeadPipelineParameters& params) {
    std::vector<std::string> names;
    if (params.metallicMap) {
        names.push_back(filenames::templateMetallicMapFilename);
    }
    if (params.roughnessMap) {
        names.push_back(filenames::templateRoughnessMapFilename);
    }
    const cv::Mat& texture = mesh.parametrization.texture;
    for (const std::string& name : names) {
        const std::string resourceName = pathJoin(pathJoin(filenames::templatesFolder, "shared"), name);
        const std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(resourceName);
        const cv::Mat map = resourceToImage(*resource, cv::IMREAD_UNCHANGED);
        CHECK(!map.empty()) << "not an image: " << resourceName;
        // The crop needs each map to be at least the size of the mesh texture; clone makes the
        // stored map own its pixels instead of viewing the whole decoded map.
        mesh.additionalTextures[name] = map(cv::Rect(0, 0, texture.cols, texture.rows)).clone();
    }
}

bool eyeColorsNeeded(const HeadPipelineParameters& params, HeadPipelineSubtype resolvedSubtype,
                     const HeadPipelineInternalParameters& internal) {
    const bool eyeRecoloring = (params.parametricEyesTexture || params.parametricEyesTextureV2) &&
                               internal.allowEyeRecoloring;
    // uma2 is tested on the requested subtype and tindra on the resolved one, since TINDRA_AUTO
    // only becomes male or female once the person is classified.
    return params.subtype == UMA2_MALE || params.subtype == UMA2_FEMALE || resolvedSubtype == TINDRA_MALE ||
           resolvedSubtype == TINDRA_FEMALE || eyeRecoloring || params.modelInfoEyeScleraColor ||
           params.modelInfoEyeIrisColor;
}

void reconstructHead(HeadPipelineRun& run) {
    const HeadPipelineParameters& params = run.params;
    const HeadPipelineInternalParameters& internal = *run.internal;

    const ReconstructionOptions options = reconstructionOptions(params, internal);
    reconstructMesh(run.texture, run.geometryImage, run.head, &run.reconstructionPoint, &run.reconstructionRect,
                    params.cylinderPipelineParameters, options.fillWithMedian, options.padTo1024,
                    options.capAndReconstruct, options.facesCount, params.normalMap, run.reconstructionPoint3d);
    // attachMaterialMaps sizes its crops from the head's new texture, so it has to follow
    // reconstructMesh.
    run.texture.release();
    run.geometryImage.release();
    attachMaterialMaps(run.head, params);
    run.progress(0.53f);

    // The generated haircut builds on its own thread from here until finishAvatar
    // waits for it; nothing here touches what it uses.
    if (run.generatedHaircutRequested) {
        run.haircutThread = std::make_unique<GeneratedHaircutThread>(run.hairTexture, run.haircutMask, run.fullGeometry,
                                                                     run.baldGeometry, params, run.generatedHaircut);
    }

    // Skipped for a fitted template, as capAndReconstruct is; reconstructionPoint serves as the
    // cap's UV.
    if (!internal.fitTemplate) {
        const float cutY = cutBustBottom(run.head, params.cylinderPipelineParameters.cylinderTopY,
                                         run.reconstructionPoint);
        if (params.curvedBottom && !run.head.vertices.empty()) {
            curveBustBottom(run.head.vertices, cutY);
        }
    }
    run.progress(0.54f);

    run.eyeRecoloringWanted = (params.parametricEyesTexture || params.parametricEyesTextureV2) &&
                              internal.allowEyeRecoloring;
    run.skinColorWanted = params.modelInfoSkinColor || internal.recolorSkin;
    // Reset so that a run that measures no colour keeps zeros; skinColor is reset but not measured
    // here.
    run.irisColor = cv::Scalar();
    run.scleraColor = cv::Scalar();
    if (eyeColorsNeeded(params, run.subtype, internal)) {
        computeEyeColors(run.photo, run.landmarks, &run.irisColor, &run.scleraColor);
    }
    run.skinColor = cv::Scalar();
    run.progress(0.55f);
}

}  // namespace vantor
