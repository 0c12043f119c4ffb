/*
 * Runs the hair analysis and head network part of a run on the HeadPipelineRun that the face stage
 * and subtype filled (`photo`, `landmarks`, `roi`, `internal`, which must be set). planHaircuts
 * splits the requested haircuts, the hair colour is measured, the ROI is optionally relit, and the
 * yaw decides the rotation correction. runHeadPipelineInference then fills the run's six
 * prediction images, which are checked and rescaled. A texture and geometry image are chosen from
 * them, and finishHeadTexture stylises and watermarks the texture.
 */
#include "driver/head_prediction.h"

#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <opencv2/core/utility.hpp>

#include "attributes/hair_color.h"
#include "attributes/relighting.h"
#include "attributes/yaw_predictor.h"
#include "core/check.h"
#include "core/filenames.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "stages/hair_mask_processing.h"
#include "stages/head_inference.h"
#include "texture/texture_stylization.h"
#include "texture/watermark.h"

namespace vantor {

// On a subtype that is not bald-head every requested haircut is ignored; for example, baldHead
// with {"a", "base/generated", "b"} gives library {"a", "b"}, generated true and templateStage
// true.
HaircutPlan planHaircuts(const HeadPipelineParameters& params, const HeadPipelineInternalParameters& internal) {
    HaircutPlan plan;
    if (internal.baldHead) {
        for (const std::string& name : params.haircuts) {
            if (name == filenames::generatedHaircutName || name == filenames::generatedHaircutNameReserve) {
                plan.generated = true;
                plan.generatedName = name;
            } else {
                plan.library.push_back(name);
            }
        }
    }
    // Library haircuts alone are enough to start the template stage, even with fitTemplate and
    // mergeWithTemplate both off.
    plan.templateStage = internal.fitTemplate || internal.mergeWithTemplate || !plan.library.empty();
    return plan;
}

// Watermarks are stamped after the stylisation, so they are not stylised themselves.
void finishHeadTexture(cv::Mat& texture, const HeadPipelineParameters& params) {
    if (params.slightlyCartoonishTexture) {
        const cv::Rect whole(0, 0, texture.cols, texture.rows);
        stylizeTexture(texture, &whole);
    }
    if (params.withWatermarks) {
        addWatermarks(texture, params.watermarks);
    }
}

bool isHairColorValid(const cv::Scalar& color) {
    // The norm covers all four Scalar components; for example, (0.5, 0.5, 0.5, 0) has a norm of
    // about 0.87 and is refused, while (20, 30, 40, 0) is kept.
    const double norm = std::sqrt(color.dot(color));
    return !(color[0] < 0) && !(norm < 1.0);
}

cv::Scalar networkHairColor(const cv::Scalar& requested, const cv::Scalar& measured) {
    // A NaN in any of the first three components marks the requested colour as not given, so the
    // measured one is used.
    const bool given = !std::isnan(requested[0]) && !std::isnan(requested[1]) && !std::isnan(requested[2]);
    return given ? requested : measured;
}

cv::Mat blendHairTexture(const cv::Mat& baldTexture, const cv::Mat& hairTexture, const cv::Mat& hairMask) {
    CHECK_EQ(baldTexture.type(), CV_8UC3);
    CHECK_EQ(hairTexture.type(), CV_8UC3);
    CHECK_EQ(hairMask.type(), CV_32FC1);
    CHECK(baldTexture.size() == hairTexture.size() && baldTexture.size() == hairMask.size())
        << "textures and hair mask differ in size";
    // A fresh buffer, so neither input texture is changed by the blend.
    cv::Mat texture(baldTexture.size(), CV_8UC3);
    for (int y = 0; y < texture.rows; ++y) {
        const cv::Vec3b* bald = baldTexture.ptr<cv::Vec3b>(y);
        const cv::Vec3b* hair = hairTexture.ptr<cv::Vec3b>(y);
        const float* mask = hairMask.ptr<float>(y);
        cv::Vec3b* out = texture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < texture.cols; ++x) {
            // The mask is clamped per pixel; for example, w = 0.25 with bald 200 and hair 40 gives
            // 200 * 0.75 + 40 * 0.25 = 160, and a mask of 1.3 gives the hair value alone.
            const float w = std::min(1.f, std::max(0.f, mask[x]));
            for (int c = 0; c < 3; ++c) {
                out[x][c] = cv::saturate_cast<uchar>(bald[x][c] * (1.f - w) + hair[x][c] * w);
            }
        }
    }
    return texture;
}

