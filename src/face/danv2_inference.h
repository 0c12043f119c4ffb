// Two-stage 68-point landmark detector.
//
// Stage 0 regresses the landmarks from the square face crop resized to its input side;
// stage 1 refines them on the crop warped so that the stage-0 landmarks lie on stage 1's
// mean shape, with a heat map of those landmarks as a second input. Each stage comes as
// three files: a network in the network module's format (input "Image": the normalised
// BGR crop of the stage's side; stage 1 also "HeatMap": one channel of that side; last
// output: 136 offsets of the 68 points from the mean shape, in pixels of the stage
// input), a mean shape (136 numbers, 68 rows "x y") and a JSON configuration whose
// integer member "resolution" (> 0) is the input side. Stage 1 is optional: without it
// only first-stage passes work.
//
// Landmark sets inside the module are 68 by 2 CV_32F (`landmarksSize`); results are
// 1 by 68 CV_32FC2 in pixels of the image passed in. One object serves one thread at a
// time; during a pass OpenCV's thread count is 1 and is restored afterwards.
#pragma once

#include <opencv2/core.hpp>

#include <istream>
#include <string>
#include <vector>

#include "dnn/net.h"

extern const cv::Size landmarksSize;

class DANV2Inference {
public:
    // The six default resources of the folder "face_analysis".
    DANV2Inference();
    // Six resource names (fromResources) or file paths: network, mean shape and
    // configuration of stage 0, then of stage 1. Resources are all fetched before any is
    // parsed, so a missing one fails whichever stage it belongs to.
    DANV2Inference(const std::string& stage0, const std::string& meanShape0, const std::string& config0,
                   const std::string& stage1, const std::string& meanShape1, const std::string& config1,
                   bool fromResources);

    // Loads from the networks' bytes and from streams (the configurations' names are
    // for messages). Stage 0 must load; a failure in any of the three stage-1 steps
    // logs a WARNING and loading goes on. A configured "resolution" above 2048 is
    // refused, and each stage's network is checked (dnn::Net::checkFor) for its
    // configured input side as soon as both are read, before any input is made: a
    // refusal names the configuration, the network and the smallest sides the network
    // takes ("Landmark stage configuration <name> gives "resolution": 256, a side the
    // network <name> does not take (the smallest side it takes is 128): <the network's
    // refusal>"). A second stage refused there is kept out of passes as an unreadable
    // one is.
    void load(const std::string& stageContent0, std::istream& meanShape0, std::istream& config0,
              const std::string& stageContent1, std::istream& meanShape1, std::istream& config1,
              const std::string& configName0 = "danv2_config1.json",
              const std::string& configName1 = "danv2_config2.json");
    // The same from files.
    void load(const std::string& stagePath0, const std::string& meanShapePath0, const std::string& configPath0,
              const std::string& stagePath1, const std::string& meanShapePath1, const std::string& configPath1);

    // Every channel value v becomes v * 2/255 - 1 as CV_32F, channel order unchanged.
    static cv::Mat normalizeImage(const cv::Mat& image);
    // size.height x size.width CV_32F: at (row r, column c) 1 / (1 + d), d the distance
    // from (c, r) to the nearest of the 68 landmarks (68 contiguous float pairs).
    static cv::Mat calcHeatmap(const cv::Mat& landmarks, const cv::Size& size);
    // Stage-1 inputs: `transform` the similarity taking `landmarks` onto `meanShape`,
    // `imageRoi` the image warped by it to resolution x resolution (bicubic; outside
    // pixels (interpolation, 0, 0, 0)), `heatmap` of the warped landmarks.
    static void prepareInputsForStage1(const cv::Mat& image, const cv::Mat& landmarks, const cv::Mat& meanShape,
                                       int resolution, cv::Mat& imageRoi, cv::Mat& heatmap, cv::Mat& transform,
                                       int interpolation);

