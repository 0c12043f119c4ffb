// The head network stage: the head prediction network on the 512 x 512 face region,
// and the six images the rest of the head pipeline is built from.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vantor {

// Runs the head network on `faceRegion` (8-bit BGR) and derives:
// - predictedHairTexture (CV_8UC3, the multipliers' size): hair colour (BGR, its fourth
//   component unused) times the processed and regularised hair multiplier, rounded and
//   saturated;
// - predictedFullGeometry, predictedBaldGeometry (CV_32FC1): the geometry images;
// - predictedBaldTexture (CV_8UC3): the predicted bald texture;
// - predictedHairMask, predictedHairMaskForHaircut (CV_32FC1, 0..1): the blending mask
//   and the haircut mask after processPredictedHair (scale 1.05).
//
// With an empty `serverAddress` the network runs here: "deep_learning/net_rotations.bin"
// when `useRotationNetwork`, else "deep_learning/net.bin", with OpenCV's thread count at
// 1 during the run (restored afterwards on every path). Otherwise the face region is
// posted to the model service at the address with curl and the answer is decoded by
// the resource "deep_learning/decode_head_response.py" run with python; both programs
// are started directly with an argument list (no shell) and must exit with status 0
// ("status == 0"). The files of that exchange go to `outputFolder`; `geometrySize` is
// the size of the geometry matrices read back. What comes back is read with checked
// sizes.
//
// Returns 0 on success and 14 when the network cannot reserve its work buffers. The
// outputs are assigned only on success; on the failure result and on every exception
// they keep what they held.
int runHeadPipelineInference(const cv::Mat& faceRegion, const cv::Scalar& hairColor, bool useRotationNetwork,
                             cv::Mat& predictedHairTexture, cv::Mat& predictedFullGeometry,
                             cv::Mat& predictedBaldTexture, cv::Mat& predictedBaldGeometry,
                             cv::Mat& predictedHairMask, cv::Mat& predictedHairMaskForHaircut,
                             const cv::Size& geometrySize, const std::string& outputFolder,
                             const std::string& serverAddress);

// Reads saved network results from `folder`: "full.png", "bald.png" and "hairmask.png"
// as stored, then "full.csv" and "bald.csv" as float matrices of the sizes of the full
// and the bald texture.
void loadHeadPipelineInferenceData(const std::string& folder, cv::Mat& fullTexture, cv::Mat& fullGeometry,
                                   cv::Mat& baldTexture, cv::Mat& baldGeometry, cv::Mat& hairMask);

}  // namespace vantor
