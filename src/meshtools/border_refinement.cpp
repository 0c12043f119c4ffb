/*
 * Closes holes in a mesh's border. findInitialHoleContours walks the graph of edges used by
 * exactly one face and splits it into closed loops. refineBorders shrinks each loop by folding an
 * ear face or adding a bridging triangle across a narrow corner, and smooths a loop once it stops
 * changing. It then drops faces made degenerate and vertices left unused, keeping the UV lists
 * parallel to the faces. refineBordersOnConnectedComponents runs this on each face-connected
 * component with a bridge length of 0.02 and joins the pieces.
 */
#include "meshtools/border_refinement.h"

#include <algorithm>
#include <cmath>

#include "core/check.h"
#include "mesh/mesh_edges.h"
#include "meshtools/connected_components.h"
#include "meshtools/vertex_welding.h"

namespace vantor {

namespace {

// Ordering the pair lets both directions of an edge find the same map entry.
EdgeKey edgeKey(size_t a, size_t b) { return a < b ? EdgeKey(a, b) : EdgeKey(b, a); }

// Whether `w` directly follows `u` in the face's corner order (cyclically).
bool followsInFace(const std::vector<size_t>& face, size_t u, size_t w) {
    for (size_t k = 0; k < face.size(); ++k) {
        if (face[k] == u && face[(k + 1) % face.size()] == w) return true;
    }
    return false;
}

void removeAll(std::vector<size_t>& list, size_t value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// Keeps the non-degenerate faces (with their UV lists); false when none is left, in
// which case nothing changes.
bool keepNonDegenerateFaces(std::vector<std::vector<size_t>>& faces, std::vector<std::vector<cv::Point2d>>* uvMapping) {
    std::vector<std::vector<size_t>> keptFaces;
    std::vector<std::vector<cv::Point2d>> keptUvs;
    for (size_t f = 0; f < faces.size(); ++f) {
        if (isFaceDegenerated(faces[f])) continue;
        keptFaces.push_back(faces[f]);
        if (uvMapping) keptUvs.push_back((*uvMapping)[f]);
    }
    if (keptFaces.empty()) return false;
    faces = std::move(keptFaces);
    if (uvMapping) *uvMapping = std::move(keptUvs);
    return true;
}

// Two smoothing passes along a closed contour; a moved vertex is seen by its successor.
void smoothContour(std::vector<cv::Point3f>& vertices, const std::vector<size_t>& contour) {
    const size_t n = contour.size();
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < n; ++k) {
            const cv::Point3f& previous = vertices[contour[(k + n - 1) % n]];
            const cv::Point3f& following = vertices[contour[(k + 1) % n]];
            cv::Point3f& v = vertices[contour[k]];
            // This equals 0.6 v + 0.2 prev + 0.2 next: a vertex at 0 between neighbours at 1 moves
            // to 0.4. At k = 0 the predecessor is the last vertex, not yet moved in this pass.
            v = v + 0.2f * (following - 2.0f * v + previous);
        }
    }
}

// Whether the bridge (prev, cur, next) would cover a face or edge of the mesh around cur.
bool bridgeHidden(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& adjacency,
                  size_t prev, size_t cur, size_t next) {
    // A neighbour m of cur that is also joined to next (or prev) closes a triangle at cur. r is
    // the part of the other bridge edge orthogonal to the shared one, and the same sign of d . r
    // and e . r puts m on the bridge's side of that edge.
    const cv::Point3f e1 = vertices[next] - vertices[cur];
    const cv::Point3f e2 = vertices[prev] - vertices[cur];
    const float e12 = e1.dot(e2);
    for (size_t m : adjacency[cur]) {
        if (m == prev || m == next) continue;
        const cv::Point3f d = vertices[m] - vertices[cur];
        for (size_t q : adjacency[m]) {
            if (q == next) {
                const cv::Point3f r = e2 - (e12 / e1.dot(e1)) * e1;
                if (d.dot(r) * e2.dot(r) > 0) return true;
            } else if (q == prev) {
                const cv::Point3f r = e1 - (e12 / e2.dot(e2)) * e2;
                if (e1.dot(r) * d.dot(r) > 0) return true;
            }
        }
    }
    return false;
}

}  // namespace

