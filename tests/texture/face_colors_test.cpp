#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "texture/eye_colors.h"
#include "texture/skin_color.h"

namespace {

// BGR of a YCrCb colour.
cv::Vec3b bgrOf(int y, int cr, int cb) {
    cv::Mat ycrcb(1, 1, CV_8UC3, cv::Scalar(y, cr, cb)), bgr;
    cv::cvtColor(ycrcb, bgr, cv::COLOR_YCrCb2BGR);
    return bgr.at<cv::Vec3b>(0, 0);
}

// Skin at the centre of the colour model, and a clearly non-skin blue.
const cv::Vec3b kSkin = bgrOf(150, 155, 113);
const cv::Vec3b kBlue(200, 40, 20);

// 68 landmarks with the inner face (17 to 47) collapsed onto one pixel, so that its
// region after 8 dilations is the 17 by 17 square around that pixel.
std::vector<cv::Point2f> innerFaceAt(cv::Point2f centre) {
    std::vector<cv::Point2f> landmarks(68, cv::Point2f(1, 1));
    for (int i = 17; i <= 47; ++i) landmarks[i] = centre;
    return landmarks;
}

void expectColour(const cv::Scalar& actual, const cv::Scalar& expected, double tolerance) {
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(actual[ch], expected[ch], tolerance) << "channel " << ch;
}

bool isNaNColour(const cv::Scalar& c) { return std::isnan(c[0]) && std::isnan(c[1]) && std::isnan(c[2]) && c[3] == 0; }

}  // namespace

TEST(SkinColor, ColourModelSelectsTheSkinEllipse) {
    cv::Mat image(1, 3, CV_8UC3);
    image.at<cv::Vec3b>(0, 0) = kSkin;
    image.at<cv::Vec3b>(0, 1) = bgrOf(150, 128, 128);  // neutral grey
    image.at<cv::Vec3b>(0, 2) = kBlue;
    cv::Mat mask;
    vantor::computeSkinMask(image, mask);
    ASSERT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(mask.at<uchar>(0, 0), 255);
    EXPECT_EQ(mask.at<uchar>(0, 1), 0);
    EXPECT_EQ(mask.at<uchar>(0, 2), 0);

    cv::Mat gray(4, 4, CV_8UC1, cv::Scalar(0));
    EXPECT_ANY_THROW(vantor::computeSkinMask(gray, mask));
}

TEST(SkinColor, WithoutLandmarksTheSelectionIsTheSkinMaskAndTheStartingMaskNarrowsIt) {
    cv::Mat image(20, 20, CV_8UC3, cv::Scalar(kBlue));
    image(cv::Rect(0, 0, 10, 20)).setTo(cv::Scalar(kSkin));
    const cv::Scalar skin(kSkin[0], kSkin[1], kSkin[2], 0);

    cv::Mat mask;  // empty: not a starting selection
    expectColour(vantor::computeSkinColor(image, nullptr, mask, true), skin, 1e-9);
    cv::Mat expected;
    vantor::computeSkinMask(image, expected);
    EXPECT_EQ(cv::countNonZero(mask != expected), 0);
    EXPECT_EQ(cv::countNonZero(mask), 200);

    // A starting mask of the right size and type is intersected with the skin.
    cv::Mat start = cv::Mat::zeros(image.size(), CV_8UC1);
    start(cv::Rect(5, 0, 15, 4)).setTo(255);
    vantor::computeSkinColor(image, nullptr, start, true);
    EXPECT_EQ(cv::countNonZero(start), 5 * 4);
    // A mask of another type is ignored.
    cv::Mat wrongType(image.size(), CV_32FC1, cv::Scalar(0));
    vantor::computeSkinColor(image, nullptr, wrongType, true);
    EXPECT_EQ(cv::countNonZero(wrongType), 200);

    // No skin at all: an empty selection gives zero.
    cv::Mat blue(8, 8, CV_8UC3, cv::Scalar(kBlue)), none;
    expectColour(vantor::computeSkinColor(blue, nullptr, none, false), cv::Scalar(0, 0, 0, 0), 0);
}

