/*
 * Tests DnnManager on a small two-layer model saved as geometry_model.bin in a temporary resource
 * folder. The fixture installs that folder as the global resource manager and clears it
 * afterwards. With modelName "geometry", dnnPredict adds the outputs "fov" and "scores" to the
 * map, keeps entries already there, and logs a timing line on each call. An unknown model, a wrong
 * number of images or an unknown input key throws std::out_of_range and leaves the map untouched.
 */
#include <gtest/gtest.h>

#include <memory>

#include "dnn/dnn_manager.h"
#include "dnn/net.h"
#include "dnn_test_support.h"
#include "resources/resource_manager.h"
#include "test_support.h"

namespace {

// A "geometry" model in a resource folder: input "input_1" (one 2x2 BGR image) ->
// "dense_fov/MatMul" (12 -> 2) -> "scores" (2 -> 3), weights chosen by hand.
class DnnManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vantor::dnn::Net net;
        net.setInputsNames({"input_1"});
        cv::dnn::LayerParams fov;
        fov.set("num_output", 2);
        // The twelve inputs are the 2 x 2 image's three planes of four pixels. Column 0 picks
        // pixel (0, 0) of the first plane, and column 8 the same pixel of the third.
        cv::Mat w = cv::Mat::zeros(2, 12, CV_32F);
        w.at<float>(0, 0) = 1;  // the first plane after the channel swap: red
        w.at<float>(1, 8) = 1;  // the third: blue
        fov.blobs = {w, cv::Mat::zeros(1, 2, CV_32F)};
        const int a = net.addLayer("dense_fov/MatMul", "InnerProduct", fov);
        net.connect(0, 0, a, 0);
        cv::dnn::LayerParams scores;
        scores.set("num_output", 3);
        // The scores are (fov0, fov1, fov0 + fov1 + 100). With fov = (13, 11) that gives 13, 11
        // and 124, as checked below.
        scores.blobs = {(cv::Mat_<float>(3, 2) << 1, 0, 0, 1, 1, 1), (cv::Mat_<float>(1, 3) << 0, 0, 100)};
        const int b = net.addLayer("scores", "InnerProduct", scores);
        net.connect(a, 0, b, 0);
        ASSERT_TRUE(net.write(dir.file("geometry_model.bin").c_str(), 0));
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
        image = cv::Mat(2, 2, CV_8UC3, cv::Scalar(3, 5, 7));  // B, G, R
        // Only pixel (0, 0) differs from the rest, so the fov values can only come from it: red 13
        // and blue 11.
        image.at<cv::Vec3b>(0, 0) = cv::Vec3b(11, 5, 13);
    }
    // Clears the global before the fixture's manager is destroyed, so no later test can reach it.
    void TearDown() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    vantor_test::TempDir dir;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
    cv::Mat image;
};

TEST_F(DnnManagerTest, NamedOutputsOfTheGeometryModel) {
    std::unique_ptr<vantor::DnnManager> dnn(vantor::createDnnManager());
    vantor::DnnConfig config;
    config.modelName = "geometry";
    // "kept" is already in the map and must survive the call, which gives three entries in all.
    std::map<std::string, cv::Mat> outputs{{"kept", cv::Mat::ones(1, 1, CV_32F)}};
    std::string log;
    {
        vantor_test::VerboseLog verbose;
        log = vantor_test::captureStderr([&] { dnn->dnnPredict(std::vector<cv::Mat>{image}, config, outputs); });
    }
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "opencv inference time: "));
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs["kept"].at<float>(0), 1.0f);
    const cv::Mat fov = outputs["fov"];
    ASSERT_EQ(fov.total(), 2u);
    EXPECT_EQ(fov.at<float>(0), 13.0f);  // red of pixel (0, 0)
    EXPECT_EQ(fov.at<float>(1), 11.0f);  // blue
    const cv::Mat scores = outputs["scores"];
    // The scores come back as a 3 x 1 column, not a 1 x 3 row.
    ASSERT_EQ(scores.rows, 3);
    ASSERT_EQ(scores.cols, 1);
    EXPECT_EQ(scores.at<float>(0, 0), 13.0f);
    EXPECT_EQ(scores.at<float>(1, 0), 11.0f);
    EXPECT_EQ(scores.at<float>(2, 0), 124.0f);

    // One image: the first output in key order, "fov"; the network is read each call.
    cv::Mat single;
    {
        vantor_test::VerboseLog verbose;
        log = vantor_test::captureStderr([&] {
            dnn->dnnPredict(image, config, single);
            dnn->dnnPredict(image, config, single);
        });
    }
    // The single-image overload must give exactly the fov values from the map call.
    EXPECT_EQ(cv::norm(single.reshape(1, 1), fov.reshape(1, 1), cv::NORM_INF), 0.0);
    size_t count = 0;
    for (size_t at = log.find("opencv inference time: "); at != std::string::npos;
         at = log.find("opencv inference time: ", at + 1)) {
        ++count;
    }
    // Two calls must give two timing lines.
    EXPECT_EQ(count, 2u);
    // Only returning without an exception is checked here.
    dnn->preloadModel("geometry", "elsewhere");
}

TEST_F(DnnManagerTest, MissingTableEntriesThrowBeforeAnyOutput) {
    std::unique_ptr<vantor::DnnManager> dnn(vantor::createDnnManager());
    vantor::DnnConfig config;  // "texture": in no table
    std::map<std::string, cv::Mat> outputs;
    // The calls fail in turn on an unknown model name, on two images for the one-input model, and
    // on an input key the model lacks.
    EXPECT_THROW(dnn->dnnPredict(std::vector<cv::Mat>{image}, config, outputs), std::out_of_range);
    config.modelName = "geometry";
    EXPECT_THROW(dnn->dnnPredict(std::vector<cv::Mat>{image, image}, config, outputs), std::out_of_range);
    config.inputKeys = {"other"};
    EXPECT_THROW(dnn->dnnPredict(std::vector<cv::Mat>{image}, config, outputs), std::out_of_range);
    // None of the three failing calls adds anything to the map before throwing.
    EXPECT_TRUE(outputs.empty());
}

}  // namespace
