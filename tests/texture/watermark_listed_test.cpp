// addWatermark on a listed test machine: this executable compiles watermark.cpp with a
// machine list that names the machine the tests run on.
#include "texture/watermark.h"

#include <gtest/gtest.h>

#include "watermark_fixture.h"

namespace {

using watermark_test::opaqueLogo;
using Watermark = watermark_test::Watermark;

// Every unseeded stamp draws from the seed 0: the same place as an injected 0, call
// after call, for a single watermark and for each of a list.
TEST_F(Watermark, ListedMachinePlacesFromTheFixedSeed) {
    ASSERT_TRUE(vantor::isTestMachine());
    putWatermark("watermarks", opaqueLogo(8, 8), cv::Mat(128, 128, CV_8UC1, cv::Scalar(255)));
    putWatermark("watermarks/set/one", opaqueLogo(8, 8), cv::Mat(128, 128, CV_8UC1, cv::Scalar(255)));
    const auto place = [&](const std::vector<std::string>& names, const uint32_t* seed) {
        cv::Mat texture(512, 512, CV_8UC3, cv::Scalar::all(0));
        vantor::addWatermarks(texture, names, seed);
        return stamped(texture);
    };
    const uint32_t zero = 0, other = 99;
    for (const std::vector<std::string>& names : {std::vector<std::string>{}, std::vector<std::string>{"set/one"}}) {
        const cv::Rect fixed = place(names, &zero);
        EXPECT_NE(place(names, &other), fixed);  // 16,384 candidates: the seeds choose apart
        for (int i = 0; i < 4; ++i) EXPECT_EQ(place(names, nullptr), fixed);
    }
}

}  // namespace
