// The template stage: the template head fitted to the reconstructed one, and either
// replacing it (fitting path, here) or merged with it (merge path,
// bust_template_merge.cpp).
#include "driver/template_stage.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/check.h"
#include "core/cv_parallel.h"
#include "core/filenames.h"
#include "core/pipeline_config.h"
#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"
#include "driver/template_resources.h"
#include "fitting/face_regularization.h"
#include "fitting/mesh_regularization.h"
#include "fitting/shape_modifications.h"
#include "fitting/similarity_alignment.h"
#include "fitting/template_fitting.h"
#include "geometry/conversions.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "resources/resource_manager.h"
#include "texture/additional_textures.h"
#include "texture/mesh_landmarks.h"
#include "texture/recoloring.h"
#include "texture/texture_blending.h"
#include "texture/texture_transfer.h"
#include "utils/path_join.h"
#include "utils/path_names.h"

// The extra macro level expands CV_8UC1 before CHECK stringises it.
#define DRIVER_CHECK(condition) CHECK(condition)

namespace vantor {

// runTemplateStage reaches it only when internal->fitTemplate is false and
// internal->mergeWithTemplate is true.
void runTemplateMerge(HeadPipelineRun& run);  // bust_template_merge.cpp

namespace {

bool hasNaN(const cv::Scalar& color, int components) {
    for (int i = 0; i < components; ++i) {
        if (std::isnan(color[i])) return true;
    }
    return false;
}

// Length over all four Scalar components, so a non-zero fourth channel adds to it;
// skinDistanceWeights puts reference[3] there.
double norm4(const cv::Scalar& c) { return std::sqrt(c.dot(c)); }

// One colour in 8-bit HSV: its first three components rounded and clamped to 0..255.
cv::Vec3b toHsv(const cv::Scalar& color) {
    cv::Mat pixel(1, 1, CV_8UC3);
    pixel.at<cv::Vec3b>(0, 0) = cv::Vec3b(cv::saturate_cast<uchar>(color[0]), cv::saturate_cast<uchar>(color[1]),
                                          cv::saturate_cast<uchar>(color[2]));
    // On 8-bit images cvtColor gives hue as 0..179 (half degrees) and saturation and value as
    // 0..255, the scale shiftSkinHsv works in.
    cv::cvtColor(pixel, pixel, cv::COLOR_BGR2HSV);
    return pixel.at<cv::Vec3b>(0, 0);
}

// Common start: landmarks of the rendering, the fit, material maps, face regularisation
// of the template kinds that need it, teeth and the coincident-vertex table.
void fitTemplateToHead(HeadPipelineRun& run, FaceLandmarkDetector& renderingDetector) {
    const HeadPipelineParameters& params = run.params;
    const HeadPipelineInternalParameters& internal = *run.internal;
    Mesh& alignedTemplateMesh = run.fittedTemplate;

    std::vector<cv::Point3f> meshLandmarks;
    // The head is looked at from the fixed pose and camera defined below. run.skinColor is handed
    // over as the output for the measured skin colour only when run.skinColorWanted; otherwise a
    // null pointer goes in its place.
    getMeshLandmarks(run.head, templateRenderPose(), templateRenderCamera(), renderingDetector, meshLandmarks,
                     internal.skinColorFlag, run.skinColorWanted ? &run.skinColor : nullptr, true);

    // A fresh mesh, so that runMeshRetopology fills alignedTemplateMesh from nothing.
    alignedTemplateMesh = Mesh(std::string());
    runMeshRetopology(run.head, meshLandmarks, run.templateFolder, run.templateVertices, alignedTemplateMesh,
                      internal);

    // The material maps only served the fit (it gave the template the same maps).
    if (run.subtype == HEAD_MOBILE) {
        Mesh& mesh = run.head;
        std::vector<std::string> maps;
        if (params.metallicMap) maps.push_back(filenames::templateMetallicMapFilename);
        if (params.roughnessMap) maps.push_back(filenames::templateRoughnessMapFilename);
        // Each requested map must be on the head, or the CHECK stops the program; erasing by
        // iterator removes exactly that entry.
        for (const std::string& name : maps) {
            const auto it = mesh.additionalTextures.find(name);
            CHECK(it != mesh.additionalTextures.end());
            mesh.additionalTextures.erase(it);
        }
    }

    if (run.subtype == TINDRA_MALE || run.subtype == TINDRA_FEMALE || run.subtype == NEMBLE_WATERTIGHT) {
        double scale = 1.0;
        PoseRT pose;
        // The template's rest vertices are carried by the similarity that maps them onto the
        // fitted vertices, so the face regularisation works with both in one frame.
        computePoseAndScale(run.templateVertices, alignedTemplateMesh.vertices, scale, pose);
        std::vector<cv::Point3f> transformed;
        applyTransform(run.templateVertices, transformed, static_cast<float>(scale), pose);
        regularizeMeshFaces(transformed, alignedTemplateMesh.vertices, alignedTemplateMesh.faces, 20, 15, 10.0f,
                            1000.0f, 3);
        LOG(INFO) << "Regularize mesh faces done.";
    }

    // Decided by params.subtype, the subtype asked for, not run.subtype. A NaN in any of
    // teethColor's first three channels skips the painting.
    const HeadPipelineSubtype requested = params.subtype;
    if ((requested == BUST_MOBILE || requested == HEAD_MOBILE || requested == HEAD_LEGACY) &&
        !hasNaN(params.teethColor, 3)) {
        const cv::Mat teethMask = readTemplateImage(pathJoin(run.templateFolder, filenames::templateTeethMask));
        DRIVER_CHECK(teethMask.type() == CV_8UC1);
        CHECK_EQ(teethMask.size(), alignedTemplateMesh.parametrization.texture.size());
        // The mask must be one-channel 8-bit and the size of the fitted texture; setTo paints
        // teethColor on every texel where the mask is non-zero.
        alignedTemplateMesh.parametrization.texture.setTo(params.teethColor, teethMask);
    }

    if (internal.mergeCoincidentVertices) {
        // Built from the template's rest vertices. replaceHeadByTemplate uses it to rejoin
        // duplicated vertices, and blendTemplateSkin passes it to the seam lists.
        run.reindexation = coincidentVertexTable(run.templateVertices);
    }
    run.progress(0.65f);
}

// Skin rebuild of the fitted template's texture from the measured skin colour, in
// place; `reference` receives the colour the texture was moved from.
void rebuildTemplateSkin(HeadPipelineRun& run, const cv::Mat& templateMask, cv::Scalar& reference) {
    const HeadPipelineInternalParameters& internal = *run.internal;
    Mesh& alignedTemplateMesh = run.fittedTemplate;
    const cv::Scalar& skin = run.skinColor;
    reference = internal.templateSkinColor;

    // A NaN first channel marks a template with one skin texture. Otherwise t is the skin colour's
    // clamped share along first→second, the reference moves by that share, and texture_2.jpg is
    // blended in with weight t. For example, first (100,100,100), second (200,200,200) and skin
    // (150,150,150) give t = 0.5, reference (150,150,150), and half of each texture.
    if (!std::isnan(internal.secondTemplateSkinColor[0])) {
        const cv::Scalar& first = internal.templateSkinColor;
        const cv::Scalar& second = internal.secondTemplateSkinColor;
        const double t = secondTextureShare(skin, first, second);
        reference = first + (second - first) * t;
        const cv::Mat texture2 = readTemplateImage(pathJoin(run.templateFolder, "texture_2.jpg"));
        blendLinearUniform(alignedTemplateMesh.parametrization.texture, texture2, t);
    }

    cv::Mat& texture = alignedTemplateMesh.parametrization.texture;
    if (internal.hueSkinRecoloring) {
        recolorSkinByHue(texture, templateMask, skin, reference);
    } else {
        recolorSkinByDistance(texture, templateMask, skin, reference);
    }
}

// Skin blending of the transferred texture with the recoloured template, the extra body
// textures and the optional skin fill.
void blendTemplateSkin(HeadPipelineRun& run, RecoloredTemplate& recoloredTemplateTexture, const cv::Scalar& reference,
                       const std::vector<std::string>& extraTextureNames) {
    const HeadPipelineInternalParameters& internal = *run.internal;
    Mesh& alignedTemplateMesh = run.fittedTemplate;
    const cv::Scalar& skin = run.skinColor;

    cv::Mat templateSkinBlendingMask =
        readTemplateImage(pathJoin(run.templateFolder, filenames::templateSkinBlendingMaskFilename));
    CHECK_EQ(alignedTemplateMesh.parametrization.texture.size(), recoloredTemplateTexture.size());
    CHECK_EQ(templateSkinBlendingMask.size(), recoloredTemplateTexture.size());
    DRIVER_CHECK(templateSkinBlendingMask.type() == CV_8UC1);
    // Inverting the mask and exchanging the recoloured box together switch the roles of the two
    // images in the blend: the transferred texels go into recoloredTemplateTexture and the
    // recoloured template into the texture.
    if (internal.invertSkinBlendingMask) {
        cv::bitwise_not(templateSkinBlendingMask, templateSkinBlendingMask);
        recoloredTemplateTexture.exchangeWith(alignedTemplateMesh.parametrization.texture);
    }
    // The weights mask / 255: the blend reads them from the 8-bit mask, kept as the box
    // where it varies; only the skin fill takes them as a whole float image.
    const bool fill = internal.skinFillRect.width >= 1 && internal.skinFillRect.height >= 1;
    cv::Mat weights;
    if (fill) templateSkinBlendingMask.convertTo(weights, CV_32FC1, 1.0 / 255.0);
    const BoxedMask blendingWeights = boxedMask(templateSkinBlendingMask);
    templateSkinBlendingMask.release();

    EdgesUvLists edges;
    if (internal.useSeamEdges) {
        // With mergeCoincidentVertices the seam lists are given the coincident-vertex table from
        // fitTemplateToHead.
        fillEdgesUvLists(alignedTemplateMesh, edges, internal.mergeCoincidentVertices ? &run.reindexation : nullptr);
    }
    blendTextures(alignedTemplateMesh.parametrization.texture, recoloredTemplateTexture.box,
                  recoloredTemplateTexture.inside, blendingWeights, internal.skinBlendingSize,
                  internal.skinBlendingFirstFloat, internal.skinBlendingSecondFloat, internal.skinBlendingFirstFlag,
                  internal.skinBlendingSecondFlag, internal.useSeamEdges ? &edges : nullptr);
    // An empty RecoloredTemplate takes the place of the used one, so its copy of the box is
    // dropped before the extra textures are made.
    recoloredTemplateTexture = RecoloredTemplate();
    // The recoloured extra textures are files of the output folder and nothing else:
    // with no files written (output mode 2) they are not made.
    if (run.writeFiles && !extraTextureNames.empty()) {
        std::vector<RecoloredMap> maps =
            recolorAdditionalTextures(extraTextureNames, run.templateFolder, reference, skin - reference,
                                      &run.irisColor, &run.scleraColor,
                                      &alignedTemplateMesh.parametrization.texture, &run.subtype);
        // The maps are appended after any already in run.templateMaps (the UMA eyes texture, for
        // one).
        std::move(maps.begin(), maps.end(), std::back_inserter(run.templateMaps));
    }

    if (fill) {
        // Runs after the blend, on its result, and ends by painting the whole fill rectangle with
        // the skin colour.
        fillSkin(alignedTemplateMesh.parametrization.texture, weights, internal.invertSkinBlendingMask, skin,
                 internal.skinFillRect);
    }
}

// Fitting path: the template's texture rebuilt from the head's, the fitted template
// replacing the head, then its final pose, neck and regularisation.
void replaceHeadByTemplate(HeadPipelineRun& run) {
    const HeadPipelineParameters& params = run.params;
    const HeadPipelineInternalParameters& internal = *run.internal;
    Mesh& alignedTemplateMesh = run.fittedTemplate;

    if (run.generatedHaircutRequested) {
        // Copied now: the swap below leaves fittedTemplate holding the old head, and then clears
        // it.
        run.fittedTemplateVertices = alignedTemplateMesh.vertices;
    }
    run.progress(0.66f);
    LOG(INFO) << "Transfer texture...";
    cv::Mat templateMask = readTemplateImage(pathJoin(run.templateFolder, filenames::templateMaskFilename));
    // note: read now, decoded where it is used: a decoded image as large as the texture
    // would otherwise be held through the transfer and the blend.
    const std::string aoName = pathJoin(run.templateFolder, filenames::ambientOcclusionsMaskFilename);
    std::string aoBytes = readTemplateBytes(aoName);
    run.progress(0.67f);

    cv::Scalar reference = internal.templateSkinColor;
    RecoloredTemplate recoloredTemplateTexture;
    // Without recolorSkin the reference stays templateSkinColor and no recoloured copy is kept.
    // With it, the recoloured box is copied after rebuildTemplateSkin and before transferTexture
    // works on the fitted template.
    if (internal.recolorSkin) {
        rebuildTemplateSkin(run, templateMask, reference);
        recoloredTemplateTexture = RecoloredTemplate(alignedTemplateMesh.parametrization.texture, templateMask);
    }
    run.progress(0.68f);

    cv::Mat auxiliary;
    transferTexture(run.head, templateMask, alignedTemplateMesh, auxiliary, &run.reconstructionRect,
                    internal.textureTransferMode);
    // The auxiliary output of the transfer is not used here.
    auxiliary.release();
    templateMask.release();

    std::vector<std::string> extraTextureNames = internal.additionalTextureNames;
    // Only UMA2 templates are cropped. The recoloured copy is cropped with the texture only when
    // it exists, and the eyes image is made only when files are written.
    if (params.subtype == UMA2_MALE || params.subtype == UMA2_FEMALE) {
        cropUmaTemplateTexture(alignedTemplateMesh, internal.recolorSkin ? &recoloredTemplateTexture : nullptr,
                               params.parametricEyesTexture, run.writeFiles ? &run.templateMaps : nullptr,
                               extraTextureNames);
    }
    run.progress(0.7f);

    if (internal.recolorSkin) {
        blendTemplateSkin(run, recoloredTemplateTexture, reference, extraTextureNames);
    }
    run.progress(0.71f);

    cv::Mat& texture = alignedTemplateMesh.parametrization.texture;
    // The AO image is decoded only here. Swapping with an empty string gives up the bytes'
    // storage, which clear alone need not do.
    const cv::Mat aoImage = decodeTemplateColorImage(aoBytes, aoName);
    std::string().swap(aoBytes);
    // Each channel is multiplied by AO / 255: white leaves a texel as it is and black darkens it
    // fully. For example, a texel of 200 under an AO value of 128 becomes 200·128/255 ≈ 100.
    texture = texture.mul(aoImage, 1.0 / 255.0);
    // The fitted template becomes run.head. The former head lands in alignedTemplateMesh and is
    // cleared.
    run.head.swap(alignedTemplateMesh);
    alignedTemplateMesh.clear();
    LOG(INFO) << "done.";
    run.progress(0.72f);

    LOG(INFO) << "Regularizing mesh...";
    Mesh& mesh = run.head;
    double scale = 1.0;
    PoseRT pose;
    // Pose and scale that take the fitted mesh onto the template's rest vertices.
    // internal.templatePose is composed with that pose to give the final placement.
    computePoseAndScale(mesh.vertices, run.templateVertices, scale, pose);
    const PoseRT finalPose = internal.templatePose * pose;
    applyTransform(mesh.vertices, static_cast<float>(scale), finalPose);
    if (internal.meshScale != 1.0f) {
        // A uniform scale about the origin, applied after the pose.
        for (cv::Point3f& v : mesh.vertices) v *= internal.meshScale;
    }
    if (params.allowModifyNeck) {
        // When the neck may be modified, negative vertex weights are raised to 0 before the
        // regularisation reads them.
        for (float& w : mesh.verticesWeights) {
            if (w < 0.f) w = 0.f;
        }
    }

    const std::vector<cv::Point3f> styledTemplateVertices =
        styledNeckTemplate(run.templateVertices, params.shapeModifications);
    regularizeMesh(styledTemplateVertices, mesh.vertices, mesh.verticesWeights, mesh.faces, ALIGN_NONE, 1e-6f,
                   internal.regularizationNeighborhoodDistance, internal.regularizationWeight);
    LOG(INFO) << "done.";

    if (internal.mergeCoincidentVertices) {
        // Each vertex takes the position of its first coincident twin in the template, so the
        // duplicates along seams meet again after the regularisation. Each entry points to an
        // index whose own entry is itself, so the in-place loop only reads positions that are
        // already final.
        const std::vector<size_t>& reindexation = run.reindexation;
        CHECK_EQ(mesh.vertices.size(), reindexation.size());
        for (size_t i = 0; i < mesh.vertices.size(); ++i) {
            mesh.vertices[i] = mesh.vertices[reindexation[i]];
        }
    }
}

}  // namespace

// No rotation, and a translation of 0.4 along z.
PoseRT templateRenderPose() {
    return PoseRT(cv::Mat::zeros(3, 1, CV_64F), cv::Mat((cv::Mat_<double>(3, 1) << 0.0, 0.0, 0.4)));
}

PinholeCamera templateRenderCamera() {
    // The camera is built with empty matrices and a size of (-1,-1), then given a 300×400 image,
    // equal focal lengths from fov2focal(45, 400), and the principal point at the image centre
    // (150, 200).
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1));
    const double f = fov2focal(45.f, 400);
    camera.imageSize = cv::Size(300, 400);
    camera.setIntrinsicParameters(f, f, 150, 200);
    return camera;
}

