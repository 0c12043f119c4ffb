// Fixed per-subtype switches and constants of the head pipeline. No caller can set
// them: the driver builds one record from the resolved subtype ("tindra/auto" already
// replaced by its male or female variant) and the stages only read it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/pipeline_config.h"
#include "core/pose_rt.h"

class HeadPipelineInternalParameters {
public:
    // Every default, then the overrides of the subtype. "tindra/auto" and values above
    // "nemble/watertight" get the defaults with recolorSkin set.
    explicit HeadPipelineInternalParameters(const HeadPipelineSubtype& subtype);

    // Neighbourhood distance and weight of the NICP deformation transfer and of the
    // mesh regularisation.
    float regularizationNeighborhoodDistance = 0.001f;
    float regularizationWeight = 0.0001f;
    // Merge coincident template vertices after regularisation (seams, blendshapes too).
    bool mergeCoincidentVertices = false;
    // Also load "template_nicp_aligned.ply" for the NICP step.
    bool useAlignedNicpTemplate = false;
    // Skin colour the template texture was painted with (blue, green, red, 0).
    cv::Scalar templateSkinColor{140, 170, 220, 0};
    // Skin colour of "texture_2.jpg"; a NaN first component: no second texture.
    cv::Scalar secondTemplateSkinColor;
    // Extra body textures recoloured with the skin.
    std::vector<std::string> additionalTextureNames;
    bool skinColorFlag = true;          // mode switch of the skin colour measurement
    bool hueSkinRecoloring = false;     // hue/saturation/value shift instead of distance weighting
    bool fitTemplate = true;            // replace the reconstructed head by the fitted template
    bool mergeWithTemplate = false;     // keep the reconstruction, merge with the fitted template
    bool decomposeFittedMesh = false;   // skeleton or blendshape-coefficient decomposition
    bool baldHead = true;               // bald predictions; requested haircuts honoured only then
    bool allowEyeRecoloring = false;    // allows the parametric eye recolouring
    bool recolorSkin = false;           // measure the skin colour and rebuild the template's skin
    bool useHaircutTemplate = false;    // transform haircuts against "template_haircuts.ply"
    bool invertSkinBlendingMask = false;
    cv::Size skinBlendingSize{512, 512};  // working size of the texture blending
    float skinBlendingFirstFloat = 1.0f;
    float skinBlendingSecondFloat = 0.0001f;
    bool useSeamEdges = false;          // seam edge lists for the texture blending
    bool skinBlendingFirstFlag = false;
    bool skinBlendingSecondFlag = false;
    size_t textureTransferMode = 0;
    PoseRT templatePose;                // composed with the fitted head's similarity pose
    float meshScale = 1.0f;             // vertices of the fitted head are scaled unless exactly 1
    bool createLod = false;             // write the levels of detail
    bool skeletonSupported = false;     // allows adding the skeleton
    cv::Rect skinFillRect;              // painted with the skin colour; ignored when empty
};
