// Haircut class of a portrait from its hair crop and mask.
#pragma once

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

namespace vantor {

// Runs the haircut classification network on the 256 x 256 crop and 8-bit hair mask of
// HairSegmenterCNN, turns the raw scores into probabilities (softmax) and names the most
// probable class from the haircut dictionary (the first on ties). The network is read
// from the resources on every call; during the run OpenCV's thread count is 1.
class HairClassifierCNN {
public:
    // hair_resources/hair_classification/network/model.bin and
    // hair_resources/hair_classification/haircuts_list.txt.
    HairClassifierCNN();
    // `dictionaryPath`: a text resource whose whitespace-separated words are the class
    // names in the network's output order; it must hold at least one.
    HairClassifierCNN(const std::string& networkPath, const std::string& dictionaryPath);

    const std::vector<std::string>& getHaircutDictionary() const { return haircutDictionary; }

    // The winning class name. `scores`, when it holds a matrix, receives the 1 x N
    // probability row; `probabilities`, when given, receives each class's probability
    // under its name, an existing entry keeping the larger value.
    std::string classify(const cv::Mat& image, const cv::Mat& hairMask, cv::Ptr<cv::Mat> scores,
                         std::map<std::string, float>* probabilities);

    static const int resolution = 256;

    std::vector<std::string> haircutDictionary;
    std::string networkPath;
};

}  // namespace vantor
