// Textures and masks of the templates, painted in texture space: every face is
// rasterised through its per-corner UVs and each covered texel is coloured from the
// surface point it shows (frame R) and the face's part.
#pragma once

#include <opencv2/core.hpp>

#include "head_mesh.h"

namespace kit {

// Default template skin colour (BGR).
const cv::Vec3b kTemplateSkin(140, 170, 220);

struct PaintedLayout {
    cv::Mat texture;        // 8-bit BGR: skin, brows, eyes, lips, nostrils, eyeballs
    // The texture of any skin colour s is s * skinWeight + overlay (per channel).
    cv::Mat skinWeight;     // CV_32FC1
    cv::Mat overlay;        // CV_32FC3

    cv::Mat textureFor(const cv::Vec3b& skin) const;
    cv::Mat templateMask;   // 8-bit: 255 where the photo's face goes (face window, eyes), 85 elsewhere
    cv::Mat skinBlending;   // 8-bit: 255 inside the face window, cosine ramp to 0 at its edge
                            // (the facial features are painted only where it is 255)
    cv::Mat ambientOcclusion;  // 8-bit BGR: 255 with soft darkening (>= 190) in creases
    cv::Mat lipsMask;       // 8-bit: 255 lips, 128 a ring around them, 85 elsewhere
    cv::Mat teethMask;      // 8-bit: 255 on a strip along the line between the lips, 0 elsewhere
};

// Paints the atlas of `mesh` (all faces need UVs) at the size of `eyes`, with the
// eyeballs' discs and strips where `eyes` puts them.
PaintedLayout paintLayout(const KitMesh& mesh, const cv::Vec3b& skin, const EyeLayout& eyes = kEyeLayoutA);

// Keeps the painted eyeballs of `eyes` through a road that moves every texel its skin
// blending mask leaves below full towards the skin colour (nemble's): their discs
// become full (255) in the skin blending mask and keep the template (85) in the
// template mask. Elsewhere the blend restores the painted discs over the
// photo's texture; there the photo's would stay.
void keepPaintedEyeballs(PaintedLayout& layout, const EyeLayout& eyes);

// The template head seen from the front in the canonical 512 x 512 face region (pixel
// centres at integer coordinates, as projectToRoi gives them), painted as the atlases
// are, on `background` where the head's cylinder part does not reach.
cv::Mat paintCanonicalFace(const cv::Vec3b& skin, const cv::Vec3b& background);

}  // namespace kit
