/*
 * Splits a face list into connected pieces and uses that split to trim meshes. Both finders label
 * faces by breadth-first search from the lowest unlabelled face, so component numbers follow the
 * position of each component's first face. One finder joins faces through shared vertices and the
 * other through shared edges. selectMaxConnectedComponent and RemoveIsolatedPieces run the
 * vertex-based finder, pick whole components by face count, closedness, spread or vertex weight,
 * swap the chosen faces in and then drop the vertices no kept face uses.
 */
#include "meshtools/connected_components.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "core/check.h"
#include "mesh/mesh.h"
#include "mesh/mesh_edges.h"
#include "meshtools/vertex_welding.h"

namespace vantor {

void findMeshConnectedComponents(size_t verticesCount, const std::vector<std::vector<size_t>>& faces,
                                 std::vector<std::vector<std::vector<size_t>>>& connectedComponents,
                                 std::vector<size_t>* faceComponentIndices) {
    connectedComponents.clear();
    // Inverse index from vertex to the faces using it, so the search reaches every face touching a
    // vertex without scanning all faces; a face index at or above verticesCount writes out of
    // range here.
    std::vector<std::vector<size_t>> vertexFaces(verticesCount);
    for (size_t f = 0; f < faces.size(); ++f) {
        for (size_t v : faces[f]) vertexFaces[v].push_back(f);
    }

    // Largest size_t marks a face not yet reached; real labels run from 0 to the face count minus
    // one, so they never collide with it.
    const size_t unlabelled = std::numeric_limits<size_t>::max();
    std::vector<size_t> labels(faces.size(), unlabelled);
    size_t count = 0;
    std::deque<size_t> queue;
    // Each unlabelled face starts a new component, which is flooded fully before the loop moves
    // on. Example: faces 0 and 2 share a vertex and face 1 stands apart, so the labels come out 0,
    // 1, 0.
    for (size_t f = 0; f < faces.size(); ++f) {
        if (labels[f] != unlabelled) continue;
        // Faces are labelled when queued rather than when popped, so no face enters the queue
        // twice.
        labels[f] = count;
        queue.push_back(f);
        while (!queue.empty()) {
            const size_t current = queue.front();
            queue.pop_front();
            for (size_t v : faces[current]) {
                for (size_t other : vertexFaces[v]) {
                    if (labels[other] != unlabelled) continue;
                    labels[other] = count;
                    queue.push_back(other);
                }
            }
        }
        ++count;
    }
    LOG(INFO) << "Found " << count << " connected components in mesh.";

    connectedComponents.resize(count);
    // Faces are appended in ascending index order, so each component keeps the relative order its
    // faces had in the input.
    for (size_t f = 0; f < faces.size(); ++f) connectedComponents[labels[f]].push_back(faces[f]);
    if (faceComponentIndices) faceComponentIndices->swap(labels);
}

void findMeshConnectedByFaceComponents(const std::vector<std::vector<size_t>>& faces,
                                       std::vector<std::vector<size_t>>& connectedComponents,
                                       std::vector<int>* faceComponentIndices) {
    // Face adjacency through shared edges, built in its own scope so the edge map is freed before
    // the search.
    std::vector<std::vector<size_t>> neighbours(faces.size());
    {
        EdgeToFacesMap edges;
        computeEdgeToFacesMap(faces, edges);
        for (const auto& entry : edges) {
            const std::vector<size_t>& list = entry.second;
            // Every pair of faces on one edge becomes adjacent, so three faces on one edge end in
            // one component; repeated pairs only cause skipped checks below.
            for (size_t i = 0; i < list.size(); ++i) {
                for (size_t j = i + 1; j < list.size(); ++j) {
                    neighbours[list[i]].push_back(list[j]);
                    neighbours[list[j]].push_back(list[i]);
                }
            }
        }
    }

    std::vector<int> labels(faces.size(), -1);
    std::vector<size_t> sizes;
    int count = 0;
    std::deque<size_t> queue;
    for (size_t f = 0; f < faces.size(); ++f) {
        if (labels[f] != -1) continue;
        // Counts the faces as they are labelled, so each list below can reserve its exact size.
        size_t reached = 1;
        labels[f] = count;
        queue.push_back(f);
        while (!queue.empty()) {
            const size_t current = queue.front();
            queue.pop_front();
            for (size_t other : neighbours[current]) {
                if (labels[other] != -1) continue;
                labels[other] = count;
                ++reached;
                queue.push_back(other);
            }
        }
        sizes.push_back(reached);
        ++count;
    }

    std::vector<std::vector<size_t>> components(static_cast<size_t>(count));
    for (size_t c = 0; c < components.size(); ++c) components[c].reserve(sizes[c]);
    for (size_t f = 0; f < faces.size(); ++f) components[static_cast<size_t>(labels[f])].push_back(f);
    connectedComponents.swap(components);
    if (faceComponentIndices) faceComponentIndices->swap(labels);
}

void selectMaxConnectedComponent(Mesh& mesh, Mesh* restMesh, bool preferWatertight, size_t watertightFactor) {
    std::vector<std::vector<std::vector<size_t>>> connectedComponents;
    std::vector<size_t> labels;
    findMeshConnectedComponents(mesh.vertices.size(), mesh.faces, connectedComponents, &labels);

    // The component count means "none yet" for both searches; strict greater-than keeps the first
    // component on ties.
    size_t largest = connectedComponents.size();
    size_t largestWatertight = connectedComponents.size();
    for (size_t c = 0; c < connectedComponents.size(); ++c) {
        const size_t count = connectedComponents[c].size();
        if (largest == connectedComponents.size() || count > connectedComponents[largest].size()) largest = c;
        if (preferWatertight && isMeshWatertight(connectedComponents[c]) &&
            (largestWatertight == connectedComponents.size() ||
             count > connectedComponents[largestWatertight].size())) {
            largestWatertight = c;
        }
    }
    // Example: the largest component has 100 faces and the largest closed one 40; with
    // watertightFactor 3, 100 < 120 picks the closed one, while with 2, 100 < 80 fails and the
    // largest stays.
    size_t bestConnectedComponentIndex = largest;
    if (preferWatertight && largestWatertight < connectedComponents.size() &&
        connectedComponents[largest].size() < watertightFactor * connectedComponents[largestWatertight].size()) {
        bestConnectedComponentIndex = largestWatertight;
    }
    // Fails when there are no components, which happens exactly when the mesh has no faces.
    CHECK_LT(bestConnectedComponentIndex, connectedComponents.size());

    std::vector<std::vector<cv::Point2d>>& uvMapping = mesh.parametrization.uvMapping;
    const bool withUvs = mesh.faces.size() == uvMapping.size();
    std::vector<std::vector<cv::Point2d>> keptUvs;
    // Runs before mesh.faces is swapped below, since it reads the original faces through labels
    // computed from them.
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        if (labels[f] == bestConnectedComponentIndex) {
            if (withUvs) keptUvs.push_back(uvMapping[f]);
        } else if (restMesh) {
            restMesh->faces.push_back(mesh.faces[f]);
            if (withUvs) restMesh->parametrization.uvMapping.push_back(uvMapping[f]);
        }
    }
    if (restMesh) {
        // restMesh first gets the whole vertex array because its faces still index it; the trim
        // then removes what they do not reference.
        restMesh->vertices = mesh.vertices;
        removeUnreferencedVertices(restMesh->vertices, restMesh->faces);
    }
    if (withUvs) uvMapping.swap(keptUvs);
    // The component's faces still index the full vertex array, which is why the unreferenced
    // vertices are removed only after this swap.
    mesh.faces.swap(connectedComponents[bestConnectedComponentIndex]);
    removeUnreferencedVertices(mesh.vertices, mesh.faces);
}

