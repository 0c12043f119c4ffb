/*
 * Cleans and combines meshes. removeSmallFaces collapses each face whose edges are all short to a
 * new vertex at its centroid, rewiring neighbouring faces through a per-vertex face list, then
 * drops the collapsed and degenerate faces. removeDublicatedFaces drops both members of any pair
 * of faces whose edges all coincide and keeps the UV lists parallel. mergeMeshes packs two
 * textures side by side into one BGRA atlas, remaps the UVs into it and appends the second mesh.
 * It can also weld close vertices, reordering the blendshapes to match.
 */
#include "meshtools/face_cleanup.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "mesh/mesh.h"
#include "mesh/mesh_edges.h"
#include "meshtools/vertex_welding.h"

namespace vantor {

void removeSmallFaces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                      float smallEdgeLength) {
    // Lists the faces that use each vertex; each collapse appends an entry for its new vertex.
    std::vector<std::vector<size_t>> vertexFaces(vertices.size());
    for (size_t i = 0; i < faces.size(); ++i)
        for (size_t v : faces[i]) vertexFaces[v].push_back(i);

    std::vector<bool> small(faces.size(), false);
    for (size_t i = 0; i < faces.size(); ++i) {
        const std::vector<size_t>& face = faces[i];
        bool allShort = true;
        for (size_t j = 0; j < face.size() && allShort; ++j) {
            const cv::Point3f d = vertices[face[j]] - vertices[face[(j + 1) % face.size()]];
            const float len = static_cast<float>(std::sqrt(static_cast<double>(d.x) * d.x +
                                                           static_cast<double>(d.y) * d.y +
                                                           static_cast<double>(d.z) * d.z));
            // The loop stops at the first long edge: edges 0.1, 0.2 and 0.5 with a limit of 0.3
            // leave the face kept.
            allShort = len <= smallEdgeLength;
        }
        small[i] = allShort;
    }

    for (size_t i = 0; i < faces.size(); ++i) {
        // small was fixed before any collapse, so a face reshaped by an earlier collapse is still
        // judged by its original edge lengths.
        if (!small[i] || isFaceDegenerated(faces[i])) continue;
        const size_t t = vertices.size();
        cv::Point3f sum(0, 0, 0);
        std::vector<size_t> collected;
        for (size_t u : faces[i]) {
            sum += vertices[u];
            for (size_t f : vertexFaces[u]) {
                if (f == i) continue;
                // Only the first corner equal to u is renamed in each neighbour.
                for (size_t& corner : faces[f]) {
                    if (corner == u) {
                        corner = t;
                        collected.push_back(f);
                        break;
                    }
                }
            }
            // Cleared so that a later collapse through u finds no faces; those faces now reach t
            // through collected.
            vertexFaces[u].clear();
        }
        // Face list for the new vertex t, so a later collapse that involves t can rewire its
        // faces.
        vertexFaces.push_back(collected);
        vertices.push_back(sum * (1.f / static_cast<float>(faces[i].size())));
    }

    std::vector<std::vector<size_t>> kept;
    for (size_t i = 0; i < faces.size(); ++i)
        if (!small[i] && !isFaceDegenerated(faces[i])) kept.push_back(faces[i]);
    faces.swap(kept);
    removeUnreferencedVertices(vertices, faces);
}

void removeDublicatedFaces(std::vector<std::vector<size_t>>& faces, std::vector<std::vector<cv::Point2d>>* uvMapping) {
    std::vector<bool> keep(faces.size(), true);
    EdgeToFacesMap edgeMap;
    computeEdgeToFacesMap(faces, edgeMap);
    bool removed = false;
    // counts[f] tallies how many of face i's edges f shares. touched lists the faces with nonzero
    // counts so that only those are reset.
    std::vector<size_t> counts(faces.size(), 0);
    for (size_t i = 0; i < faces.size(); ++i) {
        const std::vector<size_t>& face = faces[i];
        const size_t n = face.size();
        std::vector<size_t> touched;
        for (size_t k = 0; k < n; ++k) {
            const size_t a = face[k], b = face[(k + 1) % n];
            const auto it = edgeMap.find(a < b ? EdgeKey(a, b) : EdgeKey(b, a));
            if (it == edgeMap.end()) continue;
            for (size_t f : it->second) {
                if (f == i) continue;
                if (counts[f] == 0) touched.push_back(f);
                ++counts[f];
            }
        }
        for (size_t f : touched) {
            // f shares every edge of i, as two triangles on the same three vertices do in either
            // winding; both are removed, not just one.
            if (counts[f] == n) {
                keep[i] = keep[f] = false;
                removed = true;
            }
            counts[f] = 0;
        }
    }
    // Nothing is rebuilt when no pair matched.
    if (!removed) return;
    std::vector<std::vector<size_t>> keptFaces;
    std::vector<std::vector<cv::Point2d>> keptUv;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (!keep[i]) continue;
        keptFaces.push_back(faces[i]);
        if (uvMapping) keptUv.push_back((*uvMapping)[i]);
    }
    faces.swap(keptFaces);
    if (uvMapping) uvMapping->swap(keptUv);
}

