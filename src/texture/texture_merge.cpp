/*
 * Merges a template sub-mesh (`mesh`) with a reconstructed head (`targetMesh`). cutMatchedMesh
 * splits the head into a near part, kept in `targetMesh`, and a far part (`restFaces`/`restUv`);
 * both index the same cut vertices `v`. Chains along the far part's border become contours. New
 * triangles join `mesh`'s free border edges to those contours, and fans fill the gaps between
 * attachments. Cut vertex i becomes vertex n + i once `v` is appended, so the stitch faces, which
 * already use n + c, only become valid at that point. The texture is baked and put into an atlas
 * next to the head's, and pieces without any original `mesh` vertex are dropped.
 */
#include "texture/texture_merge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "core/check.h"
#include "core/cv_parallel.h"
#include "fitting/closest_point_finder.h"
#include "fitting/template_fitting.h"
#include "mesh/mesh.h"
#include "meshtools/barycentric_mapping.h"
#include "meshtools/connected_components.h"
#include "meshtools/vertex_welding.h"
#include "texture/matched_mesh_cut.h"
#include "texture/texture_transfer.h"
#include "utils/texture_size.h"

namespace vantor {
namespace {

// Distance passed to cutMatchedMesh: head geometry within it of `mesh` forms the near part.
constexpr float kMatchDistance = 0.003f;
// Contours whose summed 3D edge length is not above this are discarded before stitching.
constexpr float kMinContourLength = 0.1f;

// Differences are taken in double so that squaring them loses no float precision.
double distance3d(const cv::Point3f& a, const cv::Point3f& b) {
    const double dx = static_cast<double>(a.x) - b.x, dy = static_cast<double>(a.y) - b.y,
                 dz = static_cast<double>(a.z) - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Maps each border vertex of the far part to a pixel of the template's texture. It takes the
// closest point on the template's surface and converts it with point2pixel for the face found.
// Each iteration writes only its own index of `templateUv_`, so parallel ranges never write the
// same entry.
class MatchPoint2PixelBody : public cv::ParallelLoopBody {
public:
    MatchPoint2PixelBody(const ClosestPointFinder* finder, const Mesh* templateMesh, const std::vector<bool>* isBorder,
                         const Mesh* targetMesh, std::vector<cv::Point2d>* templateUv)
        : finder_(finder), templateMesh_(templateMesh), isBorder_(isBorder), targetMesh_(targetMesh),
          templateUv_(templateUv) {}

    void operator()(const cv::Range& range) const override {
        for (int v = range.start; v < range.end; ++v) {
            // Non-border vertices keep a default (0, 0) UV; only border vertices can end up in
            // contours and be used below.
            if (!(*isBorder_)[static_cast<size_t>(v)]) continue;
            size_t face = 0;
            const cv::Point3f p = finder_->getClosestPoint(targetMesh_->vertices[static_cast<size_t>(v)], &face);
            (*templateUv_)[static_cast<size_t>(v)] = point2pixel(*templateMesh_, face, p);
        }
    }

private:
    const ClosestPointFinder* finder_;
    const Mesh* templateMesh_;
    const std::vector<bool>* isBorder_;
    const Mesh* targetMesh_;
    std::vector<cv::Point2d>* templateUv_;
};

}  // namespace

void mergeAndTransferTexture(Mesh& mesh, const Mesh& templateMesh, Mesh& targetMesh, const cv::Mat& inputMask,
                             const cv::Mat& ambientOcclusionsMask) {
    const size_t n = mesh.vertices.size();
    // Face f's corners take their UVs from uvMapping[f], so the two lists must run in parallel.
    CHECK_EQ(mesh.faces.size(), mesh.parametrization.uvMapping.size());

    // 1. Cut the reconstructed head where it leaves the template.
    std::vector<std::vector<size_t>> restFaces;
    std::vector<std::vector<cv::Point2d>> restUv;
    {
        std::vector<cv::Point3f> cutVertices;
        std::vector<std::vector<size_t>> matchedFaces;
        std::vector<std::vector<cv::Point2d>> matchedUv;
        cutMatchedMesh(targetMesh, mesh, cutVertices, matchedFaces, matchedUv, restFaces, restUv, kMatchDistance);
        targetMesh.vertices.swap(cutVertices);
        targetMesh.faces.swap(matchedFaces);
        targetMesh.parametrization.uvMapping.swap(matchedUv);
    }
    const std::vector<cv::Point3f>& v = targetMesh.vertices;

    // 2. Borders.
    std::vector<bool> templateBorder, meshBorder, restBorder;
    std::vector<std::pair<size_t, size_t>> templateEdges, meshEdges, restEdges;
    ::findBoundary(templateMesh.faces, templateMesh.vertices.size(), templateBorder, templateEdges);
    ::findBoundary(mesh.faces, n, meshBorder, meshEdges);
    ::findBoundary(restFaces, v.size(), restBorder, restEdges);

    // 3. Mesh vertices that lie on the template's own border are never stitched.
    std::vector<bool> shared(n, false);
    {
        // Keyed by exact coordinates. The backward loop lets the smallest index at each position
        // win, and NaN positions are skipped because NaN breaks the ordering a map key needs.
        std::map<std::tuple<float, float, float>, size_t> firstAt;
        for (size_t i = n; i-- > 0;) {
            const cv::Point3f& p = mesh.vertices[i];
            if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) continue;
            firstAt[std::make_tuple(p.x, p.y, p.z)] = i;
        }
        // A template border vertex matches only by exact float equality, and marks only the
        // lowest-index mesh vertex at that position.
        for (size_t t = 0; t < templateBorder.size(); ++t) {
            if (!templateBorder[t]) continue;
            const cv::Point3f& p = templateMesh.vertices[t];
            const auto found = firstAt.find(std::make_tuple(p.x, p.y, p.z));
            if (found != firstAt.end()) shared[found->second] = true;
        }
    }

