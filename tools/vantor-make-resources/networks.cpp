#include "networks.h"

#include <xgboost/c_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/filenames.h"
#include "designed_layers.h"
#include "dnn/net.h"
#include "face_networks.h"
#include "face/canonical_landmarks.h"
#include "geometry/point_set_fitting.h"
#include "hair_networks.h"
#include "head_network.h"
#include "kit_tree.h"
#include "removal_networks.h"
#include "kit_writer.h"

namespace fs = std::filesystem;

namespace kit {

namespace {

// ---- Engine-format networks (designed layer records, float32 weights).

using designed::Layer;

// Eight 3 x 3 stride-2 convolutions (256 down to 1) and two dense layers, all weights
// zero: the value is the last bias whatever the image.
std::string constantScoreClassifier(int inputPlanes, float value) {
    std::vector<Layer> records;
    int W = 256;
    for (int k = 0; k < 8; ++k) {
        records.push_back(designed::square(k == 0 ? inputPlanes : 8, 8, 3, W, 2, true));
        W = records.back().outW;
    }
    records.push_back(designed::dense(8, 8, W));
    records.push_back(designed::dense(8, 1, 1));
    records.back().bias[0] = value;
    return designed::fileOf(records);
}

const std::vector<std::string> kHaircutClasses = {"bald", "short", "medium", "long"};
const std::vector<float> kHaircutFractions = {0.02f, 0.12f, 0.25f, 0.45f};

// Haircut classifier on the 256 x 256 photo crop and its hair mask (planes red,
// green, blue, mask, each in [-1, 1]). Each block reads a one-pixel replicated border.
// Block 0 keeps mask + 1 (twice the hair fraction of a pixel) in channel 0; the four
// stride-2 blocks average 2 x 2 cells exactly (taps (1,1), (1,2), (2,1), (2,2) of the
// bordered window) down to 16 x 16; the runner's global average then gives a = 2f for
// the mask's hair fraction f. The dense layer scores class k as c_k*a - c_k^2 + 1 =
// 2 c_k f - c_k^2 + 1, which orders the classes as -(f - c_k)^2 does: the nearest
// centre wins, and every score stays positive through the runner's leaky rectifier.
std::string haircutClassifier() {
    std::vector<Layer> records;
    const int sizes[] = {258, 258, 130, 66, 34};
    for (int b = 0; b < 5; ++b) {
        const int stride = b == 0 ? 1 : 2;
        records.push_back(designed::square(b == 0 ? 4 : 8, 18, 3, sizes[b], stride, false));  // offsets: zero
        Layer sample = designed::square(b == 0 ? 4 : 8, 8, 3, sizes[b], stride, false);
        if (b == 0) {
            sample.w(0, 3, 1, 1) = 1.0f;
            sample.bias[0] = 1.0f;
        } else {
            for (int ky = 1; ky <= 2; ++ky)
                for (int kx = 1; kx <= 2; ++kx) sample.w(0, 0, ky, kx) = 0.25f;
        }
        const int out = sample.outW;
        records.push_back(sample);
        Layer pass = designed::square(8, 8, 3, out, 1, true);
        pass.w(0, 0, 1, 1) = 1.0f;
        records.push_back(pass);
    }
    const int classes = static_cast<int>(kHaircutClasses.size());
    Layer scores = designed::dense(8, classes, 1);
    for (int k = 0; k < classes; ++k) {
        const float c = kHaircutFractions[static_cast<size_t>(k)];
        scores.weights[static_cast<size_t>(k) * 8] = c;
        scores.bias[static_cast<size_t>(k)] = 1.0f - c * c;
    }
    records.push_back(scores);
    return designed::fileOf(records);
}

// ---- Network-module networks.

// Global average of the three input planes, then a dense layer with zero weights:
// the scores are `scores` for every crop.
void writeConstantClassifier(KitWriter& writer, const std::string& name, const std::vector<float>& scores) {
    vantor::dnn::Net net;
    net.setInputsNames({"input_1"});
    cv::dnn::LayerParams pool;
    pool.set("pool", "AVE");
    pool.set("global_pooling", true);
    const int poolId = net.addLayer("pool", "Pooling", pool);
    net.connect(0, 0, poolId, 0);
    cv::dnn::LayerParams dense;
    dense.set("num_output", static_cast<int>(scores.size()));
    dense.set("bias_term", true);
    dense.blobs.push_back(cv::Mat::zeros(static_cast<int>(scores.size()), 3, CV_32F));
    dense.blobs.push_back(cv::Mat(scores, true).reshape(1, 1));
    const int scoresId = net.addLayer("scores", "InnerProduct", dense);
    net.connect(poolId, 0, scoresId, 0);

    const fs::path path = writer.root() / name;
    fs::create_directories(path.parent_path());
    if (!net.write(path.string().c_str(), 0)) throw std::runtime_error("cannot write " + path.string());
}

// ---- Yaw model.

// Depth (in layout pixels, toward the viewer) of each of the 68 landmarks on a
// rounded head: an ellipse across the face, the nose standing out of it.
std::vector<cv::Point3f> headLandmarks3d() {
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(512, 512));
    float minX = layout.at<float>(0, 0), maxX = minX, centre = 0.0f;
    for (int i = 0; i < layout.rows; ++i) {
        minX = std::min(minX, layout.at<float>(i, 0));
        maxX = std::max(maxX, layout.at<float>(i, 0));
    }
    centre = 0.5f * (minX + maxX);
    const float halfWidth = 0.5f * (maxX - minX);
    const float radius = 1.15f * halfWidth;
    std::vector<cv::Point3f> points;
    for (int i = 0; i < layout.rows; ++i) {
        const float dx = layout.at<float>(i, 0) - centre;
        float z = std::sqrt(std::max(0.0f, radius * radius - dx * dx));
        if (i >= 27 && i <= 30) z += 0.08f * halfWidth * static_cast<float>(i - 26);  // bridge to tip
        if (i >= 31 && i <= 35) z += 0.15f * halfWidth;                                 // nostrils
        points.emplace_back(dx, layout.at<float>(i, 1), z);
    }
    return points;
}

std::vector<float> yawFeatures(const std::vector<cv::Point2f>& landmarks) {
    // The predictor's alignment: the similarity onto the 512 head layout.
    const cv::Mat canonic = getCanonicLandmarks_head(cv::Size(512, 512));
    const cv::Mat T = estimateAffineTransform(landmarks, canonic, false);
    std::vector<cv::Point2f> aligned;
    cv::transform(landmarks, aligned, T);
    std::vector<float> features;
    for (const cv::Point2f& p : aligned) {
        features.push_back(p.x);
        features.push_back(p.y);
    }
    return features;
}

void xgbCheck(int status, const char* call) {
    if (status != 0) {
        const char* error = XGBGetLastError();
        throw std::runtime_error(std::string("xgboost: ") + call + " failed: " + (error ? error : ""));
    }
}

}  // namespace

