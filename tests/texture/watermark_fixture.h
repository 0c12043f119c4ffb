// The watermark tests' fixture: a resources folder installed as the process's resource
// manager, with helpers that write watermark folders into it.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <string>

#include "resources/resource_manager.h"
#include "test_support.h"
#include "utils/file_system.h"

namespace watermark_test {

// A resources folder installed as the process's resource manager; watermark folders
// are written under it.
class Watermark : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(resources.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
    }
    void TearDown() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    void putWatermark(const std::string& folder, const cv::Mat& logo, const cv::Mat& mask) {
        const std::string path = resources.path() + "/" + folder;
        makeDirectoryWithParents(path);
        ASSERT_TRUE(cv::imwrite(path + "/logo.png", logo));
        ASSERT_TRUE(cv::imwrite(path + "/mask.png", mask));
    }

    // Where an opaque white logo landed: the bounding box of the white pixels.
    static cv::Rect stamped(const cv::Mat& texture) {
        cv::Mat grey;
        cv::extractChannel(texture, grey, 0);
        return cv::boundingRect(grey == 255);
    }

    vantor_test::TempDir resources;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
};

inline cv::Mat opaqueLogo(int width, int height) { return cv::Mat(height, width, CV_8UC4, cv::Scalar(255, 255, 255, 255)); }

inline cv::Mat singleCandidate(int x, int y, int type = CV_8UC1) {
    cv::Mat mask(128, 128, type, cv::Scalar::all(0));
    mask.at<uchar>(y, x * CV_MAT_CN(type)) = 255;
    return mask;
}

}  // namespace watermark_test
