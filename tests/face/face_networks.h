// Small networks with known outputs for the face-finder tests, built in code and
// written with the network module's writer: detectors that report chosen boxes or
// follow coloured marks in the image, and landmark stages that report chosen offsets
// or place the head layout on the marks.
//
// Marks: a pure red square (BGR 0, 0, 255) above a pure blue one (255, 0, 0). The
// mark detector reports one box centred on the marks' centroid, with a confidence that
// grows with how far the blue mark lies below the red one, so a photo turned away from
// upright yields no confident face.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "dnn/net.h"
#include "face/canonical_landmarks.h"
#include "io/text_files.h"
#include "resources/resource_manager.h"

namespace face_test {

using vantor::dnn::Net;

inline cv::dnn::LayerParams intArray(const std::string& key, std::vector<int> v) {
    cv::dnn::LayerParams p;
    p.set(key, cv::dnn::DictValue::arrayInt(v.data(), static_cast<int>(v.size())));
    return p;
}

inline int addLayer(Net& net, const std::string& name, const std::string& type, const cv::dnn::LayerParams& p,
                    const std::vector<std::pair<int, int>>& from) {
    const int id = net.addLayer(name, type, p);
    for (size_t k = 0; k < from.size(); ++k) net.connect(from[k].first, from[k].second, id, static_cast<int>(k));
    return id;
}

// A fully connected layer with the given weights (outputs x inputs) and biases.
inline cv::dnn::LayerParams innerProduct(const cv::Mat& weights, const std::vector<float>& bias) {
    cv::dnn::LayerParams p;
    p.set("num_output", weights.rows);
    p.set("bias_term", true);
    p.blobs.push_back(weights.clone());
    p.blobs.push_back(cv::Mat(bias, true).reshape(1, 1));
    return p;
}

// A 1x1 convolution with fused ReLU: weights (outputs x inputs), biases.
inline cv::dnn::LayerParams pointwiseRelu(const cv::Mat& weights, const std::vector<float>& bias) {
    cv::dnn::LayerParams p;
    p.set("num_output", weights.rows);
    p.set("kernel_size", 1);
    p.set("stride", 1);
    p.set("pad", 0);
    p.set("bias_term", true);
    p.set("relu_slope", 0.0f);
    const int shape[] = {weights.rows, weights.cols, 1, 1};
    p.blobs.push_back(weights.clone().reshape(1, 4, shape));
    p.blobs.push_back(cv::Mat(bias, true).reshape(1, 1));
    return p;
}

inline cv::dnn::LayerParams globalAverage() {
    cv::dnn::LayerParams p;
    p.set("pool", "AVE");
    p.set("global_pooling", true);
    return p;
}

inline cv::dnn::LayerParams power(float exponent, float shift) {
    cv::dnn::LayerParams p;
    p.set("power", exponent);
    p.set("scale", 1.0f);
    p.set("shift", shift);
    return p;
}

inline cv::dnn::LayerParams product() {
    cv::dnn::LayerParams p;
    p.set("operation", "prod");
    return p;
}

inline cv::dnn::LayerParams concat() {
    cv::dnn::LayerParams p;
    p.set("axis", 1);
    return p;
}

inline void writeNet(const Net& net, const std::string& path) { ASSERT_TRUE(net.write(path.c_str(), 0)); }

// A detector whose output rows are `rows` (each [image, label, confidence, x1, y1, x2, y2]).
inline void writeConstantDetector(const std::vector<std::array<float, 7>>& rows, const std::string& path) {
    Net net;
    net.setInputsNames({"data"});
    const int pool = addLayer(net, "pool", "Pooling", globalAverage(), {{0, 0}});
    std::vector<float> values;
    for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    const int fc = addLayer(net, "fc", "InnerProduct",
                            innerProduct(cv::Mat::zeros(static_cast<int>(values.size()), 3, CV_32F), values),
                            {{pool, 0}});
    addLayer(net, "detection_out", "Reshape", intArray("dim", {1, 1, static_cast<int>(rows.size()), 7}), {{fc, 0}});
    writeNet(net, path);
}

// A landmark stage-0 network whose offsets are weights . (mean B, G, R of the
// normalised input) + bias.
inline void writeStage0(const cv::Mat& weights, const std::vector<float>& bias, const std::string& path) {
    Net net;
    net.setInputsNames({"Image"});
    const int pool = addLayer(net, "pool", "Pooling", globalAverage(), {{0, 0}});
    addLayer(net, "offsets", "InnerProduct", innerProduct(weights, bias), {{pool, 0}});
    writeNet(net, path);
}

inline void writeConstantStage0(const std::vector<float>& offsets, const std::string& path) {
    writeStage0(cv::Mat::zeros(136, 3, CV_32F), offsets, path);
}

// A stage-1 network whose 136 offsets are all `offset`.
inline void writeConstantStage1(float offset, const std::string& path) {
    Net net;
    net.setInputsNames({"Image", "HeatMap"});
    const int cat = addLayer(net, "cat", "Concat", concat(), {{0, 0}, {0, 1}});
    const int pool = addLayer(net, "pool", "Pooling", globalAverage(), {{cat, 0}});
    addLayer(net, "offsets", "InnerProduct",
             innerProduct(cv::Mat::zeros(136, 4, CV_32F), std::vector<float>(136, offset)), {{pool, 0}});
    writeNet(net, path);
}

// A stage-1 network with zero offsets: the refined landmarks are the stage-1 mean
// shape mapped back, that is the stage-0 landmarks when these are a similarity image of it.
inline void writeZeroStage1(const std::string& path) { writeConstantStage1(0.0f, path); }

// Adds N, sum x and sum y over the `channels` maps of `marks` (size side x side, pixel
// coordinates scaled by `coordinateScale` with `coordinateShift` added) and returns the
// centroid layers (cx, cy) and N.
struct Moments {
    int cx, cy, n;
};
inline Moments addMoments(Net& net, int marks, int channels, int side, float coordinateScale,
                          float coordinateShift, const std::string& prefix) {
    const int inner = channels * side * side;
    cv::Mat count(1, inner, CV_32F, cv::Scalar(1)), sumX(1, inner, CV_32F), sumY(1, inner, CV_32F);
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const int i = (c * side + y) * side + x;
                sumX.at<float>(0, i) = (x + coordinateShift) * coordinateScale;
                sumY.at<float>(0, i) = (y + coordinateShift) * coordinateScale;
            }
    const int n = addLayer(net, prefix + "n", "InnerProduct", innerProduct(count, {0.0f}), {{marks, 0}});
    const int sx = addLayer(net, prefix + "sx", "InnerProduct", innerProduct(sumX, {0.0f}), {{marks, 0}});
    const int sy = addLayer(net, prefix + "sy", "InnerProduct", innerProduct(sumY, {0.0f}), {{marks, 0}});
    const int inv = addLayer(net, prefix + "inv", "Power", power(-1.0f, 1e-3f), {{n, 0}});
    const int cx = addLayer(net, prefix + "cx", "Eltwise", product(), {{sx, 0}, {inv, 0}});
    const int cy = addLayer(net, prefix + "cy", "Eltwise", product(), {{sy, 0}, {inv, 0}});
    return {cx, cy, n};
}

