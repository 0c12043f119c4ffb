/*
 * Checks resizeByBands and resizedByBands against one cv::resize of the whole image. For each
 * case, a random source is first resized whole. resizeByBands then pulls source row ranges through
 * a reader callback and pushes each resized band to a writer callback. The writer checks that
 * bands arrive top to bottom with matching heights and pastes them into an assembled image.
 * resizedByBands is then checked with a reader that returns views instead of copies.
 */
#include "texture/banded_resize.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace {

struct Case {
    cv::Size source;
    cv::Size result;
    int type;
    // Band height handed as the last argument of resizeByBands.
    int bandRows;
    bool banded;  // several bands expected
};

}  // namespace

// Band by band or whole, the rows are those of cv::resize of the whole image, bit for
// bit, for 8-bit and float images shrunk, enlarged or only widened; bands read only
// their own rows and a few beyond.
TEST(BandedResize, BandsHoldTheRowsOfTheWholeResize) {
    const std::vector<Case> cases = {
        {{64, 48}, {8, 6}, CV_8UC3, 1, true},      {{64, 96}, {8, 12}, CV_32FC1, 2, true},
        {{8, 6}, {64, 48}, CV_32FC3, 8, true},     {{8, 6}, {64, 48}, CV_32FC3, 13, true},
        {{9, 7}, {37, 28}, CV_8UC3, 4, true},      {{33, 16}, {33, 16}, CV_8UC1, 3, true},
        {{30, 24}, {17, 6}, CV_32FC1, 1, true},    {{30, 24}, {30, 8}, CV_8UC3, 1, false},
        {{12, 10}, {40, 25}, CV_32FC1, 4, false},  {{5, 12}, {7, 384}, CV_8UC1, 64, true},
        {{64, 48}, {8, 6}, CV_8UC3, 256, false},
    };
    cv::RNG rng(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source << " to " << c.result << " type " << c.type << " bands of "
                                          << c.bandRows);
        cv::Mat source(c.source, c.type);
        rng.fill(source, cv::RNG::UNIFORM, 0, 256);
        cv::Mat expected;
        cv::resize(source, expected, c.result, 0, 0, cv::INTER_LINEAR);

        cv::Mat assembled(c.result, c.type, cv::Scalar::all(0));
        // next is the result row where the following band must start; widestRead is the tallest
        // row range the reader was asked for.
        int next = 0, bands = 0, widestRead = 0;
        vantor::resizeByBands(
            c.source, c.result,
            [&](const cv::Range& rows) {
                widestRead = std::max(widestRead, rows.size());
                // The clone gives each band a buffer holding only the requested rows.
                return source.rowRange(rows).clone();
            },
            [&](const cv::Range& rows, const cv::Mat& resized) {
                EXPECT_EQ(rows.start, next);
                ASSERT_EQ(resized.rows, rows.size());
                resized.copyTo(assembled.rowRange(rows));
                next = rows.end;
                ++bands;
            },
            c.bandRows);
        EXPECT_EQ(next, c.result.height);
        EXPECT_EQ(bands > 1, c.banded);
        if (c.banded) {
            // With several bands, no single read may span the whole source height.
            EXPECT_LT(widestRead, c.source.height);
        }
        // A maximum absolute difference of zero means every element matches, floats included.
        EXPECT_EQ(cv::norm(assembled, expected, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(vantor::resizedByBands(c.source, c.result, c.type,
                                                   [&](const cv::Range& rows) { return source.rowRange(rows); }),
                           expected, cv::NORM_INF),
                  0.0);
    }
}
