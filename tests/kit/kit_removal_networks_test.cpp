// The kit's smile, glasses and stubble removal networks run through the program's own
// runners: each gives back its input within one byte.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "cnn/face_edit_runners.h"
#include "kit_writer.h"
#include "removal_networks.h"
#include "resources/resource_manager.h"
#include "test_support.h"

namespace {

class KitRemovalNetworks : public ::testing::Test {
protected:
    KitRemovalNetworks() {
        kit::KitWriter writer(dir.path());
        kit::writeRemovalNetworks(writer);
        vantor::ResourceManager::initializeResourceManager(&manager);
    }
    ~KitRemovalNetworks() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    vantor_test::TempDir dir;
    vantor::ResourceManagerFilesystem manager{dir.path(), nullptr};
};

// One 512 x 512 image: a grey ramp over all 256 levels in the top 128 rows (two columns
// a level, a different level on each channel), the middle of the sample portrait below.
cv::Mat testImage() {
    cv::Mat image(512, 512, CV_8UC3);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 512; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x / 2), static_cast<uchar>(255 - x / 2),
                                                  static_cast<uchar>((x / 2 + y) % 256));
    const cv::Mat photo = cv::imread(VANTOR_SAMPLE_PORTRAIT, cv::IMREAD_COLOR);
    EXPECT_FALSE(photo.empty());
    const int s = std::min(photo.cols, photo.rows);
    cv::resize(photo(cv::Rect((photo.cols - s) / 2, (photo.rows - s) / 2, s, s)), image(cv::Rect(0, 128, 512, 384)),
               cv::Size(512, 384), 0, 0, cv::INTER_AREA);
    return image;
}

double largestDifference(const cv::Mat& a, const cv::Mat& b) {
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.type(), b.type());
    cv::Mat d;
    cv::absdiff(a, b, d);
    double hi = 0;
    cv::minMaxLoc(d.reshape(1), nullptr, &hi);
    return hi;
}

TEST_F(KitRemovalNetworks, SmileRemovalGivesBackItsInputWithinOneLevel) {
    const cv::Mat image = testImage();
    cv::Mat output;
    vantor::mxnet_predict_smile_removal("deep_learning/smile_removal_net.bin", image, output, nullptr);
    EXPECT_LE(largestDifference(output, image), 1.0);
}

TEST_F(KitRemovalNetworks, GlassesAndStubbleRemovalGiveBackTheirInputWithinOneLevel) {
    // The two names hold one network.
    std::ifstream glasses(dir.file("deep_learning/glasses_removal_net.bin"), std::ios::binary),
        stubble(dir.file("deep_learning/beard_removal_net.bin"), std::ios::binary);
    std::ostringstream a, b;
    a << glasses.rdbuf();
    b << stubble.rdbuf();
    EXPECT_EQ(a.str(), b.str());
    const cv::Mat image = testImage();
    cv::Mat output;
    vantor::mxnet_predict_glass_removal2("deep_learning/glasses_removal_net.bin", image, output, nullptr);
    EXPECT_LE(largestDifference(output, image), 1.0);
}

}  // namespace
