// Small point-set fixtures shared by the reconstruction tests.
#pragma once

#include <cmath>
#include <vector>

#include "poisson/fem_tree.h"
#include "poisson/geometry.h"
#include "poisson/tree_initializer.h"

namespace poisson_test {

// Under ThreadSanitizer every memory access is checked and a reconstruction runs tens of
// times slower: the tests then leave out their deepest trees so that the suite finishes.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// n points spread evenly over a sphere (golden-angle spiral), outward unit normals.
inline void spherePoints(int n, float radius, const poisson::Point3f& center, std::vector<poisson::Point3f>& points,
                         std::vector<poisson::Point3f>& normals) {
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    points.clear();
    normals.clear();
    for (int i = 0; i < n; i++) {
        double y = 1 - 2 * (i + 0.5) / n;
        double r = std::sqrt(1 - y * y);
        double a = golden * i;
        poisson::Point3f d({static_cast<float>(std::cos(a) * r), static_cast<float>(y),
                            static_cast<float>(std::sin(a) * r)});
        normals.push_back(d);
        points.push_back(center + d * radius);
    }
}

// A tree refined to `depth` around points already inside the unit cube (normals +z,
// unit sample weights), its nodes numbered; not finalised.
inline void buildTree(poisson::FEMTree& tree, const std::vector<poisson::Point3f>& points, int depth,
                      std::vector<poisson::Sample>& samples) {
    using Pair = std::pair<poisson::Point3f, poisson::MultiPointStreamData>;
    std::vector<Pair> pairs(points.size());
    for (size_t i = 0; i < points.size(); i++) {
        pairs[i].first = points[i];
        pairs[i].second.normal() = poisson::Point3f({0, 0, 1});
    }
    poisson::MemoryInputPointStreamWithData<float, 3, poisson::MultiPointStreamData> stream(pairs.size(), pairs.data());
    std::vector<poisson::MultiPointStreamData> data;
    const auto unitWeight = [](const poisson::Point3f&, poisson::MultiPointStreamData&) { return 1.f; };
    poisson::FEMTreeInitializer<3, float>::Initialize(*tree.spaceRoot, stream, depth, samples, data, true,
                                                      tree.nodeAllocator.get(), tree.nodeInitializer(), unitWeight);
    tree.renumberNodes();
}

}  // namespace poisson_test
