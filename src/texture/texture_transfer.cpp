/*
 * Bakes textures from one UV layout into another. The mesh form runs in stages: it finds the box
 * of transferred texels and builds and grows a texel-to-face map on a window around that box. It
 * then clears the changed texels, pairs the additional textures and locates every destination
 * vertex in the source texture with a closest-point search. Next it moves seam-straddling faces
 * into one period and resamples the box row by row in parallel. Each image is then inpainted
 * twice. The layout form maps every texel a face covers and inpaints the rest at the reduced size.
 */
#include "texture/texture_transfer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include <opencv2/core/utility.hpp>

#include "core/cv_parallel.h"
#include "fitting/closest_point_finder.h"
#include "mesh/mesh.h"
#include "meshtools/barycentric_mapping.h"
#include "texture/pixels_to_faces.h"
#include "texture/poisson_inpainting.h"
#include "texture/texture_checks.h"
#include "utils/subpixel_sampling.h"

namespace vantor {
namespace {

// The working size of the reduced inpainting: the longer side becomes 256.
cv::Size reducedWorkingSize(const cv::Size& size) {
    // 1024 x 512 gives s = 0.25 and 256 x 128; 4096 x 4 gives 256 x 0, which is then raised to 1.
    const float s = 256.0f / static_cast<float>(std::max(size.width, size.height));
    const int w = static_cast<int>(std::nearbyint(static_cast<float>(size.width) * s));
    const int h = static_cast<int>(std::nearbyint(static_cast<float>(size.height) * s));
    // note: a very thin texture would otherwise get a zero side.
    return cv::Size(std::max(1, w), std::max(1, h));
}

// Writes at most four channels of the sample, rounded and saturated to 0..255; each channel is
// taken as 8-bit.
void writeSample(cv::Mat& image, int row, int col, const cv::Vec4d& sample) {
    const int channels = image.channels();
    uchar* p = image.ptr<uchar>(row) + static_cast<size_t>(col) * channels;
    for (int c = 0; c < channels && c < 4; ++c) p[c] = cv::saturate_cast<uchar>(std::nearbyint(sample[c]));
}

class TransferVerticesUvBody : public cv::ParallelLoopBody {
public:
    TransferVerticesUvBody(const Mesh* sourceMesh, const ClosestPointFinder* finder, const Mesh* destinationMesh,
                           std::vector<cv::Point2d>* verticesUv)
        : sourceMesh_(sourceMesh), finder_(finder), destinationMesh_(destinationMesh), verticesUv_(verticesUv) {}

    // Each vertex index is written only by its own iteration, so parallel ranges never write the
    // same entry.
    void operator()(const cv::Range& range) const override {
        for (int v = range.start; v < range.end; ++v) {
            size_t face = 0;
            const cv::Point3f p = finder_->getClosestPoint(destinationMesh_->vertices[static_cast<size_t>(v)], &face);
            (*verticesUv_)[static_cast<size_t>(v)] = point2pixel(*sourceMesh_, face, p) - cv::Point2d(0.5, 0.5);
        }
    }

private:
    const Mesh* sourceMesh_;
    const ClosestPointFinder* finder_;
    const Mesh* destinationMesh_;
    std::vector<cv::Point2d>* verticesUv_;
};

// Rows of the transferred box; `pixel2face` covers `window`, which holds the box.
class TransferTextureBody : public cv::ParallelLoopBody {
public:
    TransferTextureBody(const cv::Rect* box, const cv::Rect* window, const cv::Mat* inputMask,
                        const Mesh* destinationMesh, const std::vector<std::vector<cv::Point2d>>* sourceUv,
                        const std::vector<size_t>* pixel2face, const std::vector<cv::Mat>* sourceImages,
                        std::vector<cv::Mat>* destinationImages, cv::Mat* filledMask, const cv::Rect* wrap)
        : box_(box), window_(window), inputMask_(inputMask), destinationMesh_(destinationMesh), sourceUv_(sourceUv),
          pixel2face_(pixel2face), sourceImages_(sourceImages), destinationImages_(destinationImages),
          filledMask_(filledMask), wrap_(wrap) {}

