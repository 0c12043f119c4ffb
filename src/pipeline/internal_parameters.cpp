/*
 * Sets the subtype-dependent internal settings of the head pipeline. The constructor starts from
 * the members' declared values. It makes the fill rectangle empty, puts NaN in the second template
 * skin colour and switches skin recolouring on. A switch on the subtype then overrides individual
 * fields. Most branches set the template skin colour, whether the haircut template is used, the
 * seam and merge options and the names of the extra textures. The branches share no state other
 * than the record they write.
 */
#include "pipeline/internal_parameters.h"

#include <limits>

HeadPipelineInternalParameters::HeadPipelineInternalParameters(const HeadPipelineSubtype& subtype)
    : secondTemplateSkinColor(std::numeric_limits<double>::quiet_NaN(), 0, 0, 0), skinFillRect(0, 0, 0, 0) {
    // Every subtype but the two bust ones rebuilds the template's skin colour.
    recolorSkin = true;
    // One colour serves the "head" legacy subtype, both offline legacy subtypes and the "corvale"
    // subtype.
    const cv::Scalar legacySkinColor(124, 145, 178, 0);
    switch (subtype) {
        case BUST_STATIC:
            fitTemplate = false;
            baldHead = false;
            recolorSkin = false;
            break;
        case BUST_MOBILE:
            fitTemplate = false;
            mergeWithTemplate = true;
            allowEyeRecoloring = true;
            createLod = true;
            skeletonSupported = true;
            recolorSkin = false;
            break;
        case HEAD_MOBILE:
            allowEyeRecoloring = true;
            useSeamEdges = true;
            break;
        case HEAD_LEGACY:
            templateSkinColor = legacySkinColor;
            templatePose.setRvec(0.05, 0, 0);
            meshScale = 1.05f;
            break;
        case OFFLINE_INTERNATIONAL_LEGACY_WITH_FEMALE_BODY:
        case OFFLINE_INTERNATIONAL_LEGACY_WITH_MALE_BODY:
            templateSkinColor = legacySkinColor;
            useHaircutTemplate = true;
            invertSkinBlendingMask = true;
            skinBlendingSecondFloat = 0.001f;
            additionalTextureNames = {"body"};
            templatePose.setRvec(0.05, 0, 0);
            templatePose.setTvec(0, 0, -0.08);
            break;
        case UMA2_MALE:
        case UMA2_FEMALE:
            templateSkinColor = cv::Scalar(151.95, 168.05, 201.726, 0);
            useHaircutTemplate = true;
            decomposeFittedMesh = true;
            regularizationNeighborhoodDistance = 0.002f;
            mergeCoincidentVertices = true;
            useAlignedNicpTemplate = true;
            skinBlendingSize = cv::Size(512, 256);
            useSeamEdges = true;
            additionalTextureNames = {"body_texture"};
            break;
        case CORVALE_UNIFIED:
            templateSkinColor = legacySkinColor;
            useHaircutTemplate = true;
            hueSkinRecoloring = true;
            break;
        case TINDRA_MALE:
        case TINDRA_FEMALE:
            // Both "tindra" subtypes share every setting below; only the pair of template skin
            // colours depends on the gender.
            if (subtype == TINDRA_MALE) {
                templateSkinColor = cv::Scalar(102.038, 134.242, 197.439, 0);
                secondTemplateSkinColor = cv::Scalar(61.2563, 80.223, 120.029, 0);
            } else {
                templateSkinColor = cv::Scalar(163.438, 202.539, 242.876, 0);
                secondTemplateSkinColor = cv::Scalar(66.3698, 79.0207, 102.99, 0);
            }
            regularizationWeight = 0.001f;
            allowEyeRecoloring = true;
            useSeamEdges = true;
            skinBlendingSize = cv::Size(1024, 1024);
            useAlignedNicpTemplate = true;
            textureTransferMode = 8;
            skinColorFlag = false;
            decomposeFittedMesh = true;
            additionalTextureNames = {"eyes_texture"};
            useHaircutTemplate = true;
            break;
        case QUELT_MALE:
        case QUELT_FEMALE:
            allowEyeRecoloring = true;
            useSeamEdges = true;
            hueSkinRecoloring = true;
            invertSkinBlendingMask = true;
            useHaircutTemplate = true;
            break;
        case NEMBLE_WATERTIGHT:
            templateSkinColor = cv::Scalar(110.296, 129.878, 168.478, 0);
            useAlignedNicpTemplate = true;
            mergeCoincidentVertices = true;
            invertSkinBlendingMask = true;
            // The rectangle starts at column 0, row 1536, and is 1536 wide and 512 tall, so it
            // covers rows 1536 to 2047.
            skinFillRect = cv::Rect(0, 1536, 1536, 512);
            break;
        // An unlisted value gets no override, so for it only recolorSkin = true differs from the
        // members' declared values.
        default:  // "tindra/auto" is resolved before the record is built; unknown values
            break;
    }
}