std::vector<size_t> coincidentVertexTable(const std::vector<cv::Point3f>& vertices) {
    // Each vertex maps to the lowest index with exactly the same coordinates (float equality),
    // searched by pairs. For example, vertices A, B, A give 0, 1, 0.
    std::vector<size_t> table(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) {
        table[i] = i;
        for (size_t j = 0; j < i; ++j) {
            if (vertices[j] == vertices[i]) {
                table[i] = j;
                break;
            }
        }
    }
    return table;
}

void blendLinearUniform(cv::Mat& texture, const cv::Mat& second, double t) {
    const cv::Scalar firstWeight(1.0 - t);
    const cv::Scalar secondWeight(t);
    // Anything but two 8-bit images of one size and type takes OpenCV's own path (and
    // its checks).
    if (texture.depth() != CV_8U || texture.type() != second.type() || texture.size() != second.size()) {
        cv::Mat blended;
        cv::blendLinear(texture, second, cv::Mat(texture.size(), CV_32FC1, firstWeight),
                        cv::Mat(second.size(), CV_32FC1, secondWeight), blended);
        texture = blended;
        return;
    }
    // note: with the same two weights everywhere the blend of two bytes depends on those
    // bytes alone, so OpenCV blends every pair once, in a 256 x 256 table, and the table
    // does the rest in place.
    const int channels = texture.channels();
    cv::Mat firstValues(256, 256, CV_8UC(channels));
    cv::Mat secondValues(256, 256, CV_8UC(channels));
    // Texel (a, b) of the two tables holds a in firstValues and b in secondValues in every
    // channel, so one blend covers all 65,536 pairs.
    for (int a = 0; a < 256; ++a) {
        firstValues.row(a).setTo(cv::Scalar::all(a));
        uchar* row = secondValues.ptr<uchar>(a);
        for (int b = 0; b < 256; ++b)
            for (int c = 0; c < channels; ++c) row[b * channels + c] = static_cast<uchar>(b);
    }
    cv::Mat pairs;
    cv::blendLinear(firstValues, secondValues, cv::Mat(256, 256, CV_32FC1, firstWeight),
                    cv::Mat(256, 256, CV_32FC1, secondWeight), pairs);
    std::vector<uchar> table(256 * 256);
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) table[static_cast<size_t>(a) * 256 + b] = pairs.ptr<uchar>(a)[b * channels];
    const size_t rowLength = static_cast<size_t>(texture.cols) * channels;
    // Rows are split among threads. Each thread writes only its own rows of texture, and the table
    // is only read.
    cvParallelFor(cv::Range(0, texture.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            uchar* out = texture.ptr<uchar>(y);
            const uchar* in = second.ptr<uchar>(y);
            for (size_t i = 0; i < rowLength; ++i) out[i] = table[static_cast<size_t>(out[i]) * 256 + in[i]];
        }
    });
}

