#include "driver/head_prediction.h"

#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"

#include <algorithm>
#include <cmath>

#include "core/check.h"
#include "core/filenames.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "texture/texture_stylization.h"
#include "texture/watermark.h"

namespace vantor {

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
    plan.templateStage = internal.fitTemplate || internal.mergeWithTemplate || !plan.library.empty();
    return plan;
}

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
    const double norm = std::sqrt(color.dot(color));
    return !(color[0] < 0) && !(norm < 1.0);
}

cv::Scalar networkHairColor(const cv::Scalar& requested, const cv::Scalar& measured) {
    const bool given = !std::isnan(requested[0]) && !std::isnan(requested[1]) && !std::isnan(requested[2]);
    return given ? requested : measured;
}

cv::Mat blendHairTexture(const cv::Mat& baldTexture, const cv::Mat& hairTexture, const cv::Mat& hairMask) {
    CHECK_EQ(baldTexture.type(), CV_8UC3);
    CHECK_EQ(hairTexture.type(), CV_8UC3);
    CHECK_EQ(hairMask.type(), CV_32FC1);
    CHECK(baldTexture.size() == hairTexture.size() && baldTexture.size() == hairMask.size())
        << "textures and hair mask differ in size";
    cv::Mat texture(baldTexture.size(), CV_8UC3);
    for (int y = 0; y < texture.rows; ++y) {
        const cv::Vec3b* bald = baldTexture.ptr<cv::Vec3b>(y);
        const cv::Vec3b* hair = hairTexture.ptr<cv::Vec3b>(y);
        const float* mask = hairMask.ptr<float>(y);
        cv::Vec3b* out = texture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < texture.cols; ++x) {
            const float w = std::min(1.f, std::max(0.f, mask[x]));
            for (int c = 0; c < 3; ++c) {
                out[x][c] = cv::saturate_cast<uchar>(bald[x][c] * (1.f - w) + hair[x][c] * w);
            }
        }
    }
    return texture;
}

int predictHead(HeadPipelineRun& /*run*/) {
    // note: the head network stage and the stages after it are not wired in yet; the run
    // ends here without writing anything.
    LOG(ERROR) << "The head network stage is not part of this build: no avatar can be made.";
    return 14;
}

}  // namespace vantor