// One of the two mark channels as a one-channel map.
inline int addMarkChannel(Net& net, int marks, int channel, const std::string& name) {
    cv::Mat select = cv::Mat::zeros(1, 2, CV_32F);
    select.at<float>(0, channel) = 1.0f;
    return addLayer(net, name, "Convolution", pointwiseRelu(select, {0.0f}), {{marks, 0}});
}

// The mark detector. Its box is centred on the marks' centroid, `halfSide` of the
// image width and height either side; its confidence is `gain` times the vertical
// distance of the blue centroid below the red one, as a fraction of the image height.
inline void writeMarkDetector(float halfSide, float gain, const std::string& path) {
    Net net;
    net.setInputsNames({"data"});
    // Red and blue marks of the mean-subtracted input (B - 104, G - 177, R - 123).
    cv::Mat weights = (cv::Mat_<float>(2, 3) << -1.0f / 136, 0, 1.0f / 136, 1.0f / 137, 0, -1.0f / 137);
    const int marks = addLayer(net, "marks", "Convolution", pointwiseRelu(weights, {-100.0f / 136, -1.0f}), {{0, 0}});
    const int red = addMarkChannel(net, marks, 0, "red");
    const int blue = addMarkChannel(net, marks, 1, "blue");
    const Moments r = addMoments(net, red, 1, 300, 1.0f / 300, 0.5f, "red_");
    const Moments b = addMoments(net, blue, 1, 300, 1.0f / 300, 0.5f, "blue_");
    const int centroids =
        addLayer(net, "centroids", "Concat", concat(), {{r.cx, 0}, {r.cy, 0}, {b.cx, 0}, {b.cy, 0}});
    cv::Mat box = (cv::Mat_<float>(7, 4) << 0, 0, 0, 0,  //
                   0, 0, 0, 0,                            //
                   0, -gain, 0, gain,                     //
                   0.5f, 0, 0.5f, 0,                      //
                   0, 0.5f, 0, 0.5f,                      //
                   0.5f, 0, 0.5f, 0,                      //
                   0, 0.5f, 0, 0.5f);
    const int out = addLayer(net, "box", "InnerProduct",
                             innerProduct(box, {0, 1, 0, -halfSide, -halfSide, halfSide, halfSide}), {{centroids, 0}});
    addLayer(net, "detection_out", "Reshape", intArray("dim", {1, 1, 1, 7}), {{out, 0}});
    writeNet(net, path);
}