double secondTextureShare(const cv::Scalar& skin, const cv::Scalar& first, const cv::Scalar& second) {
    const cv::Scalar axis = second - first;
    // The projection of skin − first on the axis, as a share of the axis, clamped to 0..1. For
    // example, skin beyond the second colour gives 1.
    const double t = (skin - first).dot(axis) / axis.dot(axis);
    return std::min(1.0, std::max(0.0, t));
}

void shiftSkinHsv(cv::Mat& hsv, float dh, float saturationRatio, float dv, float referenceValue) {
    CHECK_EQ(hsv.type(), CV_8UC3);
    for (int y = 0; y < hsv.rows; ++y) {
        auto* row = hsv.ptr<cv::Vec3b>(y);
        for (int x = 0; x < hsv.cols; ++x) {
            cv::Vec3b& p = row[x];
            // The hue shift comes from two hues in 0..179, so p[0] + dh lies in −179..358, and a
            // single wrap by 180 brings it back into 0..179.
            int hue = cvRound(p[0] + dh);
            if (hue < 0) {
                hue += 180;
            } else if (hue > 179) {
                hue -= 180;
            }
            CHECK(hue >= 0);
            CHECK(hue < 180);
            const float v = p[2];
            // The value shift applies fully at the reference value and fades to nothing 200 away
            // from it. For example, v = 150, reference 100 and dv = 20 give a weight of 0.75, so v
            // becomes 165.
            const float valueWeight = std::max(0.f, 1.f - std::abs(v - referenceValue) / 200.f);
            p[0] = static_cast<uchar>(hue);
            p[1] = cv::saturate_cast<uchar>(cvRound(p[1] * saturationRatio));
            p[2] = cv::saturate_cast<uchar>(cvRound(v + valueWeight * dv));
        }
    }
}

