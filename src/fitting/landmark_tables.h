// Built-in landmark tables of the template topologies.
//
// Each table has one row per point of the 68-point facial landmark layout (row i is
// landmark i): a face index into the template mesh and three barycentric weights, one
// per corner of that face in the order of the face's vertex-index list. The landmark is
// w0 * V[face[0]] + w1 * V[face[1]] + w2 * V[face[2]]. Weights sum to 1 within float
// rounding; a weight may be slightly negative (the point lies just outside its face).
//
// The tables pin the template meshes' face order: the resource generator links this
// file and places each row's face on its facial feature, so the program and the
// templates it reads always agree.
#pragma once

#include <cstddef>
#include <limits>

namespace vantor {

struct LandmarkTableRow {
    size_t face;  // kNoLandmarkFace when the landmark has no place on the mesh
    float w0;
    float w1;
    float w2;
};

constexpr size_t kNoLandmarkFace = std::numeric_limits<size_t>::max();
constexpr size_t kLandmarkTableRows = 68;

enum class LandmarkTableKind {
    Nicp,    // the fitting template ("template_nicp.ply"); rows 0-17 and 26 have no face
    Mobile,  // the full template of "head/mobile"; every row has a face
    Legacy,  // the full template of "head/legacy"; every row has a face
};

// The kLandmarkTableRows rows of a table, in landmark order; static storage.
const LandmarkTableRow* landmarkTable(LandmarkTableKind kind);

}  // namespace vantor
