// Race, age and gender of the person in a portrait.
//
// Each classifier warps the photo by the similarity that takes its 68 landmarks onto a
// fixed square layout (R by R), turns the crop into an RGB float blob with values in
// [-1, 1] (input "input_1", 1 x 3 x R x R) and runs a network in the program's own format
// whose default output holds one raw score per class. The answer is the class of the
// highest score, the lowest index among equals; scores are used as the network gives
// them (no softmax).
//
// Race: R 256, the head layout, classes "white", "black", "asian". Age: R 128, classes
// "child", "not_child"; gender: R 128, classes "female", "male". The age and gender
// layouts are text files of 69 x 2 numbers: row 0 the width and height of the square
// frame they are given in, rows 1..68 the points, stored rescaled to the 128 frame.
//
// During a forward pass OpenCV's thread count is 1; it is restored afterwards.
#pragma once

#include <opencv2/core.hpp>

#include <json/value.h>

#include <string>
#include <vector>

#include "dnn/net.h"

namespace vantor {

class RaceClassifierCNN {
public:
    // race_classification/network/model_rounded.bin from the resources.
    RaceClassifierCNN();
    // The network by resource name (fromResources) or file path; a network that cannot
    // be read fails "Could not load the net from " and the name.
    RaceClassifierCNN(const std::string& fullCNNPath, bool fromResources);

    // Class index for an 8-bit BGR photo and its 68 landmarks (pixels). `imageROI`
    // receives the crop; `scoresOut`, when it holds a matrix, the 1 x 3 CV_32F scores;
    // `roiTransform`, when it holds a matrix, the 2 x 3 CV_64F photo-to-crop similarity.
    int predict(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                cv::Ptr<cv::Mat> scoresOut, cv::Ptr<cv::Mat> roiTransform);
    // Class index for a crop already on the layout (8-bit BGR, exactly 256 x 256).
    int predictROI(const cv::Mat& imageROI, cv::Ptr<cv::Mat> scoresOut);

    const cv::Mat& getCanonicLandmarks() const { return canonicLandmarks; }
    int getResolution() const { return 256; }
    const std::vector<std::string>& getClassNames() const { return classNames; }

    cv::Mat canonicLandmarks;
    dnn::Net net;
    std::vector<std::string> classNames;
};

class AgeClassifierCNN {
public:
    // age_classification/network/model_rounded.bin and
    // age_classification/canonic_landmarks.csv from the resources.
    AgeClassifierCNN();
    AgeClassifierCNN(const std::string& fullCNNPath, const std::string& canonicLandmarksPath, bool fromResources);

    int predict(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                cv::Ptr<cv::Vec<float, 2> > scoresOut, cv::Ptr<cv::Mat> roiTransform);
    int predictROI(const cv::Mat& imageROI, cv::Ptr<cv::Vec<float, 2> > scoresOut);

    const cv::Mat& getCanonicLandmarks() const { return canonicLandmarks; }
    int getResolution() const { return 128; }
    const std::vector<std::string>& getClassNames() const { return classNames; }

    cv::Mat canonicLandmarks;
    dnn::Net net;
    std::vector<std::string> classNames;
};

class GenderClassifierCNN {
public:
    // gender_classification/network/model_rounded.bin and
    // gender_classification/canonic_landmarks.csv from the resources.
    GenderClassifierCNN();
    GenderClassifierCNN(const std::string& fullCNNPath, const std::string& canonicLandmarksPath,
                        bool fromResources);

    int predict(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                cv::Ptr<cv::Vec<float, 2> > scoresOut, cv::Ptr<cv::Mat> roiTransform);
    int predictROI(const cv::Mat& imageROI, cv::Ptr<cv::Vec<float, 2> > scoresOut);

    const cv::Mat& getCanonicLandmarks() const { return canonicLandmarks; }
    int getResolution() const { return 128; }
    const std::vector<std::string>& getClassNames() const { return classNames; }

    cv::Mat canonicLandmarks;
    dnn::Net net;
    std::vector<std::string> classNames;
};

// Each builds its classifier from the default resources, classifies once and writes
// into `info` (existing values of the same keys are replaced):
// "race" (class name), "race_confidence" (its score) and "races" (every class name
// with its score, in class order).
void classifyRace(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value& info);
// "age" ("child" or "not_child") and "age_confidence".
void classifyAge(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value& info);
// "gender" ("female" or "male") and "gender_confidence" into `*info` when given; the
// class index (0 female, 1 male) into `*genderIndex` when given.
void classifyGender(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value* info,
                    int* genderIndex);

}  // namespace vantor
