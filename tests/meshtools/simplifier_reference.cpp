/*
 * Simplifies a triangle mesh by repeated edge collapses, after building per-vertex neighbour and
 * face lists from indexed faces, flagging border vertices (edges seen in only one direction) and
 * UV-seam vertices. For each rule in order it computes every vertex's cheapest collapse onto a
 * neighbour, orders vertices in a binary min-heap by that cost, and collapses the top vertex onto
 * its target until the face count reaches the rule's target or the limit and cost cap stop it.
 * Neighbours of collapsed vertices are queued and re-costed in batches before the top is trusted.
 * Rules run one after another on the same shrinking mesh, and after each the surviving vertices,
 * live faces and optional normals and original ids are written to that rule's outputs. The vertex
 * array, the heap of indices into it (mirrored by heapIndex) and the triangle array, where a null
 * first corner marks a deleted face, are shared by all steps.
 */
#include "simplifier_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace simplifier_reference {
namespace {

struct Triangle;

// A mesh vertex: deleted bit 0 marks removal and bit 1 a border vertex; cost and collapseTarget
// come from computeCost; heapIndex must always match its slot in the heap; outIndex is assigned
// only while writing a rule's output.
struct Vertex {
    float position[3] = {0, 0, 0};
    int id = 0;
    unsigned int deleted = 0;  // bit 0: removed; bit 1: border
    int outIndex = 0;
    int heapIndex = 0;
    std::vector<Vertex*> neighbors;
    std::vector<Triangle*> faces;
    float cost = -1.0f;
    Vertex* collapseTarget = nullptr;
    float weight = 1.0f;
    unsigned char onUvSeam = 0;
};

// The normal is an unnormalised cross product, so larger faces count more when vertex normals are
// summed.
struct Triangle {
    Vertex* vertices[3] = {nullptr, nullptr, nullptr};
    float normal[3] = {0, 0, 0};
};

const float kLargestCost = std::numeric_limits<float>::max();
// Multiplier applied to a top vertex whose collapse is forbidden, to push it down the heap.
const float kCostGrowth = 2.0f;
const float kEpsilon = 1e-20f;

// Removes only the first match by moving the last element into its slot, so list order is not
// kept.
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
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool hasCorner(const Triangle* t, const Vertex* v) {
    return t->vertices[0] == v || t->vertices[1] == v || t->vertices[2] == v;
}

// Returns 2 whenever v is not corner 0 or 1, so callers must already know v is a corner.
int cornerOf(const Triangle* t, const Vertex* v) { return t->vertices[0] == v ? 0 : (t->vertices[1] == v ? 1 : 2); }

bool isBorder(const Vertex* v) { return (v->deleted & 2u) != 0; }

double distance(const float* a, const float* b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy + static_cast<double>(dz) * dz);
}