void recolorSkinByHue(cv::Mat& texture, const cv::Mat& templateMask, const cv::Scalar& skin,
                      const cv::Scalar& reference) {
    // The whole texture is shifted. The copy then restores every texel whose mask value is not
    // 255, since the inverted mask is non-zero there.
    const cv::Mat kept = texture.clone();
    cv::Mat hsv;
    cv::cvtColor(texture, hsv, cv::COLOR_BGR2HSV);
    const cv::Vec3b s = toHsv(skin);
    const cv::Vec3b r = toHsv(reference);
    shiftSkinHsv(hsv, static_cast<float>(s[0]) - r[0], static_cast<float>(s[1]) / r[1],
                 static_cast<float>(s[2]) - r[2], r[2]);
    cv::cvtColor(hsv, texture, cv::COLOR_HSV2BGR);
    cv::Mat outside;
    cv::bitwise_not(templateMask, outside);
    kept.copyTo(texture, outside);
}

cv::Mat skinDistanceWeights(const cv::Mat& texture, const cv::Mat& templateMask, const cv::Scalar& skin,
                            const cv::Scalar& reference) {
    CHECK_EQ(texture.type(), CV_8UC3);
    CHECK_EQ(templateMask.type(), CV_8UC1);
    CHECK_EQ(templateMask.size(), texture.size());
    const cv::Scalar d = skin - reference;
    const cv::Scalar u = d * (1.0 / norm4(d));
    cv::Mat weights = cv::Mat::zeros(texture.size(), CV_8UC1);
    for (int y = 0; y < texture.rows; ++y) {
        const auto* pixels = texture.ptr<cv::Vec3b>(y);
        const uchar* mask = templateMask.ptr<uchar>(y);
        uchar* out = weights.ptr<uchar>(y);
        for (int x = 0; x < texture.cols; ++x) {
            // Texels whose mask value is exactly 85 keep weight 0.
            if (mask[x] == 85) continue;
            const cv::Scalar diff(reference[0] - pixels[x][0], reference[1] - pixels[x][1],
                                  reference[2] - pixels[x][2], reference[3]);
            const double dist = norm4(diff);
            const double cosine = u.dot(diff) / dist;
            // The weight grows as the texel lies along the skin − reference direction and falls to
            // 0 at a distance of 200. A texel equal to the reference has cosine 0/0, and
            // std::max(0.0, NaN) gives 0, so its weight is 255. A texel 100 away against that
            // direction gets 255·0.5 → 128, and anything beyond 200 gets 0.
            out[x] = cv::saturate_cast<uchar>((std::max(0.0, cosine) + 1.0) * 255.0 * (1.0 - dist / 200.0));
        }
    }
    return weights;
}

