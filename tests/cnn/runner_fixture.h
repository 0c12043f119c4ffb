// A test fixture that installs a folder resource manager over a temporary folder, and
// image helpers shared by the runner tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "cnn_fixtures.h"
#include "resources/resource_manager.h"
#include "test_support.h"

namespace cnn_test {

// Each test gets a fresh temporary folder with a filesystem resource manager over it, installed
// globally in SetUp, so files written with put can be reached through that manager.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
    }
    // Clearing the global keeps it from pointing at manager once the fixture destroys it.
    void TearDown() override { vantor::ResourceManager::initializeResourceManager(nullptr); }
    void put(const std::string& name, const std::string& bytes) { writeFile(dir.file(name), bytes); }

    // Declared before manager, so manager is destroyed first and never outlives the folder.
    vantor_test::TempDir dir;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
};

inline cv::Mat colourImage(int size, cv::Scalar bgr) { return cv::Mat(size, size, CV_8UC3, bgr); }

// The tolerance is relative above magnitude 1: for v = 1000 a difference of 1e-3 passes, while for
// v = 0.5 only 1e-6 does.
inline bool allEqual(const cv::Mat& m, float v) {
    cv::Mat diff;
    cv::absdiff(m, cv::Scalar::all(v), diff);
    double mx = 0;
    cv::minMaxLoc(diff, nullptr, &mx);
    return mx <= 1e-6 * std::max(1.0f, std::fabs(v));
}

// reshape(1) views both images as single-channel so countNonZero can count each differing channel
// byte of the comparison mask.
inline bool allPixels(const cv::Mat& m, cv::Vec3b bgr) {
    return cv::countNonZero(m.reshape(1) !=
                            cv::Mat(m.size(), CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2])).reshape(1)) == 0;
}

}  // namespace cnn_test