void computeNormal(Triangle& t) {
    const float* p0 = t.vertices[0]->position;
    const float* p1 = t.vertices[1]->position;
    const float* p2 = t.vertices[2]->position;
    const float a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float b[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    t.normal[0] = a[1] * b[2] - a[2] * b[1];
    t.normal[1] = a[2] * b[0] - a[0] * b[2];
    t.normal[2] = a[0] * b[1] - a[1] * b[0];
}

// Swaps two heap slots and rewrites both vertices' heapIndex so the back-references stay valid.
void swapEntries(std::vector<int>& heap, std::vector<Vertex>& vertices, int a, int b) {
    std::swap(heap[a], heap[b]);
    vertices[heap[a]].heapIndex = a;
    vertices[heap[b]].heapIndex = b;
}

// Moves an entry up while its parent's cost is strictly larger; equal costs stay put. Returns
// whether it moved, so callers know to try sinkDown instead.
bool floatUp(std::vector<int>& heap, std::vector<Vertex>& vertices, int position) {
    bool moved = false;
    while (position > 0) {
        const int parent = (position - 1) / 2;
        if (!(vertices[heap[parent]].cost > vertices[heap[position]].cost)) break;
        swapEntries(heap, vertices, parent, position);
        position = parent;
        moved = true;
    }
    return moved;
}

void sinkDown(std::vector<int>& heap, std::vector<Vertex>& vertices, int position) {
    const int n = static_cast<int>(heap.size());
    for (;;) {
        const int l = 2 * position + 1, r = 2 * position + 2;
        int candidate;
        if (r < n) {
            // Takes the right child on equal costs; this tie rule fixes which vertex reaches the
            // top.
            candidate = vertices[heap[r]].cost > vertices[heap[l]].cost ? l : r;
        } else if (l < n) {
            candidate = l;
        } else {
            return;
        }
        if (!(vertices[heap[position]].cost > vertices[heap[candidate]].cost)) return;
        swapEntries(heap, vertices, position, candidate);
        position = candidate;
    }
}

// Counts neighbours shared by v1 and v2, which the caller uses as the number of faces the collapse
// removes. An interior edge is allowed only with exactly 2 shared neighbours and a border edge
// only with exactly 1; a null target is always forbidden.
bool collapseForbidden(const Vertex* v1, const Vertex* v2, int& commonCount) {
    if (!v2) return true;
    int count = 0;
    for (const Vertex* n : v1->neighbors) count += contains(v2->neighbors, n);
    commonCount = count;
    if (!isBorder(v1)) return count != 2;
    // computeCost never picks an interior target for a border vertex, so reaching this line means
    // the adjacency flags disagree.
    if (!isBorder(v2)) throw std::logic_error("border vertex onto an interior one");
    return count != 1;
}

// Drops the a-b link only when none of a's remaining faces still has b as a corner.
void removeIfNonNeighbor(Vertex* a, Vertex* b) {
    if (!contains(a->neighbors, b)) return;
    for (const Triangle* t : a->faces) {
        if (hasCorner(t, b)) return;
    }
    removeFromList(a->neighbors, b);
    removeFromList(b->neighbors, a);
}

// Unlinks v from its neighbours, marks it removed and gives it a huge cost so it sinks away from
// the top.
void deleteVertex(std::vector<int>& heap, std::vector<Vertex>& vertices, Vertex* v) {
    for (Vertex* n : v->neighbors) removeFromList(n->neighbors, v);
    v->deleted |= 1u;
    v->neighbors.clear();
    v->cost = 1e30f;
    sinkDown(heap, vertices, v->heapIndex);
}

// Unlinks the face from its corners first, so the edge checks that follow no longer count it.
void deleteFace(Triangle* t) {
    for (Vertex* corner : t->vertices) {
        if (corner) removeFromList(corner->faces, t);
    }
    for (int i = 0; i < 3; ++i) {
        Vertex* a = t->vertices[i];
        Vertex* b = t->vertices[(i + 1) % 3];
        if (a && b) removeIfNonNeighbor(a, b);
    }
}

// Puts newVertex in oldVertex's corner, drops old links no longer backed by a face, then links
// only the pairs that involve the new corner, since the other edge of the face is unchanged.
void replaceFaceVertex(Triangle& t, Vertex* oldVertex, Vertex* newVertex) {
    const int k = t.vertices[0] == oldVertex ? 0 : (t.vertices[1] == oldVertex ? 1 : 2);
    t.vertices[k] = newVertex;
    newVertex->faces.push_back(&t);
    for (Vertex* corner : t.vertices) removeIfNonNeighbor(oldVertex, corner);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (i == j || (i != k && j != k)) continue;
            if (!contains(t.vertices[i]->neighbors, t.vertices[j])) t.vertices[i]->neighbors.push_back(t.vertices[j]);
        }
    }
    computeNormal(t);
}

// Up to two faces around the edge from v to one neighbour, with v's corner index in each; border
// stays true when fewer than two are found.
struct EdgeTriangles {
    const Triangle* triangles[2] = {nullptr, nullptr};
    int corners[2] = {0, 0};
    bool border = true;
};