void recolorSkinByDistance(cv::Mat& texture, const cv::Mat& templateMask, const cv::Scalar& skin,
                           const cv::Scalar& reference) {
    const cv::Mat weights = skinDistanceWeights(texture, templateMask, skin, reference);
    // note: recolorTexture adds the shift it is given; the template was painted with the
    // reference colour, so the shift that reaches the skin colour is skin - reference.
    recolorTexture(texture, weights, skin - reference);
}

void fillSkin(cv::Mat& texture, const cv::Mat& weights, bool weightIsSkinShare, const cv::Scalar& skin,
              const cv::Rect& fill) {
    CHECK_EQ(texture.type(), CV_8UC3);
    CHECK_EQ(weights.type(), CV_32FC1);
    CHECK_EQ(weights.size(), texture.size());
    for (int y = 0; y < texture.rows; ++y) {
        auto* row = texture.ptr<cv::Vec3b>(y);
        const float* w = weights.ptr<float>(y);
        for (int x = 0; x < texture.cols; ++x) {
            // weightIsSkinShare receives invertSkinBlendingMask. For example, w = 0.25 uninverted
            // gives a share of 0.75, so a channel of 100 moves toward a skin channel of 200 and
            // becomes 175.
            const double share = weightIsSkinShare ? static_cast<double>(w[x]) : 1.0 - static_cast<double>(w[x]);
            const double clamped = std::min(1.0, std::max(0.0, share));
            for (int c = 0; c < 3; ++c) {
                row[x][c] = cv::saturate_cast<uchar>(row[x][c] + (skin[c] - row[x][c]) * clamped);
            }
        }
    }
    texture(fill).setTo(skin);
}