inline cv::Mat headLayout(int side) { return getCanonicLandmarks_head(cv::Size(side, side)); }

// The mark landmark stage 0 at input side `side`: the head layout centred on the
// marks' centroid, scaled by sqrt(mark area) / `spread` (in layout pixels of a 512 frame).
inline void writeMarkStage0(int side, float spread, const std::string& path) {
    Net net;
    net.setInputsNames({"Image"});
    // Normalised input: red (b, g, r) = (-1, -1, 1), blue (1, -1, -1).
    cv::Mat weights = (cv::Mat_<float>(2, 3) << -1, 0, 1, 1, 0, -1);
    const int marks = addLayer(net, "marks", "Convolution", pointwiseRelu(weights, {-1.0f, -1.0f}), {{0, 0}});
    const Moments m = addMoments(net, marks, 2, side, 1.0f, 0.0f, "");
    const int s = addLayer(net, "s", "Power", power(0.5f, 0.0f), {{m.n, 0}});
    const int features = addLayer(net, "features", "Concat", concat(), {{m.cx, 0}, {m.cy, 0}, {s, 0}});
    const cv::Mat layout512 = headLayout(512);
    cv::Scalar centre = cv::mean(layout512.reshape(2, 68));
    const cv::Mat mean0 = headLayout(side);
    cv::Mat w = cv::Mat::zeros(136, 3, CV_32F);
    std::vector<float> bias(136);
    for (int i = 0; i < 68; ++i)
        for (int k = 0; k < 2; ++k) {
            w.at<float>(2 * i + k, k) = 1.0f;
            w.at<float>(2 * i + k, 2) = static_cast<float>((layout512.at<float>(i, k) - centre[k]) / spread);
            bias[2 * i + k] = -mean0.at<float>(i, k);
        }
    addLayer(net, "offsets", "InnerProduct", innerProduct(w, bias), {{features, 0}});
    writeNet(net, path);
}

// Installs a resource manager over `root` (plain files) for the object's lifetime.
class ResourceFolder {
public:
    explicit ResourceFolder(const std::string& root) : manager_(root, nullptr) {
        vantor::ResourceManager::initializeResourceManager(&manager_);
    }
    ~ResourceFolder() { vantor::ResourceManager::initializeResourceManager(nullptr); }
    ResourceFolder(const ResourceFolder&) = delete;
    ResourceFolder& operator=(const ResourceFolder&) = delete;

private:
    vantor::ResourceManagerFilesystem manager_;
};

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    ASSERT_TRUE(out.good());
}

inline void writeMeanShape(const cv::Mat& shape, const std::string& path) { saveFloatMatToCSV(path, shape); }

inline std::string config(int resolution) { return "{\"resolution\": " + std::to_string(resolution) + "}"; }

}  // namespace face_test