void RemoveIsolatedPieces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                          size_t minFacesCount, float minRadius, bool keepBestOnly,
                          const std::vector<float>* verticesWeightsPtr) {
    std::vector<std::vector<std::vector<size_t>>> components;
    findMeshConnectedComponents(vertices.size(), faces, components);
    if (verticesWeightsPtr) CHECK_EQ(verticesWeightsPtr->size(), vertices.size());

    const size_t none = std::numeric_limits<size_t>::max();
    size_t largest = none, widest = none, heaviest = none, largestHeavy = none;
    size_t largestCount = 0, largestHeavyCount = 0;
    float widestRadius = 0.0f, heaviestAverage = 0.0f;
    std::vector<std::vector<size_t>> result;

    // Without keepBestOnly, a too-small component is skipped before any best is updated, so it can
    // be neither kept nor counted as largest, widest or heaviest.
    for (size_t c = 0; c < components.size(); ++c) {
        const std::vector<std::vector<size_t>>& component = components[c];
        const size_t t = component.size();
        if (!keepBestOnly && t < minFacesCount) continue;

        if (t > largestCount) {
            largestCount = t;
            largest = c;
        }
        if (verticesWeightsPtr) {
            float sum = 0.0f;
            size_t corners = 0;
            for (const std::vector<size_t>& face : component) {
                for (size_t v : face) {
                    sum += (*verticesWeightsPtr)[v];
                    ++corners;
                }
            }
            // Average weight per face corner; a vertex shared by several faces counts once per
            // corner.
            const float average = sum / static_cast<float>(corners);
            if (average > heaviestAverage) {
                heaviestAverage = average;
                heaviest = c;
            }
            // sum > corners is the same as an average weight above 1; among such components the
            // first of greatest face count wins.
            if (sum > static_cast<float>(corners) && (largestHeavy == none || t > largestHeavyCount)) {
                largestHeavyCount = t;
                largestHeavy = c;
            }
        }

        // The centre is the mean over corners too, so it leans toward often-shared vertices; the
        // radius is the largest corner distance from it.
        cv::Point3f center(0, 0, 0);
        size_t corners = 0;
        for (const std::vector<size_t>& face : component) {
            for (size_t v : face) {
                center += vertices[v];
                ++corners;
            }
        }
        center *= 1.0f / static_cast<float>(corners);
        float radius = 0.0f;
        for (const std::vector<size_t>& face : component) {
            for (size_t v : face) radius = std::max(radius, static_cast<float>(cv::norm(vertices[v] - center)));
        }
        if (radius > widestRadius) {
            widestRadius = radius;
            widest = c;
        }
        if (!keepBestOnly && radius >= minRadius) result.insert(result.end(), component.begin(), component.end());
    }

    if (keepBestOnly) {
        for (size_t c = 0; c < components.size(); ++c) {
            // A component winning several criteria is appended once, since each component is
            // tested a single time, in index order.
            const bool keep = (c == largest && largestCount > 0) || (c == widest && widestRadius > 0.0f) ||
                              (c == heaviest && heaviestAverage > 1.0f) || c == largestHeavy;
            if (keep) result.insert(result.end(), components[c].begin(), components[c].end());
        }
    }

    if (result.empty()) {
        LOG(ERROR) << "Empty mesh after removing isolated pieces! Operation canceled!";
        return;
    }
    faces.swap(result);
    removeUnreferencedVertices(vertices, faces);
}

}  // namespace vantor
