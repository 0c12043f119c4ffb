/*
 * Rasterizes each face's UV polygon into per-texel face maps. One form keeps a list of faces per
 * texel over the whole texture and can grow those lists into empty texels in parallel passes. The
 * other keeps a single face index per texel of a window, and growPixel2face later fills its gaps
 * from the four neighbours. All of them rasterize through rasterizeFace: each polygon is drawn
 * into a mask over its own bounding box, then clipped. Growth passes read the map as it stood at
 * the start of the pass.
 */
#include "texture/pixels_to_faces.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/utility.hpp>

#include "core/check.h"
#include "core/cv_parallel.h"
#include "mesh/mesh.h"
#include "mesh/uv_helpers.h"

namespace vantor {
namespace {

// Calls visit(x, y) for every texel inside `clip` (a rectangle of texels) that the
// polygon covers.
template <typename Visit>
void rasterizeFace(const std::vector<cv::Point2d>& corners, const cv::Rect& clip, Visit visit) {
    if (corners.empty()) return;
    // Corners go to their nearest integer points (ties to even) in texture
    // coordinates, before the shift into the face's box, so that the parity of the
    // shift cannot change a tie.
    std::vector<cv::Point2d> rounded;
    rounded.reserve(corners.size());
    // A corner rounded to a non-finite value makes the face mark nothing, checked in the loop
    // below before the box is built.
    for (const cv::Point2d& c : corners) rounded.emplace_back(std::nearbyint(c.x), std::nearbyint(c.y));
    double minX = rounded[0].x, maxX = rounded[0].x, minY = rounded[0].y, maxY = rounded[0].y;
    for (const cv::Point2d& c : rounded) {
        if (!std::isfinite(c.x) || !std::isfinite(c.y)) return;
        minX = std::min(minX, c.x);
        maxX = std::max(maxX, c.x);
        minY = std::min(minY, c.y);
        maxY = std::max(maxY, c.y);
    }
    const double x0 = std::floor(minX);
    const double y0 = std::floor(minY);
    // note: a polygon whose box misses the clip marks nothing there, so its box is never
    // drawn.
    if (clip.empty() || x0 >= clip.x + clip.width || y0 >= clip.y + clip.height || std::ceil(maxX) < clip.x ||
        std::ceil(maxY) < clip.y)
        return;
    // The box spans the rounded corners inclusively: corners (2,3), (5,3), (2,6) give origin
    // (2,3), a 4 x 4 box and shifted corners (0,0), (3,0), (0,3).
    const int boxWidth = static_cast<int>(std::ceil(maxX) + 1 - x0);
    const int boxHeight = static_cast<int>(std::ceil(maxY) + 1 - y0);
    cv::Mat box = cv::Mat::zeros(boxHeight, boxWidth, CV_8UC1);
    std::vector<cv::Point2d> shifted(rounded);
    for (cv::Point2d& c : shifted) c -= cv::Point2d(x0, y0);
    // Mask pixels left non-zero count as covered; only those inside `clip` are passed to `visit`,
    // in absolute texel coordinates.
    fillFaceMask(shifted, box, cv::Scalar(255));
    const long ox = static_cast<long>(x0);
    const long oy = static_cast<long>(y0);
    for (int i = 0; i < boxHeight; ++i) {
        const long y = oy + i;
        if (y < clip.y || y >= clip.y + clip.height) continue;
        const uchar* row = box.ptr<uchar>(i);
        for (int j = 0; j < boxWidth; ++j) {
            const long x = ox + j;
            if (row[j] && x >= clip.x && x < clip.x + clip.width) visit(static_cast<size_t>(x), static_cast<size_t>(y));
        }
    }
}

}  // namespace

// One growth pass over a band of rows: collects, for every empty texel, the lists of
// its covered 4-neighbours as the map stood at the start of the pass.
class ComputePixels2facesBody : public cv::ParallelLoopBody {
public:
    // The body keeps pointers only; the caller's size, map and additions must outlive the parallel
    // run.
    ComputePixels2facesBody(const cv::Size* size, const std::vector<std::vector<size_t>>* pixels2faces,
                            std::vector<std::vector<size_t>>* additions)
        : size_(size), pixels2faces_(pixels2faces), additions_(additions),
          offsets_{cv::Point(-1, 0), cv::Point(1, 0), cv::Point(0, -1), cv::Point(0, 1)} {}

