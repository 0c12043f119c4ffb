/*
 * Backs the extractor's output with plain vectors: vertices go into one shared list (under a named
 * critical section in the _s form), and polygons go into the calling thread's own list without a
 * lock. The read side walks both through cursors that persist between calls, and resetIterator
 * rewinds them.
 */
#include "poisson/mesh_store.h"

#include <omp.h>

namespace poisson {

// addPolygon_s indexes this by omp_get_thread_num, so the count is fixed here and later thread
// numbers must stay below it.
CoredVectorMeshData::CoredVectorMeshData() : polygons_(omp_get_max_threads()) {}

void CoredVectorMeshData::resetIterator() {
    // Call before a read pass: nextOutOfCorePoint and nextPolygon continue from these cursors.
    threadIndex_ = polygonIndex_ = oocPointIndex_ = 0;
}

int CoredVectorMeshData::addOutOfCorePoint(const PlyVertexWithData& v) {
    oocPoints_.push_back(v);
    return static_cast<int>(oocPoints_.size()) - 1;
}

int CoredVectorMeshData::addOutOfCorePoint_s(const PlyVertexWithData& v) {
    int index;
#pragma omp critical(CoredVectorMeshData_addOutOfCorePoint_s)
    {
        // The index is taken inside the same critical section as the push, so two threads never
        // receive the same index.
        index = static_cast<int>(oocPoints_.size());
        oocPoints_.push_back(v);
    }
    return index;
}

void CoredVectorMeshData::addPolygon_s(const std::vector<int>& polygon) {
    polygons_[omp_get_thread_num()].push_back(polygon);
}

void CoredVectorMeshData::addPolygon_s(const std::vector<CoredVertexIndex>& polygon) {
    std::vector<int> p(polygon.size());
    // Out-of-core index i is stored as ~i = -i - 1, e.g. 0 becomes -1 and 5 becomes -6, so even
    // index 0 reads as negative and stays distinct from in-core 0.
    for (size_t i = 0; i < polygon.size(); i++) p[i] = polygon[i].inCore ? polygon[i].index : ~polygon[i].index;
    addPolygon_s(p);
}

int CoredVectorMeshData::nextOutOfCorePoint(PlyVertexWithData& v) {
    if (oocPointIndex_ >= static_cast<int>(oocPoints_.size())) return 0;
    v = oocPoints_[oocPointIndex_++];
    return 1;
}

int CoredVectorMeshData::nextPolygon(std::vector<CoredVertexIndex>& polygon) {
    const int lists = static_cast<int>(polygons_.size());
    // Empty or exhausted thread lists are skipped by advancing threadIndex_ and rewinding
    // polygonIndex_; the cursor survives between calls.
    while (threadIndex_ < lists) {
        const auto& list = polygons_[threadIndex_];
        if (polygonIndex_ < static_cast<int>(list.size())) {
            const std::vector<int>& p = list[polygonIndex_++];
            polygon.resize(p.size());
            for (size_t i = 0; i < p.size(); i++) {
                if (p[i] >= 0) polygon[i] = {p[i], true};
                else polygon[i] = {~p[i], false};
            }
            return 1;
        }
        threadIndex_++;
        polygonIndex_ = 0;
    }
    return 0;
}

int CoredVectorMeshData::outOfCorePointCount() { return static_cast<int>(oocPoints_.size()); }

int CoredVectorMeshData::polygonCount() {
    size_t count = 0;
    for (const auto& list : polygons_) count += list.size();
    return static_cast<int>(count);
}

}  // namespace poisson
