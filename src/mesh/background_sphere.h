// Texturing a mesh around the origin (typically a sphere) as a background.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

class Mesh;

// Gives the mesh a fresh texture made of the 8-bit BGR `image` (W x H) followed by a
// copy of its first W/4 columns, and replaces its UVs by a latitude-longitude mapping
// of each corner's direction from the origin (azimuth along u, the +z pole at the
// top row); faces across the seam are moved onto the repeated strip. Finally turns
// the mesh a quarter turn about x, so that the former +z axis points along +y.
void textureBackgroundSphere(const cv::Mat& image, Mesh& mesh);

}  // namespace vantor