RecoloredTemplate::RecoloredTemplate(const cv::Mat& texture, const cv::Mat& templateMask) : fullSize(texture.size()) {
    // note: a mask the transfer will refuse keeps the whole texture, so that the
    // transfer's own check reports it.
    const bool usable = templateMask.type() == CV_8UC1 && templateMask.size() == texture.size();
    // Only the box that transferChangedBox finds for the mask is kept, copied, so that later
    // writes to the texture do not reach it.
    box = usable ? transferChangedBox(templateMask) : cv::Rect(cv::Point(0, 0), fullSize);
    inside = texture(box).clone();
}

void RecoloredTemplate::exchangeWith(cv::Mat& texture) {
    CHECK(texture.size() == fullSize);
    // Swaps the texels of the box between the texture and the stored copy; calling it twice
    // restores both.
    cv::Mat fitted = texture(box).clone();
    inside.copyTo(texture(box));
    inside = fitted;
}

void RecoloredTemplate::crop(const cv::Rect& rect) {
    // Keeps the part of the box inside rect, with the box's position made relative to rect. For
    // example, box (1800,0,600,1024) and rect (0,0,2048,1024) keep columns 0..247 of the copy at
    // (1800,0,248,1024).
    const cv::Rect kept = box & rect;
    inside = kept.empty() ? cv::Mat(0, 0, inside.type()) : inside(kept - box.tl()).clone();
    box = kept.empty() ? cv::Rect() : kept - rect.tl();
    fullSize = rect.size();
}

