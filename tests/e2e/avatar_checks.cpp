/*
 * Implements the checks declared in the header: mesh topology counts, reading printed progress,
 * image statistics and registration, face landmark geometry, colour and detail measures,
 * level-of-detail comparisons and haircut placement. The functions share no state and take plain
 * vertex, face and image arrays, returning counts or measures. `refineRegistration` scores each of
 * its candidates with `maskedCorrelation`. `bordersNotInReference` relies on
 * `borderEdgesOnPositions` returning edges sorted by `edgeLess`. `checkMeshSanity` counts
 * connected pieces with a local union-find.
 */
#include "avatar_checks.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>
#include <utility>

namespace e2e {
namespace {

// Union-find over vertex indices.
class DisjointSets {
public:
    // Each index starts as its own root (parent_[v] == v), and a set is named by its root.
    explicit DisjointSets(size_t count) : parent_(count) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }
    size_t find(size_t v) {
        while (parent_[v] != v) {
            // Path halving points each visited node at its grandparent, which shortens later
            // searches; v must be below the count given at construction.
            parent_[v] = parent_[parent_[v]];
            v = parent_[v];
        }
        return v;
    }
    // Hangs a's root under b's root with no rank; joining two members of one set just sets the
    // root to itself.
    void join(size_t a, size_t b) { parent_[find(a)] = find(b); }

private:
    std::vector<size_t> parent_;
};

}  // namespace

// Lists every counter, including the boundary edges and components that sound() does not weigh.
std::string MeshSanity::describe() const {
    std::ostringstream out;
    out << "non-finite vertices " << nonFiniteVertices << ", indices out of range " << indicesOutOfRange
        << ", degenerate faces " << degenerateFaces << ", non-manifold edges " << nonManifoldEdges
        << ", misoriented edges " << misorientedEdges << ", boundary edges " << boundaryEdges << ", components "
        << components;
    return out.str();
}

MeshSanity checkMeshSanity(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces) {
    MeshSanity sanity;
    for (const cv::Point3f& v : vertices) {
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) ++sanity.nonFiniteVertices;
    }

    // Directed edge (a, b) -> how many faces walk it; undirected use counted alongside.
    std::map<std::pair<size_t, size_t>, int> directed;
    // Keyed by (min, max), so both walking directions of an edge share one counter.
    std::map<std::pair<size_t, size_t>, int> undirected;
    DisjointSets sets(vertices.size());
    // Only vertices reached by an accepted face are marked, so isolated or unused vertices do not
    // count as components.
    std::vector<bool> used(vertices.size(), false);
    for (const std::vector<size_t>& face : faces) {
        const bool inRange =
            std::all_of(face.begin(), face.end(), [&](size_t index) { return index < vertices.size(); });
        // One bad index rejects the whole face, so none of its edges reach the maps.
        if (!inRange) {
            ++sanity.indicesOutOfRange;
            continue;
        }
        // The deduplicated copy is used only to count distinct corners; area and edges still
        // follow the face's own order.
        std::vector<size_t> distinct = face;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        double area = 0.0;
        if (distinct.size() >= 3) {
            // Area of the polygon by its fan from the first corner.
            cv::Point3d sum(0, 0, 0);
            const cv::Point3d p0 = vertices[face[0]];
            // Summing fan cross products gives twice the polygon's area vector; for
            // (0,0,0),(1,0,0),(0,1,0) the single term is (0,0,1), so the area is 0.5.
            for (size_t k = 1; k + 1 < face.size(); ++k) {
                sum += (cv::Point3d(vertices[face[k]]) - p0).cross(cv::Point3d(vertices[face[k + 1]]) - p0);
            }
            area = 0.5 * std::sqrt(sum.dot(sum));
        }
        // Written as !(area > 0) so a NaN area, from a non-finite corner, also counts as
        // degenerate and keeps that face out of the edge maps.
        if (distinct.size() < 3 || !(area > 0.0)) {
            ++sanity.degenerateFaces;
            continue;
        }
        for (size_t k = 0; k < face.size(); ++k) {
            const size_t a = face[k];
            // The modulo closes the loop from the last corner back to the first.
            const size_t b = face[(k + 1) % face.size()];
            ++directed[{a, b}];
            ++undirected[{std::min(a, b), std::max(a, b)}];
            sets.join(a, b);
            // Only a is marked here, but every corner is a once in this loop, so all corners get
            // marked.
            used[a] = true;
        }
    }
    // An undirected use count of 2 is an interior edge, 1 a boundary edge and more than 2
    // non-manifold.
    for (const auto& edge : undirected) {
        if (edge.second > 2) ++sanity.nonManifoldEdges;
        if (edge.second == 1) ++sanity.boundaryEdges;
    }
    for (const auto& edge : directed) {
        // Consistently wound neighbours walk a shared edge in opposite directions; faces [0,1,2]
        // and [0,1,3] both walk (0,1) and so count here.
        if (edge.second > 1) ++sanity.misorientedEdges;
    }
    for (size_t v = 0; v < vertices.size(); ++v) {
        // Each component has exactly one root, so counting used roots counts components.
        if (used[v] && sets.find(v) == v) ++sanity.components;
    }
    return sanity;
}

