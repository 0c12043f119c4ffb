// Power-of-two texture sizes, and shrinking and padding a mesh's texture to one.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

// The smallest power of two not below `length`; lengths of 2 or less come back
// unchanged (0 and negative ones included).
int roundTextureSize(int length);

// roundTextureSize of the smaller width and of the smaller height of the two sizes.
// The limit applies before rounding up, so the result can exceed it (3000 under a
// limit of 1500 gives 2048). The arguments can be swapped.
cv::Size_<int> getTextureSize(const cv::Size_<int>& current, const cv::Size_<int>& limit);

// Brings `texture` towards getTextureSize(its size, limit): when it is larger than that
// target in either direction it is shrunk bilinearly keeping its proportions, and
// every UV point (one list per face) is scaled by the same factor; it is never enlarged
// by interpolation. With `pad`, the canvas is then extended with zeros to exactly the
// target size, the image in its top-left corner (UVs unchanged). An empty texture, or
// one already at its target, is left alone.
void resizeTexture(cv::Mat& texture, std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size_<int>& limit,
                   bool pad);

// The same on a mesh's texture parametrization (`parametrization.texture` and
// `parametrization.uvMapping`, as in vantor::Mesh). A template because the mesh
// module is built on top of this one.
template <typename MeshType>
void resizeTexture(MeshType& mesh, const cv::Size_<int>& limit, bool pad) {
    resizeTexture(mesh.parametrization.texture, mesh.parametrization.uvMapping, limit, pad);
}
