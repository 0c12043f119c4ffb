/*
 * Paints parametric eyes into a head texture in one of two ways. V1 recolours a separate eye
 * template with recolorEyes, then fills each masked texel with a probe colour and, near either eye
 * centre, with a lens-distorted sample of that template. V2 keeps the texture's own eye texels and
 * moves them in place: it shifts iris texels by a colour difference and blends sclera texels
 * towards a target colour. Both read their templates through the shared resource manager. Both use
 * a parameter colour only when none of its components is NaN, and otherwise use the measured one.
 */
#include "stages/eye_recoloring.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/check.h"
#include "core/filenames.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/recoloring_eyes_parameters.h"
#include "resources/resource_manager.h"
#include "resources/resource_utils.h"
#include "texture/recoloring.h"
#include "utils/path_join.h"
#include "utils/subpixel_sampling.h"

// The extra macro level expands OpenCV's type macros before CHECK stringises them.
#define STAGE_CHECK(condition) CHECK(condition)

namespace vantor {
namespace {

// Eye centres of the avatar texture (column, row) and the lens radii.
constexpr int kEye1X = 1724, kEye1Y = 1505;
constexpr int kEye2X = 1375, kEye2Y = 1794;
constexpr float kInnerRadius = 70.0f;
constexpr float kOuterRadius = 150.0f;
constexpr float kInnerLens = 2.142857f;
constexpr float kOuterLens = 0.6666667f;
// Position read from the recoloured template; the size check in V1 keeps it inside the image.
const cv::Point kProbe(256, 131);

constexpr int kMaskSideV2 = 2048;
constexpr double kScleraFloor = 0.75;
constexpr double kIrisFloor = 0.5;
// Reference iris colour that V2 subtracts from the target iris to get the per-channel shift; the
// fourth component is never used.
const cv::Scalar kTemplateIris(38.25, 38.25, 41.38, 0.0);

// One NaN channel is enough to make the colour unset, so the measured colour is used instead.
bool isSet(const cv::Scalar& color) {
    for (int c = 0; c < 4; ++c)
        if (std::isnan(color[c])) return false;
    return true;
}

cv::Mat readImage(const std::string& name) {
    std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
    return resourceToImage(*resource, -1);
}

// NaN and non-positive values map to 0 through the negated comparison. Larger values are
// truncated, not rounded, so 12.9 becomes 12, and they are capped at 255.
uchar truncateToByte(double v) {
    if (!(v > 0.0)) return 0;
    return static_cast<uchar>(std::min(std::trunc(v), 255.0));
}

}  // namespace

void runRecolorEyesV1(const std::string& templateFolder, const HeadPipelineParameters& parameters,
                      cv::Mat& texture, const cv::Scalar& scleraColor, const cv::Scalar& irisColor, bool addGlare,
                      bool addEyelidShadow) {
    const cv::Scalar sclera = isSet(parameters.eyeScleraColor) ? parameters.eyeScleraColor : scleraColor;
    const cv::Scalar iris = isSet(parameters.eyeIrisColor) ? parameters.eyeIrisColor : irisColor;

    cv::Mat eyeTexture = readImage(pathJoin(templateFolder, filenames::eyesTemplateTextureFilename));
    STAGE_CHECK(eyeTexture.type() == CV_8UC3);
    CHECK(eyeTexture.cols > kProbe.x && eyeTexture.rows > kProbe.y) << "Eye texture too small: " << eyeTexture.size();
    RecoloringEyesParameters eyeParameters{std::string()};
    eyeParameters.addGlare = addGlare;
    eyeParameters.addEyelidShadow = addEyelidShadow;
    // Recolouring runs on the template before the probe is read, so the probe colour already
    // carries the new iris and sclera.
    recolorEyes(eyeTexture, iris, sclera, eyeParameters);
    const cv::Vec3b probe = eyeTexture.at<cv::Vec3b>(kProbe);

    const cv::Mat mask = readImage(pathJoin(templateFolder, filenames::eyesTemplateMaskFilename));
    STAGE_CHECK(mask.type() == CV_8UC1);
    STAGE_CHECK(texture.type() == CV_8UC3);
    CHECK(texture.cols >= mask.cols && texture.rows >= mask.rows)
        << "Texture " << texture.size() << " smaller than the eye mask " << mask.size();

    // The lens samples around the template's own centre, for example (256, 256) for a 512 x 512
    // template, so one template serves both eye centres.
    const int centreX = eyeTexture.cols / 2;
    const int centreY = eyeTexture.rows / 2;
    // Only the mask's extent is walked; texels of the texture beyond it stay untouched.
    for (int i = 0; i < mask.rows; ++i) {
        const uchar* m = mask.ptr<uchar>(i);
        cv::Vec3b* out = texture.ptr<cv::Vec3b>(i);
        for (int j = 0; j < mask.cols; ++j) {
            if (m[j] == 0) continue;
            out[j] = probe;
            const float d1 = static_cast<float>(std::sqrt(double(j - kEye1X) * (j - kEye1X) + double(i - kEye1Y) * (i - kEye1Y)));
            const float d2 = static_cast<float>(std::sqrt(double(j - kEye2X) * (j - kEye2X) + double(i - kEye2Y) * (i - kEye2Y)));
            const bool first = d1 <= d2;
            const float distance = first ? d1 : d2;
            if (distance > kOuterRadius) continue;
            const int dx = j - (first ? kEye1X : kEye2X);
            const int dy = i - (first ? kEye1Y : kEye2Y);
            // Worked example: at distance 110, t = (110 - 70) / 80 = 0.5 and lens is about
            // 1.40476. An offset dx = 10 then samples 14 pixels from the template centre (cvRound
            // of 14.05).
            const float t = std::min(std::max((distance - kInnerRadius) / (kOuterRadius - kInnerRadius), 0.0f), 1.0f);
            const float lens = kInnerLens * (1.0f - t) + kOuterLens * t;
            // The scaled offset is rounded to whole pixels, so the interpolated read lands on
            // integer positions.
            const cv::Point2f at(static_cast<float>(centreX + cvRound(lens * static_cast<float>(dx))),
                                 static_cast<float>(centreY + cvRound(lens * static_cast<float>(dy))));
            const cv::Vec4d v = getInterpolatedValue(eyeTexture, at, nullptr);
            out[j] = cv::Vec3b(truncateToByte(v[0]), truncateToByte(v[1]), truncateToByte(v[2]));
        }
    }
}

void runRecolorEyesV2(const std::string& folder, const HeadPipelineParameters& parameters, cv::Mat& texture,
                      const cv::Scalar& scleraColor, const cv::Scalar& irisColor) {
    const cv::Mat eyesMask = readImage(pathJoin(folder, filenames::eyesTemplateMaskFilename));
    // The mask is walked row for row against a fixed 2048 square region of the texture, so its
    // size must match exactly.
    STAGE_CHECK(eyesMask.size() == cv::Size(2048, 2048));
    STAGE_CHECK(eyesMask.type() == CV_8UC1);

    cv::Scalar sclera = parameters.eyeScleraColor;
    if (!isSet(sclera)) {
        // Example: measured sclera (120, 150, 180) has brightest 180/255, about 0.706, which is
        // below 0.75. The factor of about 1.0625 lifts it to about (127.5, 159.4, 191.3), while a
        // brighter colour keeps factor 1. An all-black colour fails the check instead of dividing
        // by zero.
        const double valueOld = std::max({scleraColor[0], scleraColor[1], scleraColor[2]}) / 255.0;
        CHECK(valueOld > 0.0);
        const double factor = std::max(valueOld, kScleraFloor) / valueOld;
        sclera = scleraColor * factor;
    }
    cv::Scalar iris = parameters.eyeIrisColor;
    if (!isSet(iris)) {
        const double v = std::max({irisColor[0], irisColor[1], irisColor[2]}) / 255.0;
        CHECK(v > 0.0);
        const double factor = std::max(v, kIrisFloor) / v;
        iris = irisColor * factor;
    }

    STAGE_CHECK(texture.type() == CV_8UC3);
    // The region is a view, so writes through it land directly in texture.
    cv::Mat region = texture(cv::Rect(0, 0, kMaskSideV2, kMaskSideV2));

    // d is the per-channel amount added to fully light iris texels: the target minus the template
    // iris, less the saturation shift computed below.
    cv::Scalar d = iris - kTemplateIris;
    const float maxIris = static_cast<float>(std::max({iris[0], iris[1], iris[2]}));
    const float mean = static_cast<float>((iris[0] + iris[1] + iris[2]) / 3.0);
    if (maxIris > 0.0f && mean > 0.0f) {
        // Grey iris example: maxIris equals mean, so p = 1 and k = (1 - 1.2589254) / 0.2589254 =
        // -1. Every channel ratio is 1, so each shift term is 0 and d stays iris minus template.
        // The more the brightest channel stands above the mean, the larger k becomes.
        const float p = std::pow(10.0f, maxIris / mean - 1.0f);
        const float k = (p - 1.2589254f) / 0.2589254f;
        // f lies between 0.3 and 1 for non-negative colours; it is smallest when the third channel
        // is the brightest one.
        const float f = static_cast<float>(1.0 - (iris[2] / maxIris) * 0.7);
        cv::Scalar shift;
        for (int c = 0; c < 3; ++c) shift[c] = iris[c] * f * (1.0 - std::pow(iris[c] / maxIris, static_cast<double>(k)));
        // A zero channel with negative k gives pow(0, k) = inf and then 0 times -inf, which is
        // NaN. Such a shift is logged and dropped, and d stays unshifted.
        if (std::isnan(shift[0]) || std::isnan(shift[1]) || std::isnan(shift[2])) {
            LOG(ERROR) << "Wrong color shift: " << shift << " computed from color: " << iris;
        } else {
            for (int c = 0; c < 3; ++c) d[c] -= shift[c];
        }
    }

    for (int i = 0; i < region.rows; ++i) {
        const uchar* m = eyesMask.ptr<uchar>(i);
        cv::Vec3b* px = region.ptr<cv::Vec3b>(i);
        for (int j = 0; j < region.cols; ++j) {
            if (m[j] == 0) continue;
            cv::Vec3b& value = px[j];
            // Mask value 255 marks iris texels, and darker texels get only part of d: a brightest
            // channel of 51 gives lightness 0.5, and from 102 upwards the full d is added.
            // saturate_cast rounds and clamps to 0..255.
            if (m[j] == 255) {
                const double brightest = std::max({value[0], value[1], value[2]});
                const double lightness = std::min(2.5 * brightest / 255.0, 1.0);
                for (int c = 0; c < 3; ++c) value[c] = cv::saturate_cast<uchar>(value[c] + lightness * d[c]);
            } else {
                // Example: m = 128 gives a of about 0.502, so the result is roughly half the
                // texel's colour and half the sclera colour.
                const float a = static_cast<float>(m[j]) / 255.0f;
                for (int c = 0; c < 3; ++c) value[c] = cv::saturate_cast<uchar>(value[c] * a + sclera[c] * (1.0f - a));
            }
        }
    }
}

}  // namespace vantor
