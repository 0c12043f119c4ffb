#include "driver/photo_intake.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.h"
#include "utils/color_conversion.h"

namespace {

TEST(PhotoIntake, ShorterSideBecomes960) {
    struct Case {
        cv::Size in;
        cv::Size out;
    };
    const Case cases[] = {
        {{4000, 3000}, {1280, 960}},  // down
        {{480, 640}, {960, 1280}},    // up
        {{960, 2000}, {960, 2000}},   // already there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        cv::Mat photo(c.in, CV_8UC3, cv::Scalar(10, 20, 30));
        const uchar* before = photo.data;
        vantor::normalizeInputPhoto(photo, cv::ICC_NONE);
        EXPECT_EQ(photo.size(), c.out);
        EXPECT_EQ(photo.type(), CV_8UC3);
        EXPECT_EQ(photo.data == before, c.in == c.out);
        EXPECT_EQ(photo.at<cv::Vec3b>(photo.rows / 2, photo.cols / 2), cv::Vec3b(10, 20, 30));
    }
}

// The colour conversion is applied to the resized photo, not before the resize.
TEST(PhotoIntake, ColourSpaceIsConvertedAfterTheResize) {
    cv::Mat photo(480, 400, CV_8UC3);
    cv::randu(photo, 0, 256);
    cv::Mat expected;
    cv::resize(photo, expected, cv::Size(), 2.4, 2.4, cv::INTER_CUBIC);
    convertColorSpace(expected, cv::ICC_ADOBE_RGB_1998);
    cv::Mat otherOrder = photo.clone();
    convertColorSpace(otherOrder, cv::ICC_ADOBE_RGB_1998);
    cv::resize(otherOrder, otherOrder, cv::Size(), 2.4, 2.4, cv::INTER_CUBIC);
    ASSERT_GT(cv::norm(expected, otherOrder, cv::NORM_INF), 0.0);

    vantor::normalizeInputPhoto(photo, cv::ICC_ADOBE_RGB_1998);
    ASSERT_EQ(photo.size(), expected.size());
    EXPECT_EQ(cv::norm(photo, expected, cv::NORM_INF), 0.0);
}

TEST(PhotoIntake, InMemoryImageWinsAndBadInputsGive13) {
    cv::Mat image(20, 30, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat photo;
    cv::ICCProfileColorSpace space = cv::ICC_DISPLAY_P3;

    vantor::InputImageData input;
    input.image = image;
    input.imageFilename = "/nonexistent/photo.jpg";
    EXPECT_EQ(vantor::takeInputPhoto(input, photo, space), 0);
    EXPECT_EQ(photo.data, image.data);  // shared, the path ignored
    EXPECT_EQ(space, cv::ICC_NONE);

    vantor::InputImageData wide;
    wide.wideImageFilename = L"photo.jpg";
    wide.imageFilename = "/nonexistent/photo.jpg";
    std::string log = vantor_test::captureStderr([&] { EXPECT_EQ(vantor::takeInputPhoto(wide, photo, space), 13); });
    EXPECT_NE(log.find("Wide-characters names are allowed only on Windows platform."), std::string::npos) << log;
    EXPECT_TRUE(photo.empty());

    vantor::InputImageData missing;
    missing.imageFilename = "/nonexistent/photo.jpg";
    log = vantor_test::captureStderr([&] { EXPECT_EQ(vantor::takeInputPhoto(missing, photo, space), 13); });
    EXPECT_NE(log.find("Empty image: /nonexistent/photo.jpg"), std::string::npos) << log;
}

TEST(PhotoIntake, EmptyInMemoryImageReadsThePath) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "driver_intake_photo.png";
    cv::Mat onDisk(12, 16, CV_8UC3, cv::Scalar(40, 50, 60));
    ASSERT_TRUE(cv::imwrite(file.string(), onDisk));
    vantor::InputImageData input;
    input.image = cv::Mat(0, 0, CV_8UC3);
    input.imageFilename = file.string();
    cv::Mat photo;
    cv::ICCProfileColorSpace space = cv::ICC_DISPLAY_P3;
    EXPECT_EQ(vantor::takeInputPhoto(input, photo, space), 0);
    EXPECT_EQ(photo.size(), onDisk.size());
    EXPECT_EQ(cv::norm(photo, onDisk, cv::NORM_INF), 0.0);
    EXPECT_EQ(space, cv::ICC_NONE);
    std::filesystem::remove(file);
}

}  // namespace
