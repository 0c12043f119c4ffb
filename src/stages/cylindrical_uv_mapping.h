// UVs of the cylinder-with-hat head layout, and cutting the transparent parts of a
// textured mesh away.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

class Mesh;

// Where the head layout lies in the padded texture (all sizes in texture pixels).
struct FillUvMappingParameters {
    int cylinderColumns = 256;     // samples around the head
    int hatRows = 50;              // rows of the hemispherical hat
    int cylinderRows = 206;        // rows of the cylinder
    double pixelsPerSample = 2.0;  // texture pixels per geometry sample
    int marginX = 96;              // left offset of the predicted texture in the padded one
    int marginY = 64;              // top offset
    int textureWidth = 512;        // size of the predicted texture
    int textureHeight = 512;
    float marginRatio = 0.1875f;   // wrapped side strip as a fraction of the width
    float cylinderMinY = -0.1f;    // heights up to this belong to the hat (y grows downwards)
    float cylinderMaxY = 0.25f;
    cv::Point3f center{0.f, -0.1f, 0.05f};  // cylinder axis in x and z, hat centre height in y
};

// Rebuilds `parametrization.uvMapping`: every face corner gets the texture position of
// its vertex projected onto the layout (angle around the vertical axis for u, height
// on the cylinder or polar angle on the hat for v). Faces that straddle the seam at
// the back of the head are moved wholly into the right-hand wrapped strip.
void fillUvMapping(Mesh& mesh, const FillUvMappingParameters& parameters);

// Keeps the largest edge-connected piece of faces whose texture area holds some
// non-zero alpha (`parametrization.texture`, 8-bit BGRA), together with the
// transparent holes it encloses, and drops the vertices no face uses any more.
void removeTransparentFaces(Mesh& mesh);

}  // namespace vantor
