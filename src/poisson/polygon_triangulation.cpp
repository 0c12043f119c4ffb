/*
 * Implements the float kernels behind the polygon helpers: the squared triangle area, the test for
 * vertices that share a coordinate, the failure report and the minimal-area triangulation.
 * getTriangulation handles up to four vertices directly. For more, it resets two n*n tables, fills
 * them through the memoised recursion area(1, 0) and then lets emit walk the recorded splits to
 * produce triangles. area must run before emit, because emit reads only splitTable.
 */
#include "poisson/polygon_triangulation.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace poisson {

namespace detail {

float squareArea(const float* p0, const float* p1, const float* p2) {
    float u[3], v[3];
    for (int k = 0; k < 3; k++) u[k] = p1[k] - p0[k], v[k] = p2[k] - p0[k];
    const float uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    const float vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    const float uv = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    // By Lagrange's identity, |u x v|^2 = |u|^2|v|^2 - (u.v)^2, and the area is |u x v|/2, hence
    // the quarter. Rounding can make the result slightly negative.
    return (uu * vv - uv * uv) * 0.25f;
}

bool needsBarycenter(const float (*vertices)[3], size_t n) {
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < i; j++) {
            // Pairs that are adjacent on the loop, including the wrap from last to first, are
            // skipped. For n = 4 only the pairs (2,0) and (3,1) are compared.
            if (j == (i + 1) % n || i == (j + 1) % n) continue;
            for (int k = 0; k < 3; k++)
                if (vertices[i][k] == vertices[j][k]) return true;
        }
    return false;
}

void triangulationFailed(int got, int expected) {
    const std::string message =
        "[ERROR] Minimal area triangulation failed: " + std::to_string(got) + " != " + std::to_string(expected);
    std::fprintf(stderr, "%s\n", message.c_str());
    throw std::runtime_error(message);
}

}  // namespace detail

_MinimalAreaTriangulation::_MinimalAreaTriangulation(const float (*vertices)[3], size_t vertexCount)
    : vertexCount(vertexCount), vertices(vertices) {}

std::vector<SimplexIndex<2>> _MinimalAreaTriangulation::getTriangulation() {
    const size_t n = vertexCount;
    std::vector<SimplexIndex<2>> triangles;
    // Fewer than three vertices give no triangles.
    if (n < 3) return triangles;
    if (n == 3) {
        triangles.push_back({{0, 1, 2}});
        return triangles;
    }
    if (n == 4) {
        const auto sq = [&](int a, int b, int c) { return detail::squareArea(vertices[a], vertices[b], vertices[c]); };
        const float a = sq(0, 1, 2) + sq(2, 3, 0);
        const float b = sq(0, 1, 3) + sq(3, 1, 2);
        // Each sum covers the two triangles on either side of one diagonal. The 1-3 diagonal wins
        // only when strictly smaller, so ties and NaN keep 0-2.
        if (a > b) {
            triangles.push_back({{0, 1, 3}});
            triangles.push_back({{3, 1, 2}});
        } else {
            triangles.push_back({{0, 1, 2}});
            triangles.push_back({{2, 3, 0}});
        }
        return triangles;
    }
    areaTable.assign(n * n, -1.f);
    splitTable.assign(n * n, -1);
    // Starting at (1, 0) makes the top sub-polygon run forward from vertex 1 all the way round to
    // vertex 0, which covers the whole loop.
    area(1, 0);
    emit(1, 0, triangles);
    return triangles;
}

float _MinimalAreaTriangulation::area(size_t i, size_t j) {
    const size_t n = vertexCount;
    const size_t idx = i * n + j;
    // splitTable marks finished entries. Sides holding no triangle, and entries with no finite
    // split, keep -1 and are recomputed on each call.
    if (splitTable[idx] != -1) return areaTable[idx];
    // j is unwrapped by adding n so the sub-polygon runs forward. For n = 5, (3, 1) becomes 3..6,
    // and the candidate apexes are 4 and 0.
    const size_t jj = j < i ? j + n : j;
    if (jj == i || jj == i + 1) {
        areaTable[idx] = 0.f;
        return 0.f;
    }
    const size_t end = jj % n;
    float best = FLT_MAX;
    int split = -1;
    for (size_t k = i + 1; k < jj; k++) {
        const size_t kk = k % n;
        const float squared = detail::squareArea(vertices[i], vertices[kk], vertices[end]);
        const float a = squared < 0.f ? 0.f : std::sqrt(squared);
        float s;
        const float known = areaTable[i * n + kk];
        // When the near part is already known, its area plus this triangle is compared with best
        // before the far part is computed, which prunes candidates that cannot win. Otherwise the
        // far part is computed first.
        if (known >= 0.f) {
            s = known + a;
            if (s > best) continue;
            s += area(kk, end);
        } else {
            s = a + area(kk, end);
            if (s > best) continue;
            s += area(i, kk);
        }
        // note: a NaN sum fails this test and never becomes the split
        if (best > s) {
            best = s;
            split = static_cast<int>(kk);
        }
    }
    // If every candidate was pruned or NaN, best stays FLT_MAX and split stays -1.
    areaTable[idx] = best;
    splitTable[idx] = split;
    return best;
}

void _MinimalAreaTriangulation::emit(size_t i, size_t j, std::vector<SimplexIndex<2>>& triangles) {
    const size_t n = vertexCount;
    const size_t jj = j < i ? j + n : j;
    if (jj == i || jj == i + 1) return;
    const int m = splitTable[i * n + jj % n];
    // A missing split ends the walk, which is how fewer than n - 2 triangles come back.
    if (m < 0) return;
    // Each split gives the triangle (i, m, end), and both remaining sides are then emitted
    // recursively.
    triangles.push_back({{static_cast<int>(i), m, static_cast<int>(jj % n)}});
    emit(i, static_cast<size_t>(m), triangles);
    emit(static_cast<size_t>(m), jj % n, triangles);
}

}  // namespace poisson