void findInitialHoleContours(std::vector<std::vector<size_t>>& borderAdjacency,
                             std::vector<std::vector<size_t>>& contours, size_t minContourLength) {
    auto& adjacency = borderAdjacency;
    const size_t count = adjacency.size();
    // remaining[v] counts v's unconsumed border edges, and those neighbours are kept in the first
    // remaining[v] entries of adjacency[v].
    std::vector<size_t> remaining(count);
    for (size_t v = 0; v < count; ++v) {
        remaining[v] = adjacency[v].size();
        for (size_t w : adjacency[v]) CHECK_LT(w, count) << "border neighbour of vertex " << v;
    }

    for (size_t start = 0; start < count; ++start) {
        // A vertex with at most one free edge cannot start a closed loop.
        if (remaining[start] <= 1) continue;
        // `branches` stacks the path vertices that still had two or more free edges when the walk
        // left them.
        std::vector<size_t> branches;
        std::vector<size_t> path{start};
        while (!path.empty()) {
            size_t cur = path.back();

            // Back at a branch vertex: the path since its earlier visit is a loop.
            const auto found = std::find(branches.rbegin(), branches.rend(), cur);
            // `i` is the index of the most recent earlier visit of cur within `branches`.
            if (found != branches.rend()) {
                const size_t i = static_cast<size_t>(branches.rend() - found) - 1;
                std::vector<size_t> loop{cur};
                path.pop_back();
                // Popping back to the earlier visit of cur collects the loop in reverse walk
                // order. Short loops are dropped below, but their edges stay consumed.
                while (!path.empty() && path.back() != cur) {
                    loop.push_back(path.back());
                    path.pop_back();
                }
                CHECK(!path.empty()) << "border walk lost its start";
                if (loop.size() >= minContourLength) contours.push_back(loop);
                bool resume = i + 1 != branches.size();
                // A fully consumed branch vertex leaves the stack, and when it was the only one
                // the walk from this start ends.
                if (remaining[cur] == 0) {
                    if (i == 0 && branches.size() == 1) break;
                    branches.erase(branches.begin() + static_cast<std::ptrdiff_t>(i));
                    if (i == 0) resume = true;
                }
                // The path is rebuilt from the loop back to the newest remaining branch, so the
                // walk continues from there.
                if (resume) {
                    const size_t target = branches.back();
                    for (auto it = loop.rbegin(); it != loop.rend(); ++it) {
                        path.push_back(*it);
                        if (*it == target) break;
                    }
                    cur = target;
                }
            }

            // An exhausted vertex sends the walk back to the newest branch that still has free
            // edges. With none left, this start is finished.
            size_t d = remaining[cur];
            if (d == 0) {
                // Dead end: go back to the last branch vertex that still has free edges.
                size_t j = branches.size();
                while (j > 0 && remaining[branches[j - 1]] == 0) --j;
                if (j == 0) break;
                --j;
                while (!path.empty() && path.back() != branches[j]) path.pop_back();
                CHECK(!path.empty()) << "border walk lost a branch vertex";
                cur = branches[j];
                branches.resize(j);
                d = remaining[cur];
            }
            if (d >= 2) branches.push_back(cur);
            // Taking the last free neighbour and shrinking the count removes that edge from cur's
            // side.
            remaining[cur] = d - 1;
            const size_t next = adjacency[cur][d - 1];
            path.push_back(next);

            // Consume the edge at its other end.
            auto& list = adjacency[next];
            // This is a swap-remove on next's side. List [a, cur, b] with remaining 3 finds p = 1,
            // drops to 2 and becomes [a, b, b], whose free prefix is [a, b]. Because of this, the
            // caller's adjacency lists are reordered.
            size_t p = 0;
            while (p < remaining[next] && list[p] != cur) ++p;
            CHECK_LT(p, remaining[next]) << "border edge " << cur << "-" << next << " is listed at one end only";
            --remaining[next];
            if (p != remaining[next]) list[p] = list[remaining[next]];
        }
    }
}