namespace {

void toBgra(cv::Mat& texture) {
    if (texture.type() == CV_8UC3) {
        cv::cvtColor(texture, texture, cv::COLOR_BGR2BGRA);
    } else if (texture.type() == CV_8UC1) {
        cv::cvtColor(texture, texture, cv::COLOR_GRAY2BGRA);
    }
}

}  // namespace

void mergeMeshes(Mesh& mesh, Mesh& otherMesh, bool normalizedUv, bool mergeVertices) {
    cv::Mat& texture = mesh.parametrization.texture;
    cv::Mat& otherTexture = otherMesh.parametrization.texture;
    // Both textures become 4-channel so they can copy into one CV_8UC4 atlas; other types are left
    // as they are.
    toBgra(texture);
    toBgra(otherTexture);
    const int width = texture.cols + otherTexture.cols;
    const int height = std::max(texture.rows, otherTexture.rows);

    if (!normalizedUv) {
        // Pixel UVs of the second mesh shift right by the first texture's width.
        for (auto& uvs : otherMesh.parametrization.uvMapping)
            for (cv::Point2d& uv : uvs) uv.x += texture.cols;
    } else {
        // Normalised UVs are rescaled to the atlas. Textures of 512x512 and 256x1024 give a
        // 768x1024 atlas: the first mesh's u is scaled by 2/3 and v by 1/2, and the second mesh's
        // u by 1/3 plus 2/3, with v unchanged.
        const float a = static_cast<float>(texture.cols) / static_cast<float>(width);
        const float rowsRatio = static_cast<float>(texture.rows) / static_cast<float>(height);
        const float otherCols = static_cast<float>(otherTexture.cols) / static_cast<float>(width);
        const float otherRows = static_cast<float>(otherTexture.rows) / static_cast<float>(height);
        for (auto& uvs : mesh.parametrization.uvMapping)
            for (cv::Point2d& uv : uvs) uv = cv::Point2d(uv.x * a, uv.y * rowsRatio);
        for (auto& uvs : otherMesh.parametrization.uvMapping)
            for (cv::Point2d& uv : uvs) uv = cv::Point2d(uv.x * otherCols + a, uv.y * otherRows);
    }

    // Atlas area not covered by either texture stays all zero.
    cv::Mat atlas = cv::Mat::zeros(height, width, CV_8UC4);
    texture.copyTo(atlas(cv::Rect(0, 0, texture.cols, texture.rows)));
    otherTexture.copyTo(atlas(cv::Rect(texture.cols, 0, otherTexture.cols, otherTexture.rows)));
    mesh.parametrization.texture = atlas;

    mesh.addMesh(otherMesh);

    if (mergeVertices) {
        mergeCloseVertices(mesh.vertices, mesh.faces);
        std::vector<size_t> newToOld;
        // newToOld is read as the old index of each remaining vertex, and every blendshape is
        // rebuilt through it to match the new vertex order.
        removeUnreferencedVertices(mesh.vertices, mesh.faces, nullptr, &newToOld);
        for (auto& shape : mesh.blendshapes) {
            std::vector<cv::Point3f> moved(newToOld.size());
            for (size_t k = 0; k < newToOld.size(); ++k) moved[k] = shape.second[newToOld[k]];
            shape.second.swap(moved);
        }
    }
}

}  // namespace vantor
