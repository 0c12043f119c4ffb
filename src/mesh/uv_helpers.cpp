/*
 * Converts UV mappings between texture pixels and normalised units, draws UV faces into 8-bit
 * masks, and uses those masks to find unused texture area. computeUvMask clears a mask and draws
 * every face into it through fillFaceMask. findFreeUvSpace builds that mask for a mesh and
 * searches it with an integral image. findUvSpaceForColor either paints the block found there or
 * falls back to a search by colour distance over the texture pixels. computeFaceProjectionMask
 * stands apart: it draws one projected face into a mask cut to the face's bounding box.
 */
#include "mesh/uv_helpers.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

#include "core/check.h"
#include "mesh/mesh.h"

namespace vantor {

void normalizeMapping(UvMapping& uvMapping, int width, int height) {
    // note: the reciprocals are formed in single precision on purpose; files written
    // before depend on the exact values.
    const double rx = 1.0f / static_cast<float>(width);
    // The reciprocals are widened from float, so denormalising does not undo this exactly: 500
    // with width 1000 comes back as 500.0000237487257. A zero width gives an infinite factor under
    // IEEE float division; only the cv::Mat overload rules that out with its check.
    const double ry = 1.0f / static_cast<float>(height);
    for (std::vector<cv::Point2d>& face : uvMapping) {
        for (cv::Point2d& uv : face) {
            uv.x *= rx;
            uv.y *= ry;
        }
    }
}

void normalizeMapping(UvMapping& uvMapping, const cv::Mat& texture) {
    CHECK(texture.cols && texture.rows);
    normalizeMapping(uvMapping, texture.cols, texture.rows);
}

void denormalizeMapping(UvMapping& uvMapping, const cv::Size& size) {
    for (std::vector<cv::Point2d>& face : uvMapping) {
        for (cv::Point2d& uv : face) {
            uv.x *= size.width;
            uv.y *= size.height;
        }
    }
}

void denormalizeMapping(UvMapping& uvMapping, const cv::Mat& texture) {
    denormalizeMapping(uvMapping, cv::Size(texture.cols, texture.rows));
}

void fillFaceMask(const std::vector<cv::Point2d>& polygon, cv::Mat& mask, const cv::Scalar& color) {
    std::vector<cv::Point> corners;
    corners.reserve(polygon.size());
    // Rounding ties to even means 2.5 becomes 2 and 3.5 becomes 4. So on a 100-column mask, x =
    // 99.5 rounds to 100 and is rejected, while x = -0.4 rounds to -0.0, passes x >= 0, and lands
    // in column 0.
    for (const cv::Point2d& p : polygon) {
        // Ties to even (the default rounding mode).
        const double x = std::nearbyint(p.x);
        const double y = std::nearbyint(p.y);
        // note: written so that a NaN corner counts as outside too.
        if (!(x >= 0 && y >= 0 && x < mask.cols && y < mask.rows)) return;
        corners.emplace_back(static_cast<int>(x), static_cast<int>(y));
    }
    // Uses 8-connected edges and no fractional bits, so the rounded integer corners are drawn as
    // they are.
    cv::fillConvexPoly(mask, corners, color, cv::LINE_8, 0);
}

void computeUvMask(const UvMapping& uvMapping, cv::Size size, cv::Mat& mask) {
    // Any earlier content, size or type of `mask` is discarded. Face order does not matter because
    // every face is drawn with the same value.
    mask = cv::Mat::zeros(size, CV_8UC1);
    for (const std::vector<cv::Point2d>& face : uvMapping) fillFaceMask(face, mask, cv::Scalar(255));
}

bool findFreeUvSpace(const Mesh& mesh, cv::Size blockSize, cv::Point& topLeft) {
    const cv::Mat& texture = mesh.parametrization.texture;
    if (texture.empty()) {
        LOG(ERROR) << "empty texture!";
        return false;
    }
    cv::Mat mask;
    computeUvMask(mesh.parametrization.uvMapping, cv::Size(texture.cols, texture.rows), mask);
    // Covered pixels count 1, not 255, so a 32-bit sum holds any texture of up to
    // 2^31 pixels without wrapping (sums of 255s would wrap after about 8.4 million
    // covered pixels and report covered blocks as free); larger ones use doubles.
    mask /= 255;
    // The product is taken in double so it cannot overflow int. For example, 46341 x 46341 =
    // 2147488281 is above the limit and switches to double sums.
    const bool fitsInt = static_cast<double>(texture.rows) * texture.cols < 2147483647.0;
    cv::Mat sums;
    // `sums` is (rows+1) x (cols+1), and sums(y, x) counts the covered pixels above and to the
    // left of (x, y). Its depth must match the type tag used below.
    cv::integral(mask, sums, fitsInt ? CV_32S : CV_64F);
    const int w = blockSize.width;
    const int h = blockSize.height;
    auto search = [&](auto typeTag) {
        using T = decltype(typeTag);
        for (int y = 0; y < texture.rows - h; ++y) {
            const T* top = sums.ptr<T>(y);
            const T* bottom = sums.ptr<T>(y + h);
            // A block at (x, y) covers sums rows y..y+h and columns x..x+w. Its count is
            // S(y+h,x+w) - S(y+h,x) - S(y,x+w) + S(y,x), and zero means no face pixel inside. A
            // block larger than the texture leaves both loops empty.
            for (int x = 0; x < texture.cols - w; ++x) {
                // Differences of counts never overflow, unlike sums of two counts.
                if ((bottom[x + w] - bottom[x]) - (top[x + w] - top[x]) == 0) {
                    topLeft = cv::Point(x, y);
                    return true;
                }
            }
        }
        return false;
    };
    // The tag's type selects the pointer type for `sums`, so it has to agree with the depth chosen
    // for cv::integral.
    return fitsInt ? search(int()) : search(double());
}

void findUvSpaceForColor(Mesh& mesh, cv::Point2d& centre, cv::Size blockSize, cv::Vec3b color) {
    cv::Mat& texture = mesh.parametrization.texture;
    const int w = blockSize.width;
    const int h = blockSize.height;
    cv::Point topLeft;
    if (findFreeUvSpace(mesh, blockSize, topLeft)) {
        // A block from findFreeUvSpace always lies inside the texture, so the Rect never needs
        // clipping. The colour is written in the Vec3b's channel order.
        texture(cv::Rect(topLeft.x, topLeft.y, w, h)).setTo(cv::Scalar(color[0], color[1], color[2]));
        // Integer halving puts the centre on a pixel index: w = 5 gives x + 2, and w = 4 also
        // gives x + 2.
        centre = cv::Point2d(topLeft.x + w / 2, topLeft.y + h / 2);
        return;
    }
    // An empty texture also reaches this point (after findFreeUvSpace logs its error). The loops
    // below then do not run, so `centre` keeps its old value.
    LOG(WARNING) << "No free space!";
    // The cost is the sum, over the block, of each pixel's Euclidean BGR distance to the colour,
    // accumulated in float. The scan runs column by column, and the strict < keeps the first
    // minimum in that order.
    float bestCost = std::numeric_limits<float>::max();
    const cv::Vec3d wanted(color[0], color[1], color[2]);
    for (int x = 0; x < texture.cols - w; ++x) {
        for (int y = 0; y < texture.rows - h; ++y) {
            float cost = 0.0f;
            for (int i = x; i < x + w; ++i) {
                for (int j = y; j < y + h; ++j) {
                    const cv::Vec3b& pixel = texture.at<cv::Vec3b>(j, i);
                    cost = static_cast<float>(cost + cv::norm(cv::Vec3d(pixel[0], pixel[1], pixel[2]) - wanted));
                }
            }
            if (cost < bestCost) {
                bestCost = cost;
                centre = cv::Point2d(x + w / 2, y + h / 2);
            }
        }
    }
}

void computeFaceProjectionMask(const std::vector<size_t>& face, const std::vector<cv::Point2f>& projectedVertices,
                               cv::Mat& mask, cv::Point& offset, double* ratio) {
    std::vector<cv::Point> corners;
    corners.reserve(face.size());
    for (size_t index : face) {
        const cv::Point2f& p = projectedVertices[index];
        // Indices are not checked against `projectedVertices`.
        corners.emplace_back(static_cast<int>(std::nearbyint(p.x)), static_cast<int>(std::nearbyint(p.y)));
    }
    // The box is inclusive of both ends: corners (2,3), (6,3), (2,8) give x = 2, y = 3, width 5,
    // height 6.
    const cv::Rect box = cv::boundingRect(corners);
    mask.create(box.height, box.width, CV_8UC1);
    mask.setTo(0);
    offset = box.tl();
    // Shifting the corners by the box origin makes mask pixel (0,0) correspond to `offset` in
    // image coordinates.
    for (cv::Point& corner : corners) corner -= offset;
    cv::fillConvexPoly(mask, corners, cv::Scalar(255), cv::LINE_8, 0);
    // The area is unsigned (oriented = false). For the example triangle the perimeter is 4 + 6.403
    // + 5 = 15.403 and the area is 10, so the ratio is 1.540. Collinear corners give area 0 and
    // are divided by 0.1 instead.
    if (ratio) *ratio = cv::arcLength(corners, true) / std::max(0.1, cv::contourArea(corners, false));
}

}  // namespace vantor