void refineBorders(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                   std::vector<std::vector<cv::Point2d>>* uvMapping, float maxBridgeLength) {
    LOG(INFO) << "Refining borders...";
    // Every vertex index has to be valid before the edge maps and per-vertex tables are built.
    for (const auto& face : faces)
        for (size_t v : face) CHECK_LT(v, vertices.size());

    EdgeToFacesMap edgeToFaces;
    computeEdgeToFacesMap(faces, edgeToFaces);

    // Only edges with exactly one face are border edges.
    std::vector<std::vector<size_t>> adjacency(vertices.size());
    for (const auto& entry : edgeToFaces) {
        if (entry.second.size() != 1) continue;
        adjacency[entry.first.first].push_back(entry.first.second);
        adjacency[entry.first.second].push_back(entry.first.first);
    }
    std::vector<std::vector<size_t>> contours;
    findInitialHoleContours(adjacency, contours, 3);

    // From here the adjacency holds every mesh edge; bridgeHidden and the ear updates use it.
    adjacency.assign(vertices.size(), {});
    for (const auto& entry : edgeToFaces) {
        adjacency[entry.first.first].push_back(entry.first.second);
        adjacency[entry.first.second].push_back(entry.first.first);
    }

    // Each vertex keeps the UV of the last face corner that lists it, so a bridge face takes one
    // UV per vertex even across seams.
    std::vector<cv::Point2d> vertexUvs(vertices.size(), cv::Point2d(0, 0));
    if (uvMapping) {
        CHECK(uvMapping->size() == faces.size());
        for (size_t i = 0; i < faces.size(); ++i) {
            CHECK((*uvMapping)[i].size() == faces[i].size());
            for (size_t k = 0; k < faces[i].size(); ++k) vertexUvs[faces[i][k]] = (*uvMapping)[i][k];
        }
    }

    for (auto& contour : contours) {
        size_t along = 0;
        size_t against = 0;
        // Counts how the existing faces run along the loop. A new face is wound the other way
        // round so that it matches its neighbours.
        for (size_t k = 0; k < contour.size(); ++k) {
            const size_t u = contour[k];
            const size_t w = contour[(k + 1) % contour.size()];
            const auto entry = edgeToFaces.find(edgeKey(u, w));
            if (entry == edgeToFaces.end()) continue;
            for (size_t f : entry->second) {
                if (followsInFace(faces[f], u, w)) {
                    ++along;
                } else {
                    ++against;
                }
            }
        }

        size_t k = 0;
        bool changed = false;
        // The loop ends below three vertices, or after a full pass with no change (which also
        // smooths it).
        while (contour.size() >= 3) {
            const size_t n = contour.size();
            if (k == n) {
                if (!changed) {
                    smoothContour(vertices, contour);
                    break;
                }
                k = 0;
                changed = false;
                continue;
            }
            const size_t prev = contour[(k + n - 1) % n];
            const size_t cur = contour[k];
            const size_t next = contour[(k + 1) % n];

            // Ear: a face on (cur, next) that also holds prev.
            const auto entry = edgeToFaces.find(edgeKey(cur, next));
            // An ear is a face holding cur, next and prev. Replacing prev by cur makes that face
            // degenerate, so it is dropped at the end, and cur leaves the border.
            bool earCut = false;
            if (entry != edgeToFaces.end()) {
                for (size_t f : entry->second) {
                    auto corner = std::find(faces[f].begin(), faces[f].end(), prev);
                    if (corner == faces[f].end()) continue;
                    *corner = cur;
                    removeAll(adjacency[prev], cur);
                    removeAll(adjacency[next], cur);
                    earCut = true;
                    break;
                }
            }
            if (earCut) {
                contour.erase(contour.begin() + static_cast<std::ptrdiff_t>(k));
                changed = true;
                continue;
            }

            const cv::Point3f& vp = vertices[prev];
            const cv::Point3f& vc = vertices[cur];
            const cv::Point3f& vn = vertices[next];
            const cv::Point3f a = vp - vc;
            const cv::Point3f b = vn - vc;
            // cosine > -0.7 means the angle at cur is under about 134 degrees. Coincident vertices
            // make the cosine NaN, which fails the test, so no bridge is added.
            const float cosine = static_cast<float>(a.dot(b) / (cv::norm(a) * cv::norm(b)));
            const bool narrow = cosine > -0.7f && cv::norm(vp - vn) < maxBridgeLength;
            if (!narrow || bridgeHidden(vertices, adjacency, prev, cur, next)) {
                ++k;
                continue;
            }

            // The new edge is entered into both maps so that later ears and hidden-bridge tests
            // see the new face.
            adjacency[prev].push_back(next);
            adjacency[next].push_back(prev);
            edgeToFaces[edgeKey(prev, next)].push_back(faces.size());
            // {prev, cur, next} runs with the contour and {next, cur, prev} against it, so the new
            // face opposes the majority orientation of the existing border faces.
            if (along < against) {
                faces.push_back({prev, cur, next});
            } else {
                faces.push_back({next, cur, prev});
            }
            if (uvMapping) {
                const auto& face = faces.back();
                uvMapping->push_back({vertexUvs[face[0]], vertexUvs[face[1]], vertexUvs[face[2]]});
            }
            contour.erase(contour.begin() + static_cast<std::ptrdiff_t>(k));
            changed = true;
        }
    }

    // When every face is degenerate, the faces, UVs and vertices stay as the loop above left them.
    if (keepNonDegenerateFaces(faces, uvMapping)) {
        removeUnreferencedVertices(vertices, faces);
    } else {
        LOG(INFO) << "Empty mesh after refining borders! Refining borders canceled!";
    }
    LOG(INFO) << "done.";
}

