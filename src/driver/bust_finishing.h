// The flat, optionally curved, bottom of the reconstructed bust.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace vantor {

class Mesh;

// Attempts of the bust cut before it gives up. Each retry searches 0.5 mm further up,
// so this bounds the search to 5 cm above the first plane.
constexpr int kBustCutMaxAttempts = 100;

// Cuts the head mesh (head frame: y grows towards the neck) by the horizontal plane
// y = t near `cylinderTopY`, drops what lies beyond it and caps the hole with faces
// whose UV is `capUv`. The plane is
// placed in the widest vertex-free gap of a 0.2 mm window; when the cap fails the
// window moves 0.5 mm up and the cut is tried again, at most `maxAttempts` times, after
// which a std::runtime_error says so and the mesh is as it was before the call (up to the rounding of the two turns).
// Returns the cut's height t (the plane lies at y = t), which curveBustBottom takes.
float cutBustBottom(Mesh& mesh, float cylinderTopY, const cv::Point2d& capUv,
                    int maxAttempts = kBustCutMaxAttempts);

// Bends the bottom of a cut bust: every vertex with a = (y - 0.15) / (cutY - 0.15)
// above 0 moves towards the neck's end by 0.05 * min(a, 1)^2 * w, where w falls from 1 on the neck's
// centre line (x = 0) to 0.5 at |x| = 0.09 and towards 0 beyond. Other vertices stay.
void curveBustBottom(std::vector<cv::Point3f>& vertices, float cutY);

}  // namespace vantor
