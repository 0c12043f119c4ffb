// Edge-collapse simplifier: half-edge collapses ordered by a min-heap of per-vertex
// collapse costs.
//
// A vertex is removed by moving all its faces onto one neighbour (its collapse
// target), which keeps its own position; the faces holding both vertices disappear.
// The cost of a collapse favours short edges, low target valence and keeping the
// surface flat, and is multiplied by the vertex's weight. Border vertices collapse
// only along the border, and a vertex carrying two or more UVs (a UV-seam vertex)
// only onto another seam vertex, so the border and the seams keep their vertices'
// positions. A collapse is allowed only when it keeps the neighbourhood a disk
// (interior: exactly two common neighbours; border: exactly one).
//
// Usage: build a `Simplifier` and call `vmSimplifyMesh` with a list of rules of
// decreasing face targets; each rule continues from the mesh the previous one left,
// so one call yields a chain of levels of detail.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/records.h"

namespace vantor {

struct msTriangle;

// A short array of pointers, stored inside its owner up to `kInline` entries and in
// one heap block (owned) beyond that. Read access as std::vector's (pointer
// iterators); it changes only by push_back, pop_back, eraseAt and clear, and entries
// keep their order. With `kSigned` it keeps a 64-bit signature of its entries (one
// bit per entry, from the address), so that contains() answers most absent values
// without a scan.
template <typename T, unsigned kInline, bool kSigned>
class PointerList {
public:
    PointerList() = default;
    PointerList(const PointerList& other) { *this = other; }
    PointerList& operator=(const PointerList& other) {
        if (this == &other) return *this;
        clear();
        reserve(other.size_);
        if (other.size_) std::memcpy(data_, other.data_, other.size_ * sizeof(T));
        size_ = other.size_;
        signature_ = other.signature_;
        return *this;
    }
    ~PointerList() {
        if (data_ != inline_) delete[] data_;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](size_t i) const { return data_[i]; }
    const T* data() const { return data_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T& back() const { return data_[size_ - 1]; }

    bool contains(const void* value) const {
        if (kSigned && !mayContain(signatureBits(value))) return false;
        for (uint32_t i = 0; i < size_; ++i) {
            if (data_[i] == value) return true;
        }
        return false;
    }
    // Whether the signature lets `value` be an entry (false: it certainly is not).
    bool mayContain(uint64_t bits) const { return (signature_ & bits) == bits; }
    static uint64_t signatureBits(const void* value) {
        return uint64_t{1} << ((reinterpret_cast<uintptr_t>(value) >> 6) * 0x9E3779B97F4A7C15ull >> 58);
    }

    void push_back(T value) {
        if (size_ == capacity_) reserve(2 * static_cast<size_t>(capacity_));
        data_[size_++] = value;
        if (kSigned) signature_ |= signatureBits(value);
    }
    void pop_back() {
        --size_;
        resign();
    }
    // Overwrites entry i with the last entry and shrinks the list by one.
    void eraseAt(size_t i) {
        data_[i] = data_[size_ - 1];
        pop_back();
    }
    void clear() {
        size_ = 0;
        signature_ = 0;
    }
    void reserve(size_t capacity) {
        if (capacity <= capacity_) return;
        T* block = new T[capacity];
        if (size_) std::memcpy(block, data_, size_ * sizeof(T));
        if (data_ != inline_) delete[] data_;
        data_ = block;
        capacity_ = static_cast<uint32_t>(capacity);
    }

private:
    void resign() {
        if (!kSigned) return;
        signature_ = 0;
        for (uint32_t i = 0; i < size_; ++i) signature_ |= signatureBits(data_[i]);
    }

    T* data_ = inline_;
    uint32_t size_ = 0;
    uint32_t capacity_ = kInline;
    uint64_t signature_ = 0;
    T inline_[kInline];
};

// One input vertex. Vertices live in one array that never reallocates during a call;
// they refer to each other by pointer.
// note: the scalar fields share the first cache line with the neighbour list's
// header, and the lists are held inline, so that a neighbour's collapse cost, its
// heap entry and its marks read one or two lines instead of a chain of blocks.
struct alignas(64) msVertex {
    float position[3] = {0, 0, 0};        // input position; a collapse keeps the target's
    unsigned int deleted = 0;             // bit 0: removed; bit 1: on the mesh border
    int id = 0;                           // index in the input vertex array
    float cost = -1.0f;                   // cheapest admissible collapse, times `weight`
    int heapIndex = 0;                    // position in the heap array (see vmSimplifyMesh)
    float weight = 1.0f;                  // caller's importance weight
    int outIndex = 0;                     // index in the output of the current rule
    unsigned char onUvSeam = 0;           // 1: the vertex carries two or more UVs
    PointerList<msVertex*, 8, true> neighbors;  // one-ring, each once; symmetric relation
    PointerList<msTriangle*, 8, false> faces;   // live triangles holding this vertex
    msVertex* collapseTarget = nullptr;   // neighbour to collapse onto; null: none
};

// One input triangle; removed when its first corner is null.
struct msTriangle {
    msVertex* vertices[3] = {nullptr, nullptr, nullptr};
    float normal[3] = {0, 0, 0};  // (p1 - p0) x (p2 - p0), length twice the area
};

// Recomputes the triangle's normal from its current corners.
void msComputeNormal(msTriangle& triangle);

// Heap of vertex indices ordered by cost (children of i: 2i + 1, 2i + 2). Costs are
// compared strictly, so equal costs never swap and a NaN cost never moves.
// MaybeFloatUp returns whether the entry moved.
bool MaybeFloatUp(std::vector<int>& heap, std::vector<msVertex>& vertices, int position);
void MaybeSinkDown(std::vector<int>& heap, std::vector<msVertex>& vertices, int position);

// Whether the collapse of `v` onto `target` is forbidden by the link condition;
// `commonCount` receives the number of common neighbours (the triangles the collapse
// removes) unless the target is null. A border vertex with a target off the border
// fails a check.
bool CollapseForbidden(const msVertex* v, const msVertex* target, int& commonCount);

// Drops the adjacency a-b when no face of `a` holds `b` any more.
void msRemoveIfNonNeighbor(msVertex* a, msVertex* b);
// Unlinks `v` from its neighbours, marks it removed, gives it cost 1e30 and sinks it.
void msDeleteVertex(std::vector<int>& heap, std::vector<msVertex>& vertices, msVertex* v);
// Unlinks a triangle from its corners.
void msDeleteFace(msTriangle* triangle);
// Moves the corner holding `oldVertex` to `newVertex` and updates adjacency.
void msReplaceFaceVertex(msTriangle& triangle, msVertex* oldVertex, msVertex* newVertex);

class Simplifier {
public:
    // `disableSliverBonus` false makes collapses that remove sliver triangles cheaper
    // (below `sliverThreshold`); `maxThreads` caps OpenCV's thread count during a call
    // (a negative value does not cap).
    Simplifier(bool disableSliverBonus, float sliverThreshold, int maxThreads);

