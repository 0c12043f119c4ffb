// Small point-set fixtures shared by the reconstruction tests.
#pragma once

#include <cmath>
#include <vector>

#include "poisson/geometry.h"

namespace poisson_test {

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

}  // namespace poisson_test
