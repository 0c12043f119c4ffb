/*
 * Checks addWatermark and addWatermarks against watermark folders that the fixture writes into its
 * temporary resources folder. Each folder holds a logo with alpha and a 128 by 128 mask whose
 * pixels with a non-zero grey value are the allowed places. A test writes the folders, stamps a
 * plain texture, then reads back where the logo landed through stamped() or by reading pixels
 * directly. A seed is passed by pointer, and null asks for an unseeded draw. Failure cases run
 * inside captureStderr and check the fatal log line, and that the texture is left untouched.
 */
#include "texture/watermark.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "test_support.h"
#include "watermark_fixture.h"

namespace {

using watermark_test::opaqueLogo;
using watermark_test::singleCandidate;
using Watermark = watermark_test::Watermark;

}  // namespace

// A 128-row mask on a 512-row texture scales by 4; the 32 by 16 logo is centred on the
// scaled candidate and pushed back inside the texture at the corner.
TEST_F(Watermark, PlacementFollowsTheOnlyCandidate) {
    // candidate is in mask pixels and topLeft in texture pixels. For example (10, 20) times 4 is
    // (40, 80), and minus half the logo (16, 8) that gives (24, 72). (127, 127) gives (492, 500),
    // which is pushed back to (512 - 32, 512 - 16) = (480, 496). (0, 0) gives (-16, -8), which is
    // clamped to (0, 0).
    struct Case {
        cv::Point candidate;
        int maskType;
        cv::Point topLeft;
    } cases[] = {{{10, 20}, CV_8UC1, {24, 72}},
                 {{127, 127}, CV_8UC1, {480, 496}},
                 {{0, 0}, CV_8UC1, {0, 0}},
                 {{10, 20}, CV_8UC3, {24, 72}},
                 {{10, 20}, CV_8UC4, {24, 72}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.candidate << " type " << c.maskType);
        // singleCandidate sets only the first byte of the pixel, which is blue for the 3- and
        // 4-channel masks; their expected corners match the 1-channel case, so that pixel still
        // counts as a candidate.
        putWatermark("watermarks", opaqueLogo(32, 16), singleCandidate(c.candidate.x, c.candidate.y, c.maskType));
        cv::Mat texture(512, 512, CV_8UC3, cv::Scalar::all(0));
        for (uint32_t seed : {0u, 1u, 12345u}) {
            // Cleared for each seed, because stamped() would otherwise take in the white pixels of
            // the stamp before.
            texture.setTo(cv::Scalar::all(0));
            vantor::addWatermark(texture, "watermarks", &seed);
            EXPECT_EQ(stamped(texture), cv::Rect(c.topLeft.x, c.topLeft.y, 32, 16));
        }
    }
}

TEST_F(Watermark, AlphaBlendTruncates) {
    cv::Mat logo(1, 4, CV_8UC4);
    logo.at<cv::Vec4b>(0, 0) = cv::Vec4b(9, 9, 9, 0);
    logo.at<cv::Vec4b>(0, 1) = cv::Vec4b(10, 20, 30, 255);
    logo.at<cv::Vec4b>(0, 2) = cv::Vec4b(0, 0, 0, 128);
    logo.at<cv::Vec4b>(0, 3) = cv::Vec4b(255, 255, 255, 128);
    // The candidate (2, 0) scales to (8, 0); minus half of the 4 by 1 logo, that is (2, 0), so
    // logo pixels 0 to 3 land on texture columns 6 to 9 of row 0.
    putWatermark("watermarks", logo, singleCandidate(2, 0));
    cv::Mat texture(512, 512, CV_8UC3, cv::Scalar::all(200));
    vantor::addWatermark(texture, "watermarks");  // one candidate: any seed lands the same
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 6), cv::Vec3b(200, 200, 200));  // alpha 0
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 7), cv::Vec3b(10, 20, 30));     // alpha 255
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 8), cv::Vec3b(99, 99, 99));     // 200 * (1 - 128/255)
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 9), cv::Vec3b(227, 227, 227));  // 99.6 + 128 = 227.6
    // 9 changed channel values: three each for columns 7, 8 and 9, none for column 6, and none
    // outside the logo.
    EXPECT_EQ(cv::countNonZero(texture.reshape(1) != 200), 9);
}

// A BGR mask pixel whose grey value rounds to 0 is no candidate, whatever the seed.
TEST_F(Watermark, NearBlackColourMaskPixelIsNoCandidate) {
    cv::Mat mask(128, 128, CV_8UC3, cv::Scalar::all(0));
    mask.at<cv::Vec3b>(5, 5) = cv::Vec3b(1, 0, 0);  // grey 0.114
    // at<Vec3b>(20, 10) is row 20, column 10, so it is the candidate x = 10, y = 20; red 200 gives
    // grey 59.8, so every seed lands at (24, 72).
    mask.at<cv::Vec3b>(20, 10) = cv::Vec3b(0, 0, 200);
    putWatermark("watermarks", opaqueLogo(32, 16), mask);
    for (uint32_t seed = 0; seed < 20; ++seed) {
        cv::Mat texture(512, 512, CV_8UC3, cv::Scalar::all(0));
        vantor::addWatermark(texture, "watermarks", &seed);
        EXPECT_EQ(stamped(texture).tl(), cv::Point(24, 72));
    }
}

