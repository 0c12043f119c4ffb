/*
 * Selects faces of a mesh through its adjacency lists: per face the faces sharing an edge
 * (neighboringFaces), and per vertex the faces using it (vertex2faces). Boundary search, flood
 * fill and dilation each collect face indices in ascending order and pass them to deliver, which
 * fills whichever of the face list and sub-mesh outputs is given. Component labelling repeats the
 * flood fill from the lowest unlabelled face, on a copy whose edges are rebuilt. Clustering starts
 * with one cluster per face and merges edge-adjacent clusters greedily, closest centres first,
 * down to the requested count.
 */
#include "mesh/mesh_selection.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <queue>
#include <tuple>

#include "core/check.h"
#include "mesh/mesh.h"
#include "mesh/mesh_edges.h"
#include "mesh/mesh_measures.h"

namespace vantor {

namespace {

// The sub-mesh is built before the swap, because the swap leaves result holding whatever faces
// held before.
void deliver(const Mesh& mesh, std::vector<size_t>& result, std::vector<size_t>* faces, Mesh* subMesh) {
    if (subMesh) mesh.getMeshSubsetFromFaces(result, *subMesh);
    if (faces) faces->swap(result);
}

void sortUnique(std::vector<size_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace

void findBoundary(const Mesh& mesh, std::vector<size_t>* boundaryFaces, Mesh* boundaryMesh) {
    CHECK(!mesh.neighboringFaces.empty());
    std::vector<size_t> result;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        // A face lists fewer edge neighbours than corners when at least one of its edges is shared
        // with no other face; for example, a triangle listing two neighbours is selected.
        if (mesh.neighboringFaces[f].size() < mesh.faces[f].size()) result.push_back(f);
    }
    deliver(mesh, result, boundaryFaces, boundaryMesh);
}

void selectConnectedComponents(const Mesh& mesh, const std::vector<size_t>& seedFaces,
                               std::vector<size_t>* selectedFaces, Mesh* selectedMesh) {
    CHECK_EQ(mesh.neighboringFaces.size(), mesh.faces.size());
    std::vector<int> faceStatuses(mesh.faces.size(), FACE_NOT_VISITED);
    std::deque<size_t> queue;
    for (size_t seed : seedFaces) {
        CHECK_LT(seed, faceStatuses.size());
        // A repeated seed is already queued; queueing it again would process it twice.
        if (faceStatuses[seed] != FACE_NOT_VISITED) continue;
        faceStatuses[seed] = FACE_QUEUED;
        queue.push_back(seed);
    }
    // Breadth-first flood: a face is marked queued when it is pushed, so it enters the queue only
    // once, and it becomes processed after its neighbours are queued.
    while (!queue.empty()) {
        const size_t faceIndex = queue.front();
        CHECK(faceStatuses[faceIndex] == FACE_QUEUED);
        for (size_t neighborFaceIndex : mesh.neighboringFaces[faceIndex]) {
            CHECK_LT(neighborFaceIndex, faceStatuses.size());
            if (faceStatuses[neighborFaceIndex] == FACE_NOT_VISITED) {
                queue.push_back(neighborFaceIndex);
                faceStatuses[neighborFaceIndex] = FACE_QUEUED;
            }
        }
        faceStatuses[faceIndex] = FACE_PROCESSED;
        queue.pop_front();
    }
    std::vector<size_t> result;
    // Scanning the statuses by index yields the faces in ascending order; with no seeds nothing is
    // processed and the result is empty.
    for (size_t f = 0; f < faceStatuses.size(); ++f) {
        if (faceStatuses[f] == FACE_PROCESSED) result.push_back(f);
    }
    deliver(mesh, result, selectedFaces, selectedMesh);
}

void findConnectedComponents(const Mesh& mesh, std::vector<size_t>& componentIndices) {
    const size_t none = std::numeric_limits<size_t>::max();
    componentIndices.assign(mesh.faces.size(), none);
    // Removing a whole component never changes the adjacency of the faces that
    // remain, so one neighbour table of the whole mesh labels every component.
    // Labels follow the lowest face index of each component, and faces are tracked by
    // index, so duplicate faces are labelled too.
    Mesh working("");
    working.vertices = mesh.vertices;
    working.faces = mesh.faces;
    working.findEdgesFast(false);
    size_t label = 0;
    std::vector<size_t> component;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        if (componentIndices[f] != none) continue;
        // The flood from f labels its whole component, so the check above skips the later faces of
        // that component.
        selectConnectedComponents(working, {f}, &component, nullptr);
        for (size_t member : component) componentIndices[member] = label;
        ++label;
    }
    for (size_t f = 0; f < componentIndices.size(); ++f) {
        if (componentIndices[f] == none) LOG(ERROR) << "invalid component index for face " << f;
    }
}

void dilateSelection(const Mesh& mesh, const std::vector<size_t>& selection, std::vector<size_t>* dilatedFaces,
                     Mesh* dilatedMesh) {
    CHECK_EQ(mesh.neighboringFaces.size(), mesh.faces.size());
    std::vector<size_t> result = selection;
    for (size_t f : selection) {
        const std::vector<size_t>& neighbours = mesh.neighboringFaces[f];
        result.insert(result.end(), neighbours.begin(), neighbours.end());
    }
    // Sorting orders the result even when the selection was unordered, and a face reached from two
    // selected faces appears once.
    sortUnique(result);
    deliver(mesh, result, dilatedFaces, dilatedMesh);
}

void dilateSelection(const Mesh& mesh, const std::vector<size_t>& selection, int rings,
                     std::vector<size_t>* dilatedFaces, Mesh* dilatedMesh) {
    std::vector<size_t> current = selection;
    // rings - 1 plain dilations run here, and one delivering dilation runs below; rings = 3 runs
    // the loop twice, so three rings in all, and any rings below 2 gives a single ring.
    for (int ring = 1; ring < rings; ++ring) {
        std::vector<size_t> next;
        dilateSelection(mesh, current, &next, nullptr);
        current.swap(next);
    }
    dilateSelection(mesh, current, dilatedFaces, dilatedMesh);
}

void dilateSelectionByVertexNeighbourhood(const Mesh& mesh, const std::vector<size_t>& selection,
                                          std::vector<size_t>* dilatedFaces, Mesh* dilatedMesh) {
    CHECK_EQ(mesh.vertex2faces.size(), mesh.vertices.size());
    std::vector<size_t> result = selection;
    for (size_t f : selection) {
        for (size_t v : mesh.faces[f]) {
            const std::vector<size_t>& around = mesh.vertex2faces[v];
            result.insert(result.end(), around.begin(), around.end());
        }
    }
    sortUnique(result);
    deliver(mesh, result, dilatedFaces, dilatedMesh);
}

namespace {

// There is one cluster per original face slot. A merged-away slot keeps no faces; a surviving one
// lists its faces, the slots of adjacent clusters and its centre.
struct FacesCluster {
    std::vector<size_t> clusterNeighbors;
    std::vector<size_t> clusterFaces;
    cv::Point3f clusterCenter;
};

float centreDistance(const cv::Point3f& a, const cv::Point3f& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    const float dz = a.z - b.z;
    // Each distance is computed the same way, in double and rounded to float, so the exact
    // comparison made when an entry leaves the heap sees the same value for unchanged centres.
    const double squared = (static_cast<double>(dx) * dx + static_cast<double>(dy) * dy) + static_cast<double>(dz) * dz;
    return static_cast<float>(std::sqrt(squared));
}

// Overwrites the first entry equal to `value` with the last entry and drops the last.
void removeFirst(std::vector<size_t>& list, size_t value) {
    auto it = std::find(list.begin(), list.end(), value);
    if (it == list.end()) return;
    *it = list.back();
    list.pop_back();
}

}  // namespace

void Mesh::facesClusterization(std::vector<size_t>& faceClusterIndices, size_t clustersNumber) {
    LOG(INFO) << "Clusterization mesh...";
    if (neighboringFaces.size() != faces.size()) findEdgesFast(true);
    std::vector<cv::Point3f> centers;
    computeFaceCenters(*this, centers);

    using Candidate = std::tuple<float, size_t, size_t>;
    // This is a min-heap of (distance, cluster, cluster): the closest pair leaves first, and ties
    // go to the smaller indices.
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> heap;
    std::vector<FacesCluster> clusters(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        clusters[f].clusterNeighbors = neighboringFaces[f];
        clusters[f].clusterFaces = {f};
        clusters[f].clusterCenter = centers[f];
    }
    for (size_t f = 0; f < faces.size(); ++f) {
        for (size_t g : neighboringFaces[f]) {
            if (f < g) heap.emplace(centreDistance(centers[f], centers[g]), f, g);
        }
    }

    CHECK_LE(faces.size(), static_cast<size_t>(std::numeric_limits<int>::max()));
    int liveCount = static_cast<int>(faces.size());
    // The loop stops at clustersNumber live clusters or when no candidate pair is left. Clusters
    // merge only with listed neighbours, so a mesh with more edge-connected pieces than
    // clustersNumber keeps more clusters.
    while (static_cast<long long>(liveCount) > static_cast<long long>(clustersNumber) && !heap.empty()) {
        const Candidate top = heap.top();
        heap.pop();
        const float distance = std::get<0>(top);
        const size_t a = std::get<1>(top);
        const size_t b = std::get<2>(top);
        if (a == b) {
            LOG(WARNING) << a;
            continue;
        }
        FacesCluster& A = clusters[a];
        FacesCluster& B = clusters[b];
        // Heap entries are never removed when a cluster changes; one naming an emptied cluster, or
        // whose centres no longer give its stored distance, is skipped here.
        if (A.clusterFaces.empty() || B.clusterFaces.empty()) continue;
        if (centreDistance(A.clusterCenter, B.clusterCenter) != distance) continue;

        // The new centre is the plain midpoint, whatever the face counts: centres (0,0,0) and
        // (2,0,0) give (1,0,0).
        A.clusterCenter = (A.clusterCenter + B.clusterCenter) * 0.5f;
        A.clusterFaces.insert(A.clusterFaces.end(), B.clusterFaces.begin(), B.clusterFaces.end());
        B.clusterFaces.clear();
        removeFirst(A.clusterNeighbors, b);
        if (!B.clusterNeighbors.empty()) {
            const size_t last = B.clusterNeighbors.back();
            // The last slot is read in place of a's slot, so when a appears once in B's list,
            // every neighbour of B except a is visited.
            for (size_t i = 0; i + 1 < B.clusterNeighbors.size(); ++i) {
                const size_t c = B.clusterNeighbors[i] == a ? last : B.clusterNeighbors[i];
                if (std::find(A.clusterNeighbors.begin(), A.clusterNeighbors.end(), c) != A.clusterNeighbors.end())
                    continue;
                A.clusterNeighbors.push_back(c);
                std::vector<size_t>& around = clusters[c].clusterNeighbors;
                // In the new neighbour's list b is renamed a; any a already there is dropped
                // first, so that a is not listed twice.
                for (size_t j = 0; j < around.size(); ++j) {
                    if (around[j] == a) {
                        around[j] = around.back();
                        around.pop_back();
                        if (j >= around.size()) break;
                    }
                    if (around[j] == b) around[j] = a;
                }
            }
        }
        B.clusterNeighbors.clear();
        // Fresh distances are pushed from the merged centre, and older entries for a are left to
        // the checks above.
        for (size_t c : A.clusterNeighbors) heap.emplace(centreDistance(A.clusterCenter, clusters[c].clusterCenter), a, c);
        --liveCount;
    }

    // Every face sits in exactly one cluster's face list, so every entry is overwritten; labels
    // run 0, 1, ... over the surviving clusters in slot order.
    faceClusterIndices.assign(faces.size(), std::numeric_limits<size_t>::max());
    size_t label = 0;
    for (const FacesCluster& cluster : clusters) {
        if (cluster.clusterFaces.empty()) continue;
        for (size_t f : cluster.clusterFaces) faceClusterIndices[f] = label;
        ++label;
    }
    LOG(INFO) << "done.";
}

}  // namespace vantor
