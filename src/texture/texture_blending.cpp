/*
 * Smooths colour differences between an 8-bit BGR texture and a template (or matched samples) by
 * solving screened Poisson systems on a reduced working grid. The per-pixel shift, texture minus
 * template, is measured at the working size. Its variables are linked to their 4-neighbours
 * (optionally wrapped) and, through addNeighborhoods, across UV seams built by fillEdgesUvLists.
 * One sparse LDLT factorisation is shared by the three channel solves. The solved field is then
 * resized back and applied to the full texture. boxedMask packs a weight mask into a bounding box,
 * which the second blendTextures overload expands band by band.
 */
#include "texture/texture_blending.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/cv_parallel.h"
#include "fitting/sparse_ldlt.h"
#include "mesh/mesh.h"
#include "texture/banded_resize.h"
#include "texture/texture_checks.h"
#include "utils/subpixel_sampling.h"

namespace vantor {
namespace {

// The order here is the order in which grid links are appended to each pixel's list.
const std::vector<cv::Point> kGridOffsets{cv::Point(-1, 0), cv::Point(1, 0), cv::Point(0, -1), cv::Point(0, 1)};

int nint(float v) { return static_cast<int>(std::nearbyint(v)); }
int nint(double v) { return static_cast<int>(std::nearbyint(v)); }

// The grid neighbour of (x, y) at offset o, wrapped when asked; false when outside.
bool gridNeighbour(int x, int y, const cv::Point& o, const cv::Size& size, bool wrapX, bool wrapY, int& nx, int& ny) {
    nx = x + o.x;
    ny = y + o.y;
    // Wrapping only corrects a single step past an edge: with width 4, x = 3 and offset +1 gives
    // nx = 4, which becomes 0.
    if (wrapX) nx = nx == size.width ? 0 : (nx == -1 ? size.width - 1 : nx);
    if (wrapY) ny = ny == size.height ? 0 : (ny == -1 ? size.height - 1 : ny);
    return nx >= 0 && ny >= 0 && nx < size.width && ny < size.height;
}

// Fills one row range of the shift image and the grid links of the masked pixels in those rows.
// Each variable's list is appended to only by the row that owns it, so parallel row ranges write
// disjoint lists.
class ComputeTextureShiftsBody : public cv::ParallelLoopBody {
public:
    ComputeTextureShiftsBody(const cv::Mat* texture, const cv::Mat* templateTexture, const cv::Size* size,
                             const cv::Mat* mask, const std::vector<size_t>* reindexation,
                             std::vector<std::vector<size_t>>* neighborhoods, cv::Mat* shifts, bool wrapX, bool wrapY)
        : texture_(texture), templateTexture_(templateTexture), size_(size), mask_(mask), reindexation_(reindexation),
          neighborhoods_(neighborhoods), shifts_(shifts), offsets_(kGridOffsets), wrapX_(wrapX), wrapY_(wrapY) {}

    void operator()(const cv::Range& rows) const override {
        for (int y = rows.start; y < rows.end; ++y) {
            const cv::Vec3b* t = texture_->ptr<cv::Vec3b>(y);
            const cv::Vec3b* m = templateTexture_->ptr<cv::Vec3b>(y);
            cv::Vec3f* s = shifts_->ptr<cv::Vec3f>(y);
            for (int x = 0; x < size_->width; ++x) {
                // A shift is stored for every pixel, masked or not, so pixels that are not
                // variables keep their measured shift.
                for (int c = 0; c < 3; ++c) s[x][c] = static_cast<float>(t[x][c]) - static_cast<float>(m[x][c]);
                if (!mask_->at<uchar>(y, x)) continue;
                // Maps the pixel to its variable number; reindexation is meaningful only where the
                // mask is set.
                const size_t k = (*reindexation_)[static_cast<size_t>(y) * size_->width + x];
                std::vector<size_t>& list = (*neighborhoods_)[k];
                for (const cv::Point& o : offsets_) {
                    int nx, ny;
                    if (!gridNeighbour(x, y, o, *size_, wrapX_, wrapY_, nx, ny)) continue;
                    if (mask_->at<uchar>(ny, nx))
                        list.push_back((*reindexation_)[static_cast<size_t>(ny) * size_->width + nx]);
                }
            }
        }
    }

private:
    const cv::Mat* texture_;
    const cv::Mat* templateTexture_;
    const cv::Size* size_;
    const cv::Mat* mask_;
    const std::vector<size_t>* reindexation_;
    std::vector<std::vector<size_t>>* neighborhoods_;
    cv::Mat* shifts_;
    std::vector<cv::Point> offsets_;
    bool wrapX_;
    bool wrapY_;
};

// Solves one channel per index of the range against a single shared factorisation through its
// const solve.
class SolveLDLTBody : public cv::ParallelLoopBody {
public:
    SolveLDLTBody(const SparseLdlt* solver, const std::vector<Eigen::VectorXf>* rhs,
                  std::vector<Eigen::VectorXf>* solutions)
        : solver_(solver), rhs_(rhs), solutions_(solutions) {}

