/*
 * Loads three image classifiers and runs them on a face crop, writing the chosen class and its
 * score into a JSON record. Each constructor reads its network either from the resource manager or
 * from a file, and sets a landmark layout and class names. predict checks the input and crops the
 * face with getLandmarksROI using the layout and the classifier's resolution. It then hands the
 * crop to predictROI, which runs the shared normalise-and-forward path and picks the highest
 * score. The classify functions build a fresh classifier on each call, so every call reads its
 * network again.
 */
#include "attributes/attribute_classifiers.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "utils/single_thread_scope.h"
#include "core/check.h"
#include "core/filenames.h"
#include "face/canonical_landmarks.h"
#include "face/danv2_inference.h"
#include "io/text_files.h"
#include "resources/resource_manager.h"
#include "utils/path_join.h"

#if defined(__GNUC__)
// The checks below keep their conditions as written, some of which compare int and size_t.
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif

namespace vantor {
namespace {

// The network bytes of a resource; the resource is released on return.
std::string readNetworkResource(const std::string& name) {
    LOG(INFO) << name;
    // The bytes are extracted into a string before the resource object goes out of scope at the
    // end of the statement, so they outlive it.
    return ResourceManager::getInstance()->getResource(name)->extractData();
}

void readNetworkFromBuffer(dnn::Net& net, const std::string& nnBuf, const std::string& fullCNNPath) {
    // The path becomes the network's name, which also appears in the failure message.
    net.setName(fullCNNPath);
    CHECK(net.read(nnBuf.c_str(), nnBuf.size())) << "Could not load the net from " << fullCNNPath;
}

void readNetworkFromFile(dnn::Net& net, const std::string& fullCNNPath) {
    CHECK(net.read(fullCNNPath.c_str())) << "Could not load the net from " << fullCNNPath;
}

// Network and 69 x 2 layout of the age and gender classifiers; returns the layout
// rescaled to the 128 frame.
cv::Mat loadNetworkAndLayout(dnn::Net& net, const std::string& fullCNNPath, const std::string& canonicLandmarksPath,
                             bool fromResources) {
    cv::Mat mat;
    if (fromResources) {
        const std::string nnBuf = readNetworkResource(fullCNNPath);
        LOG(INFO) << canonicLandmarksPath;
        {
            // The inner scope closes the layout resource before the network bytes are parsed.
            std::unique_ptr<Resource> layout = ResourceManager::getInstance()->getResource(canonicLandmarksPath);
            // Read as 69 rows of 2 floats; cv::Size is width then height.
            mat = loadFloatMatFromStream(layout->getStream(), cv::Size(2, 69));
        }
        readNetworkFromBuffer(net, nnBuf, fullCNNPath);
    } else {
        mat = loadFloatMatFromCSV(canonicLandmarksPath, 69, 2);
        readNetworkFromFile(net, fullCNNPath);
    }
    CHECK(!mat.empty()) << "Could not load landmarks from " << canonicLandmarksPath;
    // The first row holds the frame's width and height, rounded to integers; the other 68 rows are
    // landmark positions in that frame.
    const int width = static_cast<int>(std::lround(mat.at<float>(0, 0)));
    const int height = static_cast<int>(std::lround(mat.at<float>(0, 1)));
    CHECK(width == height) << "Relolution of canonic landmarks is supposed to be square";
    CHECK(width > 0) << "Canonic landmarks frame must have a positive size";
    // Clone so the layout owns its rows rather than sharing the loaded 69-row buffer.
    cv::Mat canonicLandmarks = mat.rowRange(1, 69).clone();
    // Rescales to a 128 frame; e.g. a 256 frame scales by 0.5, so a point (200, 100) becomes (100,
    // 50).
    if (width != 128) canonicLandmarks *= 128.0 / width;
    return canonicLandmarks;
}

// Two ways runClassifierNetwork checks the normalised crop's channels; with isColor fixed to true,
// both accept only three channels.
enum class ChannelCheck { ColorFlag, Plain };

// Steps shared by the three classifiers: preconditions on the crop, normalisation, the
// forward pass on one OpenCV thread. Returns the scores as one row.
cv::Mat runClassifierNetwork(dnn::Net& net, const cv::Mat& imageROI, int resolution, ChannelCheck channelCheck) {
    const cv::Size sz(resolution, resolution);
    CHECK(!imageROI.empty());
    // The crop must already be square at the classifier's resolution; this function does not
    // resize it.
    CHECK(imageROI.size() == sz) << "imageROI must be resized to " << sz;
    CHECK(imageROI.type() == CV_8UC3);
    cv::Mat rgb;
    // The crop arrives in BGR order and the network is fed RGB.
    cv::cvtColor(imageROI, rgb, cv::COLOR_BGR2RGB);

    // The scope lives until return, so normalisation and the forward pass both run under it.
    SingleThreadScope singleThread;
    CHECK(!net.empty());
    const cv::Mat imageROINormalized = DANV2Inference::normalizeImage(rgb);
    if (channelCheck == ChannelCheck::ColorFlag) {
        const bool isColor = true;
        CHECK((imageROINormalized.channels() == 3 && isColor == true) ||
              (imageROINormalized.channels() == 1 && isColor == false));
    } else {
        CHECK(imageROINormalized.channels() == 3);
    }
    // Scale 1, no mean subtraction, no channel swap (already RGB) and no crop: the blob is the
    // normalised image at its own size.
    const cv::Mat blob = cv::dnn::blobFromImage(imageROINormalized, 1.0,
                                                cv::Size(imageROINormalized.cols, imageROINormalized.rows),
                                                cv::Scalar(), false, false);
    // The blob is bound to the input named "input_1"; prepare returns the network that forward is
    // then called on.
    cv::dnn::Net& dnnNet = net.prepare({{"input_1", blob}});
    const cv::Mat out = dnnNet.forward();
    // Flattened to one row of scores; clone gives the row its own data instead of a view into the
    // network's output.
    return out.reshape(1, 1).clone();
}

// Column of the first maximum; scores without one (all NaN) give class 0.
int argMax(const cv::Mat& scores) {
    // For a one-row matrix the x of the location is the class index; e.g. scores 0.2, 0.7, 0.1
    // give 1.
    cv::Point maxLoc(0, 0);
    cv::minMaxLoc(scores, nullptr, nullptr, nullptr, &maxLoc);
    return maxLoc.x < 0 ? 0 : maxLoc.x;
}

// View of 68 points as a matrix shaped like the layout, without copying.
cv::Mat landmarksView(const std::vector<cv::Point2f>& landmarks, const cv::Mat& canonicLandmarks) {
    // Shape and type come from the layout, so the view is valid only while the vector lives and
    // holds canonicLandmarks.rows points, which checkPredictInput checks beforehand.
    return cv::Mat(canonicLandmarks.rows, canonicLandmarks.cols, canonicLandmarks.type(),
                   const_cast<cv::Point2f*>(landmarks.data()));
}

// Works for any classifier exposing a canonicLandmarks member; predict calls it before building
// the landmark view.
template <typename Classifier>
void checkPredictInput(const Classifier& c, const cv::Mat& image, const std::vector<cv::Point2f>& landmarks) {
    const cv::Mat& canonicLandmarks = c.canonicLandmarks;
    CHECK(!canonicLandmarks.empty());
    // One landmark per layout row is required.
    CHECK(static_cast<int>(landmarks.size()) == canonicLandmarks.rows);
    CHECK(!image.empty());
    CHECK(image.type() == CV_8UC3);
}

// predict of the age and gender classifiers, which differ only in their members.
template <typename Classifier>
int predictPair(Classifier& c, const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                cv::Ptr<cv::Vec<float, 2> > scoresOut, cv::Ptr<cv::Mat> roiTransform) {
    checkPredictInput(c, image, landmarks);
    cv::Mat transform;
    // getLandmarksROI fills imageROI at the classifier's resolution and returns the image-to-crop
    // transform, copied out only when asked.
    getLandmarksROI(image, landmarksView(landmarks, c.canonicLandmarks), c.canonicLandmarks, c.getResolution(),
                    imageROI, transform, 2);
    // A local holder is always allocated so predictROI fills scores even when the caller passed
    // none.
    cv::Ptr<cv::Vec<float, 2> > holder = cv::makePtr<cv::Vec<float, 2> >(0.0f, 0.0f);
    const int index = c.predictROI(imageROI, holder);
    if (scoresOut && scoresOut != holder) *scoresOut = *holder;
    if (roiTransform) *roiTransform = transform;
    return index;
}

int predictPairROI(dnn::Net& net, const cv::Mat& imageROI, int resolution, ChannelCheck channelCheck,
                   cv::Ptr<cv::Vec<float, 2> >& scoresOut) {
    // Shared two-class path: the network must return exactly two float scores.
    const cv::Mat scores = runClassifierNetwork(net, imageROI, resolution, channelCheck);
    CHECK(scores.size() == cv::Size(2, 1));
    CHECK(scores.type() == CV_32F);
    const int index = argMax(scores);
    // Scores are written only when the caller supplied a target.
    if (scoresOut) {
        (*scoresOut)[0] = scores.at<float>(0);
        (*scoresOut)[1] = scores.at<float>(1);
    }
    return index;
}

}  // namespace

// ---- race

RaceClassifierCNN::RaceClassifierCNN()
    : RaceClassifierCNN(pathJoin(filenames::raceResourcesFolder, filenames::raceNetworkFolder,
                                 filenames::raceNetworkFilename),
                        true) {}

// Race reads no layout file: it uses the head layout in a 256 frame.
RaceClassifierCNN::RaceClassifierCNN(const std::string& fullCNNPath, bool fromResources) {
    if (fromResources) {
        const std::string nnBuf = readNetworkResource(fullCNNPath);
        readNetworkFromBuffer(net, nnBuf, fullCNNPath);
    } else {
        readNetworkFromFile(net, fullCNNPath);
    }
    canonicLandmarks = getCanonicLandmarks_head(cv::Size(256, 256));
    // Name order matches the score columns, so predictROI's index selects the name.
    classNames = {"white", "black", "asian"};
}

int RaceClassifierCNN::predict(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                               cv::Ptr<cv::Mat> scoresOut, cv::Ptr<cv::Mat> roiTransform) {
    checkPredictInput(*this, image, landmarks);
    cv::Mat transform;
    getLandmarksROI(image, landmarksView(landmarks, canonicLandmarks), canonicLandmarks, getResolution(), imageROI,
                    transform, 2);
    // A one-row float matrix with a column per class; predictROI replaces it with the scores row.
    cv::Ptr<cv::Mat> holder = cv::makePtr<cv::Mat>(1, static_cast<int>(classNames.size()), CV_32F);
    const int index = predictROI(imageROI, holder);
    if (scoresOut && scoresOut != holder) *scoresOut = *holder;
    if (roiTransform) *roiTransform = transform;
    return index;
}

int RaceClassifierCNN::predictROI(const cv::Mat& imageROI, cv::Ptr<cv::Mat> scoresOut) {
    const cv::Mat scores = runClassifierNetwork(net, imageROI, getResolution(), ChannelCheck::ColorFlag);
    // cv::Size is (cols, rows): one row holding one score per class name.
    CHECK(scores.size() == cv::Size(classNames.size(), 1));
    CHECK(scores.type() == CV_32F);
    const int index = argMax(scores);
    if (scoresOut) {
        CHECK(scores.type() == CV_32FC1);
        CHECK(scores.rows == 1);
        CHECK(scores.cols == classNames.size());
        *scoresOut = scores;
    }
    return index;
}

// ---- age

AgeClassifierCNN::AgeClassifierCNN()
    : AgeClassifierCNN(
          pathJoin(filenames::ageResourcesFolder, filenames::ageNetworkFolder, filenames::ageNetworkFilename),
          pathJoin(filenames::ageResourcesFolder, filenames::ageCanonicLandmarksFilename), true) {}

AgeClassifierCNN::AgeClassifierCNN(const std::string& fullCNNPath, const std::string& canonicLandmarksPath,
                                   bool fromResources) {
    // The layout arrives already rescaled to the 128 frame.
    canonicLandmarks = loadNetworkAndLayout(net, fullCNNPath, canonicLandmarksPath, fromResources);
    classNames = {"child", "not_child"};
}

int AgeClassifierCNN::predict(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                              cv::Ptr<cv::Vec<float, 2> > scoresOut, cv::Ptr<cv::Mat> roiTransform) {
    return predictPair(*this, image, landmarks, imageROI, scoresOut, roiTransform);
}

int AgeClassifierCNN::predictROI(const cv::Mat& imageROI, cv::Ptr<cv::Vec<float, 2> > scoresOut) {
    // Age uses ChannelCheck::Plain, gender uses ChannelCheck::ColorFlag; both pass only
    // three-channel crops.
    return predictPairROI(net, imageROI, getResolution(), ChannelCheck::Plain, scoresOut);
}

// ---- gender

GenderClassifierCNN::GenderClassifierCNN()
    : GenderClassifierCNN(pathJoin(filenames::genderResourcesFolder, filenames::genderNetworkFolder,
                                   filenames::genderNetworkFilename),
                          pathJoin(filenames::genderResourcesFolder, filenames::genderCanonicLandmarksFilename),
                          true) {}

GenderClassifierCNN::GenderClassifierCNN(const std::string& fullCNNPath, const std::string& canonicLandmarksPath,
                                         bool fromResources) {
    canonicLandmarks = loadNetworkAndLayout(net, fullCNNPath, canonicLandmarksPath, fromResources);
    classNames = {"female", "male"};
}

int GenderClassifierCNN::predict(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks,
                                 cv::Mat& imageROI, cv::Ptr<cv::Vec<float, 2> > scoresOut,
                                 cv::Ptr<cv::Mat> roiTransform) {
    return predictPair(*this, image, landmarks, imageROI, scoresOut, roiTransform);
}

int GenderClassifierCNN::predictROI(const cv::Mat& imageROI, cv::Ptr<cv::Vec<float, 2> > scoresOut) {
    return predictPairROI(net, imageROI, getResolution(), ChannelCheck::ColorFlag, scoresOut);
}

// ---- model information

void classifyRace(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value& info) {
    RaceClassifierCNN classifier;
    cv::Mat roi;
    // scores must be allocated for predict to fill it; the empty transform pointer skips the
    // transform output.
    cv::Ptr<cv::Mat> scores = cv::makePtr<cv::Mat>();
    const int index = classifier.predict(image, landmarks, roi, scores, cv::Ptr<cv::Mat>());
    const std::vector<std::string>& names = classifier.getClassNames();
    // index is a column of the scores row, which has one column per name, so it selects a valid
    // name.
    info["race"] = names[static_cast<size_t>(index)];
    info["race_confidence"] = static_cast<double>(scores->at<float>(index));
    Json::Value races(Json::objectValue);
    // Every class's score is stored under its name as well as the winning one.
    for (size_t i = 0; i < names.size(); ++i) races[names[i]] = static_cast<double>(scores->at<float>(static_cast<int>(i)));
    info["races"] = races;
}

void classifyAge(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value& info) {
    AgeClassifierCNN classifier;
    cv::Mat roi;
    cv::Ptr<cv::Vec<float, 2> > scores = cv::makePtr<cv::Vec<float, 2> >(0.0f, 0.0f);
    const int index = classifier.predict(image, landmarks, roi, scores, cv::Ptr<cv::Mat>());
    info["age"] = classifier.getClassNames()[static_cast<size_t>(index)];
    // The confidence is the raw network score of the chosen class.
    info["age_confidence"] = static_cast<double>((*scores)[index]);
}

void classifyGender(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value* info,
                    int* genderIndex) {
    GenderClassifierCNN classifier;
    cv::Mat roi;
    cv::Ptr<cv::Vec<float, 2> > scores = cv::makePtr<cv::Vec<float, 2> >(0.0f, 0.0f);
    const int index = classifier.predict(image, landmarks, roi, scores, cv::Ptr<cv::Mat>());
    // info and genderIndex are optional; a null pointer skips that output.
    if (info) {
        (*info)["gender"] = classifier.getClassNames()[static_cast<size_t>(index)];
        (*info)["gender_confidence"] = static_cast<double>((*scores)[index]);
    }
    if (genderIndex) *genderIndex = index;
}

}  // namespace vantor