    // Simplifies the triangle mesh once per rule, each rule continuing from the last
    // (see SimplificationRule). Outputs are replaced, one entry per rule: positions of
    // the surviving vertices in input order, triangles in input order indexing them,
    // optionally one unit normal per vertex (NaN for a vertex in no face) and the
    // input index of each vertex. `verticesWeights` (one per vertex) scales the
    // collapse costs; a NaN weight makes a vertex free to remove but gives it no
    // target. `uvMapping` (one UV list per face) only marks the UV-seam vertices.
    // Only the first three indices of a face are read; every index must be below the
    // vertex count (not checked). A rule that cannot go on logs ERROR
    // "Simplification stopped!" and writes the mesh as far as it got.
    // note: during a rule the heap tracks positions in an array of its own; the
    // vertices' heapIndex fields are brought up to date when the rule ends.
    void vmSimplifyMesh(const std::vector<cv::Point3f>& vertices, std::vector<float> verticesWeights,
                        const std::vector<std::vector<size_t>>& faces, const std::vector<SimplificationRule>& rules,
                        std::vector<std::vector<cv::Point3f>>& outVertices,
                        std::vector<std::vector<std::vector<size_t>>>& outFaces,
                        std::vector<std::vector<cv::Point3f>>* outNormals = nullptr,
                        std::vector<std::vector<size_t>>* originalVerticesIndices = nullptr,
                        const std::vector<std::vector<cv::Point2d>>* uvMapping = nullptr) const;

    // Sets the vertex's `cost` and `collapseTarget`; reads the rest of the structure
    // and writes nothing else, so many vertices may be costed at once.
    void msComputeEdgeCostAtVertex(msVertex* v, float regularizer) const;

    // Collapses `v` onto `target`; neighbours of `v` whose cost is now stale are
    // appended to `affected` once (tracked by their bit in `marked`).
    void msCollapse(std::vector<int>& heap, std::vector<msVertex>& vertices, msVertex* v, msVertex* target,
                    std::vector<bool>& marked, std::vector<msVertex*>& affected) const;

    bool disableSliverBonus;
    float sliverThreshold;
    float costGrowth = 2.0f;  // cost factor of a vertex whose collapse is forbidden
    float epsilon = 1e-20f;   // added to that grown cost; smallest accepted normal length
    int maxThreads;
};

// Costs every vertex of its range.
class ComputeEdgeCostBody : public cv::ParallelLoopBody {
public:
    ComputeEdgeCostBody(const Simplifier& simplifier, std::vector<msVertex>& vertices, float regularizer)
        : simplifier_(simplifier), vertices_(vertices), regularizer_(regularizer) {}
    ~ComputeEdgeCostBody() override = default;
    void operator()(const cv::Range& range) const override;

private:
    const Simplifier& simplifier_;
    std::vector<msVertex>& vertices_;
    float regularizer_;
};

// Re-costs the stale vertices of its range of the `affected` list.
class UpdateEdgeCostBody : public cv::ParallelLoopBody {
public:
    UpdateEdgeCostBody(const Simplifier& simplifier, const std::vector<msVertex*>& affected, float regularizer)
        : simplifier_(simplifier), affected_(affected), regularizer_(regularizer) {}
    ~UpdateEdgeCostBody() override = default;
    void operator()(const cv::Range& range) const override;

private:
    const Simplifier& simplifier_;
    const std::vector<msVertex*>& affected_;
    float regularizer_;
};

}  // namespace vantor
