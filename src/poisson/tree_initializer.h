// Building the octree from the oriented samples and merging the samples of one finest cell.
#pragma once

#include <functional>
#include <vector>

#include "poisson/octree.h"
#include "poisson/point_stream.h"

namespace poisson {

// A weighted sum: weightedSum holds the sum of weight x value, weight the sum of weights.
template <typename Data, typename Real>
struct ProjectiveData {
    Data weightedSum{};
    Real weight = Real(0);

    ProjectiveData() = default;
    ProjectiveData(const Data& d, Real w) : weightedSum(d), weight(w) {}
    Data value() const { return weightedSum / weight; }
    ProjectiveData& operator+=(const ProjectiveData& o) {
        weightedSum += o.weightedSum;
        weight += o.weight;
        return *this;
    }
};

// One merged sample: the finest-depth node it belongs to and its weighted position.
template <int Dim, typename Real>
struct NodeAndPointSample {
    RegularTreeNode* node = nullptr;
    ProjectiveData<Point<Real, Dim>, Real> sample;
};

using Sample = NodeAndPointSample<3, float>;

template <int Dim, typename Real>
struct FEMTreeInitializer;

template <>
struct FEMTreeInitializer<3, float> {
    using WeightFunction = std::function<float(const Point3f&, MultiPointStreamData&)>;

    // Reads the stream to its end (then rewinds it), drops points whose weight is not above
    // 0 ("bad data") or that lie outside the closed unit cube ("out-of-bound"), refines the
    // tree maxDepth levels below root along every accepted point and appends one sample per
    // point, or per finest cell when merging. Returns the number of accepted points.
    static int Initialize(RegularTreeNode& root, InputPointStreamWithData<float, 3, MultiPointStreamData>& stream,
                          int maxDepth, std::vector<Sample>& samples, std::vector<MultiPointStreamData>& sampleData,
                          bool merge, Allocator* allocator, const NodeInitializer& initializer,
                          const WeightFunction& weightFunction);
};

}  // namespace poisson