void cropUmaTemplateTexture(Mesh& fittedTemplate, RecoloredTemplate* recoloredTemplateTexture,
                            bool parametricEyesTexture, std::vector<RecoloredMap>* maps,
                            std::vector<std::string>& extraTextureNames) {
    cv::Mat& texture = fittedTemplate.parametrization.texture;
    // The left 2048×1024 part is kept. croppedTexture is a view into the same data until texture
    // is replaced by it below.
    const cv::Rect crop(0, 0, 2048, 1024);
    const cv::Mat croppedTexture = texture(crop);
    if (parametricEyesTexture) {
        // With parametric eyes the eyes texture is added to the list of extra textures instead of
        // being cut out here.
        extraTextureNames.push_back("eyes_texture");
    } else if (maps != nullptr) {
        // The two 512×512 tiles to the right of the crop are placed side by side in a 1024×512
        // eyes image.
        cv::Mat eyes(512, 1024, CV_8UC3);
        texture(cv::Rect(2048, 0, 512, 512)).copyTo(eyes(cv::Rect(0, 0, 512, 512)));
        texture(cv::Rect(2048, 512, 512, 512)).copyTo(eyes(cv::Rect(512, 0, 512, 512)));
        maps->push_back({"eyes_texture.jpg", eyes});
    }
    const float factor = croppedTextureUvFactor(texture.cols);
    for (std::vector<cv::Point2d>& face : fittedTemplate.parametrization.uvMapping) {
        for (cv::Point2d& uv : face) {
            // Only coordinates with both components non-negative are rescaled, and only along x.
            if (uv.x >= 0 && uv.y >= 0) uv.x *= factor;
        }
    }
    texture = croppedTexture;
    if (recoloredTemplateTexture) recoloredTemplateTexture->crop(crop);
}

