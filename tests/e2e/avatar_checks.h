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

// A similarity (2x3 CV_64F, moving image -> fixed image) refined from `initial` so that
// the grey `moving` (CV_8UC1) lines up best with the grey `fixed` (CV_8UC1) inside
// `mask` (CV_8UC1, fixed's size): a coarse-to-fine search over a uniform scale about the
// mask's centroid (within 1 +- `scaleRange`) and a shift (within +- `shiftRange` pixels
// of `fixed` on each axis), keeping the candidate of largest masked correlation.
// Candidates under which `movingCoverage` (CV_8UC1, moving's size; non-zero where
// moving shows something) leaves more than a tenth of the mask uncovered are not
// taken. `correlation` is that of the result (0 when no candidate was taken, which
// leaves `initial`).
struct Registration {
    cv::Mat transform;
    double correlation = 0;
};
Registration refineRegistration(const cv::Mat& fixed, const cv::Mat& moving, const cv::Mat& movingCoverage,
                                const cv::Mat& mask, const cv::Mat& initial, double shiftRange, double scaleRange);

// Geometry of a face from its 68 landmarks in the usual order (0-16 jaw, 27-35 nose
// with the tip at 30, 36-41 and 42-47 the eyes) in a frame with x across the face and
// +z toward the viewer.
//
// The centre of one eye (the mean of its six landmarks) minus the centre of the other
// mirrored about the face's mid plane (x = mean x of the nose bridge, the nose tip and
// the chin): zero for symmetric eyes; NaN when a landmark used is NaN or there are
// not 68.
cv::Point3f eyeAsymmetry(const std::vector<cv::Point3f>& landmarks);
// Whether the frontmost vertex (largest z) of the face region (within the landmarks' x
// and y extent) lies on the nose: across between the nose wings (31 and 35), and
// between the top of the bridge (27) and the bottom of the nose (33) with y up.
// False for fewer than 68 landmarks, a NaN one used, or no vertex in the region.
bool frontmostPointOnNose(const std::vector<cv::Point3f>& landmarks, const std::vector<cv::Point3f>& vertices);

// Mean colour of the pixels of `image` within `radius` of any of `points` (and inside
// the image); NaN channels when no pixel is taken.
cv::Scalar meanColourAround(const cv::Mat& image, const std::vector<cv::Point2f>& points, int radius);
// The largest per-channel absolute difference of two colours (NaN stays NaN).
double colourDistance(const cv::Scalar& a, const cv::Scalar& b);

// The texels of `image` (8-bit, three channels) under `mask` (8-bit, same size;
// non-zero marks a texel) against one colour: how many there are and how many differ
// from `colour` by more than `tolerance` in some channel.
struct ColourUnderMask {
    size_t texels = 0;
    size_t offColour = 0;
};
ColourUnderMask colourUnderMask(const cv::Mat& image, const cv::Mat& mask, const cv::Scalar& colour, double tolerance);

// How much fine detail an edited image keeps of the original's, apart for smooth and for
// busy parts of the original: the root mean square of the edited grey high-pass (the
// grey image minus its Gaussian blur of sigma 2 pixels) over the original's, taken
// over the pixels whose 21 x 21 neighbourhood in the original has a grey standard
// deviation above 0 and below 20 (fine grain: skin, soft shading), and over those where
// it is 40 or more (strong edges). 1 for an unchanged image. Both 8-bit BGR of one size;
// NaN for a class that the original lacks or where it has no detail.
struct DetailKept {
    double fineGrain = 0;
    double strongEdges = 0;
};
DetailKept detailKept(const cv::Mat& original, const cv::Mat& edited);

// How many vertices of a level of detail are not the model's own: those farther than
// `tolerance` from the model's vertex of the same index (or not finite), and those
// one list has beyond the other. 0 when the level shares the model's vertex array.
size_t unsharedVertices(const std::vector<cv::Point3f>& model, const std::vector<cv::Point3f>& level,
                        float tolerance);

// An edge as the positions of its two ends, the smaller (by x, then y, then z) first.
struct PositionEdge {
    cv::Point3f a, b;
};
// The edges used by exactly one face, counted on positions: vertices at identical
// positions are one vertex, so a mesh split along its UV seams is whole again. Sorted.
std::vector<PositionEdge> borderEdgesOnPositions(const std::vector<cv::Point3f>& vertices,
                                                 const std::vector<std::vector<size_t>>& faces);
// The border edges of `mesh` (on positions) that are not border edges of `reference`:
// none when every border of a level of detail is a border of its model, three for a
// T-junction (the long edge and the two short ones beside the vertex it skips).
std::vector<PositionEdge> bordersNotInReference(const std::vector<cv::Point3f>& meshVertices,
                                                const std::vector<std::vector<size_t>>& meshFaces,
                                                const std::vector<cv::Point3f>& referenceVertices,
                                                const std::vector<std::vector<size_t>>& referenceFaces);

// How many vertices a blendshape moves by more than `threshold` (Euclidean) outside
// the allowed region (`inRegion`, one flag per vertex). Both position lists have the
// region's size.
size_t movedOutsideRegion(const std::vector<cv::Point3f>& neutral, const std::vector<cv::Point3f>& target,
                          const std::vector<bool>& inRegion, float threshold);

// Where a haircut lies against a head surface (a triangle mesh with outward faces):
// the largest distance of a haircut vertex from the head's nearest vertex, and the
// smallest signed distance to that vertex along its normal (negative inside).
struct HaircutPlacement {
    double farthest = 0;
    double deepest = 0;
};
HaircutPlacement haircutPlacement(const std::vector<cv::Point3f>& haircut, const std::vector<cv::Point3f>& head,
                                  const std::vector<std::vector<size_t>>& headFaces);

}  // namespace e2e
