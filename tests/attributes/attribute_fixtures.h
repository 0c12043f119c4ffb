// Resources for the attribute tests: a temporary resource folder and small network and
// layout files whose outputs are known.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../cnn/runner_networks.h"
#include "../face/face_networks.h"
#include "face/canonical_landmarks.h"
#include "test_support.h"

namespace attributes_test {

// A temporary folder installed as the resource root for the fixture's lifetime.
class ResourceTest : public ::testing::Test {
protected:
    ResourceTest() : folder(dir.path()) {}

    std::string path(const std::string& name) const { return dir.file(name); }
    void put(const std::string& name, const std::string& bytes) {
        const std::filesystem::path p = path(name);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << p;
    }
    void putFile(const std::string& name, const std::string& sourceFile) {
        std::ifstream in(sourceFile, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        put(name, content.str());
    }

    vantor_test::TempDir dir;
    face_test::ResourceFolder folder;
};

// Layout file text: the frame row, then the 68 points.
inline std::string layoutText(float width, float height, const cv::Mat& points) {
    std::ostringstream out;
    out.precision(9);
    out << width << " " << height << "\n";
    for (int i = 0; i < points.rows; ++i) out << points.at<float>(i, 0) << " " << points.at<float>(i, 1) << "\n";
    return out.str();
}

// The head layout at `side`, as 68 image points scaled by `scale` and moved by `offset`.
inline std::vector<cv::Point2f> headLandmarks(int side, float scale, cv::Point2f offset) {
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(side, side));
    std::vector<cv::Point2f> points;
    for (int i = 0; i < layout.rows; ++i)
        points.emplace_back(layout.at<float>(i, 0) * scale + offset.x, layout.at<float>(i, 1) * scale + offset.y);
    return points;
}

// A classifier network on input "input_1": the mean of each input plane (R, G, B of the
// normalised crop) through a dense layer, scores = weights . means + biases.
inline std::string classifierNetwork(const cv::Mat& weights, const std::vector<float>& biases,
                                     const vantor_test::TempDir& scratch) {
    face_test::Net net;
    net.setInputsNames({"input_1"});
    const int pool = face_test::addLayer(net, "pool", "Pooling", face_test::globalAverage(), {{0, 0}});
    face_test::addLayer(net, "scores", "InnerProduct", face_test::innerProduct(weights, biases), {{pool, 0}});
    const std::string file = scratch.file("classifier.bin");
    EXPECT_TRUE(net.write(file.c_str(), 0));
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::string constantClassifier(const std::vector<float>& scores, const vantor_test::TempDir& scratch) {
    return classifierNetwork(cv::Mat::zeros(static_cast<int>(scores.size()), 3, CV_32F), scores, scratch);
}

// The haircut classification network at 256 x 256 with zero weights: its raw scores are
// the dense biases (after the runner's leaky rectifier, so give them >= 0).
inline std::string haircutClassifier(const std::vector<float>& biases) {
    cnn_test::NetBuilder n;
    const int sizes[] = {258, 258, 130, 66, 34};
    for (int b = 0; b < 5; ++b) n.block(b == 0 ? 4 : 8, 8, 8, sizes[b], b == 0 ? 1 : 2, false);
    const int classes = static_cast<int>(biases.size());
    n.dense(8, classes, std::vector<float>(static_cast<size_t>(8 * classes), 0.0f), biases);
    return n.bytes();
}

}  // namespace attributes_test
