/*
 * Pins the exact string values of the filenames constants and the width-then-height order of the
 * cv::Size constants from image_sizes. A change to any spelling or size makes these comparisons
 * fail.
 */
#include <gtest/gtest.h>

#include "core/filenames.h"
#include "core/image_sizes.h"

TEST(FileNames, ComposedHaircutNames) {
    EXPECT_EQ(filenames::generatedHaircutName, "base/generated");
    // The Reserve name uses a backslash separator; the literal "\\" is one character, so both
    // names are 14 characters long.
    EXPECT_EQ(filenames::generatedHaircutNameReserve, "base\\generated");
    EXPECT_EQ(filenames::generatedHaircutName.size(), 14u);
    EXPECT_EQ(filenames::generatedHaircutNameReserve.size(), 14u);
    EXPECT_EQ(filenames::generatedHaircutNameReserve[4], '\\');
}

TEST(FileNames, EntriesWhoseSpellingMatters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {filenames::danv2Stage0, "danv2_stage1r.bin"},
        {filenames::danv2MeanShape1, "danv2_mean_shape2.csv"},
        {filenames::danv2Config1, "danv2_config2.json"},
        {filenames::LODFolder, "LOD"},
        {filenames::ambientOcclusionsMaskFilename, "AO.jpg"},
        {filenames::avatarMeshFilename, "model.ply"},
        {filenames::avatarTextureFilename, "model.jpg"},
        {filenames::avatarInfoFilename, "model.json"},
        {filenames::blendshapesFolder, "blendshapes"},
        {filenames::deepLearingResourcesFolder, "deep_learning"},
        {filenames::faceAnalysisResourcesFolder, "face_analysis"},
        {filenames::additionalTextureEyesParametersfilename, "params.json"},
        {filenames::parametersJsonFilename, "parameters.json"},
        {filenames::watermarkMask, "mask.png"},
        {filenames::additionalTextureMaskName, "mask.png"},
        {filenames::haircutTextureMaskFilename, "mask.png"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(value, expected);
    }
    // Equal values stay distinct constants.
    EXPECT_NE(&filenames::watermarkMask, &filenames::additionalTextureMaskName);
}

TEST(ImageSizes, WidthThenHeight) {
    // cv::Size takes width first, so 2592 is the width and 1936 the height.
    EXPECT_EQ(IMAGE_SIZE_5MP, cv::Size(2592, 1936));
    EXPECT_EQ(IMAGE_SIZE_BORDERED_FHD, cv::Size(1920, 1440));
    EXPECT_EQ(IMAGE_SIZE_QVGA.width, 320);
    EXPECT_EQ(IMAGE_SIZE_12MP.height, 3024);
}
