#include "texture/banded_resize.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "core/check.h"

namespace vantor {
namespace {

bool isPowerOfTwo(int value) { return value > 0 && (value & (value - 1)) == 0; }

}  // namespace

void resizeByBands(const cv::Size& sourceSize, const cv::Size& size, const SourceRows& rows,
                   const ResizedRows& consume, int bandRows) {
    CHECK(sourceSize.width > 0 && sourceSize.height > 0 && size.width > 0 && size.height > 0)
        << "resize from " << sourceSize << " to " << size;
    // A unit is `unitSource` source rows and the `unitResult` result rows sampled in them.
    const int from = sourceSize.height;
    const int to = size.height;
    int unitSource = 0, unitResult = 0;
    if (from == to) {
        unitSource = unitResult = 1;
    } else if (to > from && to % from == 0 && isPowerOfTwo(to / from)) {
        unitSource = 1;
        unitResult = to / from;
    } else if (from > to && from % to == 0 && isPowerOfTwo(from / to)) {
        unitSource = from / to;
        unitResult = 1;
    }
    if (unitSource == 0) {
        cv::Mat resized;
        cv::resize(rows(cv::Range(0, from)), resized, size, 0, 0, cv::INTER_LINEAR);
        consume(cv::Range(0, to), resized);
        return;
    }
    // note: a bilinear sample reads the source rows on either side of its position, one
    // source row beyond its unit at most; two units on each side leave room to spare.
    const int margin = 2;
    const int units = to / unitResult;
    const int unitsPerBand = std::max(1, bandRows / unitResult);
    for (int first = 0; first < units; first += unitsPerBand) {
        const int last = std::min(units, first + unitsPerBand);
        const int readFirst = std::max(0, first - margin);
        const int readLast = std::min(units, last + margin);
        const cv::Mat source = rows(cv::Range(readFirst * unitSource, readLast * unitSource));
        cv::Mat resized;
        cv::resize(source, resized, cv::Size(size.width, (readLast - readFirst) * unitResult), 0, 0,
                   cv::INTER_LINEAR);
        consume(cv::Range(first * unitResult, last * unitResult),
                resized.rowRange((first - readFirst) * unitResult, (last - readFirst) * unitResult));
    }
}

cv::Mat resizedByBands(const cv::Size& sourceSize, const cv::Size& size, int type, const SourceRows& rows) {
    cv::Mat result(size, type);
    resizeByBands(sourceSize, size, rows, [&](const cv::Range& band, const cv::Mat& resized) {
        resized.copyTo(result.rowRange(band));
    });
    return result;
}

}  // namespace vantor