    // 4. Walk lists along the rest part's border.
    std::vector<std::vector<size_t>> successors(v.size()), predecessors(v.size());
    // Directed boundary edges; a vertex where the border touches itself can have several
    // successors.
    for (const auto& edge : restEdges) {
        successors[edge.first].push_back(edge.second);
        predecessors[edge.second].push_back(edge.first);
    }

    // 5. One UV per mesh vertex (the last corner wins).
    std::vector<cv::Point2d> meshUv(n);
    // A vertex on a UV seam gets the UV of its corner in the highest-indexed face; indices of n or
    // more are ignored.
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        for (size_t k = 0; k < mesh.faces[f].size() && k < mesh.parametrization.uvMapping[f].size(); ++k)
            if (mesh.faces[f][k] < n) meshUv[mesh.faces[f][k]] = mesh.parametrization.uvMapping[f][k];

    // 6. Where the rest part's border vertices fall in the template's texture.
    std::vector<cv::Point2d> templateUv(v.size());
    {
        ClosestPointFinder finder(templateMesh.vertices, templateMesh.faces);
        finder.initFast();
        MatchPoint2PixelBody body(&finder, &templateMesh, &restBorder, &targetMesh, &templateUv);
        cvParallelFor(cv::Range(0, static_cast<int>(v.size())), body);
    }

    // 7. Contours: chains along the rest border, open chains first.
    std::vector<std::vector<size_t>> contours;
    // `flagged` marks border vertices not yet used up. Sweep 0 starts only at vertices with no
    // predecessor, which are the open chains. Sweep 1 walks what remains, which are closed loops.
    std::vector<bool> flagged(restBorder);
    for (int sweep = 0; sweep < 2; ++sweep) {
        for (size_t s = 0; s < v.size(); ++s) {
            if (!flagged[s] || (sweep == 0 && !predecessors[s].empty())) continue;
            std::vector<size_t> chain;
            size_t current = s;
            while (true) {
                chain.push_back(current);
                std::vector<size_t> next;
                for (size_t x : successors[current])
                    if (flagged[x]) next.push_back(x);
                // A vertex with two or more flagged successors stays flagged, and its unused
                // successors are kept. A later walk can pass through it again along another
                // branch. Example: in loop 0→1→2→0, each step clears its vertex. At 2, vertex 0 is
                // no longer flagged, so the walk stops with chain [0, 1, 2], and the closing edge
                // 2–0 is not counted in the length.
                if (next.size() < 2) flagged[current] = false;
                if (next.empty()) break;
                successors[current].assign(next.begin() + 1, next.end());
                current = next.front();
            }
            // A single vertex has no length and cannot be stitched.
            if (chain.size() < 2) continue;
            float length = 0;
            for (size_t i = 1; i < chain.size(); ++i) length += static_cast<float>(distance3d(v[chain[i - 1]], v[chain[i]]));
            if (length > kMinContourLength) contours.push_back(std::move(chain));
        }
    }

