#include "meshtools/mesh_simplifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/check.h"
#include "meshtools/parallel_loop.h"
#include "meshtools/simplifier_lists.h"

namespace vantor {
namespace {

using simplifier_lists::contains;
using simplifier_lists::hasCorner;
using simplifier_lists::isBorder;
using simplifier_lists::removeFromList;

const float kLargestCost = std::numeric_limits<float>::max();
// Refresh lists shorter than this are re-costed on the calling thread.
const size_t kSerialRefresh = 512;

// Asks for the cache lines a collapse cost reads of a vertex: all of the vertex whose
// cost it is, the first two lines (scalars, neighbour list) of a neighbour.
void prefetchWhole(const msVertex* v) {
    for (size_t offset = 0; offset < sizeof(msVertex); offset += 64) {
        __builtin_prefetch(reinterpret_cast<const char*>(v) + offset);
    }
}
void prefetchNeighbour(const msVertex* v) {
    __builtin_prefetch(v);
    __builtin_prefetch(reinterpret_cast<const char*>(v) + 64);
}

// The heap as the public operations see it: vertex indices, costs read through the
// vertex array.
class IndexHeap {
public:
    using Entry = int;
    IndexHeap(std::vector<int>& heap, std::vector<msVertex>& vertices) : heap_(heap), vertices_(vertices) {}
    int size() const { return static_cast<int>(heap_.size()); }
    Entry at(int position) const { return heap_[position]; }
    float costOf(Entry entry) const { return vertices_[entry].cost; }
    void put(int position, Entry entry) {
        heap_[position] = entry;
        vertices_[entry].heapIndex = position;
    }
    int positionOf(const msVertex* v) const { return v->heapIndex; }
    void costChanged(const msVertex*) {}

private:
    std::vector<int>& heap_;
    std::vector<msVertex>& vertices_;
};

// One entry of the driver's heap: the vertex index and a copy of its cost.
struct KeyedEntry {
    float cost;
    int vertex;
};

// The driver's heap: the same vertex indices in the same order, each beside a copy of
// its vertex's cost, and the position of each vertex in a compact array of its own, so
// that sifting reads and writes two small arrays instead of a vertex per step. The
// cost copy is refreshed (costChanged) whenever a vertex's cost changes; the
// vertices' heapIndex fields are brought up to date by syncPositions.
class KeyedHeap {
public:
    using Entry = KeyedEntry;
    explicit KeyedHeap(size_t n) : entries_(n), positions_(n) {
        for (size_t i = 0; i < n; ++i) {
            entries_[i].vertex = static_cast<int>(i);
            positions_[i] = static_cast<int>(i);
        }
    }
    int size() const { return static_cast<int>(entries_.size()); }
    Entry at(int position) const { return entries_[position]; }
    float costOf(const Entry& entry) const { return entry.cost; }
    void put(int position, const Entry& entry) {
        entries_[position] = entry;
        positions_[entry.vertex] = position;
    }
    int positionOf(const msVertex* v) const { return positions_[v->id]; }
    int top() const { return entries_[0].vertex; }
    void costChanged(const msVertex* v) { entries_[positions_[v->id]].cost = v->cost; }
    // Copies every vertex's cost into its entry.
    void loadCosts(const std::vector<msVertex>& vertices) {
        for (KeyedEntry& entry : entries_) entry.cost = vertices[entry.vertex].cost;
    }
    void syncPositions(std::vector<msVertex>& vertices) const {
        for (size_t i = 0; i < vertices.size(); ++i) vertices[i].heapIndex = positions_[i];
    }

private:
    std::vector<KeyedEntry> entries_;
    std::vector<int> positions_;  // per vertex index
};

// Sifting moves a hole instead of swapping entries: the same comparisons and the same
// final order, half the writes.
template <typename Heap>
bool floatUp(Heap& heap, int position) {
    const typename Heap::Entry moving = heap.at(position);
    const float cost = heap.costOf(moving);
    const int start = position;
    while (position > 0) {
        const int parent = (position - 1) / 2;
        const typename Heap::Entry above = heap.at(parent);
        if (!(heap.costOf(above) > cost)) break;
        heap.put(position, above);
        position = parent;
    }
    if (position == start) return false;
    heap.put(position, moving);
    return true;
}

template <typename Heap>
void sinkDown(Heap& heap, int position) {
    const int n = heap.size();
    const typename Heap::Entry moving = heap.at(position);
    const float cost = heap.costOf(moving);
    const int start = position;
    for (;;) {
        const int l = 2 * position + 1;
        const int r = 2 * position + 2;
        int candidate;
        if (r < n) {
            // Equal children send the vertex to the right.
            candidate = heap.costOf(heap.at(r)) > heap.costOf(heap.at(l)) ? l : r;
        } else if (l < n) {
            candidate = l;
        } else {
            break;
        }
        const typename Heap::Entry below = heap.at(candidate);
        if (!(cost > heap.costOf(below))) break;
        heap.put(position, below);
        position = candidate;
    }
    if (position != start) heap.put(position, moving);
}

template <typename Heap>
void deleteVertex(Heap& heap, msVertex* v) {
    for (msVertex* n : v->neighbors) removeFromList(n->neighbors, v);
    v->deleted |= 1u;
    v->neighbors.clear();
    v->cost = 1e30f;
    heap.costChanged(v);
    sinkDown(heap, heap.positionOf(v));
}

template <typename Heap>
void collapse(Heap& heap, msVertex* v, msVertex* target, std::vector<bool>& marked, std::vector<msVertex*>& affected) {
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
    deleteVertex(heap, v);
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
    IndexHeap view(heap, vertices);
    return floatUp(view, position);
}

void MaybeSinkDown(std::vector<int>& heap, std::vector<msVertex>& vertices, int position) {
    IndexHeap view(heap, vertices);
    sinkDown(view, position);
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
    IndexHeap view(heap, vertices);
    deleteVertex(view, v);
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

void Simplifier::msCollapse(std::vector<int>& heap, std::vector<msVertex>& vertices, msVertex* v, msVertex* target,
                            std::vector<bool>& marked, std::vector<msVertex*>& affected) const {
    IndexHeap view(heap, vertices);
    collapse(view, v, target, marked, affected);
}

namespace {

// Costs the vertices at(start) ... at(end - 1).
// note: each cost reads about twenty cache lines that lie anywhere in the mesh;
// asking for a chunk's lines first (the vertices, then what they point to) lets the
// misses overlap instead of following one another.
template <typename VertexAt>
void costVertices(const Simplifier& simplifier, float regularizer, int start, int end, VertexAt at) {
    const int chunk = 32;
    for (int first = start; first < end; first += chunk) {
        const int last = std::min(end, first + chunk);
        for (int i = first; i < last; ++i) prefetchWhole(at(i));
        for (int i = first; i < last; ++i) {
            const msVertex* v = at(i);
            for (const msVertex* n : v->neighbors) prefetchNeighbour(n);
            for (const msTriangle* t : v->faces) __builtin_prefetch(t);
        }
        for (int i = first; i < last; ++i) simplifier.msComputeEdgeCostAtVertex(at(i), regularizer);
    }
}

}  // namespace

void ComputeEdgeCostBody::operator()(const cv::Range& range) const {
    costVertices(simplifier_, regularizer_, range.start, range.end, [this](int i) { return &vertices_[i]; });
}

void UpdateEdgeCostBody::operator()(const cv::Range& range) const {
    costVertices(simplifier_, regularizer_, range.start, range.end, [this](int i) { return affected_[i]; });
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
    KeyedHeap heap(n);
    for (size_t i = 0; i < n; ++i) {
        ms[i].position[0] = vertices[i].x;
        ms[i].position[1] = vertices[i].y;
        ms[i].position[2] = vertices[i].z;
        ms[i].id = static_cast<int>(i);
        ms[i].heapIndex = static_cast<int>(i);
        ms[i].weight = verticesWeights[i];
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
        auto& list = v.neighbors;
        for (size_t k = 0; k < list.size(); ++k) {
            size_t j = k + 1;
            while (j < list.size()) {
                if (list[j] == list[k]) {
                    list.eraseAt(j);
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
        heap.loadCosts(ms);
        for (size_t position = 0; position < n; ++position) floatUp(heap, static_cast<int>(position));

        const size_t batch = faceCount / 100;
        affected.clear();
        affected.reserve(static_cast<size_t>(static_cast<float>(batch) * 1.1f));
        marked.assign(n, false);
        size_t forbiddenInARow = 0;

        while (faceCount > rule.facesTarget) {
            msVertex* top = &ms[heap.top()];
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
                for (msVertex* a : affected) heap.costChanged(a);
                for (msVertex* a : affected) {
                    marked[a->id] = false;
                    const int position = heap.positionOf(a);
                    if (!floatUp(heap, position)) sinkDown(heap, position);
                }
                affected.clear();
                top = &ms[heap.top()];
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
                    heap.costChanged(top);
                    sinkDown(heap, 0);
                    if (ms[heap.top()].id != top->id) break;
                    stuck = !(top->cost > before);
                } while (!stuck);
                if (stuck) {
                    LOG(ERROR) << "Simplification stopped!";
                    break;
                }
                continue;
            }
            collapse(heap, top, top->collapseTarget, marked, affected);
            faceCount -= static_cast<size_t>(removed);
            forbiddenInARow = 0;
        }

        heap.syncPositions(ms);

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
