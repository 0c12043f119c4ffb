// Texture-space services of the cylindrical head layout: the column-to-angle map of
// the geometry image, the wrapped and padded head texture, a normal map from grey
// levels, and rescaling a mesh's textures with its UVs.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

class Mesh;

// Angle (radians) around the head of column `x` of an image `n` columns wide: 0 at
// column 0, decreasing towards -2 pi (column n - 1 gives -2 pi (n - 1) / n). The
// middle of the image gets more columns per radian than the two sides. n >= 3.
float getParameterizationAngle(float x, int n);

// Replaces `texture` by `source` (8-bit, 3 or 4 channels) extended for one turn
// around the head: a strip of `wrapFraction` of the width is wrapped onto each side,
// `pad` rows replicate the top row above, `pad` rows replicate the bottom row below
// and `pad` more rows below hold the fill colour (the geometric median of the bottom
// two rows with `fillWithMedian`, black otherwise). With `padTo1024` the result is
// padded with black at the right and the bottom to 1024 columns (ERROR lines when it
// is not square or already at least that wide).
void fillTexture(cv::Mat& texture, const cv::Mat& source, bool fillWithMedian, float wrapFraction, int pad,
                 bool padTo1024);

// Normal map (8-bit BGR of the image's size) from the grey levels of an 8-bit image
// with 1, 3 or 4 channels: red the horizontal slope, green the vertical slope (flipped
// with `invertY`), blue 5 times the slope magnitude, each slope offset by 127; then a
// 3 x 3 box filter. Other image types fail with "Not implemented yet".
void computeNormalMap(const cv::Mat& image, cv::Mat& normalMap, bool invertY);

// Resizes the main texture and every additional texture to `size` (bicubic) and
// scales the UVs by the main texture's size change.
void resizeMeshTexture(Mesh& mesh, const cv::Size& size);

}  // namespace vantor
