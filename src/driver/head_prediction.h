// Decisions of the driver around the head network: which hair colour is trusted and
// given to the network, and how the hair and bald predictions are combined.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

class HeadPipelineParameters;
class HeadPipelineInternalParameters;

namespace vantor {

// The haircuts a run produces. Requested haircuts count only on bald-head subtypes:
// "base/generated" (or "base\\generated") asks for the generated haircut (the last such
// entry names it); every other entry goes to `library` in order.
struct HaircutPlan {
    std::vector<std::string> library;  // requested haircuts other than the generated one
    bool generated = false;            // the generated haircut is requested
    std::string generatedName;         // the entry that asked for it
    bool templateStage = false;        // fitting, merging or library haircuts: the template stage runs
};

HaircutPlan planHaircuts(const HeadPipelineParameters& params, const HeadPipelineInternalParameters& internal);

// A measured hair colour is usable when its first component is not negative and the
// Euclidean norm of its four components is at least 1.
bool isHairColorValid(const cv::Scalar& color);

// The colour handed to the head network: `requested` when none of its first three
// components is NaN, else `measured`.
cv::Scalar networkHairColor(const cv::Scalar& requested, const cv::Scalar& measured);

// The texture of a head with its hair: a new CV_8UC3 image whose every channel is
// bald * (1 - w) + hair * w rounded to the nearest integer and saturated, w being the
// CV_32FC1 `hairMask` clamped to [0, 1]. All three inputs have one size.
cv::Mat blendHairTexture(const cv::Mat& baldTexture, const cv::Mat& hairTexture, const cv::Mat& hairMask);

// Stylises `texture` as a whole when "slightly_cartoonish_texture" is set, then stamps
// the watermarks when "with_watermarks" is set: the default one when no names are
// listed, else each listed one in order.
void finishHeadTexture(cv::Mat& texture, const HeadPipelineParameters& params);

}  // namespace vantor
