#include "poisson/tree_initializer.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "poisson/fem_tree.h"

namespace poisson {

namespace {

// Below this many points the tree is refined on the calling thread alone.
constexpr size_t kParallelPoints = 4096;
// Depth of the cells whose subtrees the threads refine independently (8^3 cells).
constexpr int kSplitDepth = 3;

// Refines the tree along p down to maxDepth levels below root; returns the finest node.
RegularTreeNode* refineTowards(RegularTreeNode& root, const Point3f& p, int maxDepth, Allocator* allocator,
                               const NodeInitializer& initializer) {
    RegularTreeNode* node = &root;
    Point3f center({0.5f, 0.5f, 0.5f});
    float width = 1.f;
    for (int level = 0; level < maxDepth; level++) {
        if (!node->children) node->initChildren(allocator, initializer);
        node = node->children + ChildTowards(p, center, width);
    }
    return node;
}

// The finest node of every point. With several threads the points are grouped by their
// cell kSplitDepth levels below root (in input order within a cell): the levels above are
// refined first, then each thread refines whole cells, so no node is ever given children
// by two threads. The tree's shape does not depend on the thread count; the nodes' indices
// (the initializer's) do, until the tree is renumbered.
void refineAll(RegularTreeNode& root, const std::vector<Point3f>& points, int maxDepth, Allocator* allocator,
               const NodeInitializer& initializer, std::vector<RegularTreeNode*>& leaves) {
    const size_t n = points.size();
    leaves.assign(n, nullptr);
    const int threads = omp_get_max_threads();
    if (threads == 1 || n < kParallelPoints || maxDepth <= kSplitDepth) {
        for (size_t i = 0; i < n; i++) leaves[i] = refineTowards(root, points[i], maxDepth, allocator, initializer);
        return;
    }
    constexpr int kCells = 1 << (3 * kSplitDepth);
    std::vector<int> cellOf(n);
    std::vector<int> cellStarts(kCells + 1, 0);
    for (size_t i = 0; i < n; i++) {
        Point3f center({0.5f, 0.5f, 0.5f});
        float width = 1.f;
        RegularTreeNode* node = &root;
        int cell = 0;
        for (int level = 0; level < kSplitDepth; level++) {
            if (!node->children) node->initChildren(allocator, initializer);
            const int c = ChildTowards(points[i], center, width);
            node = node->children + c;
            cell = (cell << 3) | c;
        }
        cellOf[i] = cell;
        cellStarts[cell + 1]++;
    }
    for (int c = 0; c < kCells; c++) cellStarts[c + 1] += cellStarts[c];
    std::vector<int> order(n);
    {
        std::vector<int> fill(cellStarts.begin(), cellStarts.end() - 1);
        for (size_t i = 0; i < n; i++) order[fill[cellOf[i]]++] = static_cast<int>(i);
    }
    std::exception_ptr error;
#pragma omp parallel for schedule(dynamic, 1)
    for (int c = 0; c < kCells; c++) {
        try {
            for (int k = cellStarts[c]; k < cellStarts[c + 1]; k++)
                leaves[order[k]] = refineTowards(root, points[order[k]], maxDepth, allocator, initializer);
        } catch (...) {
#pragma omp critical(poisson_tree_initializer_error)
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace

int FEMTreeInitializer<3, float>::Initialize(RegularTreeNode& root,
                                             InputPointStreamWithData<float, 3, MultiPointStreamData>& stream,
                                             int maxDepth, std::vector<Sample>& samples,
                                             std::vector<MultiPointStreamData>& sampleData, bool merge,
                                             Allocator* allocator, const NodeInitializer& initializer,
                                             const WeightFunction& weightFunction) {
    int outOfBound = 0, bad = 0;
    // The accepted points, their (weighted) data and weights, in input order.
    std::vector<Point3f> points;
    std::vector<MultiPointStreamData> data;
    std::vector<float> weights;
    Point3f p;
    MultiPointStreamData d;
    while (stream.nextPoint(p, d)) {
        float w = weightFunction(p, d);
        if (!(w > 0)) {
            bad++;
            continue;
        }
        if (p[0] < 0 || p[0] > 1 || p[1] < 0 || p[1] > 1 || p[2] < 0 || p[2] > 1) {
            outOfBound++;
            continue;
        }
        points.push_back(p);
        data.push_back(d);
        weights.push_back(w);
    }
    stream.reset();

    std::vector<RegularTreeNode*> leaves;
    refineAll(root, points, maxDepth, allocator, initializer, leaves);

    // Samples in input order: one per point, or per finest cell in the order the cells are
    // first reached, each summing its points in input order.
    std::vector<int> nodeToSample;
    for (size_t i = 0; i < points.size(); i++) {
        RegularTreeNode* node = leaves[i];
        const float w = weights[i];
        if (merge) {
            int k = node->nodeData.index;
            if (static_cast<int>(nodeToSample.size()) <= k) nodeToSample.resize(k + 1, -1);
            if (nodeToSample[k] == -1) {
                nodeToSample[k] = static_cast<int>(samples.size());
                Sample s;
                s.node = node;
                samples.push_back(s);
                sampleData.push_back(MultiPointStreamData());
            }
            int s = nodeToSample[k];
            samples[s].sample.weightedSum += points[i] * w;
            samples[s].sample.weight += w;
            sampleData[s] += data[i] * w;
        } else {
            Sample s;
            s.node = node;
            s.sample = ProjectiveData<Point3f, float>(points[i] * w, w);
            samples.push_back(s);
            sampleData.push_back(data[i] * w);
        }
    }
    if (outOfBound > 0) std::fprintf(stderr, "[WARNING] Found out-of-bound points: %d\n", outOfBound);
    if (bad > 0) std::fprintf(stderr, "[WARNING] Found bad data: %d\n", bad);
    FEMTree::RaiseMemoryUsage();
    return static_cast<int>(points.size());
}

}  // namespace poisson