float croppedTextureUvFactor(int width) {
    CHECK_GT(width, 0);
    // Integer division: a width of 1024 gives 2, and widths from 1025 to 2048 give 1, as do widths
    // above 2048.
    return width > 2048 ? 1.f : static_cast<float>(2048 / width);
}

std::vector<cv::Point3f> styledNeckTemplate(const std::vector<cv::Point3f>& templateVertices,
                                           const std::map<std::string, float>& shapeModifications) {
    std::vector<cv::Point3f> styledTemplateVertices = templateVertices;
    const std::string suffix = "female_neck";
    // The first key, in the map's sorted order, that ends with "female_neck". If there is none, or
    // its weight is 0, the template is returned unchanged.
    const auto neck = std::find_if(shapeModifications.begin(), shapeModifications.end(),
                                   [&](const std::pair<const std::string, float>& entry) {
                                       const std::string& key = entry.first;
                                       return key.size() >= suffix.size() &&
                                              key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
                                   });
    if (neck == shapeModifications.end() || neck->second == 0.f) {
        return styledTemplateVertices;
    }
    // note: an optional item like the other shape modifications: whatever keeps it from
    // being made leaves the template unstyled, with the same ERROR line as theirs.
    try {
        if (!isRelativeNameInside(neck->first)) {
            throw Failure("shape modification name \"" + neck->first + "\" leaves its folder");
        }
        checkShapeModificationWeight(neck->second);
        const std::string resourceName =
            pathJoin(filenames::shapeModificationsFolder, neck->first, filenames::shapeModificationsFilename);
        std::unique_ptr<Resource> shapeModificationMeshResource = getPresentResource(resourceName);
        std::vector<cv::Point3f> usedTemplateVertices;
        tesmo::loadModelFromBinPLY(shapeModificationMeshResource->getStream(), &usedTemplateVertices, nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
        checkShapeModificationFits(resourceName, usedTemplateVertices.size(), styledTemplateVertices.size());
        const float value = neck->second;
        for (size_t i = 0; i < styledTemplateVertices.size(); ++i) {
            // Each vertex moves by the weight along the way to the resource's vertex: 0.5 goes
            // halfway, and 1 reaches it.
            styledTemplateVertices[i] += (usedTemplateVertices[i] - styledTemplateVertices[i]) * value;
        }
        checkShapeModificationResult(templateVertices, styledTemplateVertices);
    } catch (...) {
        LOG(ERROR) << "Shape modification " << neck->first << " skipped: " << currentExceptionText();
        return templateVertices;
    }
    return styledTemplateVertices;
}

void runTemplateStage(HeadPipelineRun& run, FaceLandmarkDetector& renderingDetector) {
    // runTemplateStage does nothing unless run.templateStage is set. After the common fit, the
    // fitting path takes precedence over the merge path; with neither flag set, only the fit and
    // its preparations run.
    if (!run.templateStage) {
        return;
    }
    fitTemplateToHead(run, renderingDetector);
    if (run.internal->fitTemplate) {
        replaceHeadByTemplate(run);
    } else if (run.internal->mergeWithTemplate) {
        runTemplateMerge(run);
    }
}

void runTemplateStage(HeadPipelineRun& run) {
    if (!run.templateStage) {
        return;
    }
    // Both detectors must be set; the CNN detector is built on them for this stage only.
    CHECK(run.faceDetector != nullptr && run.landmarkDetector != nullptr);
    CnnFaceLandmarkDetector detector(*run.faceDetector, *run.landmarkDetector);
    runTemplateStage(run, detector);
}

}  // namespace vantor