void refineBordersOnConnectedComponents(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                                        std::vector<std::vector<cv::Point2d>>* uvMapping) {
    LOG(INFO) << "Refining borders on connected components...";
    if (uvMapping) CHECK(faces.size() == uvMapping->size());
    for (const auto& face : faces)
        for (size_t v : face) CHECK_LT(v, vertices.size());

    std::vector<std::vector<size_t>> components;
    findMeshConnectedByFaceComponents(faces, components);

    std::vector<cv::Point3f> gatheredVertices;
    std::vector<std::vector<size_t>> gatheredFaces;
    std::vector<std::vector<cv::Point2d>> gatheredUvs;
    for (const auto& component : components) {
        // Each piece starts from a full copy of the vertices, and removeUnreferencedVertices then
        // compacts it to the piece's own vertices and reindexes its faces.
        std::vector<cv::Point3f> pieceVertices = vertices;
        std::vector<std::vector<size_t>> pieceFaces;
        std::vector<std::vector<cv::Point2d>> pieceUvs;
        for (size_t f : component) {
            pieceFaces.push_back(faces[f]);
            if (uvMapping) pieceUvs.push_back((*uvMapping)[f]);
        }
        removeUnreferencedVertices(pieceVertices, pieceFaces);
        refineBorders(pieceVertices, pieceFaces, uvMapping ? &pieceUvs : nullptr, 0.02f);
        // Shifting the piece's indices by the vertices already gathered keeps them valid after the
        // concatenation.
        const size_t offset = gatheredVertices.size();
        for (auto& face : pieceFaces)
            for (size_t& v : face) v += offset;
        gatheredVertices.insert(gatheredVertices.end(), pieceVertices.begin(), pieceVertices.end());
        gatheredFaces.insert(gatheredFaces.end(), pieceFaces.begin(), pieceFaces.end());
        gatheredUvs.insert(gatheredUvs.end(), pieceUvs.begin(), pieceUvs.end());
    }

    // All work happened on copies, so when nothing survives, the caller's mesh is left untouched.
    if (keepNonDegenerateFaces(gatheredFaces, uvMapping ? &gatheredUvs : nullptr)) {
        removeUnreferencedVertices(gatheredVertices, gatheredFaces);
        vertices = std::move(gatheredVertices);
        faces = std::move(gatheredFaces);
        if (uvMapping) *uvMapping = std::move(gatheredUvs);
    } else {
        LOG(INFO) << "Empty mesh after refining borders! Refining borders canceled!";
    }
    LOG(INFO) << "done.";
}

}  // namespace vantor
