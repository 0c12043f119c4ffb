/*
 * Simplifies a textured mesh by edge collapse and then rebuilds the UVs of every corner. Before
 * simplifying, it records each distinct UV that every vertex carries across its faces. Afterwards,
 * each output face maps its vertices back to original vertices through originalIndices and picks
 * one recorded UV per corner. The combination picked is the one whose UV triangle has the shortest
 * longest edge.
 */
#include "stages/textured_simplification.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "core/check.h"
#include "core/records.h"
#include "mesh/mesh.h"
#include "meshtools/mesh_simplifier.h"

namespace vantor {

void simplifyMesh(Mesh& mesh, size_t targetFacesCount) {
    // Returns with the mesh untouched when no reduction is requested or possible.
    if (targetFacesCount == 0 || targetFacesCount >= mesh.faces.size()) return;
    auto& uvMapping = mesh.parametrization.uvMapping;
    CHECK(mesh.faces.size() == mesh.parametrization.uvMapping.size());

    // The distinct UVs of every vertex, in the order they are met.
    std::vector<std::vector<cv::Point2d>> vertexUvs(mesh.vertices.size());
    // UVs are compared exactly, so values differing in the last bit count as distinct. A vertex
    // used by no face keeps an empty list, and a face that reaches one fails the check below.
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        CHECK_EQ(uvMapping[f].size(), mesh.faces[f].size()) << "face " << f;
        for (size_t k = 0; k < mesh.faces[f].size(); ++k) {
            const size_t v = mesh.faces[f][k];
            CHECK_LT(v, mesh.vertices.size());
            const cv::Point2d& uv = uvMapping[f][k];
            auto& list = vertexUvs[v];
            if (std::none_of(list.begin(), list.end(), [&](const cv::Point2d& p) { return p.x == uv.x && p.y == uv.y; }))
                list.push_back(uv);
        }
    }

    const std::vector<SimplificationRule> rules{
        SimplificationRule(targetFacesCount, targetFacesCount, 1e-4f, std::numeric_limits<float>::max())};
    const std::vector<float> weights(mesh.vertices.size(), 1.0f);
    std::vector<std::vector<cv::Point3f>> outVertices;
    std::vector<std::vector<std::vector<size_t>>> outFaces;
    std::vector<std::vector<size_t>> originalIndices;
    Simplifier(true, 0.f, INT_MAX)
        .vmSimplifyMesh(mesh.vertices, weights, mesh.faces, rules, outVertices, outFaces, nullptr, &originalIndices,
                        &uvMapping);

    // Only level 0 of the outputs is read, matching the single rule passed in.
    mesh.faces = outFaces[0];
    std::vector<std::vector<cv::Point2d>> newUvMapping;
    newUvMapping.reserve(mesh.faces.size());
    const size_t faceSize = 3;
    for (size_t faceIndex = 0; faceIndex < mesh.faces.size(); ++faceIndex) {
        CHECK(outFaces[0][faceIndex].size() == faceSize);
        const auto& face = mesh.faces[faceIndex];
        // originalIndices[0] takes a vertex of the simplified mesh to the original vertex whose UV
        // list it uses.
        const auto& uvsA = vertexUvs[originalIndices[0][face[0]]];
        const auto& uvsB = vertexUvs[originalIndices[0][face[1]]];
        const auto& uvsC = vertexUvs[originalIndices[0][face[2]]];
        CHECK(!uvsA.empty() && !uvsB.empty() && !uvsC.empty());
        float best = std::numeric_limits<float>::max();
        std::vector<cv::Point2d> chosen{uvsA[0], uvsB[0], uvsC[0]};
        // Tries all |A|·|B|·|C| combinations and keeps the first one with the smallest longest
        // edge. Example: A has (0.99, 0.5) and (0.01, 0.5), B has (0.98, 0.5), C has (0.98, 0.52).
        // A's first UV gives a longest edge of about 0.022 and its second about 0.97, so (0.99,
        // 0.5) is kept.
        for (const auto& p : uvsA) {
            for (const auto& q : uvsB) {
                for (const auto& r : uvsC) {
                    const float longest = static_cast<float>(std::max({cv::norm(r - p), cv::norm(q - r), cv::norm(p - q)}));
                    if (longest < best) {
                        best = longest;
                        chosen = {p, q, r};
                    }
                }
            }
        }
        newUvMapping.push_back(chosen);
    }
    mesh.vertices = outVertices[0];
    // The old per-face UVs, which the simplifier received above, are dropped only here.
    uvMapping = std::move(newUvMapping);
}

}  // namespace vantor
