/*
 * Index bookkeeping for welding, pruning and splitting mesh vertices. Each operation first checks
 * companion array sizes, builds per-vertex data (grid buckets, used flags, distinct UVs), decides
 * a target index for each old vertex, and then rewrites face indices through that mapping while
 * vertex and companion arrays are moved, cut or extended in step. mergeSameVertices finds
 * candidates through a hash map keyed by integer grid cells using pcu::Hasher and pcu::Comparator;
 * the UV splitters share addDistinct and findCopy.
 */
#include "meshtools/vertex_welding.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/check.h"

namespace pcu {

size_t Hasher::operator()(const cv::Point3_<int>& cell) const {
    // Wrapping 32-bit arithmetic, done on unsigned values to keep it defined.
    const uint32_t h = static_cast<uint32_t>(cell.x) * 1000000u + static_cast<uint32_t>(cell.y) * 1000u +
                       static_cast<uint32_t>(cell.z);
    // Going through int32_t sign-extends, so the result equals that of the signed formula; cell
    // (1, 2, 3) hashes to 1002003.
    return static_cast<size_t>(static_cast<int32_t>(h));
}

}  // namespace pcu

namespace vantor {
namespace {

// Cell coordinate of one component; values beyond the int range (and NaN) land in a
// border cell, which only costs comparisons since equal coordinates still share it.
int cellCoordinate(float value, float cellSize) {
    // floor rather than truncation keeps cells one cellSize wide across zero: with size 1, -0.5 is
    // cell -1 and 0.5 is cell 0. The negated comparisons send NaN to the minimum.
    const double c = std::floor(static_cast<double>(value) / static_cast<double>(cellSize));
    if (!(c > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (!(c < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(c);
}

// Exact float equality: NaN never matches, and -0 equals +0.
bool samePosition(const cv::Point3f& a, const cv::Point3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

void setIdentity(std::vector<size_t>* map, size_t n) {
    if (!map) return;
    map->resize(n);
    for (size_t i = 0; i < n; ++i) (*map)[i] = i;
}

}  // namespace

bool isFaceDegenerated(const std::vector<size_t>& face) {
    const size_t n = face.size();
    for (size_t i = 0; i < n; ++i) {
        // The modulo makes the last corner compare with the first; a one-index face compares with
        // itself and counts as degenerate.
        if (face[i] == face[(i + 1) % n]) return true;
    }
    return false;
}

void removeUnreferencedVertices(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                                std::vector<float>* verticesWeights, std::vector<size_t>* newToOldIndices) {
    if (verticesWeights) CHECK_EQ(verticesWeights->size(), vertices.size());
    std::vector<bool> used(vertices.size(), false);
    for (const std::vector<size_t>& face : faces) {
        for (size_t index : face) used[index] = true;
    }
    if (newToOldIndices) newToOldIndices->clear();

    std::vector<cv::Point3f> newVertices;
    std::vector<float> newWeights;
    // Entries for unused vertices stay 0 and are never read, since no face refers to them.
    std::vector<size_t> oldToNew(vertices.size(), 0);
    newVertices.reserve(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) {
        if (!used[i]) continue;
        oldToNew[i] = newVertices.size();
        newVertices.push_back(vertices[i]);
        if (verticesWeights) newWeights.push_back((*verticesWeights)[i]);
        if (newToOldIndices) newToOldIndices->push_back(i);
    }
    // With every vertex used, the inputs stay as they are, and the loop has already filled
    // newToOldIndices with the identity.
    if (newVertices.size() == vertices.size()) return;

    vertices.swap(newVertices);
    if (verticesWeights) verticesWeights->swap(newWeights);
    for (std::vector<size_t>& face : faces) {
        for (size_t& index : face) index = oldToNew[index];
    }
}

void mergeSameVertices(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces, float cellSize,
                       std::vector<std::vector<cv::Point2d>>* uvMapping, std::vector<size_t>* oldToNewIndices,
                       std::vector<size_t>* newToOldIndices) {
    if (uvMapping) CHECK_EQ(faces.size(), uvMapping->size());
    const size_t n = vertices.size();

    // Candidates: vertices of one grid cell, in ascending index order.
    std::unordered_map<cv::Point3_<int>, std::vector<size_t>, pcu::Hasher, pcu::Comparator> cells;
    // Indices are pushed in ascending order, so each cell list starts sorted.
    for (size_t i = 0; i < n; ++i) {
        const cv::Point3f& p = vertices[i];
        const cv::Point3_<int> cell(cellCoordinate(p.x, cellSize), cellCoordinate(p.y, cellSize),
                                    cellCoordinate(p.z, cellSize));
        cells[cell].push_back(i);
    }

    // Representatives: a merged vertex is swapped behind the live part of its list, so
    // the list's live part always starts with unmerged vertices.
    std::vector<size_t> representative(n);
    for (size_t i = 0; i < n; ++i) representative[i] = i;
    size_t survivors = n;
    for (auto& entry : cells) {
        std::vector<size_t>& list = entry.second;
        size_t m = list.size();
        for (size_t p = 0; p + 1 < m; ++p) {
            // r lies in the live part, so it is never merged later; every merged vertex points at
            // an unmerged one, and one lookup in representative is enough.
            const size_t r = list[p];
            size_t q = p + 1;
            while (q < m) {
                if (samePosition(vertices[list[q]], vertices[r])) {
                    representative[list[q]] = r;
                    --m;
                    --survivors;
                    // The entry swapped into place q has not been compared yet, so q stays put.
                    std::swap(list[q], list[m]);
                } else {
                    ++q;
                }
            }
        }
    }

    // Without merges, even faces that are already degenerate are kept.
    if (survivors == n) {
        setIdentity(oldToNewIndices, n);
        setIdentity(newToOldIndices, n);
        return;
    }

    // Compaction: survivors at or beyond `survivors` fill the free places below it,
    // both taken in ascending order.
    std::vector<size_t> position(n);
    for (size_t i = 0; i < n; ++i) position[i] = i;
    size_t freeSlot = 0;
    // Merged vertices below survivors are exactly as many as the survivors at or above it, so each
    // such survivor finds a slot. For n = 5 with vertex 1 merged into 0: survivors = 4, vertex 4
    // moves to slot 1, and finalIndex becomes 0, 0, 2, 3, 1.
    for (size_t i = survivors; i < n; ++i) {
        if (representative[i] != i) continue;
        while (representative[freeSlot] == freeSlot) ++freeSlot;
        position[i] = freeSlot;
        vertices[freeSlot] = vertices[i];
        ++freeSlot;
    }
    std::vector<size_t> finalIndex(n);
    for (size_t i = 0; i < n; ++i) finalIndex[i] = position[representative[i]];

    // Faces: renumber; a degenerate face is replaced by the last unvisited one.
    size_t end = faces.size();
    size_t k = 0;
    while (k < end) {
        // Renumbering happens on visit: faces at or beyond end are not renumbered yet, so a face
        // swapped in at k is renumbered on the next pass, while the swapped-out degenerate face is
        // cut.
        for (size_t& index : faces[k]) index = finalIndex[index];
        if (isFaceDegenerated(faces[k])) {
            --end;
            std::swap(faces[k], faces[end]);
            if (uvMapping) std::swap((*uvMapping)[k], (*uvMapping)[end]);
        } else {
            ++k;
        }
    }
    faces.resize(end);
    if (uvMapping) uvMapping->resize(end);

    if (newToOldIndices) {
        newToOldIndices->assign(survivors, 0);
        // Ascending i lets the last write win, so each output index maps back to the largest input
        // index of its group.
        for (size_t i = 0; i < n; ++i) (*newToOldIndices)[finalIndex[i]] = i;
    }
    if (oldToNewIndices) *oldToNewIndices = finalIndex;
    // Cut only now, after compaction has copied the survivors beyond this size downwards.
    vertices.resize(survivors);
}

void mergeCloseVertices(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces) {
    const size_t unset = std::numeric_limits<size_t>::max();
    const size_t n = vertices.size();
    std::vector<size_t> target(n, unset);
    for (size_t k = 0; k < n; ++k) {
        // A vertex already assigned to a group never starts a group, so each target names the
        // group's smallest index and needs only one lookup.
        if (target[k] != unset) continue;
        for (size_t j = k + 1; j < n; ++j) {
            if (target[j] == unset && samePosition(vertices[j], vertices[k])) target[j] = k;
        }
    }
    for (std::vector<size_t>& face : faces) {
        for (size_t& index : face) {
            // Vertices keep their places; faces that now repeat an index are kept.
            if (target[index] != unset) index = target[index];
        }
    }
}

namespace {

// Appends `uv` to `list` unless an equal value is already there.
template <typename UV>
void addDistinct(std::vector<UV>& list, const UV& uv) {
    // Linear scan with exact comparison; each NaN UV is appended as new.
    for (const UV& known : list) {
        if (known.x == uv.x && known.y == uv.y) return;
    }
    list.push_back(uv);
}

// Position of `uv` among the second and later entries of `list`, or 0.
template <typename UV>
size_t findCopy(const std::vector<UV>& list, const UV& uv) {
    // Starts at 1 because entry 0 is the UV that stays on the vertex itself; a result of 0
    // therefore leaves the corner unchanged.
    for (size_t l = 1; l < list.size(); ++l) {
        if (list[l].x == uv.x && list[l].y == uv.y) return l;
    }
    return 0;
}

}  // namespace

void splitVerticesByUvMapping(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                              const std::vector<std::vector<cv::Point2d>>& uvMapping,
                              std::vector<std::vector<cv::Point3f>>* verticesArray,
                              std::vector<size_t>* newToOldIndices) {
    CHECK_EQ(faces.size(), uvMapping.size());
    if (verticesArray) {
        for (size_t j = 0; j < verticesArray->size(); ++j) CHECK_EQ((*verticesArray)[j].size(), vertices.size());
    }
    const size_t n = vertices.size();
    // Identity for the input vertices; one entry per copy is appended below.
    setIdentity(newToOldIndices, n);

    std::vector<std::vector<cv::Point2d>> vertexUvs(n);
    for (size_t f = 0; f < faces.size(); ++f) {
        // UVs are collected in face order, so the first UV met stays with the input vertex.
        for (size_t k = 0; k < faces[f].size(); ++k) addDistinct(vertexUvs[faces[f][k]], uvMapping[f][k]);
    }

    std::vector<std::vector<size_t>> copies(n);
    for (size_t v = 0; v < n; ++v) {
        copies[v].push_back(v);
        for (size_t l = 1; l < vertexUvs[v].size(); ++l) {
            copies[v].push_back(vertices.size());
            const cv::Point3f copy = vertices[v];
            vertices.push_back(copy);
            if (newToOldIndices) newToOldIndices->push_back(v);
            if (verticesArray) {
                for (std::vector<cv::Point3f>& array : *verticesArray) {
                    const cv::Point3f value = array[v];
                    array.push_back(value);
                }
            }
        }
    }

    for (size_t f = 0; f < faces.size(); ++f) {
        for (size_t k = 0; k < faces[f].size(); ++k) {
            const size_t v = faces[f][k];
            const size_t l = findCopy(vertexUvs[v], uvMapping[f][k]);
            // For a vertex 7 met with UV A, then B, then A again: one copy is appended, the corner
            // with B moves to it, and both corners with A keep 7.
            if (l > 0) faces[f][k] = copies[v][l];
        }
    }
}

std::vector<std::vector<size_t>> splitVerticesByUvMapping(std::vector<float>& vertices,
                                                          std::vector<std::vector<size_t>>& faces,
                                                          const std::vector<float>& uvs,
                                                          std::vector<std::vector<float>>* verticesArray) {
    if (verticesArray) {
        for (size_t j = 0; j < verticesArray->size(); ++j) CHECK_EQ((*verticesArray)[j].size(), vertices.size());
    }
    const size_t n = vertices.size() / 3;
    auto cornerUv = [&](size_t f, size_t k) { return cv::Point2f(uvs[6 * f + 2 * k], uvs[6 * f + 2 * k + 1]); };

    std::vector<std::vector<cv::Point2f>> vertexUvs(n);
    for (size_t i = 0; i < faces.size(); ++i) {
        // The triangle check sits in the gathering loop, before any array is changed.
        CHECK_EQ(faces[i].size(), 3);
        for (size_t k = 0; k < 3; ++k) addDistinct(vertexUvs[faces[i][k]], cornerUv(i, k));
    }

    std::vector<std::vector<size_t>> copies(n);
    for (size_t v = 0; v < n; ++v) {
        copies[v].push_back(v);
        for (size_t l = 1; l < vertexUvs[v].size(); ++l) {
            // The copy index counts vertices of three floats each, so it is the float count
            // divided by 3.
            copies[v].push_back(vertices.size() / 3);
            for (size_t c = 0; c < 3; ++c) {
                const float value = vertices[3 * v + c];
                vertices.push_back(value);
            }
            if (verticesArray) {
                // Each extra array has one float per vertex float (checked above), so it is copied
                // three values at a time.
                for (std::vector<float>& array : *verticesArray) {
                    for (size_t c = 0; c < 3; ++c) {
                        const float value = array[3 * v + c];
                        array.push_back(value);
                    }
                }
            }
        }
    }

    for (size_t f = 0; f < faces.size(); ++f) {
        for (size_t k = 0; k < 3; ++k) {
            const size_t v = faces[f][k];
            const size_t l = findCopy(vertexUvs[v], cornerUv(f, k));
            if (l > 0) faces[f][k] = copies[v][l];
        }
    }
    return copies;
}

}  // namespace vantor
