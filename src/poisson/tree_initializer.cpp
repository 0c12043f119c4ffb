#include "poisson/tree_initializer.h"

#include <cstdio>

#include "poisson/fem_tree.h"

namespace poisson {

int FEMTreeInitializer<3, float>::Initialize(RegularTreeNode& root,
                                             InputPointStreamWithData<float, 3, MultiPointStreamData>& stream,
                                             int maxDepth, std::vector<Sample>& samples,
                                             std::vector<MultiPointStreamData>& sampleData, bool merge,
                                             Allocator* allocator, const NodeInitializer& initializer,
                                             const WeightFunction& weightFunction) {
    int outOfBound = 0, bad = 0, accepted = 0;
    std::vector<int> nodeToSample;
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
        RegularTreeNode* node = &root;
        Point3f center({0.5f, 0.5f, 0.5f});
        float width = 1.f;
        for (int level = 0; level < maxDepth; level++) {
            if (!node->children) node->initChildren(allocator, initializer);
            node = node->children + ChildTowards(p, center, width);
        }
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
            samples[s].sample.weightedSum += p * w;
            samples[s].sample.weight += w;
            sampleData[s] += d * w;
        } else {
            Sample s;
            s.node = node;
            s.sample = ProjectiveData<Point3f, float>(p * w, w);
            samples.push_back(s);
            sampleData.push_back(d * w);
        }
        accepted++;
    }
    stream.reset();
    if (outOfBound > 0) std::fprintf(stderr, "[WARNING] Found out-of-bound points: %d\n", outOfBound);
    if (bad > 0) std::fprintf(stderr, "[WARNING] Found bad data: %d\n", bad);
    FEMTree::RaiseMemoryUsage();
    return accepted;
}

}  // namespace poisson