std::vector<double> progressValues(const std::string& programOutput) {
    // The whole line must match, with trailing whitespace such as a '\r' allowed; stod throws on a
    // capture with no leading number, such as "e".
    static const std::regex line(R"(^Progress: ([0-9.eE+-]+)%\s*$)");
    std::vector<double> values;
    std::istringstream in(programOutput);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch match;
        // "Progress: 53%" yields 0.53.
        if (std::regex_match(text, match, line)) values.push_back(std::stod(match[1].str()) / 100.0);
    }
    return values;
}

std::vector<double> expectedProgress(PipelineRoad road) {
    // An 11-value head shared by every road; with the 4-value tail, NoTemplate gives 15 values,
    // MergePath 19 and FittingPath 25.
    std::vector<double> values{0, 0.01, 0.02, 0.03, 0.05, 0.5, 0.51, 0.52, 0.53, 0.54, 0.55};
    switch (road) {
        case PipelineRoad::NoTemplate:
            break;
        case PipelineRoad::FittingPath:
            values.insert(values.end(), {0.65, 0.66, 0.67, 0.68, 0.7, 0.71, 0.72, 0.74, 0.75, 0.8});
            break;
        case PipelineRoad::MergePath:
            values.insert(values.end(), {0.65, 0.74, 0.75, 0.8});
            break;
    }
    values.insert(values.end(), {0.85, 0.94, 0.95, 1.0});
    return values;
}

cv::Scalar channelSpread(const cv::Mat& image) {
    if (image.empty()) return cv::Scalar::all(0);
    cv::Scalar mean, spread;
    // Gives the population standard deviation of each channel; the means are discarded.
    cv::meanStdDev(image, mean, spread);
    return spread;
}

double maskedCorrelation(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    CV_Assert(a.size() == b.size() && a.size() == mask.size() && a.type() == CV_8UC1 && b.type() == CV_8UC1 &&
              mask.type() == CV_8UC1);
    // One pass of sums; the covariance and variances below are n times the true ones, a factor
    // that cancels in the ratio.
    double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int y = 0; y < a.rows; ++y) {
        for (int x = 0; x < a.cols; ++x) {
            if (mask.at<uchar>(y, x) == 0) continue;
            const double va = a.at<uchar>(y, x);
            const double vb = b.at<uchar>(y, x);
            n += 1;
            sa += va;
            sb += vb;
            saa += va * va;
            sbb += vb * vb;
            sab += va * vb;
        }
    }
    // An empty mask gives 0 rather than dividing by zero.
    if (n == 0) return 0.0;
    const double covariance = sab - sa * sb / n;
    const double varianceA = saa - sa * sa / n;
    const double varianceB = sbb - sb * sb / n;
    // A flat side, or rounding that leaves a tiny negative variance, gives 0 rather than a NaN.
    if (varianceA <= 0 || varianceB <= 0) return 0.0;
    return covariance / std::sqrt(varianceA * varianceB);
}

