// Raising the simplification weights of vertices seen inside detected face rectangles,
// so that the simplifier keeps more detail where faces were found with confidence.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

class PinholeCamera;
class Pose;

namespace vantor {

// One detected face in a camera image.
struct DetectedFace {
    cv::Rect rect;       // in the camera's full-size image pixels
    float score = 0.f;   // detection confidence
    int reserved = 0;    // not used by the weights
};

struct ComputeSimplificationWeightsParams {
    int reserved = 0;             // not used by the weights
    int imageWidth = 0;           // width to which the camera is scaled
    int erosionSize = 1;          // side of the square erosion kernel closing the depth buffers
    float depthTolerance = 0.f;   // in the units of the local depth
    float confidenceGain = 1.f;
    float maxFactor = 1.f;
};

// For each view (a pose and its detected faces), the vertices visible inside a face
// rectangle (projected into the camera scaled to `imageWidth`, not more than
// `depthTolerance` behind the eroded nearest depth there) are credited with that
// face's score; a vertex in several rectangles counts for the first. Each weight is
// multiplied by max(min(sum of credits * confidenceGain, maxFactor), 1), so no weight
// decreases. One weight per vertex and one face list per pose are checked.
void computeSimplificationWeights(const std::vector<cv::Point3f>& vertices, const PinholeCamera& camera,
                                  const std::vector<Pose>& poses,
                                  const std::vector<std::vector<DetectedFace>>& allDetectedFaces,
                                  std::vector<float>& verticesWeights,
                                  const ComputeSimplificationWeightsParams& params);

}  // namespace vantor
