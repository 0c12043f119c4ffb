#include "avatar_checks.h"

#include <algorithm>
#include <cmath>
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
    explicit DisjointSets(size_t count) : parent_(count) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }
    size_t find(size_t v) {
        while (parent_[v] != v) {
            parent_[v] = parent_[parent_[v]];
            v = parent_[v];
        }
        return v;
    }
    void join(size_t a, size_t b) { parent_[find(a)] = find(b); }

private:
    std::vector<size_t> parent_;
};

}  // namespace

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
    std::map<std::pair<size_t, size_t>, int> undirected;
    DisjointSets sets(vertices.size());
    std::vector<bool> used(vertices.size(), false);
    for (const std::vector<size_t>& face : faces) {
        const bool inRange =
            std::all_of(face.begin(), face.end(), [&](size_t index) { return index < vertices.size(); });
        if (!inRange) {
            ++sanity.indicesOutOfRange;
            continue;
        }
        std::vector<size_t> distinct = face;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        double area = 0.0;
        if (distinct.size() >= 3) {
            // Area of the polygon by its fan from the first corner.
            cv::Point3d sum(0, 0, 0);
            const cv::Point3d p0 = vertices[face[0]];
            for (size_t k = 1; k + 1 < face.size(); ++k) {
                sum += (cv::Point3d(vertices[face[k]]) - p0).cross(cv::Point3d(vertices[face[k + 1]]) - p0);
            }
            area = 0.5 * std::sqrt(sum.dot(sum));
        }
        if (distinct.size() < 3 || !(area > 0.0)) {
            ++sanity.degenerateFaces;
            continue;
        }
        for (size_t k = 0; k < face.size(); ++k) {
            const size_t a = face[k];
            const size_t b = face[(k + 1) % face.size()];
            ++directed[{a, b}];
            ++undirected[{std::min(a, b), std::max(a, b)}];
            sets.join(a, b);
            used[a] = true;
        }
    }
    for (const auto& edge : undirected) {
        if (edge.second > 2) ++sanity.nonManifoldEdges;
        if (edge.second == 1) ++sanity.boundaryEdges;
    }
    for (const auto& edge : directed) {
        if (edge.second > 1) ++sanity.misorientedEdges;
    }
    for (size_t v = 0; v < vertices.size(); ++v) {
        if (used[v] && sets.find(v) == v) ++sanity.components;
    }
    return sanity;
}

std::vector<double> progressValues(const std::string& programOutput) {
    static const std::regex line(R"(^Progress: ([0-9.eE+-]+)%\s*$)");
    std::vector<double> values;
    std::istringstream in(programOutput);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch match;
        if (std::regex_match(text, match, line)) values.push_back(std::stod(match[1].str()) / 100.0);
    }
    return values;
}

std::vector<double> expectedProgress(PipelineRoad road) {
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
    cv::meanStdDev(image, mean, spread);
    return spread;
}

double maskedCorrelation(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    CV_Assert(a.size() == b.size() && a.size() == mask.size() && a.type() == CV_8UC1 && b.type() == CV_8UC1 &&
              mask.type() == CV_8UC1);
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
    if (n == 0) return 0.0;
    const double covariance = sab - sa * sb / n;
    const double varianceA = saa - sa * sa / n;
    const double varianceB = sbb - sb * sb / n;
    if (varianceA <= 0 || varianceB <= 0) return 0.0;
    return covariance / std::sqrt(varianceA * varianceB);
}

}  // namespace e2e
