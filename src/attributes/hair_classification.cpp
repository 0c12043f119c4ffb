/*
 * Loads the haircut class names once and, on each call, runs the haircut network on a 256 x 256
 * crop and its hair mask, normalises the raw scores into probabilities and returns the name of the
 * largest. The network's output width must equal the number of names, checked on every call; the
 * network path is only stored and handed to the runner each time.
 */
#include "attributes/hair_classification.h"

#include "utils/single_thread_scope.h"
#include "cnn/hair_runners.h"
#include "core/check.h"
#include "core/filenames.h"
#include "resources/resource_manager.h"
#include "utils/path_join.h"

namespace vantor {

const int HairClassifierCNN::resolution;

HairClassifierCNN::HairClassifierCNN()
    : HairClassifierCNN(pathJoin(filenames::hairResourcesFolder, filenames::hairClassificationFolder,
                                 filenames::hairNetworkFolder, filenames::hairNetworkFilename),
                        pathJoin(filenames::hairResourcesFolder, filenames::hairClassificationFolder,
                                 filenames::hairClassList)) {}

HairClassifierCNN::HairClassifierCNN(const std::string& networkPath, const std::string& dictionaryPath) {
    // Names are read as whitespace-separated words, so a class name cannot contain spaces; a
    // repeated word stays a separate output.
    std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(dictionaryPath);
    std::istream& stream = resource->getStream();
    haircutDictionary.clear();
    std::string word;
    while (stream >> word) haircutDictionary.push_back(word);
    CHECK(!haircutDictionary.empty());
    this->networkPath = networkPath;
}

std::string HairClassifierCNN::classify(const cv::Mat& image, const cv::Mat& hairMask, cv::Ptr<cv::Mat> scores,
                                        std::map<std::string, float>* probabilities) {
    CHECK(!haircutDictionary.empty());
    CHECK(image.rows == resolution && image.cols == resolution)
        << image.rows << " " << image.cols << " " << resolution;
    CHECK(hairMask.rows == resolution && hairMask.cols == resolution)
        << hairMask.rows << " " << hairMask.cols << " " << resolution;
    CHECK(image.type() == CV_8UC3);
    CHECK(hairMask.type() == CV_8UC1);

    cv::Mat score;
    {
        SingleThreadScope singleThread;
        mxnet_classify_haircut(networkPath, image, hairMask, score, nullptr);
    }
    const cv::Size haircutDictionarySize(static_cast<int>(haircutDictionary.size()), 1);
    CHECK(score.size() == haircutDictionarySize) << score.size() << " != " << haircutDictionarySize;
    CHECK(score.type() == CV_32FC1);

    // No shift by the maximum: very large scores overflow to infinity.
    cv::exp(score, score);
    // Each exponentiated score is divided by the sum plus a small term, so a row that underflows
    // to all zeros stays zeros instead of dividing by zero.
    const double s = cv::sum(score)[0];
    score = score / (s + 1.1920928955078125e-07);

    if (scores && scores.get() != &score) *scores = score;
    // A name listed twice, or already in the map from an earlier call, keeps its largest
    // probability.
    if (probabilities) {
        for (size_t i = 0; i < haircutDictionary.size(); ++i) {
            const float p = score.at<float>(0, static_cast<int>(i));
            auto found = probabilities->find(haircutDictionary[i]);
            if (found != probabilities->end()) {
                if (p > found->second) found->second = p;
            } else {
                probabilities->emplace(haircutDictionary[i], p);
            }
        }
    }
    cv::Point maxLoc(0, 0);
    cv::minMaxLoc(score, nullptr, nullptr, nullptr, &maxLoc);
    // minMaxLoc reports the first maximum of the 1 x N row, so maxLoc.x is the winning class
    // index.
    return haircutDictionary[static_cast<size_t>(maxLoc.x < 0 ? 0 : maxLoc.x)];
}

}  // namespace vantor