    // Each call writes only the additions of its own rows and reads the map only, so row bands run
    // in parallel without sharing written entries.
    void operator()(const cv::Range& rows) const override {
        const int w = size_->width;
        const int h = size_->height;
        for (int y = rows.start; y < rows.end; ++y) {
            for (int x = 0; x < w; ++x) {
                const size_t index = static_cast<size_t>(x) + static_cast<size_t>(w) * y;
                if (!(*pixels2faces_)[index].empty()) continue;
                std::vector<size_t>& added = (*additions_)[index];
                for (const cv::Point& o : offsets_) {
                    const int nx = x + o.x;
                    const int ny = y + o.y;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    const std::vector<size_t>& list =
                        (*pixels2faces_)[static_cast<size_t>(nx) + static_cast<size_t>(w) * ny];
                    // Neighbour lists are appended as they are, so a texel can collect the same
                    // face twice; the merge removes repeats.
                    added.insert(added.end(), list.begin(), list.end());
                }
            }
        }
    }

private:
    const cv::Size* size_;
    const std::vector<std::vector<size_t>>* pixels2faces_;
    std::vector<std::vector<size_t>>* additions_;
    std::vector<cv::Point> offsets_;
};

void computePixels2faces(const Mesh& mesh, const cv::Size& textureSize, std::vector<std::vector<size_t>>& pixels2faces,
                         int growIterations) {
    const size_t w = static_cast<size_t>(std::max(0, textureSize.width));
    const size_t h = static_cast<size_t>(std::max(0, textureSize.height));
    // Existing lists are cleared before the resize, so reused storage starts empty and new entries
    // start empty too.
    for (std::vector<size_t>& list : pixels2faces) list.clear();
    pixels2faces.resize(w * h);
    if (w * h == 0) return;

    const auto& uv = mesh.parametrization.uvMapping;
    // Only faces with a UV list take part, and only the corners that both lists have.
    const size_t faceCount = std::min(mesh.faces.size(), uv.size());
    for (size_t f = 0; f < faceCount; ++f) {
        const size_t cornerCount = std::min(mesh.faces[f].size(), uv[f].size());
        const std::vector<cv::Point2d> corners(uv[f].begin(), uv[f].begin() + cornerCount);
        rasterizeFace(corners, cv::Rect(cv::Point(0, 0), textureSize),
                      [&](size_t x, size_t y) { pixels2faces[x + w * y].push_back(f); });
    }

    // A negative count converts to a huge unsigned pass limit, so growth then runs until no texel
    // is empty.
    if (growIterations == 0) return;
    size_t emptyCount = 0;
    for (const auto& list : pixels2faces) emptyCount += list.empty() ? 1 : 0;
    // note: with nothing covered no pass can ever add a face, which would make an
    // unbounded (negative) pass count loop for ever.
    if (emptyCount == w * h) return;
    size_t passes = 0;
    while (emptyCount > 0 && passes < static_cast<size_t>(growIterations)) {
        std::vector<std::vector<size_t>> additions(w * h);
        ComputePixels2facesBody body(&textureSize, &pixels2faces, &additions);
        // Additions are merged only after all bands are done, so a face spreads at most one texel
        // per pass.
        cvParallelFor(cv::Range(0, static_cast<int>(h)), body);
        for (size_t i = 0; i < w * h; ++i) {
            if (additions[i].empty()) continue;
            std::vector<size_t>& list = pixels2faces[i];
            for (size_t face : additions[i])
                if (std::find(list.begin(), list.end(), face) == list.end()) list.push_back(face);
            // Each texel that received faces was empty before, so it leaves the empty count
            // exactly once.
            --emptyCount;
        }
        ++passes;
    }
}

void computePixels2faces(const std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size& textureSize,
                         std::vector<size_t>& pixel2face) {
    computePixels2faces(uvMapping, cv::Rect(0, 0, std::max(0, textureSize.width), std::max(0, textureSize.height)),
                        pixel2face);
}

void computePixels2faces(const std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Rect& window,
                         std::vector<size_t>& pixel2face) {
    const size_t w = static_cast<size_t>(std::max(0, window.width));
    const size_t h = static_cast<size_t>(std::max(0, window.height));
    // Texels no face covers keep kNoFace.
    pixel2face.assign(w * h, kNoFace);
    if (w * h == 0) return;
    const size_t x0 = static_cast<size_t>(window.x);
    const size_t y0 = static_cast<size_t>(window.y);
    // A later face overwrites an earlier one on shared texels. Indices are relative to the window:
    // window (10, 20, 4, 4) and texel (11, 22) give index 1 + 4 * 2 = 9.
    for (size_t f = 0; f < uvMapping.size(); ++f)
        rasterizeFace(uvMapping[f], window, [&](size_t x, size_t y) { pixel2face[(x - x0) + w * (y - y0)] = f; });
}

void growPixel2face(const cv::Size& size, size_t faceLimit, size_t passes, std::vector<size_t>& map) {
    const int w = size.width;
    const int h = size.height;
    CHECK_EQ(map.size(), static_cast<size_t>(std::max(0, w)) * static_cast<size_t>(std::max(0, h)));
    const int dxs[4] = {-1, 1, 0, 0};
    const int dys[4] = {0, 0, -1, 1};
    std::vector<size_t> next;
    for (size_t pass = 0; pass < passes; ++pass) {
        next = map;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const size_t index = static_cast<size_t>(x) + static_cast<size_t>(w) * y;
                // An entry at or above faceLimit counts as empty.
                if (map[index] < faceLimit) continue;
                for (int o = 0; o < 4; ++o) {
                    const int nx = x + dxs[o];
                    const int ny = y + dys[o];
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    const size_t face = map[static_cast<size_t>(nx) + static_cast<size_t>(w) * ny];
                    // The first neighbour holding a face, in the order left, right, up, down,
                    // wins.
                    if (face < faceLimit) {
                        next[index] = face;
                        break;
                    }
                }
            }
        }
        // Writes go to a copy, so texels filled in this pass do not spread further until the next
        // pass; after k passes a gap is filled up to k steps (Manhattan distance) from a face.
        map.swap(next);
    }
}

}  // namespace vantor