    // A row belongs to a single range, so each texel of the destination images and of filledMask
    // is written by one thread.
    void operator()(const cv::Range& rows) const override {
        const auto& destinationUv = destinationMesh_->parametrization.uvMapping;
        const size_t faceCount = destinationMesh_->faces.size();
        const size_t windowWidth = static_cast<size_t>(window_->width);
        for (int i = rows.start; i < rows.end; ++i) {
            for (int j = box_->x; j < box_->x + box_->width; ++j) {
                const uchar m = inputMask_->at<uchar>(i, j);
                // Codes 0 and 85 get no samples: 0 is inpainted later and 85 keeps its value.
                if (m == 0 || m == 85) continue;
                // The map is relative to the window: for window (100, 200, 50, 40), texel j = 120,
                // i = 210 reads entry 20 + 50 * 10 = 520.
                const size_t f = (*pixel2face_)[static_cast<size_t>(j - window_->x) +
                                                 windowWidth * static_cast<size_t>(i - window_->y)];
                if (f == kNoFace || f >= faceCount || f >= destinationUv.size()) continue;
                if (destinationUv[f].size() < 3 || (*sourceUv_)[f].size() < 3) continue;
                cv::Point2d p = pixel2pixel(destinationUv[f], (*sourceUv_)[f], cv::Point2d(j + 0.5, i + 0.5));
                if (std::isnan(p.x) || std::isnan(p.y)) continue;
                // For a band at x 100 with width 1000, a sample at x 90 becomes 1090.
                if (wrap_ && p.x < wrap_->x) p.x += wrap_->width;
                for (size_t k = 0; k < sourceImages_->size(); ++k) {
                    // Code 170 stops after k = 0, so only the main texture receives the sample.
                    if (k > 0 && m == 170) break;
                    const cv::Vec4d sample = getInterpolatedValue(
                        (*sourceImages_)[k], cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)), nullptr);
                    writeSample((*destinationImages_)[k], i, j, sample);
                }
                // Marked filled even when only the main texture was written (code 170).
                filledMask_->at<uchar>(i, j) = 255;
            }
        }
    }

private:
    const cv::Rect* box_;
    const cv::Rect* window_;
    const cv::Mat* inputMask_;
    const Mesh* destinationMesh_;
    const std::vector<std::vector<cv::Point2d>>* sourceUv_;
    const std::vector<size_t>* pixel2face_;
    const std::vector<cv::Mat>* sourceImages_;
    std::vector<cv::Mat>* destinationImages_;
    cv::Mat* filledMask_;
    const cv::Rect* wrap_;
};

