// Moving rectangles of a texture atlas into a smaller atlas, UVs along with them.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vantor {

// A plain record: callers fill the fields. Pair i moves `sourceRects[i]` (pixels of the
// input texture) into `destinationRects[i]` (pixels of the output); the number of pairs
// is the length of `destinationRects`. UVs are per face corner in texture pixels, x to
// the right, y downwards.
//
// Failure: fewer source than destination rectangles, a source rectangle outside the
// texture or a destination rectangle outside `outputSize` fail a check before anything
// is written, so nothing is ever read or written outside either image.
struct TextureRepacker {
    std::vector<cv::Rect> sourceRects;
    std::vector<cv::Rect> destinationRects;
    cv::Size outputSize;
    // Given (in output pixels) to every corner of a face that has a corner outside all
    // source rectangles.
    cv::Point2d fallbackUv;

    // Replaces `texture` by a zero image of `outputSize` and the same type into which
    // each pair is copied (equal sizes) or resized bicubically, later pairs over earlier.
    void repackTexture(cv::Mat& texture) const;
    // Maps each corner through the first source rectangle holding it (the last pixel
    // coordinate x + w - 1 still counts, x + w does not); a face with a corner in no
    // rectangle gets `fallbackUv` at every corner.
    void repackUvMapping(std::vector<std::vector<cv::Point2d>>& uvMapping) const;
};

}  // namespace vantor
