/*
 * Tests of CoredVectorMeshData, the store that receives polygons and out-of-core vertices.
 * Polygons added from parallel threads are read back grouped by thread, not in the order they
 * arrived. A polygon's inCore flag survives storage and comes back with it. The read cursors
 * return 0 at the end and can be rewound. Vertices added concurrently receive distinct indices
 * that match their read-back positions.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <set>

#include "poisson/mesh_store.h"

using namespace poisson;

TEST(MeshStoreTest, PolygonsReadBackInThreadOrderWithTaggedIndices) {
    omp_set_num_threads(2);
    CoredVectorMeshData store;
    // Thread 1 adds A, then thread 0 adds B: B is read first.
#pragma omp parallel num_threads(2)
    {
#pragma omp barrier
        // The two barriers make thread 1's add happen strictly before thread 0's, so reading
        // thread 0's polygon first shows the order is per thread rather than by time.
        if (omp_get_thread_num() == 1) store.addPolygon_s(std::vector<int>{7, 8, 9});
#pragma omp barrier
        if (omp_get_thread_num() == 0)
            store.addPolygon_s(std::vector<CoredVertexIndex>{{0, false}, {5, true}});
    }
    EXPECT_EQ(store.polygonCount(), 2);
    std::vector<CoredVertexIndex> p;
    // nextPolygon returns 1 and fills p while a polygon remains, and returns 0 once the cursor has
    // passed the last one.
    ASSERT_EQ(store.nextPolygon(p), 1);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].index, 0);
    EXPECT_FALSE(p[0].inCore);  // stored as -1
    EXPECT_EQ(p[1].index, 5);
    EXPECT_TRUE(p[1].inCore);
    ASSERT_EQ(store.nextPolygon(p), 1);
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(p[2].index, 9);
    EXPECT_EQ(store.nextPolygon(p), 0);
    // resetIterator rewinds the polygon cursor, so the first polygon can be read again after the
    // end.
    store.resetIterator();
    EXPECT_EQ(store.nextPolygon(p), 1);
}

TEST(MeshStoreTest, EmptyStoreAndVertexCursor) {
    CoredVectorMeshData store;
    std::vector<CoredVertexIndex> p;
    EXPECT_EQ(store.nextPolygon(p), 0);
    PlyVertexWithData v;
    v.point = Point3f({1, 2, 3});
    // addOutOfCorePoint returns the index of the new vertex, 0 for the first one.
    EXPECT_EQ(store.addOutOfCorePoint(v), 0);
    PlyVertexWithData out;
    EXPECT_EQ(store.nextOutOfCorePoint(out), 1);
    EXPECT_EQ(out.point[2], 3.f);
    out.point = Point3f({-1, -1, -1});
    EXPECT_EQ(store.nextOutOfCorePoint(out), 0);
    EXPECT_EQ(out.point[0], -1.f);  // unchanged at the end
}

TEST(MeshStoreTest, ConcurrentVertexAdditionGivesMatchingIndices) {
    CoredVectorMeshData store;
    const int n = 1000;
    std::vector<int> index(n);
#pragma omp parallel for num_threads(4)
    for (int i = 0; i < n; i++) {
        PlyVertexWithData v;
        v.point = Point3f({float(i), 0, 0});
        // Four threads call addOutOfCorePoint_s at once; each returned index must be unique
        // (checked by the set size) and must name the slot where that vertex is read back (checked
        // through byIndex).
        index[i] = store.addOutOfCorePoint_s(v);
    }
    ASSERT_EQ(store.outOfCorePointCount(), n);
    std::vector<float> byIndex(n);
    PlyVertexWithData v;
    for (int k = 0; store.nextOutOfCorePoint(v); k++) byIndex[k] = v.point[0];
    std::set<int> seen(index.begin(), index.end());
    EXPECT_EQ(seen.size(), size_t(n));
    for (int i = 0; i < n; i++) EXPECT_EQ(byIndex[index[i]], float(i));
}
