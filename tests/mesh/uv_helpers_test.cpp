/*
 * Checks the UV helpers: scaling UV coordinates between pixels and the unit range, rasterising UV
 * faces into 8-bit masks, finding an unused block of texture, and projecting a face into a cropped
 * mask. normalizeMapping and denormalizeMapping change a UvMapping in place. findFreeUvSpace and
 * findUvSpaceForColor look for texture not covered by a mesh's UV faces, and the colour variant
 * paints the block it finds. The fixture texturedWithCoveredRows covers a band of rows from the
 * top, so the free area is known in advance.
 */
#include <gtest/gtest.h>

#include "mesh/mesh.h"
#include "mesh/uv_helpers.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::Mesh;
using vantor::UvMapping;

TEST(UvHelpers, NormalizeUsesSinglePrecisionReciprocals) {
    UvMapping uv = {{cv::Point2d(512, 256), cv::Point2d(1, 1)}};
    // 512 / 1024 and 256 / 512 both give 0.5.
    vantor::normalizeMapping(uv, 1024, 512);
    EXPECT_EQ(uv[0][0], cv::Point2d(0.5, 0.5));

    UvMapping thirds = {{cv::Point2d(1, 1)}};
    vantor::normalizeMapping(thirds, 3, 3);
    // The reciprocal 1/3 is rounded to float and then widened, giving 0.3333333432674408 instead
    // of the double 1/3.
    EXPECT_EQ(thirds[0][0].x, 0.3333333432674408);

    UvMapping wide = {{cv::Point2d(500, 0)}};
    // The Mat overload takes the width from cols: 500 times the float reciprocal of 1000 gives
    // 0.5000000237487257.
    vantor::normalizeMapping(wide, cv::Mat(1, 1000, CV_8UC1));
    EXPECT_EQ(wide[0][0].x, 0.5000000237487257);

    // Powers of two round-trip exactly.
    UvMapping roundTrip = {{cv::Point2d(123.25, 77.5), cv::Point2d(1023, 0)}};
    const UvMapping original = roundTrip;
    // Reciprocals of 1024 and 256 are exact in float, so normalising and scaling back restores the
    // input exactly.
    vantor::normalizeMapping(roundTrip, 1024, 256);
    vantor::denormalizeMapping(roundTrip, cv::Size(1024, 256));
    EXPECT_EQ(roundTrip, original);

    UvMapping untouched = original;
    // An empty texture fails the size check before any point changes.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::normalizeMapping(untouched, cv::Mat()); },
                                            "texture.cols && texture.rows"));
    EXPECT_EQ(untouched, original);

    // Denormalising by an empty Mat runs without a check and multiplies by zero, so (1023, 0)
    // becomes (0, 0).
    vantor::denormalizeMapping(untouched, cv::Mat());
    EXPECT_EQ(untouched[0][1], cv::Point2d(0, 0));
}