namespace {

double secondsSince(int64_t startTicks) {
    return static_cast<double>(cv::getTickCount() - startTicks) / cv::getTickFrequency();
}

// Takes the head network's six images, checks them and chooses the texture and the
// geometry image of the head (0.5, 0.51).
void takeHeadPredictions(HeadPipelineRun& run) {
    // These references alias the run's own images, so the checks below see the network's output
    // before it is rescaled.
    const HeadPipelineParameters& parameters = run.params;
    const cv::Mat& predictedHairTexture = run.hairTexture;
    const cv::Mat& predictedFullGeometry = run.fullGeometry;
    const cv::Mat& predictedBaldTexture = run.baldTexture;
    const cv::Mat& predictedBaldGeometry = run.baldGeometry;
    const cv::Mat& predictedHairMask = run.hairMask;
    const cv::Mat& predictedHairMaskForHaircut = run.haircutMask;
    // Any image of the wrong size or type fails a check here, after the network has already run.
    CHECK_EQ(predictedHairTexture.size(), parameters.cylinderPipelineParameters.cylinderWithHatTextureImageSize);
    CHECK_EQ(predictedFullGeometry.size(), parameters.cylinderPipelineParameters.cylinderWithHatGeometryImageSize);
    CHECK_EQ(predictedBaldTexture.size(), parameters.cylinderPipelineParameters.cylinderWithHatTextureImageSize);
    CHECK_EQ(predictedBaldGeometry.size(), parameters.cylinderPipelineParameters.cylinderWithHatGeometryImageSize);
    CHECK_EQ(predictedHairMask.size(), parameters.cylinderPipelineParameters.cylinderWithHatTextureImageSize);
    CHECK_EQ(predictedHairMaskForHaircut.size(), parameters.cylinderPipelineParameters.cylinderWithHatTextureImageSize);
    CHECK_EQ(predictedHairTexture.type(), CV_8UC3);
    CHECK_EQ(predictedBaldTexture.type(), CV_8UC3);
    CHECK_EQ(predictedFullGeometry.type(), CV_32FC1);
    CHECK_EQ(predictedBaldGeometry.type(), CV_32FC1);
    CHECK_EQ(predictedHairMask.type(), CV_32FC1);
    CHECK_EQ(predictedHairMaskForHaircut.type(), CV_32FC1);

    // The network's geometry is three times the head's scale.
    const double oneThird = static_cast<double>(1.0f / 3.0f);
    // The factor is 1/3 computed in float precision and then widened to double.
    run.fullGeometry *= oneThird;
    run.baldGeometry *= oneThird;
}

// Drops only the run's references; texture and geometryImage, set beforehand, still share the data
// they were assigned from.
void releasePredictions(HeadPipelineRun& run) {
    run.hairTexture.release();
    run.fullGeometry.release();
    run.baldTexture.release();
    run.baldGeometry.release();
    run.hairMask.release();
    run.haircutMask.release();
}

}  // namespace

