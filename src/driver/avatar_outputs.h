// Pieces of the run's outputs (avatar_outputs.cpp) that are worth their own tests.
// Internal to the driver.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vantor {

// One of the four body textures that the tindra subtypes cut from their head texture.
struct BodyTextureCrop {
    std::string filename;  // "face_texture.jpg", "torso_texture.jpg", "legs_texture.jpg", "arms_texture.jpg"
    cv::Rect rect;         // pixels of the head texture
};

// The head texture holds the four body parts as a 2 x 2 atlas: face top-left, torso
// top-right, legs bottom-left, arms bottom-right. A texture of at least 8192 x 8192
// gives the template's 4096-pixel squares; a smaller one (a "texture_size" setting
// shrank it) gives its four quadrants, so the crop always lies inside the texture.
// A texture smaller than 2 x 2 fails a check.
std::vector<BodyTextureCrop> bodyTextureCrops(const cv::Size& textureSize);

// Per template vertex, the index of the first head vertex with exactly the same
// coordinates (compared as floats, so -0 equals 0), or -1 when there is none; a vertex
// with a NaN coordinate never matches.
std::vector<int> mapTemplateToHeadVertices(const std::vector<cv::Point3f>& templateVertices,
                                           const std::vector<cv::Point3f>& headVertices);

}  // namespace vantor
