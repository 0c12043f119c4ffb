// Output mesh store of the iso-surface extractor: vertices appended from any thread,
// polygons kept in one list per OpenMP thread, read back in a fixed order.
//
// A stored polygon is a list of ints: v >= 0 is in-core index v, v < 0 is out-of-core
// index ~v. In this system every vertex is out-of-core and the in-core list stays empty.
#pragma once

#include <vector>

#include "poisson/geometry.h"

namespace poisson {

// Output vertex: a position and no extra data.
struct PlyVertexWithData {
    Point3f point;
};

struct CoredVertexIndex {
    int index = 0;
    bool inCore = false;
};

class CoredMeshData {
public:
    virtual ~CoredMeshData() = default;
    virtual void resetIterator() = 0;
    virtual int addOutOfCorePoint(const PlyVertexWithData& v) = 0;
    virtual int addOutOfCorePoint_s(const PlyVertexWithData& v) = 0;
    virtual void addPolygon_s(const std::vector<CoredVertexIndex>& polygon) = 0;
    virtual void addPolygon_s(const std::vector<int>& polygon) = 0;
    virtual int nextOutOfCorePoint(PlyVertexWithData& v) = 0;
    virtual int nextPolygon(std::vector<CoredVertexIndex>& polygon) = 0;
    virtual int outOfCorePointCount() = 0;
    virtual int polygonCount() = 0;

    std::vector<PlyVertexWithData> inCorePoints;
};

class CoredVectorMeshData : public CoredMeshData {
public:
    // One polygon list per thread, as many as omp_get_max_threads() now; every thread
    // that adds polygons must have a number below that count.
    CoredVectorMeshData();

    void resetIterator() override;
    // Not synchronised: callers serialise concurrent calls.
    int addOutOfCorePoint(const PlyVertexWithData& v) override;
    // Safe from several threads; returns the index the vertex received.
    int addOutOfCorePoint_s(const PlyVertexWithData& v) override;
    // Append to the calling thread's list; no lock.
    void addPolygon_s(const std::vector<CoredVertexIndex>& polygon) override;
    void addPolygon_s(const std::vector<int>& polygon) override;
    // 1 when a vertex was delivered, 0 at the end (v unchanged).
    int nextOutOfCorePoint(PlyVertexWithData& v) override;
    // Thread lists in order 0, 1, ..., each in order of addition; 0 at the end.
    int nextPolygon(std::vector<CoredVertexIndex>& polygon) override;
    int outOfCorePointCount() override;
    int polygonCount() override;

private:
    std::vector<PlyVertexWithData> oocPoints_;
    std::vector<std::vector<std::vector<int>>> polygons_;
    int threadIndex_ = 0;
    int polygonIndex_ = 0;
    int oocPointIndex_ = 0;
};

}  // namespace poisson