TEST(UvHelpers, FillFaceMaskRoundsHalfToEvenAndDrawsWholeFacesOnly) {
    struct Case {
        std::vector<cv::Point2d> polygon;
        bool drawn;
        cv::Point pixelSet;    // expected 255 when drawn
        cv::Point pixelClear;  // expected 0 either way
    };
    // Corners are rounded half to even before drawing, and a face with any rounded corner outside
    // the mask, or a NaN corner, is not drawn at all: -0.4 rounds to 0 and is drawn, -0.6 rounds
    // to -1 and is not, 9.4 rounds to 9 and fits, 9.6 rounds to 10 and falls off the 10-pixel
    // mask.
    const std::vector<Case> cases = {
        {{{-0.4, 0}, {5, 0}, {0, 5}}, true, {0, 0}, {9, 9}},
        {{{-0.6, 0}, {5, 0}, {0, 5}}, false, {0, 0}, {9, 9}},
        // 2.5 rounds to 2, 3.5 to 4.
        {{{2.5, 2.5}, {3.5, 2.5}, {3.5, 3.5}}, true, {2, 2}, {5, 5}},
        {{{0, 0}, {9.4, 0}, {0, 9.4}}, true, {9, 0}, {9, 9}},
        {{{0, 0}, {9.6, 0}, {0, 9}}, false, {0, 0}, {9, 9}},
        {{{0, 0}, {std::nan(""), 0}, {0, 9}}, false, {0, 0}, {9, 9}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        cv::Mat mask = cv::Mat::zeros(10, 10, CV_8UC1);
        vantor::fillFaceMask(cases[i].polygon, mask, cv::Scalar(255));
        EXPECT_EQ(mask.at<uchar>(cases[i].pixelSet), cases[i].drawn ? 255 : 0) << "case " << i;
        EXPECT_EQ(mask.at<uchar>(cases[i].pixelClear), 0) << "case " << i;
        if (!cases[i].drawn) {
            EXPECT_EQ(cv::countNonZero(mask), 0) << "case " << i;
        }
    }
    // The tie rule decides the drawn area: 3.5 reaches column 4, 2.5 stops at column 2.
    cv::Mat mask = cv::Mat::zeros(10, 10, CV_8UC1);
    // The rounded corners are (2, 2), (4, 2) and (4, 4), so row 2 is filled from column 2 to
    // column 4.
    vantor::fillFaceMask({{2.5, 2.5}, {3.5, 2.5}, {3.5, 3.5}}, mask, cv::Scalar(255));
    EXPECT_EQ(mask.at<uchar>(2, 4), 255);
    EXPECT_EQ(mask.at<uchar>(2, 1), 0);

    cv::Mat uvMask(3, 3, CV_8UC1, cv::Scalar(7));
    // With no faces the mask is reallocated to the given size (6 wide, 4 high) and cleared,
    // whatever it held before.
    vantor::computeUvMask({}, cv::Size(6, 4), uvMask);
    EXPECT_EQ(uvMask.size(), cv::Size(6, 4));
    EXPECT_EQ(cv::countNonZero(uvMask), 0);
}

namespace {

// A mesh with a texture of the given size whose UV faces cover the rows [0, coveredRows)
// over the whole width.
Mesh texturedWithCoveredRows(cv::Size size, int coveredRows) {
    Mesh mesh("");
    mesh.parametrization.texture = cv::Mat(size, CV_8UC3, cv::Scalar::all(0));
    if (coveredRows > 0) {
        // The two triangles share the diagonal and together cover the rectangle from (0, 0) to
        // (right, bottom).
        const double right = size.width - 1;
        const double bottom = coveredRows - 1;
        mesh.parametrization.uvMapping = {{{0, 0}, {right, 0}, {right, bottom}}, {{0, 0}, {right, bottom}, {0, bottom}}};
    }
    return mesh;
}

}  // namespace

TEST(UvHelpers, FindFreeUvSpace) {
    cv::Point corner(-1, -1);
    Mesh untextured("");
    // Without a texture the search fails and logs an error.
    std::string log = captureVerbose([&] { EXPECT_FALSE(vantor::findFreeUvSpace(untextured, {2, 2}, corner)); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "empty texture!"));

    // Rows 0 to 9 are covered, so the first free 20 x 20 block starts at column 0, row 10; the
    // corner is returned as (x, y).
    EXPECT_TRUE(vantor::findFreeUvSpace(texturedWithCoveredRows({100, 100}, 10), {20, 20}, corner));
    EXPECT_EQ(corner, cv::Point(0, 10));

    const Mesh blank = texturedWithCoveredRows({100, 100}, 0);
    corner = cv::Point(-1, -1);
    // A block as large as the whole texture is not found and corner keeps its old value; one pixel
    // smaller fits at the origin.
    EXPECT_FALSE(vantor::findFreeUvSpace(blank, {100, 100}, corner));
    EXPECT_EQ(corner, cv::Point(-1, -1));
    EXPECT_TRUE(vantor::findFreeUvSpace(blank, {99, 99}, corner));
    EXPECT_EQ(corner, cv::Point(0, 0));

    // Over nine million covered pixels above the free rows: sums of that size must
    // not wrap.
    EXPECT_TRUE(vantor::findFreeUvSpace(texturedWithCoveredRows({3100, 3100}, 3000), {40, 40}, corner));
    // 3100 x 3000 covered pixels lie above, and the block still lands right below them.
    EXPECT_EQ(corner, cv::Point(0, 3000));
}

TEST(UvHelpers, FindUvSpaceForColorPaintsAFreeBlockOrPicksTheClosestColour) {
    Mesh mesh = texturedWithCoveredRows({40, 40}, 20);
    cv::Point2d centre;
    vantor::findUvSpaceForColor(mesh, centre, {4, 4}, cv::Vec3b(1, 2, 3));
    // Rows 0 to 19 are covered, so the 4 x 4 block starts at (0, 20), and the returned centre is
    // the corner plus half the size: (2, 22).
    EXPECT_EQ(centre, cv::Point2d(2, 22));
    const cv::Mat& texture = mesh.parametrization.texture;
    // Only the block is painted, rows 20 to 23 and columns 0 to 3; row 24 and column 4 stay black.
    EXPECT_EQ(texture.at<cv::Vec3b>(23, 3), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(texture.at<cv::Vec3b>(24, 3), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(texture.at<cv::Vec3b>(23, 4), cv::Vec3b(0, 0, 0));

    // Fully covered: the block closest to the colour wins and nothing is painted.
    Mesh covered = texturedWithCoveredRows({10, 10}, 10);
    covered.parametrization.texture.at<cv::Vec3b>(6, 3) = cv::Vec3b(200, 0, 0);
    const cv::Mat before = covered.parametrization.texture.clone();
    const std::string log =
        captureVerbose([&] { vantor::findUvSpaceForColor(covered, centre, {2, 2}, cv::Vec3b(200, 0, 0)); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "No free space!"));
    // Blocks at x 2..3 and y 5..6 hold the pixel; the first in x-then-y order is (2, 5).
    EXPECT_EQ(centre, cv::Point2d(3, 6));
    // With no free block the texture is left unpainted.
    EXPECT_EQ(cv::norm(covered.parametrization.texture, before, cv::NORM_INF), 0);
}

TEST(UvHelpers, ComputeFaceProjectionMask) {
    const std::vector<cv::Point2f> projected = {{10.2f, 5.7f}, {20.5f, 5.0f}, {10.0f, 15.49f}};
    cv::Mat mask;
    cv::Point offset;
    double ratio = -1;
    vantor::computeFaceProjectionMask({0, 1, 2}, projected, mask, offset, &ratio);
    // The offset is the top-left of the projected corners' bounds, (10, 5), and the mask covers 11
    // x 11 pixels from there.
    EXPECT_EQ(offset, cv::Point(10, 5));
    EXPECT_EQ(mask.size(), cv::Size(11, 11));
    // at(1, 0) is row 1, column 0, which is pixel (10, 6) after adding the offset; (10, 10) is
    // pixel (20, 15), outside the triangle.
    EXPECT_EQ(mask.at<uchar>(1, 0), 255);  // corner (10, 6)
    EXPECT_EQ(mask.at<uchar>(10, 10), 0);
    EXPECT_GT(ratio, 0);

    const std::vector<cv::Point2f> point = {{3.0f, 4.0f}, {3.0f, 4.0f}, {3.0f, 4.0f}};
    // Three equal corners give a 1 x 1 mask and a ratio of 0.
    vantor::computeFaceProjectionMask({0, 1, 2}, point, mask, offset, &ratio);
    EXPECT_EQ(mask.size(), cv::Size(1, 1));
    EXPECT_EQ(ratio, 0.0);
}