// For each allowed neighbour u it imagines moving v onto u and takes flatness as the smallest
// cosine between the moved unit normals on each affected edge. The cost is exp(valence of u) * |v
// - u|^2 * ((1 - flatness)^2 + regularizer), and the cheapest wins, with earlier neighbours
// winning ties. Example: distance 0.1, flatness 1, regularizer 0.01, valence 6 give about 403.4 *
// 0.01 * 0.01 = 0.040.
void computeCost(bool disableSliverBonus, float sliverThreshold, Vertex* v, float regularizer) {
    // An isolated vertex, including one already removed, gets a high cost and no target.
    if (v->neighbors.empty()) {
        v->cost = 1e22f;
        v->collapseTarget = nullptr;
        return;
    }
    // A NaN weight gives cost 0 and no target; such a vertex reaches the heap top and is handled
    // as a forbidden collapse.
    if (std::isnan(v->weight)) {
        v->cost = 0.0f;
        v->collapseTarget = nullptr;
        return;
    }
    const size_t count = v->neighbors.size();
    std::vector<EdgeTriangles> edges(count);
    for (size_t j = 0; j < count; ++j) {
        int found = 0;
        // Faces of the neighbour that also have v as a corner are the faces on edge v-neighbour;
        // the scan stops at two.
        for (const Triangle* t : v->neighbors[j]->faces) {
            if (!hasCorner(t, v)) continue;
            edges[j].triangles[found] = t;
            edges[j].corners[found] = cornerOf(t, v);
            if (++found == 2) break;
        }
        edges[j].border = found < 2;
    }

    const bool vBorder = isBorder(v);
    float best = kLargestCost;
    size_t bestIndex = count;
    for (size_t i = 0; i < count; ++i) {
        const Vertex* u = v->neighbors[i];
        // A border vertex may only move onto a border vertex, and only vertices with the same seam
        // flag pair up.
        if ((vBorder && !isBorder(u)) || v->onUvSeam != u->onUvSeam) continue;
        float flatness = 1.0f;
        bool examined = false;
        bool degenerate = false;
        for (size_t j = 0; j < count && !degenerate; ++j) {
            // Edges to neighbours that u shares with v are left out of the flatness test.
            if (j == i || contains(u->neighbors, v->neighbors[j])) continue;
            if (edges[j].border) {
                // For a border vertex a border edge counts as examined, so a candidate can pass
                // with flatness 1 when no interior edge is tested.
                if (vBorder) examined = true;
                continue;
            }
            float normals[2][3];
            for (int t = 0; t < 2; ++t) {
                const Triangle* triangle = edges[j].triangles[t];
                const int c = edges[j].corners[t];
                // a and b are the face's other corners; (a - b) x (u - b) is the normal of the
                // face with v replaced by u, with the same orientation.
                const float* a = triangle->vertices[(c + 2) % 3]->position;
                const float* b = triangle->vertices[(c + 1) % 3]->position;
                const float ab[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
                const float ub[3] = {u->position[0] - b[0], u->position[1] - b[1], u->position[2] - b[2]};
                const float n[3] = {ab[1] * ub[2] - ab[2] * ub[1], ab[2] * ub[0] - ab[0] * ub[2],
                                    ab[0] * ub[1] - ab[1] * ub[0]};
                const double length = std::sqrt(static_cast<double>(n[0]) * n[0] + static_cast<double>(n[1]) * n[1] +
                                                static_cast<double>(n[2]) * n[2]);
                // A face that would collapse to zero area rules the candidate out.
                if (static_cast<float>(length) < kEpsilon) {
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
        // A border u counts border neighbours as 1 and interior ones as 2; an interior u uses its
        // plain neighbour count.
        if (isBorder(u)) {
            for (const Vertex* w : u->neighbors) valence += isBorder(w) ? 1.0f : 2.0f;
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

    // The weight scales the cost; with no candidate the cost stays at the float maximum times the
    // weight.
    v->cost = best * v->weight;
    if (bestIndex == count) {
        v->collapseTarget = nullptr;
        return;
    }
    v->collapseTarget = v->neighbors[bestIndex];
    // Sliver bonus: r = (|v - p2| + |v - p1|) / |p1 - p2| - 1 is 0 when v lies on segment p1p2;
    // e.g. 0.51 + 0.51 over 1 gives 0.02. A minimum below the threshold multiplies the cost by it,
    // so thin faces collapse first.
    if (!disableSliverBonus && !edges[bestIndex].border) {
        float g = sliverThreshold;
        for (int t = 0; t < 2; ++t) {
            const Triangle* triangle = edges[bestIndex].triangles[t];
            const int c = edges[bestIndex].corners[t];
            const float* p1 = triangle->vertices[(c + 1) % 3]->position;
            const float* p2 = triangle->vertices[(c + 2) % 3]->position;
            const float r = static_cast<float>((distance(v->position, p2) + distance(v->position, p1)) /
                                                   distance(p1, p2) -
                                               1.0);
            if (r < g) g = r;
        }
        if (g < sliverThreshold) v->cost *= std::max(g, kEpsilon);
    }
}

// Averages the target's weight with v's, queues v's unmarked neighbours for re-costing, deletes
// the faces shared with the target, moves the rest onto the target and removes v.
void collapse(std::vector<int>& heap, std::vector<Vertex>& vertices, Vertex* v, Vertex* target,
              std::vector<bool>& marked, std::vector<Vertex*>& affected) {
    if (!target) return;
    target->weight = (v->weight + target->weight) * 0.5f;
    for (Vertex* n : v->neighbors) {
        if (marked[n->id]) continue;
        marked[n->id] = true;
        affected.push_back(n);
    }
    size_t i = 0;
    // deleteFace removes t from v->faces by swapping in the last entry, so the index advances only
    // when nothing was removed.
    while (i < v->faces.size()) {
        Triangle* t = v->faces[i];
        if (hasCorner(t, target)) {
            deleteFace(t);
            // A null first corner marks the face dead for the output loop.
            t->vertices[0] = nullptr;
        } else {
            ++i;
        }
    }
    for (Triangle* t : v->faces) replaceFaceVertex(*t, v, target);
    deleteVertex(heap, vertices, v);
}

}  // namespace

void simplify(bool disableSliverBonus, float sliverThreshold, const std::vector<cv::Point3f>& vertices,
              const std::vector<float>& weights, const std::vector<std::vector<size_t>>& faces,
              const std::vector<SimplificationRule>& rules, std::vector<std::vector<cv::Point3f>>& outVertices,
              std::vector<std::vector<std::vector<size_t>>>& outFaces, std::vector<std::vector<cv::Point3f>>* outNormals,
              std::vector<std::vector<size_t>>* originalVerticesIndices,
              const std::vector<std::vector<cv::Point2d>>* uvMapping, int* stopped) {
    const size_t n = vertices.size();
    // Vertex i starts in heap slot i; the heap is not ordered until the first rule heapifies it.
    std::vector<Vertex> ms(n);
    std::vector<int> heap(n);
    for (size_t i = 0; i < n; ++i) {
        ms[i].position[0] = vertices[i].x;
        ms[i].position[1] = vertices[i].y;
        ms[i].position[2] = vertices[i].z;
        ms[i].id = static_cast<int>(i);
        ms[i].heapIndex = static_cast<int>(i);
        ms[i].weight = weights[i];
        heap[i] = static_cast<int>(i);
    }
    // A vertex whose corners carry different UVs in different faces, compared exactly, is flagged
    // as on a seam.
    if (uvMapping) {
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
    std::vector<Triangle> triangles(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        // Only the first three indices of each face are read.
        for (int k = 0; k < 3; ++k) triangles[f].vertices[k] = &ms[faces[f][k]];
        computeNormal(triangles[f]);
    }
    for (Triangle& t : triangles) {
        Vertex** c = t.vertices;
        for (int k = 0; k < 3; ++k) c[k]->faces.push_back(&t);
        // Each face adds its three directed edges; an interior edge between consistently wound
        // faces shows up once in each direction.
        c[0]->neighbors.push_back(c[1]);
        c[1]->neighbors.push_back(c[2]);
        c[2]->neighbors.push_back(c[0]);
    }
    // Removes duplicate neighbours by swapping in the last entry; the resulting order sets
    // computeCost's tie-breaking.
    for (Vertex& v : ms) {
        std::vector<Vertex*>& list = v.neighbors;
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
    // An edge present in only one direction is a boundary edge: both ends are flagged border and
    // the reverse link is added so adjacency becomes symmetric.
    for (Vertex& v : ms) {
        for (size_t k = 0; k < v.neighbors.size(); ++k) {
            Vertex* other = v.neighbors[k];
            if (contains(other->neighbors, &v)) continue;
            v.deleted |= 2u;
            other->deleted |= 2u;
            other->neighbors.push_back(&v);
        }
    }

    outVertices.assign(rules.size(), {});
    outFaces.assign(rules.size(), {});
    if (outNormals) outNormals->assign(rules.size(), {});
    if (originalVerticesIndices) originalVerticesIndices->assign(rules.size(), {});
    if (stopped) *stopped = 0;
    // Carried across rules, so each rule continues from the face count the previous one left.
    size_t faceCount = triangles.size();

    std::vector<bool> marked(n, false);
    std::vector<Vertex*> affected;
    for (size_t r = 0; r < rules.size(); ++r) {
        const SimplificationRule& rule = rules[r];
        // All costs are recomputed with this rule's regularizer, also clearing growth left by
        // forbidden collapses in the previous rule.
        for (Vertex& v : ms) computeCost(disableSliverBonus, sliverThreshold, &v, rule.regularizer);
        // Floating up each position in increasing order builds a valid heap, since every prefix
        // already is one.
        for (size_t position = 0; position < n; ++position) floatUp(heap, ms, static_cast<int>(position));
        // Refresh batch is 1% of the faces at rule start, e.g. 100 for 10000 faces; below 100
        // faces it is 0, so every collapse triggers a refresh.
        const size_t batch = faceCount / 100;
        affected.clear();
        marked.assign(n, false);
        size_t forbiddenInARow = 0;

        while (faceCount > rule.facesTarget) {
            Vertex* top = &ms[heap[0]];
            // Once the face count is within facesLimit, the rule stops when the top cost is not
            // below maxCost.
            if (faceCount <= rule.facesLimit && !(rule.maxCost > top->cost)) break;
            // The top is stale if its own neighbourhood changed or the queue outgrew the batch, so
            // queued vertices are re-costed and repositioned before it is used.
            if (marked[top->id] || affected.size() > batch) {
                for (Vertex* a : affected) computeCost(disableSliverBonus, sliverThreshold, a, rule.regularizer);
                for (Vertex* a : affected) {
                    marked[a->id] = false;
                    if (!floatUp(heap, ms, a->heapIndex)) sinkDown(heap, ms, a->heapIndex);
                }
                affected.clear();
                top = &ms[heap[0]];
            }
            int removed = 0;
            if (collapseForbidden(top, top->collapseTarget, removed)) {
                // Gives up when more forbidden collapses came in a row than faces remain, or when
                // the top has no usable candidate at all.
                if (forbiddenInARow >= faceCount || top->cost == kLargestCost) {
                    if (stopped) ++*stopped;
                    break;
                }
                ++forbiddenInARow;
                bool stuck = false;
                // Doubles the top's cost plus a tiny step until another vertex is on top; stuck
                // means the cost no longer grows, as at infinity.
                do {
                    const float before = top->cost;
                    top->cost = before * kCostGrowth + kEpsilon;
                    sinkDown(heap, ms, 0);
                    if (ms[heap[0]].id != top->id) break;
                    stuck = !(top->cost > before);
                } while (!stuck);
                if (stuck) {
                    if (stopped) ++*stopped;
                    break;
                }
                continue;
            }
            collapse(heap, ms, top, top->collapseTarget, marked, affected);
            // Shared neighbours found by collapseForbidden equal the faces the collapse deleted.
            faceCount -= static_cast<size_t>(removed);
            forbiddenInARow = 0;
        }

        // Surviving vertices are written in id order and outIndex maps them to their new positions
        // for the face output.
        int next = 0;
        for (Vertex& v : ms) {
            if (v.deleted & 1u) continue;
            outVertices[r].emplace_back(v.position[0], v.position[1], v.position[2]);
            v.outIndex = next++;
            if (originalVerticesIndices) (*originalVerticesIndices)[r].push_back(static_cast<size_t>(v.id));
            if (outNormals) {
                float sum[3] = {0, 0, 0};
                // The vertex normal is the normalised sum of its faces' unnormalised normals, so
                // larger faces count more.
                for (const Triangle* t : v.faces) {
                    for (int k = 0; k < 3; ++k) sum[k] += t->normal[k];
                }
                const double inverse = 1.0 / std::sqrt(static_cast<double>(sum[0]) * sum[0] +
                                                       static_cast<double>(sum[1]) * sum[1] +
                                                       static_cast<double>(sum[2]) * sum[2]);
                (*outNormals)[r].emplace_back(static_cast<float>(sum[0] * inverse), static_cast<float>(sum[1] * inverse),
                                              static_cast<float>(sum[2] * inverse));
            }
        }
        for (const Triangle& t : triangles) {
            if (!t.vertices[0]) continue;
            outFaces[r].push_back({static_cast<size_t>(t.vertices[0]->outIndex),
                                   static_cast<size_t>(t.vertices[1]->outIndex),
                                   static_cast<size_t>(t.vertices[2]->outIndex)});
        }
    }
}

}  // namespace simplifier_reference