// An injected seed repeats the place; without one the place varies from call to call,
// except on a listed test machine, where every call draws from the seed 0.
TEST_F(Watermark, SeededPlacementIsRepeatableAndUnseededVaries) {
    // A mask that is all 255 makes every one of the 128 * 128 = 16,384 pixels a candidate.
    putWatermark("watermarks", opaqueLogo(8, 8), cv::Mat(128, 128, CV_8UC1, cv::Scalar(255)));
    const auto place = [&](const uint32_t* seed) {
        cv::Mat texture(512, 512, CV_8UC3, cv::Scalar::all(0));
        vantor::addWatermark(texture, "watermarks", seed);
        return stamped(texture).tl();
    };
    const uint32_t seed = 7;
    EXPECT_EQ(place(&seed), place(&seed));
    std::set<std::pair<int, int>> seen;
    for (int i = 0; i < 8; ++i) {
        const cv::Point p = place(nullptr);
        seen.emplace(p.x, p.y);
    }
    if (vantor::isTestMachine()) {
        const uint32_t zero = 0;
        const cv::Point p = place(&zero);
        // Every one of the eight unseeded places must equal the place of an injected 0.
        EXPECT_EQ(seen, (std::set<std::pair<int, int>>{{p.x, p.y}}));
    } else {
        EXPECT_GT(seen.size(), 1u);  // 16,384 candidates: eight equal draws would be chance 2^-112
    }
}

// Names are folders below "watermarks", sub-folders included; a name that could leave
// it stops the run before anything is stamped.
TEST_F(Watermark, NamedWatermarksAreEachStampedAndBadNamesRefused) {
    // Each 4 by 4 logo is centred, with an offset of 2. The root (1, 1) lands at (2, 2), left (10,
    // 10) at (38, 38), right (100, 10) at (398, 38), and set/low (10, 100) at (38, 398).
    putWatermark("watermarks", opaqueLogo(4, 4), singleCandidate(1, 1));
    putWatermark("watermarks/left", opaqueLogo(4, 4), singleCandidate(10, 10));
    putWatermark("watermarks/right", opaqueLogo(4, 4), singleCandidate(100, 10));
    putWatermark("watermarks/set/low", opaqueLogo(4, 4), singleCandidate(10, 100));

    cv::Mat texture(512, 512, CV_8UC3, cv::Scalar::all(0));
    // An empty list stamps the root folder itself.
    vantor::addWatermarks(texture, {});
    EXPECT_EQ(stamped(texture), cv::Rect(2, 2, 4, 4));

    texture.setTo(cv::Scalar::all(0));
    vantor::addWatermarks(texture, {"left", "right"});
    EXPECT_EQ(cv::countNonZero(texture(cv::Rect(38, 38, 4, 4)).reshape(1) == 255), 48);
    EXPECT_EQ(cv::countNonZero(texture(cv::Rect(398, 38, 4, 4)).reshape(1) == 255), 48);
    // 96 is the 48 + 48 above, so naming folders leaves the root folder's logo out.
    EXPECT_EQ(cv::countNonZero(texture.reshape(1)), 96);

    for (const char* nested : {"set/low", "./set/low", "set//low/"}) {
        SCOPED_TRACE(nested);
        texture.setTo(cv::Scalar::all(0));
        vantor::addWatermarks(texture, {nested});
        EXPECT_EQ(stamped(texture), cv::Rect(38, 398, 4, 4));
    }

    for (const std::string& bad :
         std::vector<std::string>{"", "..", "../watermarks", "left/../right", "set/..", "/tmp", "\\tmp"}) {
        SCOPED_TRACE(bad);
        texture.setTo(cv::Scalar::all(0));
        bool thrown = false;
        const std::string log = vantor_test::captureStderr([&] {
            try {
                // Putting the valid "left" first shows that the whole list is checked before any
                // stamping.
                vantor::addWatermarks(texture, {"left", bad});
            } catch (const std::exception&) {
                thrown = true;
            }
        });
        EXPECT_TRUE(thrown);
        EXPECT_TRUE(
            vantor_test::hasLogLine(log, 'F', "Watermark name must stay inside the watermarks folder: \"" + bad + "\""))
            << log;
        EXPECT_EQ(cv::countNonZero(texture.reshape(1)), 0);  // nothing stamped, not even "left"
    }
}

TEST_F(Watermark, BadResourcesFailBeforeTheTextureIsTouched) {
    // The cases are a 16-bit mask, a mask with no candidate, a logo 600 wide on a 512-wide
    // texture, a logo without alpha, and a folder that does not exist. Each must throw.
    const cv::Mat mask16(128, 128, CV_16UC1, cv::Scalar(1000));
    putWatermark("wrong_mask", opaqueLogo(4, 4), mask16);
    putWatermark("no_candidate", opaqueLogo(4, 4), cv::Mat(128, 128, CV_8UC1, cv::Scalar(0)));
    putWatermark("big_logo", opaqueLogo(600, 4), singleCandidate(1, 1));
    putWatermark("no_alpha", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(255)), singleCandidate(1, 1));
    struct Case {
        const char* folder;
        const char* log;  // empty: OpenCV's own error
    } cases[] = {{"wrong_mask", "watermarkMask.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))"},
                 {"no_candidate", "Watermark mask has no allowed position"},
                 {"big_logo", ""},
                 {"no_alpha", "logo.type() == (((0) & ((1 << 3) - 1)) + (((4)-1) << 3))"},
                 {"missing", "Could not open file for reading, file: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        cv::Mat texture(512, 512, CV_8UC3, cv::Scalar::all(3));
        bool thrown = false;
        const std::string log = vantor_test::captureStderr([&] {
            try {
                vantor::addWatermark(texture, c.folder);
            } catch (const std::exception&) {
                thrown = true;
            }
        });
        EXPECT_TRUE(thrown);
        if (*c.log != '\0') {
            EXPECT_TRUE(vantor_test::hasLogLine(log, 'F', c.log)) << log;
        }
        // The texture is filled with 3 so that any write at all, even a zero, shows up.
        EXPECT_EQ(cv::countNonZero(texture.reshape(1) != 3), 0);
    }
}
