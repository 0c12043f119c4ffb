#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "fitting/landmark_tables.h"

using vantor::kLandmarkTableRows;
using vantor::kNoLandmarkFace;
using vantor::landmarkTable;
using vantor::LandmarkTableKind;
using vantor::LandmarkTableRow;

namespace {

struct GivenRow {
    size_t landmark;
    LandmarkTableRow row;
};

// Rows measured on the real templates; the other rows of the two full-template tables
// are our own placement (face base + 7 i at the face centroid).
const std::vector<GivenRow> kMobileGiven = {
    {0, {20377, 0.342341989f, 0.0248026997f, 0.632856011f}},
    {4, {29, 0.57773298f, 0.408152997f, 0.0141148996f}},
    {8, {12665, 0.0369838998f, 0.946750998f, 0.0162652005f}},
    {57, {11151, 0.990971982f, 0.00480470015f, 0.00422332017f}},
    {67, {265, 0.591498971f, 0.171945006f, 0.236555994f}},
};
const std::vector<GivenRow> kLegacyGiven = {
    {0, {15733, 0.560877025f, 0.378105015f, 0.0610180981f}},
    {8, {14335, 0.982716978f, 0.0057703699f, 0.0115125002f}},
    {21, {16880, 0.0618475005f, 0.606867015f, 0.331285f}},
    {22, {9761, 0.0618476011f, 0.331285f, 0.606867015f}},
    {31, {13788, 0.0f, 0.0f, 1.0f}},
    {39, {11461, 0.073512502f, 0.933721006f, -0.00723318011f}},
    {42, {4340, 0.073512502f, -0.00723318011f, 0.933721006f}},
    {67, {14746, 0.218712002f, 0.163470998f, 0.617816985f}},
};

void expectRow(const LandmarkTableRow& actual, const LandmarkTableRow& expected, size_t landmark) {
    EXPECT_EQ(actual.face, expected.face) << "landmark " << landmark;
    EXPECT_EQ(actual.w0, expected.w0) << "landmark " << landmark;
    EXPECT_EQ(actual.w1, expected.w1) << "landmark " << landmark;
    EXPECT_EQ(actual.w2, expected.w2) << "landmark " << landmark;
}

// Every placed row: weights summing to 1, faces distinct and below the face count of the
// template the table belongs to.
void expectConsistent(LandmarkTableKind kind, size_t faceCount) {
    const LandmarkTableRow* table = landmarkTable(kind);
    std::set<size_t> faces;
    for (size_t i = 0; i < kLandmarkTableRows; ++i) {
        if (table[i].face == kNoLandmarkFace) continue;
        EXPECT_LT(table[i].face, faceCount) << "landmark " << i;
        EXPECT_TRUE(faces.insert(table[i].face).second) << "landmark " << i << " reuses face " << table[i].face;
        EXPECT_NEAR(table[i].w0 + table[i].w1 + table[i].w2, 1.0f, 2e-6f) << "landmark " << i;
    }
}

void expectTemplateTable(LandmarkTableKind kind, const std::vector<GivenRow>& given, size_t chosenBase) {
    const LandmarkTableRow* table = landmarkTable(kind);
    std::vector<bool> isGiven(kLandmarkTableRows, false);
    for (const GivenRow& g : given) {
        isGiven[g.landmark] = true;
        expectRow(table[g.landmark], g.row, g.landmark);
    }
    const float third = 1.0f / 3.0f;
    for (size_t i = 0; i < kLandmarkTableRows; ++i)
        if (!isGiven[i]) expectRow(table[i], {chosenBase + 7 * i, third, third, third}, i);
}

}  // namespace

TEST(LandmarkTables, FittingTableRows) {
    const LandmarkTableRow* table = landmarkTable(LandmarkTableKind::Nicp);
    // The jaw line and both outer brow ends have no face.
    for (size_t i = 0; i < kLandmarkTableRows; ++i)
        EXPECT_EQ(table[i].face == kNoLandmarkFace, i <= 17 || i == 26) << "landmark " << i;
    expectRow(table[18], {12289, 0.361568f, 0.518045f, 0.120387f}, 18);
    expectRow(table[31], {9504, 0.0f, 0.0f, 1.0f}, 31);
    expectRow(table[44], {14437, 0.213592f, 0.34279f, 0.443618f}, 44);
    expectRow(table[51], {2840, 0.173474f, 0.825917f, 0.000608852f}, 51);
    expectRow(table[67], {10362, 0.218714f, 0.16347f, 0.617817f}, 67);
    // A fitting template needs at least 14,438 faces to hold every row.
    expectConsistent(LandmarkTableKind::Nicp, 14438);
}

TEST(LandmarkTables, FullTemplateTablesKeepTheMeasuredRowsAndPlaceTheRest) {
    expectTemplateTable(LandmarkTableKind::Mobile, kMobileGiven, 21000);
    expectTemplateTable(LandmarkTableKind::Legacy, kLegacyGiven, 17100);
    // The full templates share the base head's face numbering (about 30,600 faces).
    expectConsistent(LandmarkTableKind::Mobile, 30000);
    expectConsistent(LandmarkTableKind::Legacy, 30000);
}

TEST(LandmarkTables, LegacyBrowEyeAndOuterLipRowsComeInMirroredPairs) {
    // Mirrored landmarks share the weights with the second and third corners swapped.
    const LandmarkTableRow* table = landmarkTable(LandmarkTableKind::Legacy);
    const std::vector<std::pair<size_t, size_t>> pairs = {
        {17, 26}, {18, 25}, {19, 24}, {20, 23}, {21, 22}, {36, 45}, {37, 44}, {38, 43}, {39, 42},
        {40, 47}, {41, 46}, {48, 54}, {49, 53}, {50, 52}, {59, 55}, {58, 56}};
    for (const auto& [left, right] : pairs) {
        EXPECT_NEAR(table[left].w0, table[right].w0, 1e-6f) << left << " / " << right;
        EXPECT_NEAR(table[left].w1, table[right].w2, 1e-6f) << left << " / " << right;
        EXPECT_NEAR(table[left].w2, table[right].w1, 1e-6f) << left << " / " << right;
    }
}