int predictHead(HeadPipelineRun& run) {
    const HeadPipelineParameters& params = run.params;
    const HeadPipelineInternalParameters& internal = *run.internal;

    // Haircuts and the template stage.
    HaircutPlan plan = planHaircuts(params, internal);
    run.haircuts = std::move(plan.library);
    run.generatedHaircutRequested = plan.generated;
    run.generatedHaircutName = plan.generatedName;
    run.templateStage = plan.templateStage;

    // Hair colour: the brows stand in when no hair colour can be measured, and a head
    // without measurable hair gets no generated haircut.
    run.hairColor = cv::Scalar();
    run.hairless = false;
    // A bald-head subtype with no hair colour or haircut prediction requested and no generated
    // haircut skips measuring, and hairColor stays all zero.
    if (params.modelInfoHairColor || params.modelInfoPredictHaircut || run.generatedHaircutRequested ||
        !internal.baldHead) {
        const bool predictHaircut = params.modelInfoPredictHaircut;
        run.hairColor = computeHairColor(run.photo, run.landmarks, predictHaircut ? &run.predictedHaircutName : nullptr,
                                         predictHaircut ? &run.haircutScores : nullptr);
        // With no usable colour, the brows are used only when the hair colour is reported;
        // otherwise the invalid measurement stays in hairColor. Either way the head is treated as
        // hairless and loses the generated haircut.
        if (!isHairColorValid(run.hairColor)) {
            if (params.modelInfoHairColor) {
                run.hairColor = estimateBrowsColor(run.photo, run.landmarks);
            }
            run.generatedHaircutRequested = false;
            run.hairless = true;
        }
    }
    // Taken after the hairless fallback, so a head without a usable measurement hands the network
    // either the requested colour or the brows' or invalid value.
    const cv::Scalar networkColor = networkHairColor(params.hairColor, run.hairColor);
    run.progress(0.05f);

    if (params.enhanceLighting) {
        const int64_t start = cv::getTickCount();
        // Relighting edits run.roi in place, before the network reads it.
        relightPortrait(run.roi);
        // What lay outside the photo stays neutral grey.
        run.roi.setTo(cv::Scalar(127, 127, 127), run.outsidePhotoMask);
        LOG(INFO) << "Lighting removal time: " << secondsSince(start);
    }

    // Yaw, from the photo's landmarks.
    bool rotationCorrection = false;
    {
        const int64_t start = cv::getTickCount();
        const YRotationAnglePredictor yawPredictor;
        const float angle = yawPredictor.predictYRotationAngleByFacialLandmarks(run.landmarks);
        LOG(INFO) << "Predicted angle of Y rotation: " << angle;
        if (isYRotationCorrectionNeeded(angle, params.yRotationThreshold)) {
            LOG(INFO) << "Correction of the Y rotation should be applied";
            rotationCorrection = true;
        }
        LOG(INFO) << "Y rotation checking time: " << secondsSince(start);
    }

    cv::TickMeter networkTime;
    networkTime.start();
    // The output folder is requested only when a server is used, so a local run does not trigger
    // beforeFirstFile here.
    const int network = runHeadPipelineInference(
        run.roi, networkColor, rotationCorrection, run.hairTexture, run.fullGeometry, run.baldTexture, run.baldGeometry,
        run.hairMask, run.haircutMask, params.cylinderPipelineParameters.cylinderWithHatGeometryImageSize,
        // note: only an inference server exchanges files, through the output folder.
        run.inferenceServer.empty() ? std::string() : run.outputFolderForWriting(), run.inferenceServer);
    // The run ends here with the network's code, before the predictions are checked or released,
    // and progress stays at 0.05.
    if (network != 0) {
        return network;
    }
    takeHeadPredictions(run);
    networkTime.stop();
    LOG(INFO) << "dl time with overhead: " << networkTime.getTimeSec() << "s";
    run.progress(0.5f);

    // Texture and geometry image of the head.
    if (run.hairless || internal.baldHead) {
        run.geometryImage = run.baldGeometry;
        run.texture = run.baldTexture;
        if (run.generatedHaircutRequested) {
            // The generated haircut's thread takes four of the others; they stay until
            // it has been joined. The texture is edited below, so the bald texture's own
            // reference goes.
            run.baldTexture.release();
        } else {
            releasePredictions(run);
        }
    } else {
        run.geometryImage = run.fullGeometry;
        // Only the hair-bearing path blends in the hair texture through the hair mask; the
        // geometry is the full one.
        run.texture = blendHairTexture(run.baldTexture, run.hairTexture, run.hairMask);
        releasePredictions(run);
    }
    run.progress(0.51f);

    finishHeadTexture(run.texture, params);
    run.progress(0.52f);
    return 0;
}

}  // namespace vantor