const std::vector<std::string>& haircutClasses() { return kHaircutClasses; }
const std::vector<float>& haircutHairFractions() { return kHaircutFractions; }

std::vector<cv::Point2f> yawedLandmarks(float yawDegrees) {
    const float a = yawDegrees * static_cast<float>(CV_PI) / 180.0f;
    std::vector<cv::Point2f> out;
    for (const cv::Point3f& p : headLandmarks3d()) out.emplace_back(256.0f + p.x * std::cos(a) + p.z * std::sin(a), p.y);
    return out;
}

std::string yawModel() {
    std::vector<float> rows, labels;
    for (int step = -160; step <= 160; ++step) {
        const float yaw = 0.25f * static_cast<float>(step);
        const std::vector<float> features = yawFeatures(yawedLandmarks(yaw));
        rows.insert(rows.end(), features.begin(), features.end());
        labels.push_back(yaw);
    }
    const bst_ulong count = static_cast<bst_ulong>(labels.size());
    DMatrixHandle data = nullptr;
    // Missing-value marker NaN: no training feature is absent.
    xgbCheck(XGDMatrixCreateFromMat(rows.data(), count, 136, std::nanf(""), &data), "XGDMatrixCreateFromMat");
    BoosterHandle booster = nullptr;
    std::string model;
    try {
        xgbCheck(XGDMatrixSetFloatInfo(data, "label", labels.data(), count), "XGDMatrixSetFloatInfo");
        xgbCheck(XGBoosterCreate(&data, 1, &booster), "XGBoosterCreate");
        const char* params[][2] = {{"nthread", "1"},      {"tree_method", "exact"}, {"max_depth", "3"},
                                   {"seed", "0"},         {"objective", "reg:squarederror"},
                                   {"base_score", "0"}};
        for (const auto& p : params) xgbCheck(XGBoosterSetParam(booster, p[0], p[1]), "XGBoosterSetParam");
        for (int round = 0; round < 50; ++round)
            xgbCheck(XGBoosterUpdateOneIter(booster, round, data), "XGBoosterUpdateOneIter");
        bst_ulong length = 0;
        const char* bytes = nullptr;
        xgbCheck(XGBoosterSaveModelToBuffer(booster, "{\"format\": \"json\"}", &length, &bytes),
                 "XGBoosterSaveModelToBuffer");
        model.assign(bytes, static_cast<size_t>(length));
    } catch (...) {
        if (booster) XGBoosterFree(booster);
        XGDMatrixFree(data);
        throw;
    }
    XGBoosterFree(booster);
    XGDMatrixFree(data);
    return model;
}

