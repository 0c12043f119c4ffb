// The face finder's networks: the face detector and the two landmark stages.
//
// Both the detector and landmark stage 0 find the face by the same kind of rule, led by
// the eyes: a map of small dark details (darker than their surroundings in every
// direction, of neither skin nor red colour, inside skin and with skin beside them: the
// irises and lashes, not the shadows of the skin, the lips, the line under the chin or a
// collar), reduced to moments (mass, centroid and spread). The detector returns one box
// around it: across at the centroid of the skin, down at the details' centroid from a
// second pass around the eyes, sized by the spread across. Stage 0 returns the canonical
// 68-point layout placed by the skin's centroid across, the details' centroid down and
// their spread across. Stage 1 returns its mean shape unchanged, which maps back onto the
// stage-0 landmarks exactly because they are a similarity image of it.
//
// The detector's box is calibrated on the template rendered as the program renders the
// reconstructed head (renderTemplateHead), the landmark layout on a face painted at the
// canonical landmark positions, by running the networks themselves on them.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

#include "dnn/net.h"
#include "kit_writer.h"

namespace kit {

// The canonical face painted on a plain grey background: an 8-bit BGR image side x side
// showing the 68-point head layout (scaled to `side`) as skin, brows, eyes, nostrils
// and lips. Deterministic.
cv::Mat paintCanonicalFace(int side);

// The full template (default skin) as the program renders the reconstructed head to find
// its face: frame R, 300 x 400 pixels, 45 degrees vertically, 0.4 m in front of the
// camera, black background. `landmarks`, when given, receives the template's 68 landmark
// points projected into that view. Deterministic.
cv::Mat renderTemplateHead(std::vector<cv::Point2d>* landmarks);

// The calibrated networks, as written into the kit.
std::unique_ptr<vantor::dnn::Net> faceDetectorNetwork();
std::unique_ptr<vantor::dnn::Net> landmarkStage0Network();
std::unique_ptr<vantor::dnn::Net> landmarkStage1Network();

// The detection row (image, label, confidence, x1, y1, x2, y2 as fractions of the
// image) that a detector network gives on an 8-bit BGR image prepared as the program
// prepares it.
std::vector<float> detectionOf(vantor::dnn::Net& detector, const cv::Mat& image);

// Writes the face finder's files under "face_analysis": the detector "facenet.bin" and,
// per landmark stage, its network, mean shape and configuration.
void writeFaceNetworks(KitWriter& writer);

}  // namespace kit
