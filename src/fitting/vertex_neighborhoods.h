// Vertex neighbourhoods of a mesh for the Laplacian-type solves: face adjacency plus,
// with a positive threshold, "proximity" links between vertices closer than the
// threshold that no face joins (vertices duplicated along texture seams, touching
// components such as eyes, teeth and head).
//
// Proximity links come from a hash grid of threshold-sized cells anchored at the
// origin; each vertex probes its own cell and the seven cells one step in the positive
// directions. Consequences callers rely on: a close pair inside one cell is found from
// both ends (each lists the other twice), a pair in cells that differ by 0 or +1 on
// every axis is found once, and a pair whose cells differ by +1 on one axis and -1 on
// another is not linked. "Close" means threshold > distance, the distance taken with
// single-precision differences and a double-precision root.
//
// Face indices must be smaller than the vertex count (not checked).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// The grid-cell hash and comparison (pcu::Hasher, pcu::Comparator) are the mesh
// tools' own, shared with the vertex welder.
#include "meshtools/vertex_welding.h"

// One list per vertex (the previous content is discarded). Each list holds first its
// face neighbours in ascending order (every edge key of the faces once; a polygon
// contributes all its vertex pairs), then its proximity neighbours in discovery order;
// a neighbour may occur more than once and every occurrence is a separate link. With a
// threshold > 0, face edges shorter than the threshold are left to the proximity pass.
// A threshold <= 0 or NaN gives face adjacency only; a face repeating an index then
// makes the vertex list itself.
void computeVerticesNeighborhoods(const std::vector<cv::Point3f>& vertices,
                                  const std::vector<std::vector<size_t>>& faces,
                                  std::vector<std::vector<size_t>>& verticesNeighborhoods, float threshold);

// Appends to `edges`: every edge key (a, b), a <= b, of the faces in ascending order
// (no length test, self pairs kept), then, with a threshold > 0, proximity pairs (j, n)
// with j < n between vertices of different vertex-connected face components (a vertex
// in no face may join any component, two such vertices are never joined).
void computeNeighborhoodsEdges(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                               std::vector<std::pair<size_t, size_t>>& edges, float threshold);
