/*
 * Checks the internal parameters that each pipeline subtype produces. The constructor fills a
 * record from a subtype, and describe turns every field into text. Each subtype's expected map is
 * the baseline with that subtype's overrides laid over it. Because the whole map is compared, a
 * change to any field fails, not only a change to the overridden ones.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "pipeline/internal_parameters.h"

namespace {

using Fields = std::map<std::string, std::string>;

// Streams the value as it is: bools print as 0 or 1, and floats print with the stream's default
// six significant digits, which is why expectations read "151.95" or "0.0001".
template <typename T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The matrix is reshaped to one channel and one row, so a 3 x 1 vector prints as "[a, b, c]".
std::string text(const cv::Mat& m) {
    std::ostringstream out;
    out << m.reshape(1, 1);
    return out.str();
}

// Each name is followed by ';', so an empty list gives "" and a single name gives "body;".
std::string text(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& n : names) joined += n + ";";
    return joined;
}

// Every field as text, so that a whole record can be compared with an expectation.
Fields describe(const HeadPipelineInternalParameters& p) {
    // A new field of the record goes unchecked until it is added both here and to baseline().
    return {
        {"regularizationNeighborhoodDistance", text(p.regularizationNeighborhoodDistance)},
        {"regularizationWeight", text(p.regularizationWeight)},
        {"mergeCoincidentVertices", text(p.mergeCoincidentVertices)},
        {"useAlignedNicpTemplate", text(p.useAlignedNicpTemplate)},
        {"templateSkinColor", text(p.templateSkinColor)},
        {"secondTemplateSkinColor", text(p.secondTemplateSkinColor)},
        {"additionalTextureNames", text(p.additionalTextureNames)},
        {"skinColorFlag", text(p.skinColorFlag)},
        {"hueSkinRecoloring", text(p.hueSkinRecoloring)},
        {"fitTemplate", text(p.fitTemplate)},
        {"mergeWithTemplate", text(p.mergeWithTemplate)},
        {"decomposeFittedMesh", text(p.decomposeFittedMesh)},
        {"baldHead", text(p.baldHead)},
        {"allowEyeRecoloring", text(p.allowEyeRecoloring)},
        {"recolorSkin", text(p.recolorSkin)},
        {"useHaircutTemplate", text(p.useHaircutTemplate)},
        {"invertSkinBlendingMask", text(p.invertSkinBlendingMask)},
        {"skinBlendingSize", text(p.skinBlendingSize)},
        {"skinBlendingFirstFloat", text(p.skinBlendingFirstFloat)},
        {"skinBlendingSecondFloat", text(p.skinBlendingSecondFloat)},
        {"useSeamEdges", text(p.useSeamEdges)},
        {"skinBlendingFirstFlag", text(p.skinBlendingFirstFlag)},
        {"skinBlendingSecondFlag", text(p.skinBlendingSecondFlag)},
        {"textureTransferMode", text(p.textureTransferMode)},
        {"templatePose.rvec", text(p.templatePose.getRvec())},
        {"templatePose.tvec", text(p.templatePose.getTvec())},
        {"meshScale", text(p.meshScale)},
        {"createLod", text(p.createLod)},
        {"skeletonSupported", text(p.skeletonSupported)},
        {"skinFillRect", text(p.skinFillRect)},
    };
}

// The defaults every subtype starts from, with recolorSkin set.
Fields baseline() {
    // BUST_STATIC and BUST_MOBILE override recolorSkin back to 0.
    return {
        {"regularizationNeighborhoodDistance", "0.001"}, {"regularizationWeight", "0.0001"},
        {"mergeCoincidentVertices", "0"}, {"useAlignedNicpTemplate", "0"},
        {"templateSkinColor", "[140, 170, 220, 0]"}, {"secondTemplateSkinColor", "[nan, 0, 0, 0]"},
        {"additionalTextureNames", ""}, {"skinColorFlag", "1"}, {"hueSkinRecoloring", "0"}, {"fitTemplate", "1"},
        {"mergeWithTemplate", "0"}, {"decomposeFittedMesh", "0"}, {"baldHead", "1"}, {"allowEyeRecoloring", "0"},
        {"recolorSkin", "1"}, {"useHaircutTemplate", "0"}, {"invertSkinBlendingMask", "0"},
        {"skinBlendingSize", "[512 x 512]"}, {"skinBlendingFirstFloat", "1"}, {"skinBlendingSecondFloat", "0.0001"},
        {"useSeamEdges", "0"}, {"skinBlendingFirstFlag", "0"}, {"skinBlendingSecondFlag", "0"},
        {"textureTransferMode", "0"}, {"templatePose.rvec", "[0, 0, 0]"}, {"templatePose.tvec", "[0, 0, 0]"},
        {"meshScale", "1"}, {"createLod", "0"}, {"skeletonSupported", "0"}, {"skinFillRect", "[0 x 0 from (0, 0)]"},
    };
}

}  // namespace

TEST(HeadPipelineInternalParameters, OverridesPerSubtype) {
    // Shared by the two TINDRA variants, which add only their own pair of skin colours.
    const Fields tindra = {{"regularizationWeight", "0.001"}, {"allowEyeRecoloring", "1"}, {"useSeamEdges", "1"},
                           {"skinBlendingSize", "[1024 x 1024]"}, {"useAlignedNicpTemplate", "1"},
                           {"textureTransferMode", "8"}, {"skinColorFlag", "0"}, {"decomposeFittedMesh", "1"},
                           {"additionalTextureNames", "eyes_texture;"}, {"useHaircutTemplate", "1"}};
    // The legacy male and female body subtypes expect identical values, as do the two UMA2 and the
    // two QUELT subtypes.
    const Fields legacyBody = {{"templateSkinColor", "[124, 145, 178, 0]"}, {"useHaircutTemplate", "1"},
                               {"invertSkinBlendingMask", "1"}, {"skinBlendingSecondFloat", "0.001"},
                               {"additionalTextureNames", "body;"}, {"templatePose.rvec", "[0.05, 0, 0]"},
                               {"templatePose.tvec", "[0, 0, -0.08]"}};
    const Fields uma = {{"templateSkinColor", "[151.95, 168.05, 201.726, 0]"}, {"useHaircutTemplate", "1"},
                        {"decomposeFittedMesh", "1"}, {"regularizationNeighborhoodDistance", "0.002"},
                        {"mergeCoincidentVertices", "1"}, {"useAlignedNicpTemplate", "1"},
                        {"skinBlendingSize", "[512 x 256]"}, {"useSeamEdges", "1"},
                        {"additionalTextureNames", "body_texture;"}};
    const Fields quelt = {{"allowEyeRecoloring", "1"}, {"useSeamEdges", "1"}, {"hueSkinRecoloring", "1"},
                          {"invertSkinBlendingMask", "1"}, {"useHaircutTemplate", "1"}};
    // with copies base and overwrites or adds each key of more. For example, with(baseline(),
    // {{"meshScale", "1.05"}}) differs from the baseline only in meshScale.
    auto with = [](Fields base, const Fields& more) {
        for (const auto& f : more) base[f.first] = f.second;
        return base;
    };
    // TINDRA_AUTO and the out-of-list value 15 both expect the plain baseline.
    const std::vector<std::pair<int, Fields>> rows = {
        {BUST_STATIC, {{"fitTemplate", "0"}, {"baldHead", "0"}, {"recolorSkin", "0"}}},
        {BUST_MOBILE,
         {{"fitTemplate", "0"}, {"mergeWithTemplate", "1"}, {"allowEyeRecoloring", "1"}, {"createLod", "1"},
          {"skeletonSupported", "1"}, {"recolorSkin", "0"}}},
        {HEAD_MOBILE, {{"allowEyeRecoloring", "1"}, {"useSeamEdges", "1"}}},
        {HEAD_LEGACY,
         {{"templateSkinColor", "[124, 145, 178, 0]"}, {"templatePose.rvec", "[0.05, 0, 0]"}, {"meshScale", "1.05"}}},
        {OFFLINE_INTERNATIONAL_LEGACY_WITH_FEMALE_BODY, legacyBody},
        {OFFLINE_INTERNATIONAL_LEGACY_WITH_MALE_BODY, legacyBody},
        {UMA2_MALE, uma},
        {UMA2_FEMALE, uma},
        {CORVALE_UNIFIED,
         {{"templateSkinColor", "[124, 145, 178, 0]"}, {"useHaircutTemplate", "1"}, {"hueSkinRecoloring", "1"}}},
        {TINDRA_MALE, with(tindra, {{"templateSkinColor", "[102.038, 134.242, 197.439, 0]"},
                                    {"secondTemplateSkinColor", "[61.2563, 80.223, 120.029, 0]"}})},
        {TINDRA_FEMALE, with(tindra, {{"templateSkinColor", "[163.438, 202.539, 242.876, 0]"},
                                      {"secondTemplateSkinColor", "[66.3698, 79.0207, 102.99, 0]"}})},
        {TINDRA_AUTO, {}},  // never resolved here: not the values of either variant
        {QUELT_MALE, quelt},
        {QUELT_FEMALE, quelt},
        {NEMBLE_WATERTIGHT,
         {{"templateSkinColor", "[110.296, 129.878, 168.478, 0]"}, {"useAlignedNicpTemplate", "1"},
          {"mergeCoincidentVertices", "1"}, {"invertSkinBlendingMask", "1"},
          {"skinFillRect", "[1536 x 512 from (0, 1536)]"}}},
        {15, {}},
    };
    for (const auto& row : rows) {
        // The cast lets the plain int 15 through as a subtype.
        const HeadPipelineInternalParameters p(static_cast<HeadPipelineSubtype>(row.first));
        // The subtype is printed on failure, so a row can be told apart from the others.
        EXPECT_EQ(describe(p), with(baseline(), row.second)) << "subtype " << row.first;
    }
}