    // 8. Stitch every free border edge of the mesh to its nearest contour vertex.
    // note: without any contour there is nothing to stitch to, and the border stays open.
    std::vector<std::vector<size_t>> attachments(v.size());
    auto& faces = mesh.faces;
    auto& uvMapping = mesh.parametrization.uvMapping;
    if (!contours.empty()) {
        // Brute-force search: for each border edge (a, b), find the contour vertex c nearest its
        // midpoint. The edge then becomes triangle (a, b, n + c). Only `a` is tested against
        // `shared`.
        for (const auto& edge : meshEdges) {
            const size_t a = edge.first;
            const size_t b = edge.second;
            if (shared[a]) continue;
            const cv::Point3f& pa = mesh.vertices[a];
            const cv::Point3f& pb = mesh.vertices[b];
            const cv::Point3f m((pa.x + pb.x) * 0.5f, (pa.y + pb.y) * 0.5f, (pa.z + pb.z) * 0.5f);
            // Starting at the maximum makes the first contour vertex always win, and `contours` is
            // non-empty here, so `c` is always set.
            double best = std::numeric_limits<double>::max();
            size_t c = 0;
            for (const auto& contour : contours)
                for (size_t x : contour) {
                    const double d = distance3d(m, v[x]);
                    if (d < best) {
                        best = d;
                        c = x;
                    }
                }
            // Both endpoints are recorded, so two attached contour vertices share a mesh vertex
            // when their stitch edges meet.
            attachments[c].push_back(a);
            attachments[c].push_back(b);
            faces.push_back({a, b, n + c});
            uvMapping.push_back({meshUv[a], meshUv[b], templateUv[c]});
        }
    }

    // 9. Fill the gaps between consecutive attached contour vertices with fans.
    for (const auto& contour : contours) {
        const size_t length = contour.size();
        std::vector<size_t> attached;
        for (size_t p = 0; p < length; ++p)
            if (!attachments[contour[p]].empty()) attached.push_back(p);
        if (attached.size() < 2) {
            LOG(WARNING) << "Unmatched contour!";
            continue;
        }
        // Each attached position p is paired with the next attached position q, with the last
        // wrapping to the first. A mesh vertex x found in both attachment lists becomes the apex
        // of the fan from p to q.
        for (size_t i = 0; i < attached.size(); ++i) {
            size_t p = attached[i];
            const size_t q = attached[(i + 1) % attached.size()];
            const std::vector<size_t>& here = attachments[contour[p]];
            const std::vector<size_t>& there = attachments[contour[q]];
            size_t x = 0;
            bool found = false;
            for (size_t candidate : here)
                if (std::find(there.begin(), there.end(), candidate) != there.end()) {
                    x = candidate;
                    found = true;
                    break;
                }
            if (!found) {
                LOG(WARNING) << "Incomplete contour!";
                continue;
            }
            if (p == q) continue;
            size_t next;
            // Steps advance modulo the contour length. Example: length 10 and p = 6, q = 3 give
            // triangles (6,7,x), (7,8,x), …, (2,3,x), seven in all.
            do {
                next = (p + 1) % length;
                faces.push_back({n + contour[p], n + contour[next], x});
                uvMapping.push_back({templateUv[contour[p]], templateUv[contour[next]], meshUv[x]});
                p = next;
            } while (next != q);
        }
    }

    // 10. The cut vertices follow the mesh's own.
    mesh.vertices.insert(mesh.vertices.end(), v.begin(), v.end());

