/*
 * Stamps watermark logos into 8-bit BGR textures. addWatermarks checks all requested names and
 * then calls addWatermark once per folder. addWatermark loads the logo and mask resources and
 * picks an allowed centre with a std::mt19937. It then maps that centre to texture pixels and
 * alpha-blends the logo there. isTestMachine decides whether an unseeded run is made to repeat.
 */
#include "texture/watermark.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <map>
#include <random>

#include "core/filenames.h"
#include "resources/resource_manager.h"
#include "resources/resource_utils.h"
#include "texture/test_machines.h"
#include "texture/texture_checks.h"
#include "utils/os_utils.h"
#include "utils/path_join.h"
#include "utils/path_names.h"

namespace vantor {
namespace {

cv::Mat readImageResource(const std::string& name) {
    std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
    // IMREAD_UNCHANGED keeps the logo's alpha channel and the mask's channel count.
    return resourceToImage(*resource, cv::IMREAD_UNCHANGED);
}

}  // namespace

void addWatermark(cv::Mat& texture, const std::string& watermarkFolder, const uint32_t* seed) {
    const cv::Mat logo = readImageResource(pathJoin(watermarkFolder, filenames::watermarkLogo));
    cv::Mat watermarkMask = readImageResource(pathJoin(watermarkFolder, filenames::watermarkMask));
    // Colour masks are reduced to grey so that the single-channel check below passes.
    if (watermarkMask.type() == CV_8UC3)
        cv::cvtColor(watermarkMask, watermarkMask, cv::COLOR_BGR2GRAY);
    else if (watermarkMask.type() == CV_8UC4)
        cv::cvtColor(watermarkMask, watermarkMask, cv::COLOR_BGRA2GRAY);
    TEXTURE_CHECK(watermarkMask.type() == CV_8UC1);
    // note: the blend reads four 8-bit channels per logo pixel and writes three per
    // texture pixel; other layouts would be read out of bounds.
    TEXTURE_CHECK(logo.type() == CV_8UC4);
    TEXTURE_CHECK(texture.type() == CV_8UC3);

    std::vector<cv::Point> candidates;
    // findNonZero lists points in row-major order, so a given seed always picks the same mask
    // pixel.
    cv::findNonZero(watermarkMask, candidates);
    CHECK(!candidates.empty()) << "Watermark mask has no allowed position: " << watermarkFolder;

    std::mt19937 generator;
    if (seed != nullptr) {
        generator.seed(*seed);
    } else {
        // The device is read even on a test machine; there the generator is then reseeded with 0.
        std::random_device device("default");
        generator.seed(device());
        if (isTestMachine()) generator.seed(0);
    }
    const cv::Point p = candidates[std::uniform_int_distribution<int>(0, static_cast<int>(candidates.size()) - 1)(generator)];

    // The ratio is an integer. A 2048-row texture with a 256-row mask gives 8; mask point (10, 20)
    // with a 100 x 60 logo then gives x = 80 - 50 = 30 and y = 160 - 30 = 130.
    const int scale = texture.rows / watermarkMask.rows;
    // The clamp to the far edge comes first, so a logo wider than the texture gets x = 0.
    const int x = std::max(std::min(scale * p.x - logo.cols / 2, texture.cols - logo.cols), 0);
    const int y = std::max(std::min(scale * p.y - logo.rows / 2, texture.rows - logo.rows), 0);
    // Throws (texture untouched) when the logo does not fit into the texture.
    cv::Mat region = texture(cv::Rect(x, y, logo.cols, logo.rows));
    for (int r = 0; r < logo.rows; ++r) {
        const cv::Vec4b* l = logo.ptr<cv::Vec4b>(r);
        cv::Vec3b* v = region.ptr<cv::Vec3b>(r);
        for (int c = 0; c < logo.cols; ++c) {
            // With alpha 128, a texture value of 200 and a logo value of 0 give 200 * (1 - 128 /
            // 255) ≈ 99.6, which truncates to 99.
            const float a = l[c][3] / 255.0f;
            for (int k = 0; k < 3; ++k) v[c][k] = static_cast<uchar>(v[c][k] * (1.f - a) + l[c][k] * a);
        }
    }
}

void addWatermarks(cv::Mat& texture, const std::vector<std::string>& names, const uint32_t* seed) {
    // Every name is checked before the first stamp, so a bad later name leaves the texture
    // untouched.
    for (const std::string& name : names)
        CHECK(!name.empty() && isRelativeNameInside(name))
            << "Watermark name must stay inside the watermarks folder: \"" << name << "\"";
    if (names.empty()) {
        addWatermark(texture, filenames::watermarkResourcesPath, seed);
        return;
    }
    for (const std::string& name : names) addWatermark(texture, pathJoin(filenames::watermarkResourcesPath, name), seed);
}

bool isTestMachine() {
    std::map<std::string, int> machines;
    // The map holds each configured machine name once, and count then tests the current machine's
    // name.
    for (const std::string& name : kTestMachines) machines[name] = 1;
    return machines.count(getMachineName()) != 0;
}

}  // namespace vantor
