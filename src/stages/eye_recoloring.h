// Parametric eyes on the fitted head's texture: two alternative schemes.
//
// Both take the sclera and iris colours from the parameters ("eye_sclera_color",
// "eye_iris_color") when set (no component NaN), else from the colours measured in the
// photo. Colours are BGR in 8-bit units.
#pragma once

#include <string>

#include <opencv2/core.hpp>

class HeadPipelineParameters;

namespace vantor {

// Recolours the template eye texture ("template_eyes.png" of `templateFolder`, 8-bit
// BGR, at least 257 x 132) with recolorEyes and pastes it onto both eyes of `texture`
// (8-bit BGR, at least the size of "template_eyes_mask.png"): every eye texel of the
// mask first takes the recoloured texture's colour at (256, 131); texels within 150
// pixels of the nearer eye centre ((1724, 1505) or (1375, 1794), the first on a tie)
// then take the recoloured texture sampled about its centre through a radial lens
// (magnification 2.142857 up to radius 70, falling to 0.6666667 at radius 150). The
// samples are truncated and saturated to 0..255.
void runRecolorEyesV1(const std::string& templateFolder, const HeadPipelineParameters& parameters,
                      cv::Mat& texture, const cv::Scalar& scleraColor, const cv::Scalar& irisColor, bool addGlare,
                      bool addEyelidShadow);

// Recolours the eye texels of `texture` (8-bit BGR, at least 2048 x 2048) in place
// under "template_eyes_mask.png" of `folder` (CV_8UC1, 2048 x 2048): 255 marks the
// iris, shifted from the template iris colour towards the iris colour (less on dark
// texels), 1..254 the sclera, blended towards the sclera colour with the texel's own
// colour weighted by m / 255. Measured colours are first brightened to at least 0.75
// (sclera) and 0.5 (iris) of full scale in their brightest component. All checks run
// before any texel changes.
void runRecolorEyesV2(const std::string& folder, const HeadPipelineParameters& parameters, cv::Mat& texture,
                      const cv::Scalar& scleraColor, const cv::Scalar& irisColor);

}  // namespace vantor
