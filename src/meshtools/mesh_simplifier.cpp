#include "meshtools/mesh_simplifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/check.h"
#include "meshtools/parallel_loop.h"

namespace vantor {
namespace {

const float kLargestCost = std::numeric_limits<float>::max();
// Refresh lists shorter than this are re-costed on the calling thread.
const size_t kSerialRefresh = 512;

// Overwrites the first occurrence of `value` with the last entry and shrinks the
// list; nothing when absent.
template <typename T>
void removeFromList(std::vector<T*>& list, const T* value) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == value) {
            list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}

template <typename T>
bool contains(const std::vector<T*>& list, const T* value) {
    for (const T* entry : list) {
        if (entry == value) return true;
    }
    return false;
}

bool hasCorner(const msTriangle* triangle, const msVertex* v) {
    return triangle->vertices[0] == v || triangle->vertices[1] == v || triangle->vertices[2] == v;
}

bool isBorder(const msVertex* v) { return (v->deleted & 2u) != 0; }

void swapHeapEntries(std::vector<int>& heap, std::vector<msVertex>& vertices, int a, int b) {
    std::swap(heap[a], heap[b]);
    vertices[heap[a]].heapIndex = a;
    vertices[heap[b]].heapIndex = b;
}

// |a - b| from float differences, in double.
double distance(const float* a, const float* b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy + static_cast<double>(dz) * dz);
}

// The first two triangles around the edge v-w (taken from the faces of w) and the
// corner of v in each; fewer than two makes the edge a border edge.
struct EdgeTriangles {
    const msTriangle* triangles[2] = {nullptr, nullptr};
    int corners[2] = {0, 0};
    bool border = true;
};

int cornerOf(const msTriangle* triangle, const msVertex* v) {
    return triangle->vertices[0] == v ? 0 : (triangle->vertices[1] == v ? 1 : 2);
}

}  // namespace

void msComputeNormal(msTriangle& triangle) {
    const float* p0 = triangle.vertices[0]->position;
    const float* p1 = triangle.vertices[1]->position;
    const float* p2 = triangle.vertices[2]->position;
    const float a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float b[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    triangle.normal[0] = a[1] * b[2] - a[2] * b[1];
    triangle.normal[1] = a[2] * b[0] - a[0] * b[2];
    triangle.normal[2] = a[0] * b[1] - a[1] * b[0];
}

bool MaybeFloatUp(std::vector<int>& heap, std::vector<msVertex>& vertices, int position) {
    bool moved = false;
    while (position > 0) {
        const int parent = (position - 1) / 2;
        if (!(vertices[heap[parent]].cost > vertices[heap[position]].cost)) break;
        swapHeapEntries(heap, vertices, parent, position);
        position = parent;
        moved = true;
    }
    return moved;
}

void MaybeSinkDown(std::vector<int>& heap, std::vector<msVertex>& vertices, int position) {
    const int n = static_cast<int>(heap.size());
    for (;;) {
        const int l = 2 * position + 1;
        const int r = 2 * position + 2;
        int candidate;
        if (r < n) {
            // Equal children send the vertex to the right.
            candidate = vertices[heap[r]].cost > vertices[heap[l]].cost ? l : r;
        } else if (l < n) {
            candidate = l;
        } else {
            return;
        }
        if (!(vertices[heap[position]].cost > vertices[heap[candidate]].cost)) return;
        swapHeapEntries(heap, vertices, position, candidate);
        position = candidate;
    }
}

bool CollapseForbidden(const msVertex* v1, const msVertex* v2, int& commonCount) {
    if (!v2) return true;
    int count = 0;
    for (const msVertex* n : v1->neighbors) {
        if (contains(v2->neighbors, n)) ++count;
    }
    commonCount = count;
    if (!isBorder(v1)) return count != 2;
    CHECK(v2->deleted & 2);
    return count != 1;
}

void msRemoveIfNonNeighbor(msVertex* a, msVertex* b) {
    if (!contains(a->neighbors, b)) return;
    for (const msTriangle* triangle : a->faces) {
        if (hasCorner(triangle, b)) return;
    }
    removeFromList(a->neighbors, b);
    removeFromList(b->neighbors, a);
}

void msDeleteVertex(std::vector<int>& heap, std::vector<msVertex>& vertices, msVertex* v) {
    for (msVertex* n : v->neighbors) removeFromList(n->neighbors, v);
    v->deleted |= 1u;
    v->neighbors.clear();
    v->cost = 1e30f;
    MaybeSinkDown(heap, vertices, v->heapIndex);
}

void msDeleteFace(msTriangle* triangle) {
    for (msVertex* corner : triangle->vertices) {
        if (corner) removeFromList(corner->faces, triangle);
    }
    for (int i = 0; i < 3; ++i) {
        msVertex* a = triangle->vertices[i];
        msVertex* b = triangle->vertices[(i + 1) % 3];
        if (a && b) msRemoveIfNonNeighbor(a, b);
    }
}

void msReplaceFaceVertex(msTriangle& triangle, msVertex* oldVertex, msVertex* newVertex) {
    const int k = triangle.vertices[0] == oldVertex ? 0 : (triangle.vertices[1] == oldVertex ? 1 : 2);
    triangle.vertices[k] = newVertex;
    newVertex->faces.push_back(&triangle);
    for (msVertex* corner : triangle.vertices) msRemoveIfNonNeighbor(oldVertex, corner);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (i == j || (i != k && j != k)) continue;
            msVertex* a = triangle.vertices[i];
            msVertex* b = triangle.vertices[j];
            if (!contains(a->neighbors, b)) a->neighbors.push_back(b);
        }
    }
    msComputeNormal(triangle);
}

