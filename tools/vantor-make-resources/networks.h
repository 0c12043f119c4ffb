// Network files of the kit: the face-editing classifiers, the race, age and gender
// classifiers, the haircut classifier with its class list, and the yaw model.
//
// Every network has designed weights, so its output is known without training. The
// classifiers are deliberately uninformative: they give the same answer for every
// photo (glasses and stubble absent, removal accepted, gender a tie, age "not_child",
// race all equal). The haircut classifier follows the amount of hair in its mask.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "kit_writer.h"

namespace kit {

struct KitContents;

// Writes the network files that `contents` asks for: the yaw model and the head
// network (head_network.h) always, the optional networks (the removal networks of
// removal_networks.h among them) with the full profile.
void writeNetworks(KitWriter& writer, const KitContents& contents);

// The haircut classes in the classifier's output order, and the hair fraction each
// stands for: the class whose fraction is nearest to the mask's wins.
const std::vector<std::string>& haircutClasses();
const std::vector<float>& haircutHairFractions();

// 68 landmarks of a synthetic head turned by `yawDegrees` about the vertical axis
// (positive turns the face toward the image's right), projected orthographically
// onto an image of the 512 head layout's scale. The yaw model is fitted on these.
std::vector<cv::Point2f> yawedLandmarks(float yawDegrees);

// The yaw model file (xgboost JSON), fitted on yawedLandmarks from -40 to 40 degrees.
std::string yawModel();

}  // namespace kit
