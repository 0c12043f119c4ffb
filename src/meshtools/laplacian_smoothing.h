// Uniform (umbrella) Laplacian smoothing and one-ring neighbour lists.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

// Moves every vertex to the plain mean of its neighbours (vertices sharing a face with
// it), `iterations` times; each pass reads only the previous pass's positions, so the
// result does not depend on the vertex order. With `fixBorder`, vertices of edges that
// lie in exactly one face keep their places. Vertices in no face never move. A face
// naming a vertex twice makes it its own neighbour. Logs INFO "Laplacian smoothing..."
// and "done.".
void LaplacianSmooth(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     size_t iterations, bool fixBorder);

// Appends to each vertex's list its distinct face-mates in ascending order. The caller
// sizes `neighborhoods` (at least the largest face index + 1 lists); it is neither
// cleared nor resized.
void computeVerticesNeighborhoods(const std::vector<std::vector<size_t>>& faces,
                                  std::vector<std::vector<size_t>>& neighborhoods);

}  // namespace vantor