// The bounding box of the texels whose mask value is selected; empty when none is.
cv::Rect maskBox(const cv::Mat& mask, bool (*selected)(uchar)) {
    TEXTURE_CHECK(mask.type() == CV_8UC1);
    int top = mask.rows, bottom = -1, left = mask.cols, right = -1;
    for (int y = 0; y < mask.rows; ++y) {
        const uchar* row = mask.ptr<uchar>(y);
        int first = 0;
        while (first < mask.cols && !selected(row[first])) ++first;
        if (first == mask.cols) continue;
        int last = mask.cols - 1;
        while (!selected(row[last])) --last;
        top = std::min(top, y);
        bottom = y;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    // Selections only in rows 3..5 and columns 7..9 give (7, 3, 3, 3).
    return bottom < 0 ? cv::Rect() : cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

}  // namespace

cv::Rect transferChangedBox(const cv::Mat& inputMask) {
    return maskBox(inputMask, [](uchar m) { return m != 85; });
}

void transferTexture(const Mesh& sourceMesh, const cv::Mat& inputMask, Mesh& destinationMesh, cv::Mat& filledMask,
                     const cv::Rect* wrap, size_t growIterations) {
    const cv::Size textureSize = destinationMesh.parametrization.texture.size();
    TEXTURE_CHECK(inputMask.type() == CV_8UC1);
    CHECK(inputMask.size() == textureSize);
    const auto& destinationUv = destinationMesh.parametrization.uvMapping;

    // note: only texels of the transferred box read the texel-to-face map. A grown entry
    // depends on the map within growIterations texels of it, so the map is made on the
    // box widened by that much: entries near the window's edge may differ from the whole
    // texture's map, but none of them lies in the box.
    const cv::Rect textureRect(cv::Point(0, 0), textureSize);
    // The box of texels that receive samples (codes other than 0 and 85); its rows form the
    // parallel range below.
    const cv::Rect box = maskBox(inputMask, [](uchar m) { return m != 0 && m != 85; });
    // Clamping reach to INT_MAX / 4 keeps 2 * reach plus the box size within int.
    const int reach = static_cast<int>(std::min<size_t>(growIterations, static_cast<size_t>(INT_MAX / 4)));
    // A box of (10, 10, 20, 20) with reach 5 in a 100 x 100 texture gives (5, 5, 30, 30); the
    // intersection clips the window at the texture's borders.
    const cv::Rect window =
        box.empty() ? cv::Rect()
                    : cv::Rect(box.x - reach, box.y - reach, box.width + 2 * reach, box.height + 2 * reach) & textureRect;
    std::vector<size_t> pixel2face;
    computePixels2faces(destinationUv, window, pixel2face);
    growPixel2face(window.size(), destinationUv.size(), growIterations, pixel2face);

    ClosestPointFinder finder(sourceMesh.vertices, sourceMesh.faces);
    finder.initFast();

    cv::Mat& destinationTexture = destinationMesh.parametrization.texture;
    const cv::Rect changed = transferChangedBox(inputMask);
    // Zeroes the main texture's texels whose code is not 85 inside the changed box, so those
    // texels start black before sampling and inpainting.
    if (!changed.empty()) destinationTexture(changed).setTo(cv::Scalar::all(0), inputMask(changed) != 85);
    // The caller's filledMask is reallocated as zeros.
    filledMask = cv::Mat::zeros(textureSize, CV_8UC1);

    // cv::Mat copies share pixel data, so writes through destinationImages reach the meshes'
    // textures. Index k names the same texture in both lists, and index 0 is always the main one.
    std::vector<cv::Mat> sourceImages{sourceMesh.parametrization.texture};
    std::vector<cv::Mat> destinationImages{destinationTexture};
    for (const auto& entry : sourceMesh.additionalTextures) {
        const auto found = destinationMesh.additionalTextures.find(entry.first);
        if (found == destinationMesh.additionalTextures.end()) continue;
        if (found->second.type() != entry.second.type()) {
            LOG(WARNING) << "Mismatched additional textures!";
            continue;
        }
        // note: paired images must match the destination texture texel for texel.
        if (found->second.size() != textureSize) {
            LOG(WARNING) << "Mismatched additional textures!";
            continue;
        }
        sourceImages.push_back(entry.second);
        destinationImages.push_back(found->second);
    }

    // Where each destination vertex lies in the source texture.
    std::vector<cv::Point2d> verticesUv(destinationMesh.vertices.size());
    TransferVerticesUvBody verticesBody(&sourceMesh, &finder, &destinationMesh, &verticesUv);
    cvParallelFor(cv::Range(0, static_cast<int>(verticesUv.size())), verticesBody);

    const double nan = std::nan("");
    // Out-of-range vertex indices produce NaN corners.
    std::vector<std::vector<cv::Point2d>> sourceUv(destinationMesh.faces.size());
    for (size_t f = 0; f < destinationMesh.faces.size(); ++f) {
        for (size_t v : destinationMesh.faces[f])
            sourceUv[f].push_back(v < verticesUv.size() ? verticesUv[v] : cv::Point2d(nan, nan));
    }

    // A face whose source corners straddle the band's seam is moved into one period.
    if (wrap) {
        const float half = static_cast<float>(wrap->width) * 0.5f;
        for (std::vector<cv::Point2d>& corners : sourceUv) {
            if (corners.size() < 3) continue;
            const float x0 = static_cast<float>(corners[0].x), x1 = static_cast<float>(corners[1].x),
                        x2 = static_cast<float>(corners[2].x);
            // For a band at x 0 with width 1000 and corners at 980, 990 and 10, the spread of 970
            // is at least 500, so 980 becomes -20 and 990 becomes -10. Samples that land left of
            // the band are later shifted one period back.
            if (std::max({x0, x1, x2}) - std::min({x0, x1, x2}) < half) continue;
            for (cv::Point2d& c : corners)
                if (c.x - wrap->x > half) c.x -= wrap->width;
        }
    }

    TransferTextureBody texelsBody(&box, &window, &inputMask, &destinationMesh, &sourceUv, &pixel2face,
                                   &sourceImages, &destinationImages, &filledMask, wrap);
    // An empty box gives an empty range, so no texel is sampled.
    cvParallelFor(cv::Range(box.y, box.y + box.height), texelsBody);

    // unreached marks code-0 texels; unfilled marks texels with code 170 and above that received
    // no sample.
    const cv::Mat unreached = inputMask == 0;
    const cv::Mat unfilled = (inputMask >= 170) & (filledMask == 0);
    for (cv::Mat& image : destinationImages) {
        // Each image gets the full-size pass over unreached texels first, then the reduced-size
        // pass over unfilled ones.
        inpainting2D(image, unreached, textureSize, &filledMask, 1e-7f, cv::Scalar::all(0), false, false);
        inpainting2D(image, unfilled, reducedWorkingSize(textureSize), &filledMask, 1e-7f, cv::Scalar::all(0), false,
                     false);
    }
}

void transferTexture(const std::vector<std::vector<cv::Point2d>>& sourceUvMapping, const cv::Mat& initialTexture,
                     const std::vector<std::vector<cv::Point2d>>& targetUvMapping, cv::Mat& transformedTexture) {
    std::vector<size_t> pixel2face;
    // One entry per output texel, in row-major order.
    computePixels2faces(targetUvMapping, transformedTexture.size(), pixel2face);
    CHECK(transformedTexture.type() == initialTexture.type());
    cv::Mat filled = cv::Mat::zeros(transformedTexture.size(), CV_8UC1);
    // Faces present in only one of the two mappings are skipped.
    const size_t faceLimit = std::min(targetUvMapping.size(), sourceUvMapping.size());
    for (int i = 0; i < transformedTexture.rows; ++i) {
        for (int j = 0; j < transformedTexture.cols; ++j) {
            const size_t f = pixel2face[static_cast<size_t>(j) + static_cast<size_t>(transformedTexture.cols) * i];
            if (f >= faceLimit || targetUvMapping[f].size() < 3 || sourceUvMapping[f].size() < 3) continue;
            const cv::Point2d p = pixel2pixel(targetUvMapping[f], sourceUvMapping[f], cv::Point2d(j + 0.5, i + 0.5));
            if (std::isnan(p.x) || std::isnan(p.y)) continue;
            const cv::Vec4d sample =
                getInterpolatedValue(initialTexture, cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)), nullptr);
            writeSample(transformedTexture, i, j, sample);
            filled.at<uchar>(i, j) = 255;
        }
    }
    if (transformedTexture.empty()) return;
    // Texels that no face reached are inpainted at the reduced working size.
    inpainting2D(transformedTexture, filled == 0, reducedWorkingSize(transformedTexture.size()), nullptr, 1e-7f,
                 cv::Scalar::all(0), false, false);
}

}  // namespace vantor
