// The animation of one mesh: per frame a row of blendshape coefficients and,
// optionally, a rigid pose, with the frame timing.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "core/pose_rt.h"

namespace vantor {

class MeshAnimation {
public:
    // Fills `blendshapesCoeffs` from an animation file:
    // - ".yml": an OpenCV storage whose node "Animation" is a CV_32FC1 matrix, one row
    //   per frame (a missing file or node fails the type check of setBlendshapesWeights);
    // - ".txt": whitespace-separated frames, each a comma-separated row of numbers
    //   (runs of commas count as one; a field that is no number gives 0);
    // - anything else: ERROR "Unsupported animation file: ", no rows.
    // A non-empty list path is read and reported when unreadable; its names are not
    // kept. Touches no other field.
    void readAnimation(std::string animationPath, std::string blendshapesListPath);
    // Replaces the rows by those of a CV_32FC1 matrix (checked).
    void setBlendshapesWeights(cv::Mat& mat);
    void clearBlendshapesWeights();

    std::vector<std::string> blendshapesNames;            // the channel of each coefficient column
    std::vector<std::vector<float>> blendshapesCoeffs;    // one row per frame
    std::vector<PoseRT> poses;                            // one per frame, or empty
    std::vector<double> timestamps;                       // seconds; empty: frame k at k / fps
    double fps = 30.0;
    double maxWeight = 1.0;                               // coefficient of a blendshape in full
};

}  // namespace vantor