    // One pass on a square box that lies wholly inside an 8-bit BGR image;
    // `usePyramidalResize` must be true. Without `firstStageOnly`, a second stage that
    // could not be read or was refused throws vantor::Failure with the reason ("The
    // second landmark stage was refused: <reason>"), logging nothing.
    void inferROI(const cv::Mat& inputImage, const cv::Rect& faceRect, cv::Mat& landmarks, bool firstStageOnly,
                  bool usePyramidalResize);
    // inferROI; with `padImage` the image is first surrounded by grey 127 so that the box
    // fits, and the landmarks come back in the unpadded image's coordinates.
    void inferSingle(const cv::Mat& image, const cv::Rect& faceRect, cv::Mat& landmarks, bool firstStageOnly,
                     bool padImage, bool usePyramidalResize);
    // The landmarks of the box, from one pass or, with `useAveraging`, the mean of six
    // passes on the box enlarged by 10 % on every side and grown towards each corner and
    // all round. `medianStdDev` (only with averaging) receives the median standard
    // deviation of the six results in units of the enlarged box's shorter side.
    void infer(const cv::Mat& image, const cv::Rect& faceRect, cv::OutputArray landmarks, bool firstStageOnly,
               bool padImage, bool useAveraging, bool usePyramidalResize, float* medianStdDev);

    int getResolution(int zeroBasedStageIndex) const;
    const cv::Mat& getMeanShape(size_t stage) const;

    int interpolation = 1;  // bilinear: the stage-0 resize; also the stage-1 border's first channel
    vantor::dnn::Net net0;
    vantor::dnn::Net net1;
    std::string net1Failure;  // why the optional second stage could not be read or was refused; empty when not
    std::string resolution1Failure;  // why its configuration could not be read; empty when it was
    cv::Mat meanShape0;
    cv::Mat meanShape1;
    int resolution0 = -1;
    int resolution1 = -1;

private:
    // Checks the read second stage for the side its configuration `configName` gives; a
    // refusal goes to net1Failure.
    void checkSecondStage(const std::string& configName);
};

// The least share of a face box's side that the face's landmarks spread over (the
// larger side of their bounding box). A landmark stage given a face too small or too
// blurred for it can gather its points into a speck of the box, the same in every crop,
// which the consistency score alone takes for a sure face. On the sample portrait and
// its copies scaled down to 64 to 256 pixels, the faces' averaged first-stage landmarks
// spread over 0.77 to 1.09 of the detector's box, most collapsed sets over 0.5 or less
// (down to a single point).
constexpr float kMinLandmarkSpreadOfBox = 0.5f;

// Whether `landmarks` (68 float points: 1 x 68 or 68 x 1 CV_32FC2, or 68 x 2 CV_32F)
// can be those of a face found in a box of side `boxSide`: every coordinate is a finite
// number and the points spread over at least kMinLandmarkSpreadOfBox of the side.
bool landmarksFillTheirBox(const cv::Mat& landmarks, int boxSide);

// Keeps the faces whose consistency score 0.015 * confidence / (0.000001 + deviation)
// exceeds `threshold`, the deviation from a first-stage averaged pass with grey border,
// and whose landmarks of that pass fill their box (landmarksFillTheirBox): six crops
// that agree on a collapsed set do not make it a face's.
// `faces` and `confidences` (same size, checked) are replaced by the kept boxes and
// their scores, in input order; `landmarks`, when given, receives the kept faces'
// landmarks (68 by 1 CV_32FC2). A failing pass leaves `faces` and `confidences` as
// they were.
void filterFacesByLandmarkConsistency(DANV2Inference& detector, const cv::Mat& image, std::vector<cv::Rect>& faces,
                                      std::vector<float>& confidences, float threshold,
                                      std::vector<cv::Mat>* landmarks);

// The 68 by 2 landmarks mapped by a 2 by 3 transform; the size is checked.
cv::Mat transformLandmarks(const cv::Mat& landmarks, const cv::Mat& transform);
// `transform` the similarity from `landmarks` to `canonicLandmarks`, `roi` the image
// warped by it to resolution x resolution with grey 127 outside.
void getLandmarksROI(const cv::Mat& image, const cv::Mat& landmarks, const cv::Mat& canonicLandmarks,
                     int resolution, cv::Mat& roi, cv::Mat& transform, int interpolation);