void writeNetworks(KitWriter& writer, const KitContents& contents) {
    namespace fn = ::filenames;
    writer.text(join(fn::rotationPredictionFolder, fn::rotationPredictorFilename), yawModel());
    // Every run finds the face first: the face finder's files are in every kit.
    writeFaceNetworks(writer);
    // Every subtype runs the head network.
    writeHeadNetworks(writer);
    writeHairNetworks(writer, contents);
    if (!contents.full) return;

    // Face editing: a score above 0 means "absent" for the two detectors (the program
    // takes the negated value) and "accept" for the removal check.
    const float detector = contents.featuresPresent ? -1.0f : 1.0f;
    const float check = 1.0f;
    const std::string editing = fn::deepLearingResourcesFolder;
    writer.text(join(editing, "glasses_detection_net.bin"), constantScoreClassifier(3, detector));
    writer.text(join(editing, "beard_classify_net.bin"), constantScoreClassifier(3, detector));
    writer.text(join(editing, "glasses_check_net.bin"), constantScoreClassifier(6, check));
    writeRemovalNetworks(writer);

    const std::string classification = join(fn::hairResourcesFolder, fn::hairClassificationFolder);
    writer.text(join(join(classification, fn::hairNetworkFolder), fn::hairNetworkFilename), haircutClassifier());
    std::string classList;
    for (const std::string& name : kHaircutClasses) classList += (classList.empty() ? "" : " ") + name;
    writer.text(join(classification, fn::hairClassList), classList + "\n");

    // Race, age and gender: deliberately uninformative constant scores. Gender is a tie
    // (the lower index, "female", wins), age "not_child", race all equal.
    writeConstantClassifier(writer, join(join(fn::genderResourcesFolder, fn::genderNetworkFolder), fn::genderNetworkFilename),
                            {0.5f, 0.5f});
    writer.text(join(fn::genderResourcesFolder, fn::genderCanonicLandmarksFilename), layoutText(512, true));
    writeConstantClassifier(writer, join(join(fn::ageResourcesFolder, fn::ageNetworkFolder), fn::ageNetworkFilename),
                            {0.2f, 0.8f});
    writer.text(join(fn::ageResourcesFolder, fn::ageCanonicLandmarksFilename), layoutText(512, true));
    writeConstantClassifier(writer, join(join(fn::raceResourcesFolder, fn::raceNetworkFolder), fn::raceNetworkFilename),
                            {1.0f / 3, 1.0f / 3, 1.0f / 3});
}

}  // namespace kit
