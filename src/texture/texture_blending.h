// Seam-aware colour blending of textures.
//
// Both blends solve, per BGR channel, a screened-Laplace system for a smooth additive
// colour-shift field (8-bit colour units, CV_32FC3) on a grid of `workingSize`, then add
// the field to the texture at full size. Inputs are resized bilinearly to the working
// size when it differs from the texture's size, and the field is resized back the same
// way. Seam lists link pixels on both sides of a UV seam, so the field is continuous on
// the surface although the sides lie apart in the texture.
//
// Seam lists: one inner list per mesh edge that occurs more than once in the UV layout,
// holding its distinct UV segments, each running from the UV of the edge's
// smaller-index vertex to the other's, in pixels of the full-size texture.
//
// Failure: every precondition fails a check before the texture is written; a system
// that does not factorise fails "solver.info() == Eigen::Success". Any working size
// (smaller, equal or larger than the texture) is accepted.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace vantor {

class Mesh;

using EdgesUvLists = std::vector<std::vector<std::pair<cv::Point2f, cv::Point2f>>>;
using SegmentMatches = std::vector<std::pair<std::pair<cv::Point2f, cv::Point2f>, std::pair<cv::Point2f, cv::Point2f>>>;

// Blends `templateTexture` (shifted by the field) into `texture` (both CV_8UC3, one
// size) wherever `blendingWeights` (CV_32FC1, texture-sized, [0, 1]; may be empty) is
// below 1: value = w * texture + (1 - w) * (template + shift); weight 1 keeps the texel.
// The field is pulled towards texture - template with `dataWeight * w` and towards 0
// with `(1 - w) * regularizationWeight`. Empty weights replace the whole texture by
// template + field. `edgesUvLists` may be null.
void blendTextures(cv::Mat& texture, const cv::Mat& templateTexture, const cv::Mat& blendingWeights,
                   cv::Size workingSize, float dataWeight, float regularizationWeight, bool wrapX, bool wrapY,
                   const EdgesUvLists* edgesUvLists);

// An 8-bit map of a texture's size held as what it holds in a box, `inside` (CV_8UC1 of
// the box's size), and the one value `outside` it holds everywhere else: a mask that is
// flat but for a small part costs the part only.
struct BoxedMask {
    cv::Size size;
    cv::Rect box;  // empty when the map is `outside` everywhere
    cv::Mat inside;
    uchar outside = 0;
};

// `mask` (CV_8UC1) as a BoxedMask: `outside` is its first texel's value and the box
// bounds the texels of other values.
BoxedMask boxedMask(const cv::Mat& mask);

// blendTextures for textures too large to be copied: byte for byte the result of
// blendTextures(texture, T, W, ...) where T is `texture` as it is on entry with
// `templateInside` (CV_8UC3) pasted over `templateBox` (inside the texture), and W is
// `blendingWeights` (texture-sized) in full, converted to CV_32FC1 with scale 1 / 255.
// When the texture's sides are the working size's times powers of two, no image of the
// texture's size is made on the way: the working images and the final shift field are
// resized band by band.
void blendTextures(cv::Mat& texture, const cv::Rect& templateBox, const cv::Mat& templateInside,
                   const BoxedMask& blendingWeights, cv::Size workingSize, float dataWeight,
                   float regularizationWeight, bool wrapX, bool wrapY, const EdgesUvLists* edgesUvLists);

// Shifts all of `texture` (CV_8UC3) so that along each matched segment pair its colours
// equal `matchTexture`'s (CV_8UC3) at the same parameter; elsewhere the field fades with
// the pull `regularizationMap / 255 * regularizationWeight` (CV_8UC1, texture-sized).
// No matches: nothing changes.
void blendMatchedTexture(cv::Mat& texture, const cv::Mat& regularizationMap, const cv::Mat& matchTexture,
                         const SegmentMatches& matches, cv::Size workingSize, float dataWeight,
                         float regularizationWeight, bool wrapX, bool wrapY, const EdgesUvLists* edgesUvLists);

// The seam lists of a mesh's UV layout (`faces` and `parametrization.uvMapping`), in
// ascending edge order. `vertexMap`, when given, maps each vertex to a representative so
// that vertices duplicated at a seam count as one.
void fillEdgesUvLists(const Mesh& mesh, EdgesUvLists& edgesUvLists, const std::vector<size_t>* vertexMap);

// Adds seam links (both directions, no repeats) to `neighborhoods`, one list per
// variable. `mask` (CV_8UC1, working size; non-zero = variable) and `reindexation` (one
// entry per working pixel: its variable number) describe the working grid; `size` is the
// full texture size in whose pixels the seams are given.
void addNeighborhoods(std::vector<std::vector<size_t>>& neighborhoods, const std::vector<size_t>& reindexation,
                      const cv::Mat& mask, const cv::Size& size, const EdgesUvLists& edgesUvLists);

}  // namespace vantor