Registration refineRegistration(const cv::Mat& fixed, const cv::Mat& moving, const cv::Mat& movingCoverage,
                                const cv::Mat& mask, const cv::Mat& initial, double shiftRange, double scaleRange) {
    CV_Assert(fixed.type() == CV_8UC1 && moving.type() == CV_8UC1 && movingCoverage.type() == CV_8UC1 &&
              mask.type() == CV_8UC1 && fixed.size() == mask.size() && moving.size() == movingCoverage.size() &&
              initial.rows == 2 && initial.cols == 3);
    Registration best;
    cv::Mat start;
    // Working in double keeps the arithmetic and warpAffine in CV_64F; best starts as `initial`,
    // which is what returns if no candidate passes.
    initial.convertTo(start, CV_64F);
    best.transform = start.clone();
    // Warps and correlations are limited to the mask's bounding box.
    const cv::Rect box = cv::boundingRect(mask);
    const int area = cv::countNonZero(mask);
    if (area == 0) return best;
    // Binary moments give the mask's centroid; area > 0 above guarantees m00 > 0.
    const cv::Moments moments = cv::moments(mask, true);
    const cv::Point2d centre(moments.m10 / moments.m00, moments.m01 / moments.m00);
    const cv::Mat fixedBox = fixed(box);
    const cv::Mat maskBox = mask(box);

    // The candidate: `initial`, then the scale s about the centre and the shift d.
    auto candidate = [&](double s, double dx, double dy) {
        // Scaling the whole 2x3 by s and adding (1 - s) * centre leaves the centre fixed; with s =
        // 1.1 and centre (100, 50), the translation gains (-10, -5) before the shift.
        cv::Mat composed = start * s;
        composed.at<double>(0, 2) += (1 - s) * centre.x + dx;
        composed.at<double>(1, 2) += (1 - s) * centre.y + dy;
        return composed;
    };
    auto evaluate = [&](const cv::Mat& transform, double& correlation) {
        cv::Mat inBox = transform.clone();
        // Moving the output origin to the box corner makes warpAffine render the box-sized crop
        // directly.
        inBox.at<double>(0, 2) -= box.x;
        inBox.at<double>(1, 2) -= box.y;
        cv::Mat warped, covered;
        cv::warpAffine(moving, warped, inBox, box.size(), cv::INTER_LINEAR);
        // Nearest sampling keeps the coverage binary; pixels mapped from outside `moving` get the
        // constant border 0 and so count as uncovered.
        cv::warpAffine(movingCoverage, covered, inBox, box.size(), cv::INTER_NEAREST);
        const cv::Mat used = maskBox & covered;
        // At least 90 % of the mask must stay covered; with an area of 1000, 900 covered pixels
        // pass and 899 do not.
        if (cv::countNonZero(used) * 10 < area * 9) return false;
        correlation = maskedCorrelation(fixedBox, warped, used);
        return true;
    };

    double bestScale = 1, bestX = 0, bestY = 0;
    bool found = false;
    auto consider = [&](double s, double dx, double dy) {
        double correlation;
        const cv::Mat transform = candidate(s, dx, dy);
        if (!evaluate(transform, correlation)) return;
        // A strict > keeps the earlier candidate on a tie.
        if (!found || correlation > best.correlation) {
            found = true;
            best.correlation = correlation;
            best.transform = transform;
            bestScale = s;
            bestX = dx;
            bestY = dy;
        }
    };
    // Coarse grid over the whole range, then ever finer steps around the best so far.
    const int steps = 6;
    // 13 x 13 x 13 = 2197 candidates; with scaleRange 0.1 and shiftRange 12, the steps are about
    // 0.0167 in scale and 2 pixels.
    for (int i = -steps; i <= steps; ++i)
        for (int j = -steps; j <= steps; ++j)
            for (int k = -steps; k <= steps; ++k)
                consider(1 + scaleRange * i / steps, shiftRange * j / steps, shiftRange * k / steps);
    if (!found) return best;
    double scaleStep = scaleRange / steps, shiftStep = shiftRange / steps;
    // Each round halves both steps and tries 27 neighbours of the best; for shiftRange 12 the
    // shift step goes 2, 1, 0.5, 0.25, giving three rounds, and a zero shiftRange gives none.
    while (shiftStep > 0.25) {
        scaleStep /= 2;
        shiftStep /= 2;
        // A snapshot, so the whole round stays centred on the best at its start while consider
        // moves bestScale and the shifts.
        const double s0 = bestScale, x0 = bestX, y0 = bestY;
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j)
                for (int k = -1; k <= 1; ++k) consider(s0 + scaleStep * i, x0 + shiftStep * j, y0 + shiftStep * k);
    }
    return best;
}