    // 11. Bake the near part's texture and darken it.
    LOG(INFO) << "Transfer texture...";
    {
        cv::Mat filledMask;
        // `mesh` already holds the stitch faces and the appended cut vertices when the texture is
        // baked. The far part's faces are added only afterwards.
        transferTexture(targetMesh, inputMask, mesh, filledMask, nullptr, 0);
        // Element-wise product scaled by 1/255, so the mask must match the texture's size and
        // type.
        mesh.parametrization.texture = mesh.parametrization.texture.mul(ambientOcclusionsMask, 1.0 / 255);
    }
    LOG(INFO) << "done.";

    // 12. The far part keeps its geometry, its UVs moved right of the mesh's texture.
    const double shift = static_cast<double>(mesh.parametrization.texture.cols);
    for (std::vector<size_t>& face : restFaces) {
        // The far part's indices point into the cut vertices, which now start at n.
        for (size_t& index : face) index += n;
        faces.push_back(std::move(face));
    }
    for (std::vector<cv::Point2d>& corners : restUv) {
        for (cv::Point2d& uv : corners) uv.x += shift;
        uvMapping.push_back(std::move(corners));
    }

    // 13. Atlas: the mesh's texture on the left, the reconstructed head's on the right.
    const cv::Mat& meshTexture = mesh.parametrization.texture;
    const cv::Mat& targetTexture = targetMesh.parametrization.texture;
    CHECK(mesh.parametrization.texture.type() == targetMesh.parametrization.texture.type());
    // Width holds both textures side by side and height holds the taller, each rounded by
    // roundTextureSize; uncovered texels stay zero.
    const cv::Size atlasSize(roundTextureSize(meshTexture.cols + targetTexture.cols),
                             roundTextureSize(std::max(meshTexture.rows, targetTexture.rows)));
    cv::Mat atlas = cv::Mat::zeros(atlasSize, meshTexture.type());
    targetTexture.copyTo(atlas(cv::Rect(meshTexture.cols, 0, targetTexture.cols, targetTexture.rows)));
    meshTexture.copyTo(atlas(cv::Rect(0, 0, meshTexture.cols, meshTexture.rows)));
    mesh.parametrization.texture = atlas;

    // 14. Additional textures present on both sides go into atlases of the same size.
    for (const auto& entry : targetMesh.additionalTextures) {
        const auto found = mesh.additionalTextures.find(entry.first);
        if (found == mesh.additionalTextures.end()) continue;
        if (found->second.type() != entry.second.type()) {
            LOG(WARNING) << "Mismatched additional textures!";
            continue;
        }
        const cv::Mat& own = found->second;
        const cv::Mat& other = entry.second;
        // note: an image that does not fit beside the other in the main atlas's size
        // would be cut off; it is refused instead.
        CHECK(own.cols <= atlasSize.width - other.cols && own.rows <= atlasSize.height && other.rows <= atlasSize.height)
            << "additional texture \"" << entry.first << "\" does not fit the atlas";
        cv::Mat merged = cv::Mat::zeros(atlasSize, own.type());
        other.copyTo(merged(cv::Rect(own.cols, 0, other.cols, other.rows)));
        own.copyTo(merged(cv::Rect(0, 0, own.cols, own.rows)));
        found->second = merged;
    }

    // 15. Drop pieces made only of reconstructed-head vertices.
    std::vector<std::vector<std::vector<size_t>>> components;
    std::vector<size_t> faceComponent;
    // `faceComponent` gives each face's component. A component is kept when any of its faces uses
    // an index below n, which is an original `mesh` vertex.
    findMeshConnectedComponents(mesh.vertices.size(), faces, components, &faceComponent);
    std::vector<bool> keep(components.size(), false);
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t index : faces[f])
            if (index < n) keep[faceComponent[f]] = true;
    std::vector<std::vector<size_t>> keptFaces;
    std::vector<std::vector<cv::Point2d>> keptUv;
    for (size_t f = 0; f < faces.size(); ++f) {
        if (!keep[faceComponent[f]]) continue;
        keptFaces.push_back(std::move(faces[f]));
        keptUv.push_back(std::move(uvMapping[f]));
    }
    faces.swap(keptFaces);
    uvMapping.swap(keptUv);
    // Vertices left unused by the dropped faces are removed, and face indices are renumbered to
    // match.
    removeUnreferencedVertices(mesh.vertices, mesh.faces, nullptr, nullptr);
}

}  // namespace vantor
