// Bilinear resizing (cv::resize with INTER_LINEAR) done band by band over the rows, for
// images too large to hold whole beside their resized copy: the source is read through
// a function that gives any range of its rows, and the result is handed on in bands.
#pragma once

#include <functional>

#include <opencv2/core.hpp>

namespace vantor {

// Rows [rows.start, rows.end) of a source image, every column, of the same type on
// every call. The Mat may be a view; it is read before the next call.
using SourceRows = std::function<cv::Mat(const cv::Range& rows)>;
// Takes rows [rows.start, rows.end) of the resized image; `resized` is valid during the
// call only.
using ResizedRows = std::function<void(const cv::Range& rows, const cv::Mat& resized)>;

// Calls `consume` with consecutive bands, top to bottom, of cv::resize(source, size, 0,
// 0, cv::INTER_LINEAR), where `source` has `sourceSize` and is read through `rows`.
// When the row counts of the source and the result are equal or a power of two apart,
// each band (about `bandRows` result rows) is resized from its own source rows and a few
// beyond, and holds exactly the rows of the whole resize: the sampling positions of a
// band then differ from the whole image's by whole source rows. Otherwise the whole
// source is read at once and there is one band. Sides must be positive.
void resizeByBands(const cv::Size& sourceSize, const cv::Size& size, const SourceRows& rows,
                   const ResizedRows& consume, int bandRows = 256);

// The whole result of resizeByBands in one image of `size` and `type` (the type of the
// source rows).
cv::Mat resizedByBands(const cv::Size& sourceSize, const cv::Size& size, int type, const SourceRows& rows);

}  // namespace vantor