namespace {

bool finite(const cv::Point3f& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

}  // namespace

cv::Point3f eyeAsymmetry(const std::vector<cv::Point3f>& landmarks) {
    const float q = std::numeric_limits<float>::quiet_NaN();
    const cv::Point3f nan(q, q, q);
    // Indices up to 47 are read, and requiring exactly 68 keeps them in bounds.
    if (landmarks.size() != 68) return nan;
    double mid = 0;
    const int midline[] = {8, 27, 28, 29, 30};
    for (int k : midline) {
        if (!finite(landmarks[k])) return nan;
        mid += landmarks[k].x;
    }
    // Divides by the five midline indices.
    mid /= std::size(midline);
    cv::Point3f first(0, 0, 0), second(0, 0, 0);
    for (int k = 0; k < 6; ++k) {
        if (!finite(landmarks[36 + k]) || !finite(landmarks[42 + k])) return nan;
        first += landmarks[36 + k] * (1.0f / 6);
        second += landmarks[42 + k] * (1.0f / 6);
    }
    // Reflects the second eye across x = mid; with mid 0, second.x 30 and first.x -30, the result
    // is zero.
    const cv::Point3f mirrored(static_cast<float>(2 * mid - second.x), second.y, second.z);
    return first - mirrored;
}

bool frontmostPointOnNose(const std::vector<cv::Point3f>& landmarks, const std::vector<cv::Point3f>& vertices) {
    if (landmarks.size() != 68) return false;
    for (int k : {27, 31, 33, 35})
        if (!finite(landmarks[k])) return false;
    // The face region is the x/y bounding box of the finite landmarks; the four checked above make
    // it non-empty.
    float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
    for (const cv::Point3f& p : landmarks) {
        if (!finite(p)) continue;
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    const cv::Point3f* front = nullptr;
    for (const cv::Point3f& v : vertices) {
        // A strict z comparison keeps the first vertex on a tie; `front` points into `vertices`.
        if (finite(v) && v.x >= x0 && v.x <= x1 && v.y >= y0 && v.y <= y1 && (!front || v.z > front->z)) front = &v;
    }
    if (!front) return false;
    const float left = std::min(landmarks[31].x, landmarks[35].x), right = std::max(landmarks[31].x, landmarks[35].x);
    // If landmark 33 lies above 27, the y range is empty and the answer is false.
    return front->x >= left && front->x <= right && front->y >= landmarks[33].y && front->y <= landmarks[27].y;
}

cv::Scalar meanColourAround(const cv::Mat& image, const std::vector<cv::Point2f>& points, int radius) {
    CV_Assert(image.type() == CV_8UC3 && radius >= 0);
    // Filled circles on one mask count overlapping pixels once, and cv::circle clips at the image
    // edge.
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(0));
    for (const cv::Point2f& p : points) {
        if (std::isfinite(p.x) && std::isfinite(p.y)) {
            cv::circle(mask, cv::Point(cvRound(p.x), cvRound(p.y)), radius, cv::Scalar(255), cv::FILLED);
        }
    }
    // No finite points, or all circles off the image, give NaN channels, which colourDistance
    // passes on.
    if (cv::countNonZero(mask) == 0) return cv::Scalar::all(std::numeric_limits<double>::quiet_NaN());
    return cv::mean(image, mask);
}

double colourDistance(const cv::Scalar& a, const cv::Scalar& b) {
    double worst = 0;
    for (int c = 0; c < 3; ++c) {
        const double d = std::abs(a[c] - b[c]);
        // Only the first three channels are compared, and a NaN returns at once instead of losing
        // to max.
        if (std::isnan(d)) return d;
        worst = std::max(worst, d);
    }
    return worst;
}

ColourUnderMask colourUnderMask(const cv::Mat& image, const cv::Mat& mask, const cv::Scalar& colour,
                                double tolerance) {
    CV_Assert(image.type() == CV_8UC3 && mask.type() == CV_8UC1 && image.size() == mask.size());
    ColourUnderMask result;
    for (int y = 0; y < image.rows; ++y) {
        const cv::Vec3b* pixel = image.ptr<cv::Vec3b>(y);
        const uchar* marked = mask.ptr<uchar>(y);
        for (int x = 0; x < image.cols; ++x) {
            if (!marked[x]) continue;
            ++result.texels;
            for (int c = 0; c < 3; ++c) {
                // The negated <= counts a NaN colour or tolerance as off; the break counts a texel
                // at most once.
                if (!(std::abs(pixel[x][c] - colour[c]) <= tolerance)) {
                    ++result.offColour;
                    break;
                }
            }
        }
    }
    return result;
}

DetailKept detailKept(const cv::Mat& original, const cv::Mat& edited) {
    CV_Assert(original.type() == CV_8UC3 && edited.type() == CV_8UC3 && original.size() == edited.size());
    const auto grey = [](const cv::Mat& image) {
        cv::Mat g, f;
        cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
        // Float lets the high-pass go negative.
        g.convertTo(f, CV_32F);
        return f;
    };
    const auto highPass = [](const cv::Mat& g) {
        cv::Mat blurred;
        cv::GaussianBlur(g, blurred, cv::Size(0, 0), 2.0);
        return cv::Mat(g - blurred);
    };
    const cv::Mat a = grey(original);
    cv::Mat mean, meanOfSquares;
    // The normalised box filter gives local means, so the variance is E[x²] - E[x]² over 21 x 21;
    // comparing with 400 and 1600 is comparing the deviation with 20 and 40, and pixels between
    // those fall in neither class.
    cv::boxFilter(a, mean, CV_32F, cv::Size(21, 21));
    cv::boxFilter(a.mul(a), meanOfSquares, CV_32F, cv::Size(21, 21));
    const cv::Mat variance = meanOfSquares - mean.mul(mean);
    // note: a float variance of a flat patch comes out a little off zero, hence the floor.
    const cv::Mat fine = (variance > 0.5) & (variance < 20 * 20);
    const cv::Mat edges = variance >= 40 * 40;

    const cv::Mat before = highPass(a), after = highPass(grey(edited));
    // Both norms run over the same pixels, so their ratio is the RMS ratio; an empty class or no
    // original detail makes `was` zero and gives NaN.
    const auto ratio = [&](const cv::Mat& mask) {
        const double was = cv::norm(before, cv::NORM_L2, mask);
        return was > 0 ? cv::norm(after, cv::NORM_L2, mask) / was : std::numeric_limits<double>::quiet_NaN();
    };
    return {ratio(fine), ratio(edges)};
}

size_t unsharedVertices(const std::vector<cv::Point3f>& model, const std::vector<cv::Point3f>& level,
                        float tolerance) {
    const size_t common = std::min(model.size(), level.size());
    // Each vertex beyond the shorter list counts; 100 against 98 starts at 2.
    size_t count = std::max(model.size(), level.size()) - common;
    for (size_t v = 0; v < common; ++v) {
        const cv::Point3f d = level[v] - model[v];
        // The negated <= counts NaN distances as unshared.
        if (!(d.dot(d) <= tolerance * tolerance)) ++count;
    }
    return count;
}

namespace {

// Lexicographic, and a strict weak order only for non-NaN coordinates.
bool positionLess(const cv::Point3f& p, const cv::Point3f& q) {
    if (p.x != q.x) return p.x < q.x;
    if (p.y != q.y) return p.y < q.y;
    return p.z < q.z;
}

bool edgeLess(const PositionEdge& e, const PositionEdge& f) {
    if (positionLess(e.a, f.a)) return true;
    if (positionLess(f.a, e.a)) return false;
    return positionLess(e.b, f.b);
}

}  // namespace

std::vector<PositionEdge> borderEdgesOnPositions(const std::vector<cv::Point3f>& vertices,
                                                 const std::vector<std::vector<size_t>>& faces) {
    // Indices that map to equal positions land on one key, so a seam-split edge counts as one edge
    // used twice.
    std::map<PositionEdge, int, bool (*)(const PositionEdge&, const PositionEdge&)> uses(edgeLess);
    for (const std::vector<size_t>& face : faces) {
        for (size_t k = 0; k < face.size(); ++k) {
            const size_t a = face[k], b = face[(k + 1) % face.size()];
            CV_Assert(a < vertices.size() && b < vertices.size());
            const cv::Point3f& p = vertices[a];
            const cv::Point3f& q = vertices[b];
            // Positions are compared as keys, which a NaN would break.
            CV_Assert(std::isfinite(p.x + p.y + p.z) && std::isfinite(q.x + q.y + q.z));
            // Putting the smaller end first merges both walking directions of an edge.
            ++uses[positionLess(q, p) ? PositionEdge{q, p} : PositionEdge{p, q}];
        }
    }
    std::vector<PositionEdge> border;
    for (const auto& [edge, count] : uses) {
        // The map iterates in edgeLess order, so `border` comes out sorted as set_difference
        // needs.
        if (count == 1) border.push_back(edge);
    }
    return border;
}

std::vector<PositionEdge> bordersNotInReference(const std::vector<cv::Point3f>& meshVertices,
                                                const std::vector<std::vector<size_t>>& meshFaces,
                                                const std::vector<cv::Point3f>& referenceVertices,
                                                const std::vector<std::vector<size_t>>& referenceFaces) {
    const std::vector<PositionEdge> mesh = borderEdgesOnPositions(meshVertices, meshFaces);
    const std::vector<PositionEdge> reference = borderEdgesOnPositions(referenceVertices, referenceFaces);
    std::vector<PositionEdge> extra;
    // Edges match only on exactly equal float positions.
    std::set_difference(mesh.begin(), mesh.end(), reference.begin(), reference.end(), std::back_inserter(extra),
                        edgeLess);
    return extra;
}

size_t movedOutsideRegion(const std::vector<cv::Point3f>& neutral, const std::vector<cv::Point3f>& target,
                          const std::vector<bool>& inRegion, float threshold) {
    CV_Assert(neutral.size() == target.size() && neutral.size() == inRegion.size());
    size_t count = 0;
    for (size_t v = 0; v < neutral.size(); ++v) {
        const cv::Point3f d = target[v] - neutral[v];
        // The negated <= counts a NaN movement as moved.
        if (!inRegion[v] && !(d.dot(d) <= threshold * threshold)) ++count;
    }
    return count;
}

HaircutPlacement haircutPlacement(const std::vector<cv::Point3f>& haircut, const std::vector<cv::Point3f>& head,
                                  const std::vector<std::vector<size_t>>& headFaces) {
    CV_Assert(!head.empty());
    // Area-weighted vertex normals of the head.
    std::vector<cv::Vec3d> normals(head.size(), cv::Vec3d(0, 0, 0));
    for (const std::vector<size_t>& face : headFaces) {
        // Fan triangles; the unnormalised cross product is twice the triangle's area, so larger
        // triangles weigh more, and its sign follows the face winding.
        for (size_t k = 1; k + 1 < face.size(); ++k) {
            CV_Assert(face[0] < head.size() && face[k] < head.size() && face[k + 1] < head.size());
            const cv::Vec3d a(head[face[0]].x, head[face[0]].y, head[face[0]].z);
            const cv::Vec3d b(head[face[k]].x, head[face[k]].y, head[face[k]].z);
            const cv::Vec3d c(head[face[k + 1]].x, head[face[k + 1]].y, head[face[k + 1]].z);
            const cv::Vec3d n = (b - a).cross(c - a);
            for (size_t v : {face[0], face[k], face[k + 1]}) normals[v] += n;
        }
    }
    HaircutPlacement placement;
    placement.deepest = std::numeric_limits<double>::infinity();
    for (const cv::Point3f& p : haircut) {
        size_t nearest = 0;
        double best = std::numeric_limits<double>::infinity();
        // Brute-force nearest vertex, linear in the head size for each haircut vertex.
        for (size_t v = 0; v < head.size(); ++v) {
            const cv::Point3f d = p - head[v];
            const double distance = d.dot(d);
            // A strict < keeps the lower index on a tie.
            if (distance < best) best = distance, nearest = v;
        }
        placement.farthest = std::max(placement.farthest, std::sqrt(best));
        const cv::Point3f d = p - head[nearest];
        const double length = cv::norm(normals[nearest]);
        // Projects onto the unit normal; a vertex with a zero normal gives 0.
        const double along = length > 0 ? cv::Vec3d(d.x, d.y, d.z).dot(normals[nearest]) / length : 0.0;
        placement.deepest = std::min(placement.deepest, along);
    }
    // `deepest` started at infinity for the min; an empty haircut resets it to 0, and `farthest`
    // stays 0.
    if (haircut.empty()) placement.deepest = 0;
    return placement;
}

}  // namespace e2e
