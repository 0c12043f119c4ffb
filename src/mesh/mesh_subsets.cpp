// Cutting a mesh down by a vertex selection or a face selection.
#include <algorithm>
#include <limits>

#include "core/check.h"
#include "core/cv_assert.h"
#include "mesh/mesh.h"

namespace vantor {

namespace {

// Marks a vertex with no place in the output; it also ends the sorted removal list, so the cursor
// stops there.
const size_t kUnmapped = std::numeric_limits<size_t>::max();

// Element i of a CV_8UC1 matrix in row-major order, whatever its shape or continuity.
template <typename Visit>
void forEachMaskElement(const cv::Mat& mask, Visit visit) {
    size_t index = 0;
    for (int r = 0; r < mask.rows; ++r) {
        const uchar* row = mask.ptr<uchar>(r);
        for (int c = 0; c < mask.cols; ++c) visit(index++, row[c]);
    }
}

}  // namespace

void Mesh::getMeshSubset(cv::Mat verticesMask, Mesh& output) const {
    VANTOR_ASSERT(verticesMask.type() == CV_8UC1);
    output.clear();
    output.vertices.reserve(vertices.size());
    output.verticesNormals.reserve(verticesNormals.size());
    output.faces.reserve(faces.size());
    output.parametrization.uvMapping.reserve(parametrization.uvMapping.size());

    const bool withNormals = !verticesNormals.empty();
    // Kept vertices get consecutive new indices in their old order: mask 1,0,1 gives 0, unmapped,
    // 1. Vertices past the end of a shorter mask stay unmapped.
    std::vector<size_t> renumbering(vertices.size(), kUnmapped);
    forEachMaskElement(verticesMask, [&](size_t i, uchar value) {
        // note: a mask longer than the vertex list is not supported; its extra elements are ignored.
        if (value == 0 || i >= vertices.size()) return;
        renumbering[i] = output.vertices.size();
        output.vertices.push_back(vertices[i]);
        if (withNormals) output.verticesNormals.push_back(verticesNormals[i]);
    });

    const bool withUvs = !parametrization.uvMapping.empty();
    std::vector<size_t> face;
    for (size_t f = 0; f < faces.size(); ++f) {
        face.clear();
        bool kept = true;
        for (size_t v : faces[f]) {
            const size_t mapped = renumbering[v];
            // A face survives only if all its corners are kept; kUnmapped is above any new index,
            // so a dropped corner fails this test.
            if (mapped >= output.vertices.size()) {
                kept = false;
                break;
            }
            face.push_back(mapped);
        }
        if (!kept) continue;
        output.faces.push_back(face);
        // UV entries are per face, so they follow the faces that are kept.
        if (withUvs) output.parametrization.uvMapping.push_back(parametrization.uvMapping[f]);
    }
    output.parametrization.texture = parametrization.texture;
}

void Mesh::removeUnreferencedVertices(Mesh& output) const {
    CHECK(vertex2faces.size() == vertices.size());
    cv::Mat mask(static_cast<int>(vertices.size()), 1, CV_8UC1);
    // A vertex is kept when some face lists it; mask row i is vertex i.
    for (size_t i = 0; i < vertices.size(); ++i) mask.at<uchar>(static_cast<int>(i)) = vertex2faces[i].empty() ? 0 : 255;
    getMeshSubset(mask, output);
}

void Mesh::removeUnreferencedVertices() {
    Mesh result("");
    // getMeshSubset clears its output first, so the result is built in a separate mesh and then
    // assigned.
    removeUnreferencedVertices(result);
    *this = result;
}

void Mesh::getMeshSubsetFromFaces(const std::vector<size_t>& facesIndices, Mesh& output) const {
    // All vertices are kept, including those that no selected face uses; faces come in the given
    // order, and a repeated index gives a repeated face.
    output = *this;
    output.faces.clear();
    output.parametrization.uvMapping.clear();
    const bool withUvs = !parametrization.uvMapping.empty();
    for (size_t index : facesIndices) {
        output.faces.push_back(faces[index]);
        if (withUvs) output.parametrization.uvMapping.push_back(parametrization.uvMapping[index]);
    }
    output.fillVertex2faces();
}

void Mesh::getMeshSubsetFromFaces(const std::vector<bool>& facesFlags, Mesh& output) const {
    std::vector<size_t> indices;
    for (size_t i = 0; i < facesFlags.size(); ++i) {
        if (facesFlags[i]) indices.push_back(i);
    }
    getMeshSubsetFromFaces(indices, output);
}

void Mesh::getMeshSubsetFromFaces(const cv::Mat& facesMask, Mesh& output) const {
    CHECK(facesMask.type() == CV_8UC1);
    CHECK_EQ(facesMask.total(), faces.size());
    std::vector<bool> flags(faces.size(), false);
    forEachMaskElement(facesMask, [&](size_t i, uchar value) { flags[i] = value != 0; });
    getMeshSubsetFromFaces(flags, output);
}

void Mesh::removeFacesFromMesh(const std::vector<size_t>& facesIndices, Mesh& output) const {
    output = *this;
    output.faces.clear();
    output.parametrization.uvMapping.clear();
    std::vector<size_t> removed = facesIndices;
    std::sort(removed.begin(), removed.end());
    // The sentinel lets the walk read removed[cursor] without a bounds check; indices at or past
    // the face count are never reached and are ignored.
    removed.push_back(kUnmapped);
    const bool withUvs = !parametrization.uvMapping.empty();
    size_t cursor = 0;
    for (size_t j = 0; j < faces.size(); ++j) {
        // This is a merge walk over two sorted sequences. For example, with five faces the removal
        // list {3,1,3} sorts to {1,3,3,sentinel}, and faces 0, 2 and 4 are kept.
        if (j == removed[cursor]) {
            // Repeated indices are all consumed here, so a face listed twice is removed once.
            while (removed[cursor] == j) ++cursor;
            continue;
        }
        output.faces.push_back(faces[j]);
        if (withUvs) output.parametrization.uvMapping.push_back(parametrization.uvMapping[j]);
    }
    output.fillVertex2faces();
    // Edge data is rebuilt only if the source mesh had it.
    if (!faces2edge.empty()) output.findEdgesFast(false);
}

void Mesh::removeFacesFromMesh(const std::vector<bool>& facesFlags, Mesh& output) const {
    std::vector<size_t> indices;
    for (size_t i = 0; i < facesFlags.size(); ++i) {
        if (facesFlags[i]) indices.push_back(i);
    }
    removeFacesFromMesh(indices, output);
}

void Mesh::removeFacesFromMesh(const std::vector<size_t>& facesIndices) {
    Mesh result("");
    removeFacesFromMesh(facesIndices, result);
    *this = result;
}

void Mesh::removeFacesFromMesh(const std::vector<bool>& facesFlags) {
    Mesh result("");
    removeFacesFromMesh(facesFlags, result);
    *this = result;
}

void Mesh::getFacesOnPlaneOrBelow(const cv::Vec4f& plane, std::vector<bool>* facesFlags, Mesh* subMesh,
                                  float threshold, bool allVertices) const {
    std::vector<bool> below(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) {
        const cv::Point3f& p = vertices[i];
        const double value = (static_cast<double>(plane[0]) * p.x + static_cast<double>(plane[1]) * p.y) +
                             static_cast<double>(plane[2]) * p.z + plane[3];
        // A vertex counts as below only when its plane value is strictly less than threshold. With
        // plane (0,0,1,0) and threshold 0, z = -1 is below but z = 0 is not, so a positive
        // threshold is needed to take points on the plane.
        below[i] = threshold > value;
    }
    // With allVertices a face is flagged only if every corner is below; otherwise it is flagged if
    // any corner is. A face with no corners keeps the initial value.
    std::vector<bool> flags(faces.size(), allVertices);
    for (size_t f = 0; f < faces.size(); ++f) {
        for (size_t v : faces[f]) {
            if (below[v] != allVertices) {
                flags[f] = !allVertices;
                break;
            }
        }
    }
    if (facesFlags) *facesFlags = flags;
    if (subMesh) getMeshSubsetFromFaces(flags, *subMesh);
}

}  // namespace vantor
