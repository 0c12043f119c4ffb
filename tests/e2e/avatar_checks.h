// Checks of a finished avatar as a user would make them, independent of the program's
// own mesh code: they read plain vertex and face arrays, the program's printed output
// and images, so a fault in the mesh module cannot hide itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace e2e {

// What is wrong or notable about a polygon mesh. Faces are lists of vertex indices.
struct MeshSanity {
    size_t nonFiniteVertices = 0;   // a coordinate that is NaN or infinite
    size_t indicesOutOfRange = 0;   // corner indices >= the vertex count
    size_t degenerateFaces = 0;     // fewer than three distinct corners, or zero area
    size_t nonManifoldEdges = 0;    // undirected edges used by more than two faces
    size_t misorientedEdges = 0;    // edges two faces walk in the same direction
    size_t boundaryEdges = 0;       // edges used by one face only
    size_t components = 0;          // face-connected components (through shared vertices)

    bool sound() const {
        return nonFiniteVertices == 0 && indicesOutOfRange == 0 && degenerateFaces == 0 && nonManifoldEdges == 0 &&
               misorientedEdges == 0;
    }
    std::string describe() const;
};

MeshSanity checkMeshSanity(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces);

// The progress fractions a run printed ("Progress: 53%" lines), in order, as fractions.
std::vector<double> progressValues(const std::string& programOutput);

// The progress sequence a run must print for each road through the pipeline, as the
// program prints it (percent rounded as the front end does).
enum class PipelineRoad { NoTemplate, FittingPath, MergePath };
std::vector<double> expectedProgress(PipelineRoad road);

// The per-channel standard deviation of an 8-bit image (0 for an empty one).
cv::Scalar channelSpread(const cv::Mat& image);

// Normalised cross-correlation of two grey images of one size, over the pixels where
// `mask` (8-bit, same size) is non-zero; in [-1, 1], 0 when either side is flat.
double maskedCorrelation(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask);

}  // namespace e2e