    void operator()(const cv::Range& channels) const override {
        for (int c = channels.start; c < channels.end; ++c) (*solutions_)[c] = solver_->solve((*rhs_)[c]);
    }

private:
    const SparseLdlt* solver_;
    const std::vector<Eigen::VectorXf>* rhs_;
    std::vector<Eigen::VectorXf>* solutions_;
};

// Writes template + shift into each pixel. With weights, the result is blended as w * texture + (1
// - w) * shifted, so w = 0.25, texture 200, template 100 and shift 20 give 50 + 90 = 140.
class ApplyTextureShiftsBody : public cv::ParallelLoopBody {
public:
    ApplyTextureShiftsBody(cv::Mat* texture, const cv::Mat* weights, const cv::Mat* templateTexture,
                           const cv::Mat* shifts, int channels, bool withWeights)
        : texture_(texture), weights_(weights), templateTexture_(templateTexture), shifts_(shifts),
          channels_(channels), withWeights_(withWeights) {}

    void operator()(const cv::Range& rows) const override {
        for (int y = rows.start; y < rows.end; ++y) {
            cv::Vec3b* t = texture_->ptr<cv::Vec3b>(y);
            const cv::Vec3b* m = templateTexture_->ptr<cv::Vec3b>(y);
            const cv::Vec3f* s = shifts_->ptr<cv::Vec3f>(y);
            for (int x = 0; x < texture_->cols; ++x) {
                const float w = withWeights_ ? weights_->at<float>(y, x) : 0.0f;
                // A weight of 1 or more leaves the pixel exactly as it was.
                if (withWeights_ && w >= 1.0f) continue;
                for (int c = 0; c < channels_; ++c) {
                    const float shifted = static_cast<float>(m[x][c]) + s[x][c];
                    const float value = withWeights_ ? w * static_cast<float>(t[x][c]) + (1.0f - w) * shifted : shifted;
                    // Rounds the value and saturates it into 0..255.
                    t[x][c] = cv::saturate_cast<uchar>(std::nearbyint(value));
                }
            }
        }
    }

private:
    cv::Mat* texture_;
    const cv::Mat* weights_;
    const cv::Mat* templateTexture_;
    const cv::Mat* shifts_;
    int channels_;
    bool withWeights_;
};

// Factorises once and solves the three channels in parallel.
std::vector<Eigen::VectorXf> solveChannels(const SparseMatrixF& a, const std::vector<Eigen::VectorXf>& rhs) {
    // Factorised once; each channel then only needs a back-substitution.
    SparseLdlt solver;
    solver.compute(a);
    std::vector<Eigen::VectorXf> solutions(rhs.size());
    SolveLDLTBody body(&solver, &rhs, &solutions);
    cvParallelFor(cv::Range(0, static_cast<int>(rhs.size())), body);
    return solutions;
}

cv::Mat resizedTo(const cv::Mat& image, const cv::Size& size) {
    // Same size: the returned header shares the input's pixel data rather than copying it.
    if (image.size() == size) return image;
    cv::Mat out;
    cv::resize(image, out, size, 0, 0, cv::INTER_LINEAR);
    return out;
}

}  // namespace

// Links variables that sample the same point of a mesh edge in different UV copies, so the solve
// treats a seam like a grid edge. Seam points are in pixels of `size` and are scaled onto the
// mask's grid, so a texture of width 2048 with a working width of 512 gives sx = 0.25.
void addNeighborhoods(std::vector<std::vector<size_t>>& neighborhoods, const std::vector<size_t>& reindexation,
                      const cv::Mat& mask, const cv::Size& size, const EdgesUvLists& edgesUvLists) {
    // note: the numbering covers the working grid, which may be smaller than the
    // texture the seams are given in.
    CHECK_EQ(reindexation.size(), mask.total());
    const float sy = static_cast<float>(mask.rows) / static_cast<float>(size.height);
    const float sx = static_cast<float>(mask.cols) / static_cast<float>(size.width);
    // Returns false for points off the grid or on pixels that are not variables, so such samples
    // add no link.
    auto variableAt = [&](const cv::Point2f& p, size_t& variable) {
        const int row = nint(p.y * sy);
        const int col = nint(p.x * sx);
        if (row < 0 || col < 0 || row >= mask.rows || col >= mask.cols || !mask.at<uchar>(row, col)) return false;
        variable = reindexation[static_cast<size_t>(row) * mask.cols + col];
        return true;
    };
    for (const auto& list : edgesUvLists) {
        // An edge with a single UV segment is no seam.
        if (list.size() < 2) continue;
        int longest = 0;
        for (const auto& segment : list) {
            const cv::Point2f& a = segment.first;
            const cv::Point2f& b = segment.second;
            // The longest span, in working cells, over all copies of the edge.
            longest = std::max({longest, std::abs(nint(a.x * sx) - nint(b.x * sx)),
                                std::abs(nint(a.y * sy) - nint(b.y * sy))});
        }
        // Using n = 1 + longest keeps consecutive samples at most one cell apart: spans of 3 and 5
        // cells give n = 6, that is 7 samples at t = 0, 1/6, ..., 1.
        const int n = 1 + longest;
        for (size_t j = 1; j < list.size(); ++j) {
            for (int step = 0; step <= n; ++step) {
                const float t = static_cast<float>(step) / static_cast<float>(n);
                size_t u;
                // The same t on every copy names the same point of the edge, because
                // fillEdgesUvLists orients every segment from the lower vertex index to the
                // higher.
                if (!variableAt(list[j].first * t + list[j].second * (1 - t), u)) continue;
                for (size_t i = 0; i < j; ++i) {
                    size_t v;
                    if (!variableAt(list[i].first * t + list[i].second * (1 - t), v)) continue;
                    std::vector<size_t>& uList = neighborhoods[u];
                    // A pair already in u's list is skipped; otherwise it is added to both lists,
                    // so links stay symmetric.
                    if (std::find(uList.begin(), uList.end(), v) != uList.end()) continue;
                    uList.push_back(v);
                    // note: a self-link is stored once; it adds as much to the diagonal
                    // as it takes off, so it changes nothing.
                    if (u != v) neighborhoods[v].push_back(u);
                }
            }
        }
    }
}

namespace {

// The blend of blendTextures with the template texture and the weights (CV_32FC1) read
// by rows (`weightRows` empty: no weights). Template rows are read before the texture
// rows they meet are written, so they may come from the texture itself.
void blendByRows(cv::Mat& texture, const SourceRows& templateRows, const SourceRows& weightRows,
                 cv::Size workingSize, float dataWeight, float regularizationWeight, bool wrapX, bool wrapY,
                 const EdgesUvLists* edgesUvLists) {
    const cv::Size size = texture.size();
    // An empty weight reader means every pixel is blended fully.
    const bool withWeights = static_cast<bool>(weightRows);

    // Working images and the variable mask.
    // note: no image of the texture's size is made when the texture's sides are the
    // working size's times powers of two: the resizes go band by band.
    cv::Mat workTexture = resizedTo(texture, workingSize);
    cv::Mat workTemplate = resizedByBands(size, workingSize, texture.type(), templateRows);
    cv::Mat workWeights, workMask;
    if (withWeights) {
        workWeights = resizedByBands(size, workingSize, CV_32FC1, weightRows);
        // The variables are the pixels with weight below 1, measured on the full-size rows before
        // resizing.
        workMask = resizedByBands(size, workingSize, CV_8UC1,
                                  [&](const cv::Range& rows) -> cv::Mat { return weightRows(rows) < 1.0f; });
        // After resizing, only pixels that come out at exactly 255 remain variables; pixels with
        // mixed values drop out.
        if (workingSize != size) workMask = workMask == 255;
    } else {
        // Without weights every working pixel is a variable.
        workMask = cv::Mat(workingSize, CV_8UC1, cv::Scalar(255));
    }

    // Numbering.
    const size_t pixelCount = static_cast<size_t>(workingSize.area());
    std::vector<size_t> reindexation(pixelCount, 0);
    std::vector<cv::Point> variablePixels;
    for (int y = 0; y < workingSize.height; ++y)
        for (int x = 0; x < workingSize.width; ++x)
            if (workMask.at<uchar>(y, x)) {
                // Variables are numbered in row-major order of the working grid.
                reindexation[static_cast<size_t>(y) * workingSize.width + x] = variablePixels.size();
                variablePixels.emplace_back(x, y);
            }
    // No pixel has weight below 1, so the texture is left unchanged.
    if (variablePixels.empty()) return;
    const int n = static_cast<int>(variablePixels.size());

    cv::Mat shifts(workingSize, CV_32FC3);
    std::vector<std::vector<size_t>> neighborhoods(variablePixels.size());
    ComputeTextureShiftsBody shiftsBody(&workTexture, &workTemplate, &workingSize, &workMask, &reindexation,
                                        &neighborhoods, &shifts, wrapX, wrapY);
    cvParallelFor(cv::Range(0, workingSize.height), shiftsBody);
    // Seams are scaled from the full texture size, not from the working size.
    if (edgesUvLists) addNeighborhoods(neighborhoods, reindexation, workMask, size, *edgesUvLists);
    // The shifts now hold all that the solve needs from these images.
    workTexture.release();
    workTemplate.release();

    std::vector<Eigen::VectorXf> solutions;
    {
        // Assembly: graph Laplacian of the links plus the screening. Only the lower triangle
        // is stored: the solver reads no other.
        SparseMatrixF a(n, n);
        Eigen::VectorXi reserve(n);
        for (int k = 0; k < n; ++k) {
            int lower = 1;
            // Counts the stored entries per column: one for each link to a higher-numbered
            // variable, plus the diagonal.
            for (size_t j : neighborhoods[static_cast<size_t>(k)]) lower += static_cast<int>(j) > k ? 1 : 0;
            reserve[k] = lower;
        }
        a.reserve(reserve);
        std::vector<Eigen::VectorXf> rhs(3, Eigen::VectorXf::Zero(n));
        for (int k = 0; k < n; ++k) {
            const cv::Point& p = variablePixels[static_cast<size_t>(k)];
            const cv::Vec3f s = shifts.at<cv::Vec3f>(p);
            float extra;
            if (withWeights) {
                const float w = workWeights.at<float>(p);
                for (int c = 0; c < 3; ++c) rhs[c][k] = dataWeight * w * s[c];
                // Minimises the link differences plus dataWeight * w * (x - s)^2 plus (1 - w) *
                // regularizationWeight * x^2. For example, an unlinked pixel with dataWeight 1,
                // regularizationWeight 1, w = 0.5 and s = 10 gives x = 5 / 1 = 5.
                extra = dataWeight * w + (1 - w) * regularizationWeight;
            } else {
                for (int c = 0; c < 3; ++c) rhs[c][k] = dataWeight * s[c];
                // Without weights, w is taken as 1: the full data term, with the regularisation
                // added on top.
                extra = dataWeight + regularizationWeight;
            }
            for (size_t j : neighborhoods[static_cast<size_t>(k)])
                if (static_cast<int>(j) >= k) a.coeffRef(static_cast<int>(j), k) -= 1.0f;
            a.coeffRef(k, k) += static_cast<float>(neighborhoods[static_cast<size_t>(k)].size()) + extra;
        }
        a.makeCompressed();
        // note: the links and the working images are not needed by the solve; freed before
        // the factorisation, the largest allocation of the blend.
        std::vector<std::vector<size_t>>().swap(neighborhoods);
        workWeights.release();
        workMask.release();
        std::vector<size_t>().swap(reindexation);
        // All three channels share the same matrix; only the right-hand sides differ.
        solutions = solveChannels(a, rhs);
    }

    for (int k = 0; k < n; ++k) {
        // Only variable pixels are overwritten. The others keep their measured shift, which the
        // resize back blends in near areas of weight 1.
        cv::Vec3f& s = shifts.at<cv::Vec3f>(variablePixels[static_cast<size_t>(k)]);
        for (int c = 0; c < 3; ++c) s[c] = solutions[c][k];
    }
    resizeByBands(
        workingSize, size, [&](const cv::Range& rows) { return shifts.rowRange(rows); },
        [&](const cv::Range& rows, const cv::Mat& field) {
            cv::Mat band = texture.rowRange(rows);
            // This template band is read before the texture band it overlaps is written.
            const cv::Mat templateBand = templateRows(rows);
            const cv::Mat weightsBand = withWeights ? weightRows(rows) : cv::Mat();
            ApplyTextureShiftsBody applyBody(&band, &weightsBand, &templateBand, &field, 3, withWeights);
            cvParallelFor(cv::Range(0, band.rows), applyBody);
        });
}

}  // namespace

void blendTextures(cv::Mat& texture, const cv::Mat& templateTexture, const cv::Mat& blendingWeights,
                   cv::Size workingSize, float dataWeight, float regularizationWeight, bool wrapX, bool wrapY,
                   const EdgesUvLists* edgesUvLists) {
    // All checks run before the empty-texture return, so bad arguments fail even on an empty
    // texture.
    CHECK(texture.size() == templateTexture.size());
    CHECK_EQ(texture.type(), templateTexture.type());
    TEXTURE_CHECK(texture.type() == CV_8UC3);
    const bool withWeights = !blendingWeights.empty();
    if (withWeights) {
        CHECK(texture.size() == blendingWeights.size());
        TEXTURE_CHECK(blendingWeights.type() == CV_32FC1);
    }
    CHECK(workingSize.width > 0 && workingSize.height > 0) << "empty working size";
    if (texture.empty()) return;
    // Wraps the whole matrices as row readers so both overloads share blendByRows.
    const SourceRows weightRows = [&](const cv::Range& rows) { return blendingWeights.rowRange(rows); };
    blendByRows(
        texture, [&](const cv::Range& rows) { return templateTexture.rowRange(rows); },
        withWeights ? weightRows : SourceRows(), workingSize, dataWeight, regularizationWeight, wrapX, wrapY,
        edgesUvLists);
}

// Takes the top-left pixel as the outside value and boxes every pixel that differs from it. For a
// 4 by 4 zero mask with 255 at (x 2, y 1) and (x 3, y 2), the result is outside 0 and box (2, 1,
// 2, 2). A uniform mask keeps an empty box and an empty inside.
BoxedMask boxedMask(const cv::Mat& mask) {
    TEXTURE_CHECK(mask.type() == CV_8UC1);
    BoxedMask boxed;
    boxed.size = mask.size();
    if (mask.empty()) return boxed;
    boxed.outside = mask.at<uchar>(0, 0);
    int top = mask.rows, bottom = -1, left = mask.cols, right = -1;
    for (int y = 0; y < mask.rows; ++y) {
        const uchar* row = mask.ptr<uchar>(y);
        int first = 0;
        while (first < mask.cols && row[first] == boxed.outside) ++first;
        if (first == mask.cols) continue;
        int last = mask.cols - 1;
        while (row[last] == boxed.outside) --last;
        top = std::min(top, y);
        bottom = y;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    if (bottom >= 0) {
        boxed.box = cv::Rect(left, top, right - left + 1, bottom - top + 1);
        // The clone detaches the box contents from the caller's mask.
        boxed.inside = mask(boxed.box).clone();
    }
    return boxed;
}

// Like the first overload, except the template is the texture itself with templateInside pasted at
// templateBox, and the weights are bytes divided by 255, taken from a boxed mask.
void blendTextures(cv::Mat& texture, const cv::Rect& templateBox, const cv::Mat& templateInside,
                   const BoxedMask& blendingWeights, cv::Size workingSize, float dataWeight,
                   float regularizationWeight, bool wrapX, bool wrapY, const EdgesUvLists* edgesUvLists) {
    TEXTURE_CHECK(texture.type() == CV_8UC3);
    // The box must lie inside the texture: its intersection with the texture rectangle must equal
    // the box itself.
    CHECK((templateBox & cv::Rect(cv::Point(0, 0), texture.size())) == templateBox) << "template box " << templateBox;
    CHECK(templateInside.size() == templateBox.size());
    CHECK(templateBox.empty() || templateInside.type() == texture.type());
    CHECK(blendingWeights.size == texture.size());
    CHECK((blendingWeights.box & cv::Rect(cv::Point(0, 0), texture.size())) == blendingWeights.box)
        << "weights box " << blendingWeights.box;
    CHECK(blendingWeights.inside.size() == blendingWeights.box.size());
    CHECK(blendingWeights.box.empty() || blendingWeights.inside.type() == CV_8UC1);
    CHECK(workingSize.width > 0 && workingSize.height > 0) << "empty working size";
    if (texture.empty()) return;

    // The texture's own rows with the template's box pasted over them.
    const SourceRows templateRows = [&](const cv::Range& rows) {
        // Cloned because the band is altered and because the texture rows are written later.
        cv::Mat band = texture.rowRange(rows).clone();
        // The overlap of the requested rows with the box rows. For rows [10, 20) and a box with y
        // 15 and height 10, this gives [15, 20), and template rows 0 to 4 land in band rows 5 to
        // 9.
        const cv::Range inside(std::max(rows.start, templateBox.y),
                               std::min(rows.end, templateBox.y + templateBox.height));
        if (inside.start < inside.end)
            templateInside.rowRange(inside.start - templateBox.y, inside.end - templateBox.y)
                .copyTo(band(cv::Rect(templateBox.x, inside.start - rows.start, templateBox.width, inside.size())));
        return band;
    };
    // note: the weights are value / 255 as convertTo gives them, looked up per byte; a
    // conversion without offset rounds each byte alike wherever it stands in an image.
    cv::Mat bytes(1, 256, CV_8UC1), table;
    for (int v = 0; v < 256; ++v) bytes.at<uchar>(0, v) = static_cast<uchar>(v);
    bytes.convertTo(table, CV_32FC1, 1.0 / 255.0);
    const float* weightOf = table.ptr<float>(0);
    const SourceRows weightRows = [&](const cv::Range& rows) {
        // Filled with the outside weight, then overwritten within the box columns for the rows the
        // box covers.
        cv::Mat band(rows.size(), texture.cols, CV_32FC1, cv::Scalar(weightOf[blendingWeights.outside]));
        const cv::Rect& box = blendingWeights.box;
        for (int y = std::max(rows.start, box.y); y < std::min(rows.end, box.y + box.height); ++y) {
            const uchar* in = blendingWeights.inside.ptr<uchar>(y - box.y);
            float* out = band.ptr<float>(y - rows.start) + box.x;
            for (int x = 0; x < box.width; ++x) out[x] = weightOf[in[x]];
        }
        return band;
    };
    blendByRows(texture, templateRows, weightRows, workingSize, dataWeight, regularizationWeight, wrapX, wrapY,
                edgesUvLists);
}

// Corrects the texture so that it meets matchTexture along matched segment pairs. Sampled
// differences are known data, the other pixels are screened by regularizationMap / 255 *
// regularizationWeight, and the solved field is added to the texture itself.
void blendMatchedTexture(cv::Mat& texture, const cv::Mat& regularizationMap, const cv::Mat& matchTexture,
                         const SegmentMatches& matches, cv::Size workingSize, float dataWeight,
                         float regularizationWeight, bool wrapX, bool wrapY, const EdgesUvLists* edgesUvLists) {
    // Returns before any check when there are no matches.
    if (matches.empty()) return;
    TEXTURE_CHECK(texture.type() == CV_8UC3);
    TEXTURE_CHECK(regularizationMap.type() == CV_8UC1);
    CHECK(regularizationMap.size() == texture.size());
    TEXTURE_CHECK(matchTexture.type() == CV_8UC3);
    CHECK(workingSize.width > 0 && workingSize.height > 0) << "empty working size";
    if (texture.empty()) return;

    const cv::Mat workTexture = resizedTo(texture, workingSize);
    const cv::Mat workRegularization = resizedTo(regularizationMap, workingSize);
    cv::Mat shifts = cv::Mat::zeros(workingSize, CV_32FC3);
    cv::Mat known = cv::Mat::zeros(workingSize, CV_8UC1);
    const double sx = static_cast<double>(workingSize.width) / texture.cols;
    const double sy = static_cast<double>(workingSize.height) / texture.rows;

    // Known samples along the matched segments; the first sample of a pixel wins.
    for (const auto& match : matches) {
        const cv::Point2f& a = match.first.first;
        const cv::Point2f& b = match.first.second;
        const cv::Point2f& c = match.second.first;
        const cv::Point2f& d = match.second.second;
        // Samples sit at cell midpoints t = (i + 0.5) / n; a segment spanning 3 cells gives n = 4,
        // so t = 0.125, 0.375, 0.625 and 0.875.
        const int n = 1 + std::max(std::abs(nint(a.x * sx) - nint(b.x * sx)), std::abs(nint(a.y * sy) - nint(b.y * sy)));
        for (int i = 0; i < n; ++i) {
            const float t = static_cast<float>((i + 0.5) / n);
            const float s = 1 - t;
            const int col = nint((a.x * t + b.x * s) * sx);
            const int row = nint((a.y * t + b.y * s) * sy);
            if (row < 0 || col < 0 || row >= workingSize.height || col >= workingSize.width) continue;
            // The first sample of a pixel wins, so where matches overlap, their order decides the
            // value.
            if (known.at<uchar>(row, col)) continue;
            // The match point uses the same t but stays in matchTexture's own pixel coordinates,
            // without scaling.
            const cv::Vec4d sample = getInterpolatedValue(matchTexture, cv::Point2f(c.x * t + d.x * s, c.y * t + d.y * s), nullptr);
            const cv::Vec3b current = workTexture.at<cv::Vec3b>(row, col);
            cv::Vec3f& shift = shifts.at<cv::Vec3f>(row, col);
            for (int ch = 0; ch < 3; ++ch) shift[ch] = static_cast<float>(sample[ch] - current[ch]);
            known.at<uchar>(row, col) = 255;
        }
    }

    // Every working pixel is a variable, numbered in row-major order.
    const int w = workingSize.width;
    const int h = workingSize.height;
    const size_t count = static_cast<size_t>(w) * h;
    // Seam links are kept apart from grid links because they are weighted by dataWeight instead of
    // 1.
    std::vector<std::vector<size_t>> gridLinks(count), seamLinks(count);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (const cv::Point& o : kGridOffsets) {
                int nx, ny;
                if (gridNeighbour(x, y, o, workingSize, wrapX, wrapY, nx, ny))
                    gridLinks[static_cast<size_t>(y) * w + x].push_back(static_cast<size_t>(ny) * w + nx);
            }
    if (edgesUvLists) {
        // Every pixel is a variable, so the numbering is the identity and the mask is all 255.
        std::vector<size_t> identity(count);
        for (size_t k = 0; k < count; ++k) identity[k] = k;
        const cv::Mat all(workingSize, CV_8UC1, cv::Scalar(255));
        addNeighborhoods(seamLinks, identity, all, texture.size(), *edgesUvLists);
    }

    const int n = static_cast<int>(count);
    SparseMatrixF a(n, n);
    Eigen::VectorXi reserve(n);
    // Reserves the full column here, since both triangles are inserted below.
    for (int k = 0; k < n; ++k) reserve[k] = static_cast<int>(gridLinks[k].size() + seamLinks[k].size()) + 1;
    a.reserve(reserve);
    std::vector<Eigen::VectorXf> rhs(3, Eigen::VectorXf::Zero(n));
    for (int k = 0; k < n; ++k) {
        const int x = k % w;
        const int y = k / w;
        float diagonal;
        if (known.at<uchar>(y, x)) {
            const cv::Vec3f s = shifts.at<cv::Vec3f>(y, x);
            for (int c = 0; c < 3; ++c) rhs[c][k] = dataWeight * s[c];
            diagonal = dataWeight;
        } else {
            // Unknown pixels are screened by the regularisation map scaled to [0, 1] times
            // regularizationWeight.
            diagonal = workRegularization.at<uchar>(y, x) / 255.0f * regularizationWeight;
        }
        for (size_t j : gridLinks[static_cast<size_t>(k)]) {
            // Each link is stored from both of its ends, so the matrix is assembled symmetric.
            a.coeffRef(static_cast<int>(j), k) -= 1.0f;
            diagonal += 1.0f;
        }
        for (size_t j : seamLinks[static_cast<size_t>(k)]) {
            a.coeffRef(static_cast<int>(j), k) -= dataWeight;
            diagonal += dataWeight;
        }
        // coeffRef accumulates, so a self-link's subtraction is cancelled by the matching diagonal
        // addition.
        a.coeffRef(k, k) += diagonal;
    }
    a.makeCompressed();
    const std::vector<Eigen::VectorXf> solutions = solveChannels(a, rhs);

    cv::Mat field(workingSize, CV_32FC3);
    for (int k = 0; k < n; ++k) {
        cv::Vec3f& s = field.at<cv::Vec3f>(k / w, k % w);
        for (int c = 0; c < 3; ++c) s[c] = solutions[c][k];
    }
    // Bilinear upsampling of the working-grid field to full size.
    const cv::Mat fullField = resizedTo(field, texture.size());
    for (int y = 0; y < texture.rows; ++y) {
        cv::Vec3b* t = texture.ptr<cv::Vec3b>(y);
        const cv::Vec3f* s = fullField.ptr<cv::Vec3f>(y);
        for (int x = 0; x < texture.cols; ++x)
            for (int c = 0; c < 3; ++c)
                t[x][c] = cv::saturate_cast<uchar>(std::nearbyint(static_cast<float>(t[x][c]) + s[x][c]));
    }
}

// Groups the UV segments of each undirected mesh edge and keeps, as seams, the edges that have at
// least two distinct segments. Vertices are optionally merged through vertexMap first. The
// std::map orders the output by vertex pair.
void fillEdgesUvLists(const Mesh& mesh, EdgesUvLists& edgesUvLists, const std::vector<size_t>* vertexMap) {
    std::map<std::pair<size_t, size_t>, std::vector<std::pair<cv::Point2f, cv::Point2f>>> segments;
    const auto& uv = mesh.parametrization.uvMapping;
    // Faces beyond the UV list, or with fewer UV corners than vertices, are skipped.
    for (size_t f = 0; f < mesh.faces.size() && f < uv.size(); ++f) {
        const std::vector<size_t>& face = mesh.faces[f];
        const size_t corners = face.size();
        if (uv[f].size() < corners) continue;
        for (size_t i = 0; i < corners; ++i) {
            // The last corner pairs with the first to close the face.
            const size_t next = (i + 1) % corners;
            size_t first = face[i];
            size_t second = face[next];
            if (vertexMap) {
                CHECK_LT(first, vertexMap->size());
                CHECK_LT(second, vertexMap->size());
                first = (*vertexMap)[first];
                second = (*vertexMap)[second];
            }
            const cv::Point2f uvFirst(static_cast<float>(uv[f][i].x), static_cast<float>(uv[f][i].y));
            const cv::Point2f uvSecond(static_cast<float>(uv[f][next].x), static_cast<float>(uv[f][next].y));
            std::pair<size_t, size_t> key;
            std::pair<cv::Point2f, cv::Point2f> segment;
            // Orients each segment from the lower vertex index to the higher, so a parameter t
            // names the same edge point in every copy.
            if (first < second) {
                key = {first, second};
                segment = {uvFirst, uvSecond};
            } else {
                key = {second, first};
                segment = {uvSecond, uvFirst};
            }
            auto& list = segments[key];
            // An edge whose two faces share the same UVs yields one segment and is dropped later
            // as no seam.
            if (std::find(list.begin(), list.end(), segment) == list.end()) list.push_back(segment);
        }
    }
    // The output is replaced, not appended to.
    edgesUvLists.clear();
    edgesUvLists.reserve(segments.size());
    for (auto& entry : segments)
        if (entry.second.size() >= 2) edgesUvLists.push_back(std::move(entry.second));
}

}  // namespace vantor