TEST(SkinColor, InnerFaceNeedsAHundredSkinPixels) {
    // The inner face is the 17 by 17 square around (20, 20): 289 pixels.
    struct Case {
        int skinInside;
        int expectedSelection;
    };
    const int skinOutside = 30;
    for (const Case& c : {Case{99, skinOutside + 289}, Case{100, 100}}) {
        cv::Mat image(40, 60, CV_8UC3, cv::Scalar(kBlue));
        for (int i = 0; i < c.skinInside; ++i) image.at<cv::Vec3b>(12 + i / 17, 12 + i % 17) = kSkin;
        for (int i = 0; i < skinOutside; ++i) image.at<cv::Vec3b>(0, 30 + i) = kSkin;
        const std::vector<cv::Point2f> landmarks = innerFaceAt({20, 20});
        cv::Mat mask;
        vantor::computeSkinColor(image, &landmarks, mask, true);
        EXPECT_EQ(cv::countNonZero(mask), c.expectedSelection) << c.skinInside << " skin pixels inside";
    }

    cv::Mat face = cv::Mat::zeros(40, 40, CV_8UC1);
    std::vector<cv::Point> few(17, cv::Point(20, 20));
    vantor::fillInternalFaceMask(face, few, 8);  // too few: logged, nothing painted
    EXPECT_EQ(cv::countNonZero(face), 0);
    std::vector<cv::Point> tooShort(30, cv::Point(20, 20));
    EXPECT_ANY_THROW(vantor::fillInternalFaceMask(face, tooShort, 8));
}

TEST(SkinColor, RobustAverageFollowsTheMajorityColour) {
    // 90 % one skin tone, 10 % another: the mean lies between, the median at the first.
    const cv::Vec3b tone = bgrOf(150, 155, 113), other = bgrOf(110, 160, 110);
    cv::Mat image(10, 10, CV_8UC3, cv::Scalar(tone));
    image.row(0).setTo(cv::Scalar(other));
    cv::Mat mask;
    const cv::Scalar colour = vantor::computeSkinColor(image, nullptr, mask, true);
    const cv::Scalar majority(tone[0], tone[1], tone[2], 0);
    const cv::Scalar mean = cv::mean(image);
    EXPECT_GT(cv::norm(mean - majority), 5.0);
    EXPECT_LT(cv::norm(colour - majority), 5.0);
    EXPECT_EQ(colour[3], 0.0);

    // Pixels all within 5 of their mean: the mean is returned.
    cv::Mat close(10, 10, CV_8UC3, cv::Scalar(tone));
    close.row(0).setTo(cv::Scalar(tone[0] + 2, tone[1], tone[2]));
    cv::Mat closeMask;
    expectColour(vantor::computeSkinColor(close, nullptr, closeMask, true), cv::mean(close), 1e-9);
}

TEST(SkinColor, BrightnessTrimKeepsTheDarkerShare) {
    // Four bands of luma 40, 60, 80 and 100, 100 pixels each, same chroma. The mean
    // brightness is about 70, so the darkest quarter is kept: rank round(0.25 * 399) =
    // 100 is the first pixel of the second band, and the pixels above it go.
    cv::Mat image(40, 10, CV_8UC3);
    for (int band = 0; band < 4; ++band)
        image.rowRange(band * 10, band * 10 + 10).setTo(cv::Scalar(bgrOf(40 + 20 * band, 155, 113)));
    cv::Mat untrimmed, trimmed;
    vantor::computeSkinColor(image, nullptr, untrimmed, true);
    ASSERT_EQ(cv::countNonZero(untrimmed), 400);
    vantor::computeSkinColor(image, nullptr, trimmed, false);
    EXPECT_EQ(cv::countNonZero(trimmed), 200);
    EXPECT_EQ(cv::countNonZero(trimmed.rowRange(0, 20)), 200);

    // A face of mean brightness 200 or more keeps everything.
    cv::Mat bright(10, 10, CV_8UC3, cv::Scalar(bgrOf(215, 150, 118)));
    bright.row(0).setTo(cv::Scalar(bgrOf(222, 150, 118)));
    cv::Mat brightMask;
    vantor::computeSkinColor(bright, nullptr, brightMask, false);
    ASSERT_GT(cv::countNonZero(brightMask), 0);
    EXPECT_EQ(cv::countNonZero(brightMask), 100);
}

namespace {

// Landmarks whose second eye lies outside the image (clipped away), and whose first eye
// is given by its six outline points.
std::vector<cv::Point2f> firstEye(const std::vector<cv::Point2f>& outline) {
    std::vector<cv::Point2f> landmarks(68, cv::Point2f(-50, -50));
    for (size_t k = 0; k < 6; ++k) landmarks[36 + k] = outline[k];
    return landmarks;
}

}  // namespace

