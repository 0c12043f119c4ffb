// Baking textures from one textured mesh onto another mesh's UV layout.
//
// UVs are in texture pixels, x to the right and y downwards. In the mesh form a
// destination texel (x, y) is sampled at its centre (x + 0.5, y + 0.5); source UVs are
// shifted by -0.5 because the bicubic sampler puts pixel centres at integer points.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

class Mesh;

// Codes of the destination mask (`inputMask`, CV_8UC1, the destination texture's size):
//   0          cleared, not transferred, filled by the first (full-size) inpainting
//              from the transferred texels only;
//   85         every texture keeps its value;
//   170        cleared and transferred into the main texture only; inpainted at the
//              reduced size (longer side 256) where nothing was transferred;
//   171..255   cleared and transferred into every paired texture; inpainted like 170;
//   any other  cleared and transferred, never inpainted.
// Every destination texel is located on the destination surface through the face that
// owns it, the closest source surface point is found per destination vertex, and the
// source textures are sampled bicubically there. Additional textures are paired by name
// when both meshes have one of the same type ("Mismatched additional textures!" at
// WARNING otherwise). `filledMask` receives 255 where a texel was transferred.
// `wrap`, when given, is the horizontally periodic band of the source layout (its x
// and width are used). `growIterations` extends the destination UV islands by that
// many 4-neighbour rings before the transfer.
void transferTexture(const Mesh& sourceMesh, const cv::Mat& inputMask, Mesh& destinationMesh, cv::Mat& filledMask,
                     const cv::Rect* wrap, size_t growIterations);

// The bounding box of the texels that transferTexture may change with `inputMask`
// (CV_8UC1): those whose code is not 85. Empty when every code is 85.
cv::Rect transferChangedBox(const cv::Mat& inputMask);

// Moves a texture between two UV layouts of one face list (list i of each belongs to
// face i; each list's UVs are in pixels of its own texture). `transformedTexture` keeps
// its size and must have the type of `initialTexture`; texels no face covers are
// inpainted.
void transferTexture(const std::vector<std::vector<cv::Point2d>>& sourceUvMapping, const cv::Mat& initialTexture,
                     const std::vector<std::vector<cv::Point2d>>& targetUvMapping, cv::Mat& transformedTexture);

}  // namespace vantor
