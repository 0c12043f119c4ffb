// Helpers on a mesh's texture coordinates and on masks drawn from them.
//
// A UV mapping holds one entry per face and one cv::Point2d per face corner. In a
// mesh it is in texture pixels (x the column, y the row, growing downwards);
// normalised coordinates are the pixels divided by the texture's width and height
// and keep the downward direction. Masks are CV_8UC1: 255 inside drawn faces.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vantor {

class Mesh;

using UvMapping = std::vector<std::vector<cv::Point2d>>;

// Multiplies every UV by the single-precision reciprocals of width and height (so
// 500 / 1000 gives 0.5000000237487257, while powers of two give exact halves).
void normalizeMapping(UvMapping& uvMapping, int width, int height);
// The same with the texture's size; fails a check on a texture without rows or columns.
void normalizeMapping(UvMapping& uvMapping, const cv::Mat& texture);
// Multiplies every UV by the size, in double precision.
void denormalizeMapping(UvMapping& uvMapping, const cv::Size& size);
// The same with the texture's size; an empty texture maps every UV to (0, 0).
void denormalizeMapping(UvMapping& uvMapping, const cv::Mat& texture);

// Fills the polygon (corners rounded to the nearest pixel, ties to even) with the
// colour, or draws nothing when a rounded corner lies outside the mask.
void fillFaceMask(const std::vector<cv::Point2d>& polygon, cv::Mat& mask, const cv::Scalar& color);
// Replaces `mask` by a zero CV_8UC1 image of `size` with every face drawn in 255.
void computeUvMask(const UvMapping& uvMapping, cv::Size size, cv::Mat& mask);

// First block of `blockSize` (row by row, then column by column) that no UV face
// covers; the last row and column of candidate corners are not tried, so a found
// block never touches the texture's bottom or right edge. False (ERROR
// "empty texture!") without a texture, false when nothing is free.
bool findFreeUvSpace(const Mesh& mesh, cv::Size blockSize, cv::Point& topLeft);
// Paints a free block with `color` and returns its centre; without free space
// (WARNING "No free space!") returns the centre of the block whose pixels are closest
// to the colour, leaving the texture alone. Needs an 8-bit BGR texture. `centre` is
// unchanged when no block fits.
void findUvSpaceForColor(Mesh& mesh, cv::Point2d& centre, cv::Size blockSize, cv::Vec3b color);

// Mask of one projected face, cut to its bounding box (`offset` is the box's
// top-left corner); `ratio`, when given, receives outline length / max(0.1, area).
void computeFaceProjectionMask(const std::vector<size_t>& face, const std::vector<cv::Point2f>& projectedVertices,
                               cv::Mat& mask, cv::Point& offset, double* ratio);

}  // namespace vantor