TEST(EyeColors, ScleraIsTheBrightestTwentiethWithBlueCountedThrice) {
    // Corner triangles (10,20)-(20,10)-(20,30) and (40,10)-(50,20)-(40,30); iris the
    // square between. Bluish and yellowish white have the same B + G + R.
    const std::vector<cv::Point2f> landmarks = firstEye({{10, 20}, {20, 10}, {40, 10}, {50, 20}, {40, 30}, {20, 30}});
    const cv::Vec3b bluish(250, 240, 230), yellowish(230, 240, 250);
    cv::Mat image(40, 60, CV_8UC3, cv::Scalar(yellowish));
    cv::Scalar sclera, iris(7, 7, 7, 7);
    vantor::computeEyeColors(image, landmarks, nullptr, &sclera);
    expectColour(sclera, cv::Scalar(230, 240, 250, 0), 1e-4);
    EXPECT_EQ(iris, cv::Scalar(7, 7, 7, 7));  // not asked for: untouched

    // 40 bluish pixels inside the left triangle outnumber its brightest twentieth.
    for (int i = 0; i < 40; ++i) image.at<cv::Vec3b>(15 + i / 4, 16 + i % 4) = bluish;
    vantor::computeEyeColors(image, landmarks, &iris, &sclera);
    expectColour(sclera, cv::Scalar(250, 240, 230, 0), 1e-4);
    expectColour(iris, cv::Scalar(230, 240, 250, 0), 1e-4);
}

TEST(EyeColors, RegionSizesAtTheEdgeOfTheShares) {
    // A flat eye on row 5: the sclera triangles become the segments p0-p1 and p2-p3, the
    // iris quadrilateral the segment p1-p2.
    struct Case {
        float scleraEnd;  // x of p3; the sclera holds scleraEnd + 1 pixels
        bool scleraDefined;
    };
    for (const Case& c : {Case{18, false}, Case{19, true}}) {
        cv::Mat image(10, 30, CV_8UC3, cv::Scalar(100, 100, 100));
        image.at<cv::Vec3b>(5, 3) = cv::Vec3b(255, 255, 255);
        const std::vector<cv::Point2f> landmarks = firstEye({{0, 5}, {9, 5}, {9, 5}, {c.scleraEnd, 5}, {9, 5}, {9, 5}});
        cv::Scalar sclera, iris;
        vantor::computeEyeColors(image, landmarks, &iris, &sclera);
        if (c.scleraDefined)
            expectColour(sclera, cv::Scalar(255, 255, 255, 0), 1e-4);
        else
            EXPECT_TRUE(isNaNColour(sclera)) << sclera;
        // One iris pixel: ranks round(0.4) = 0 up to round(0.6) = 1.
        expectColour(iris, cv::Scalar(100, 100, 100, 0), 1e-4);
    }

    // Ten iris pixels on row 5 with shuffled brightness: ranks 4 and 5 are averaged.
    cv::Mat image(10, 40, CV_8UC3, cv::Scalar(0, 0, 0));
    const int values[10] = {90, 10, 70, 30, 50, 60, 40, 80, 20, 100};
    for (int x = 0; x < 10; ++x) image.at<cv::Vec3b>(5, 20 + x) = cv::Vec3b(values[x], values[x], values[x]);
    cv::Scalar iris;
    vantor::computeEyeColors(image, firstEye({{20, 5}, {20, 5}, {29, 5}, {29, 5}, {29, 5}, {20, 5}}), &iris, nullptr);
    expectColour(iris, cv::Scalar(55, 55, 55, 0), 1e-4);
    // Two iris pixels: round(0.8) = round(1.2) = 1, an empty band.
    vantor::computeEyeColors(image, firstEye({{20, 5}, {20, 5}, {21, 5}, {21, 5}, {21, 5}, {20, 5}}), &iris, nullptr);
    EXPECT_TRUE(isNaNColour(iris)) << iris;

    // A list that does not reach the eyes is refused rather than read past its end.
    EXPECT_ANY_THROW(vantor::computeEyeColors(image, std::vector<cv::Point2f>(40), &iris, nullptr));
}