Simplifier::Simplifier(bool disableSliverBonus, float sliverThreshold, int maxThreads)
    : disableSliverBonus(disableSliverBonus), sliverThreshold(sliverThreshold), maxThreads(maxThreads) {}

void Simplifier::msComputeEdgeCostAtVertex(msVertex* v, float regularizer) const {
    if (v->neighbors.empty()) {
        v->cost = 1e22f;
        v->collapseTarget = nullptr;
        return;
    }
    if (std::isnan(v->weight)) {
        v->cost = 0.0f;
        v->collapseTarget = nullptr;
        return;
    }

    const size_t count = v->neighbors.size();
    // Per-thread scratch: costs are computed millions of times and in parallel.
    thread_local std::vector<EdgeTriangles> edges;
    edges.assign(count, EdgeTriangles());
    for (size_t j = 0; j < count; ++j) {
        int found = 0;
        for (const msTriangle* triangle : v->neighbors[j]->faces) {
            if (!hasCorner(triangle, v)) continue;
            edges[j].triangles[found] = triangle;
            edges[j].corners[found] = cornerOf(triangle, v);
            if (++found == 2) break;
        }
        edges[j].border = found < 2;
    }

    const bool vBorder = isBorder(v);
    float best = kLargestCost;
    size_t bestIndex = count;
    for (size_t i = 0; i < count; ++i) {
        const msVertex* u = v->neighbors[i];
        if ((vBorder && !isBorder(u)) || v->onUvSeam != u->onUvSeam) continue;

        // Flatness: the smallest cosine between the two triangles along each edge v-w
        // that survives the collapse, with v moved onto u.
        float flatness = 1.0f;
        bool examined = false;
        bool degenerate = false;
        for (size_t j = 0; j < count && !degenerate; ++j) {
            if (j == i || contains(u->neighbors, v->neighbors[j])) continue;
            if (edges[j].border) {
                if (vBorder) examined = true;
                continue;
            }
            float normals[2][3];
            for (int t = 0; t < 2; ++t) {
                const msTriangle* triangle = edges[j].triangles[t];
                const int c = edges[j].corners[t];
                const float* a = triangle->vertices[(c + 2) % 3]->position;
                const float* b = triangle->vertices[(c + 1) % 3]->position;
                const float ab[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
                const float ub[3] = {u->position[0] - b[0], u->position[1] - b[1], u->position[2] - b[2]};
                const float n[3] = {ab[1] * ub[2] - ab[2] * ub[1], ab[2] * ub[0] - ab[0] * ub[2],
                                    ab[0] * ub[1] - ab[1] * ub[0]};
                const double length = std::sqrt(static_cast<double>(n[0]) * n[0] + static_cast<double>(n[1]) * n[1] +
                                                static_cast<double>(n[2]) * n[2]);
                if (static_cast<float>(length) < epsilon) {
                    // note: a collapse that flattens a surviving triangle is not admissible.
                    degenerate = true;
                    break;
                }
                const float inverse = 1.0f / static_cast<float>(length);
                for (int k = 0; k < 3; ++k) normals[t][k] = n[k] * inverse;
            }
            if (degenerate) break;
            const float dot = normals[0][0] * normals[1][0] + normals[0][1] * normals[1][1] + normals[0][2] * normals[1][2];
            if (dot < flatness) flatness = dot;
            examined = true;
        }
        if (degenerate || !examined) continue;

        float valence = 0.0f;
        if (isBorder(u)) {
            for (const msVertex* w : u->neighbors) valence += isBorder(w) ? 1.0f : 2.0f;
        } else {
            valence = static_cast<float>(u->neighbors.size());
        }
        const float d = static_cast<float>(distance(v->position, u->position));
        const float bracket = d * d * ((1.0f - flatness) * (1.0f - flatness) + regularizer);
        const float cost = static_cast<float>(std::exp(static_cast<double>(valence)) * bracket);
        if (cost < best) {
            best = cost;
            bestIndex = i;
        }
    }

    v->cost = best * v->weight;
    if (bestIndex == count) {
        v->collapseTarget = nullptr;
        return;
    }
    v->collapseTarget = v->neighbors[bestIndex];

    if (!disableSliverBonus && !edges[bestIndex].border) {
        float g = sliverThreshold;
        for (int t = 0; t < 2; ++t) {
            const msTriangle* triangle = edges[bestIndex].triangles[t];
            const int c = edges[bestIndex].corners[t];
            const float* p1 = triangle->vertices[(c + 1) % 3]->position;
            const float* p2 = triangle->vertices[(c + 2) % 3]->position;
            const float r = static_cast<float>((distance(v->position, p2) + distance(v->position, p1)) /
                                                   distance(p1, p2) -
                                               1.0);
            if (r < g) g = r;
        }
        if (g < sliverThreshold) v->cost *= std::max(g, epsilon);
    }
}

void Simplifier::msCollapse(std::vector<int>& heap, std::vector<msVertex>& vertices, msVertex* v, msVertex* target,
                            std::vector<bool>& marked, std::vector<msVertex*>& affected) const {
    if (!target) return;
    target->weight = (v->weight + target->weight) * 0.5f;
    for (msVertex* n : v->neighbors) {
        if (marked[n->id]) continue;
        marked[n->id] = true;
        affected.push_back(n);
    }
    // The faces holding both vertices disappear; msDeleteFace moves the list's last
    // entry into the freed slot, which is examined again.
    size_t i = 0;
    while (i < v->faces.size()) {
        msTriangle* triangle = v->faces[i];
        if (hasCorner(triangle, target)) {
            msDeleteFace(triangle);
            triangle->vertices[0] = nullptr;
        } else {
            ++i;
        }
    }
    for (msTriangle* triangle : v->faces) msReplaceFaceVertex(*triangle, v, target);
    msDeleteVertex(heap, vertices, v);
}

void ComputeEdgeCostBody::operator()(const cv::Range& range) const {
    for (int i = range.start; i < range.end; ++i) simplifier_.msComputeEdgeCostAtVertex(&vertices_[i], regularizer_);
}

void UpdateEdgeCostBody::operator()(const cv::Range& range) const {
    for (int i = range.start; i < range.end; ++i) simplifier_.msComputeEdgeCostAtVertex(affected_[i], regularizer_);
}

void Simplifier::vmSimplifyMesh(const std::vector<cv::Point3f>& vertices, std::vector<float> verticesWeights,
                                const std::vector<std::vector<size_t>>& faces,
                                const std::vector<SimplificationRule>& rules,
                                std::vector<std::vector<cv::Point3f>>& outVertices,
                                std::vector<std::vector<std::vector<size_t>>>& outFaces,
                                std::vector<std::vector<cv::Point3f>>* outNormals,
                                std::vector<std::vector<size_t>>* originalVerticesIndices,
                                const std::vector<std::vector<cv::Point2d>>* uvMapping) const {
    LOG(INFO) << "Simplification...";
    CHECK_EQ(verticesWeights.size(), vertices.size());

    // Both arrays get their final size before any pointer into them is taken.
    const size_t n = vertices.size();
    std::vector<msVertex> ms(n);
    std::vector<int> heap(n);
    for (size_t i = 0; i < n; ++i) {
        ms[i].position[0] = vertices[i].x;
        ms[i].position[1] = vertices[i].y;
        ms[i].position[2] = vertices[i].z;
        ms[i].id = static_cast<int>(i);
        ms[i].heapIndex = static_cast<int>(i);
        ms[i].weight = verticesWeights[i];
        ms[i].neighbors.reserve(8);
        ms[i].faces.reserve(8);
        heap[i] = static_cast<int>(i);
    }

    if (uvMapping) {
        CHECK_EQ(uvMapping->size(), faces.size());
        // A vertex met with two different UVs lies on a seam.
        std::vector<cv::Point2d> firstUv(n);
        std::vector<bool> seen(n, false);
        for (size_t f = 0; f < faces.size(); ++f) {
            const size_t corners = std::min(faces[f].size(), (*uvMapping)[f].size());
            for (size_t k = 0; k < corners; ++k) {
                const size_t v = faces[f][k];
                const cv::Point2d& uv = (*uvMapping)[f][k];
                if (!seen[v]) {
                    seen[v] = true;
                    firstUv[v] = uv;
                } else if (!(uv.x == firstUv[v].x && uv.y == firstUv[v].y)) {
                    ms[v].onUvSeam = 1;
                }
            }
        }
    }

    std::vector<msTriangle> triangles(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        for (int k = 0; k < 3; ++k) triangles[f].vertices[k] = &ms[faces[f][k]];
        msComputeNormal(triangles[f]);
    }
    for (msTriangle& triangle : triangles) {
        msVertex** c = triangle.vertices;
        for (int k = 0; k < 3; ++k) c[k]->faces.push_back(&triangle);
        c[0]->neighbors.push_back(c[1]);
        c[1]->neighbors.push_back(c[2]);
        c[2]->neighbors.push_back(c[0]);
    }
    for (msVertex& v : ms) {
        std::vector<msVertex*>& list = v.neighbors;
        for (size_t k = 0; k < list.size(); ++k) {
            size_t j = k + 1;
            while (j < list.size()) {
                if (list[j] == list[k]) {
                    list[j] = list.back();
                    list.pop_back();
                } else {
                    ++j;
                }
            }
        }
    }
    // An edge seen from one side only is a border edge; adjacency becomes symmetric.
    for (msVertex& v : ms) {
        for (size_t k = 0; k < v.neighbors.size(); ++k) {
            msVertex* other = v.neighbors[k];
            if (contains(other->neighbors, &v)) continue;
            v.deleted |= 2u;
            other->deleted |= 2u;
            other->neighbors.push_back(&v);
        }
    }

    outVertices.clear();
    outVertices.resize(rules.size());
    outFaces.clear();
    outFaces.resize(rules.size());
    if (outNormals) {
        outNormals->clear();
        outNormals->resize(rules.size());
    }
    if (originalVerticesIndices) {
        originalVerticesIndices->clear();
        originalVerticesIndices->resize(rules.size());
    }
    size_t faceCount = triangles.size();

    std::unique_ptr<ScopedOpenCvThreads> threadCap;
    const int threads = cv::getNumThreads();
    if (static_cast<uint64_t>(static_cast<int64_t>(maxThreads)) < static_cast<uint64_t>(static_cast<int64_t>(threads))) {
        threadCap = std::make_unique<ScopedOpenCvThreads>(maxThreads);
    }

    std::vector<bool> marked(n, false);
    std::vector<msVertex*> affected;
    for (size_t r = 0; r < rules.size(); ++r) {
        const SimplificationRule& rule = rules[r];
        const float regularizer = rule.regularizer;

        ComputeEdgeCostBody computeBody(*this, ms, regularizer);
        parallelFor(cv::Range(0, static_cast<int>(n)), computeBody, cv::getNumThreads(), false);
        for (size_t position = 0; position < n; ++position) MaybeFloatUp(heap, ms, static_cast<int>(position));

        const size_t batch = faceCount / 100;
        affected.clear();
        affected.reserve(static_cast<size_t>(static_cast<float>(batch) * 1.1f));
        marked.assign(n, false);
        size_t forbiddenInARow = 0;

        while (faceCount > rule.facesTarget) {
            msVertex* top = &ms[heap[0]];
            if (faceCount <= rule.facesLimit && !(rule.maxCost > top->cost)) break;

            // Stale costs are refreshed in batches, or when a stale vertex comes first.
            if (marked[top->id] || affected.size() > batch) {
                UpdateEdgeCostBody updateBody(*this, affected, regularizer);
                const cv::Range range(0, static_cast<int>(affected.size()));
                // note: a short list costs less than waking the workers; every cost is
                // computed on its own, so where it runs does not change the result.
                if (affected.size() < kSerialRefresh) {
                    updateBody(range);
                } else {
                    parallelFor(range, updateBody, -1, false);
                }
                for (msVertex* a : affected) {
                    marked[a->id] = false;
                    if (!MaybeFloatUp(heap, ms, a->heapIndex)) MaybeSinkDown(heap, ms, a->heapIndex);
                }
                affected.clear();
                top = &ms[heap[0]];
            }

            int removed = 0;
            if (CollapseForbidden(top, top->collapseTarget, removed)) {
                if (forbiddenInARow >= faceCount || top->cost == kLargestCost) {
                    LOG(ERROR) << "Simplification stopped!";
                    break;
                }
                ++forbiddenInARow;
                // Push the vertex down until another one comes first. note: a cost that
                // no longer grows (infinite or NaN) can never sink, so the rule stops.
                bool stuck = false;
                do {
                    const float before = top->cost;
                    top->cost = before * costGrowth + epsilon;
                    MaybeSinkDown(heap, ms, 0);
                    if (ms[heap[0]].id != top->id) break;
                    stuck = !(top->cost > before);
                } while (!stuck);
                if (stuck) {
                    LOG(ERROR) << "Simplification stopped!";
                    break;
                }
                continue;
            }
            msCollapse(heap, ms, top, top->collapseTarget, marked, affected);
            faceCount -= static_cast<size_t>(removed);
            forbiddenInARow = 0;
        }

        std::vector<cv::Point3f>& ruleVertices = outVertices[r];
        ruleVertices.reserve(faceCount / 2 + 128);
        if (outNormals) (*outNormals)[r].reserve(faceCount / 2 + 128);
        int next = 0;
        for (msVertex& v : ms) {
            if (v.deleted & 1u) continue;
            ruleVertices.emplace_back(v.position[0], v.position[1], v.position[2]);
            v.outIndex = next++;
            if (originalVerticesIndices) (*originalVerticesIndices)[r].push_back(static_cast<size_t>(v.id));
            if (outNormals) {
                float sum[3] = {0, 0, 0};
                for (const msTriangle* triangle : v.faces) {
                    for (int k = 0; k < 3; ++k) sum[k] += triangle->normal[k];
                }
                // A vertex in no face gets 0 * inf: NaN.
                const double inverse = 1.0 / std::sqrt(static_cast<double>(sum[0]) * sum[0] +
                                                       static_cast<double>(sum[1]) * sum[1] +
                                                       static_cast<double>(sum[2]) * sum[2]);
                (*outNormals)[r].emplace_back(static_cast<float>(sum[0] * inverse), static_cast<float>(sum[1] * inverse),
                                              static_cast<float>(sum[2] * inverse));
            }
        }
        std::vector<std::vector<size_t>>& ruleFaces = outFaces[r];
        ruleFaces.reserve(faceCount);
        for (const msTriangle& triangle : triangles) {
            if (!triangle.vertices[0]) continue;
            ruleFaces.push_back({static_cast<size_t>(triangle.vertices[0]->outIndex),
                                 static_cast<size_t>(triangle.vertices[1]->outIndex),
                                 static_cast<size_t>(triangle.vertices[2]->outIndex)});
        }
    }
    threadCap.reset();
    LOG(INFO) << "done.";
}

}  // namespace vantor
