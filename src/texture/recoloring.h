// Per-pixel recolouring of skin, eye, haircut and extra textures, and the writer of a
// colour into the model description.
//
// Colours are cv::Scalar in BGR order (0 blue, 1 green, 2 red) in 8-bit units held as
// doubles; a colour that was not measured or not given holds NaN and means "no
// change". Every written channel value is rounded to the nearest integer and clamped
// to 0..255. All checks run before any pixel is written.
#pragma once

#include <opencv2/core.hpp>

class RecoloringEyesParameters;

namespace Json {
class Value;
}

namespace vantor {

// Side of the parametric eye texture that recolorEyes accepts.
constexpr int eyeTextureSize = 512;

// Adds `colorShift * m / 255` to the first three channels of every pixel whose mask
// value m is non-zero; a fourth channel is kept. `texture` CV_8UC3 or CV_8UC4, `mask`
// CV_8UC1 of its size. A NaN shift component counts as 0. An empty (typed) texture logs
// "Empty texture!" at WARNING level and returns.
void recolorTexture(cv::Mat& texture, const cv::Mat& mask, const cv::Scalar& colorShift);

// Recolours the 512 by 512 CV_8UC3 parametric eye texture: pixels are shifted from the
// template's iris colour towards `irisColor` inside `irisMinRadius` of `eyeCenter`,
// from the template's sclera colour towards `scleraColor` beyond `irisMaxRadius`, and
// by a blend of both in between; dark pixels (the pupil) get a proportionally smaller
// shift. Dark iris colours receive an extra correction that keeps their hue. Optional
// eyelid shadow (upper part darkened) and glare (white spot at (230, 230), radius 5,
// fading out by radius 15). NaN colours give no shift.
void recolorEyes(cv::Mat& texture, const cv::Scalar& irisColor, const cv::Scalar& scleraColor,
                 const RecoloringEyesParameters& parameters);

// Eye recolouring of the tindra subtypes: only pixels whose `mask` (CV_8UC1) value is
// exactly 170 are shifted towards `irisColor`, brighter pixels more. `texture` CV_8UC3
// of the mask's size (both checked).
void recolorEyesTindra(cv::Mat& texture, const cv::Mat& mask, const cv::Scalar& irisColor,
                       const RecoloringEyesParameters& parameters);

// Moves the texture's mean colour to `hairColor`, softly (1/8 of the excess) holding
// pixels that would leave their own channel range. A grey texture becomes three-channel
// first. An empty texture logs "Empty texture!" at WARNING level; a hair colour with a
// NaN component leaves the colours unchanged.
void recolorHaircut(cv::Mat& texture, const cv::Scalar& hairColor);

// Replaces `value` by the object {"blue", "green", "red"} of the colour's first three
// components, each rounded and clamped to 0..255 (NaN gives 0).
void saveColor8UC3(Json::Value& value, const cv::Scalar& color);

}  // namespace vantor
