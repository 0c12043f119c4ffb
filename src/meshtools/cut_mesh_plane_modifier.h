// Cutting a mesh by a horizontal plane and closing the cut with a flat cap.
//
// `Meshing::CutMeshPlaneModifier` keeps the part of a triangle mesh strictly above
// z = cutLevel and closes every closed cut contour with a cap in the plane
// (`Meshing::fillHole`), which `Meshing::ModifyTriangulation` makes Delaunay and
// refines by longest-edge bisection. Optional: a vertical wall of height
// `cutThickness` between the cut and the cap, and extra pedestal outlines in the cap.
//
// Contours are doubly linked rings of `CutPoint` indices; the region to fill lies on
// the left of each ring followed through `next` (seen from +z). Cap triangles come
// out clockwise seen from +z (facing down), counter-clockwise with `flipCapWinding`.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <map>
#include <vector>

namespace vantor {
class Mesh;

// Middle of the widest vertex-free interval of z within [zmin, zmax] (vertices with z
// outside it are ignored); the middle of [zmin, zmax] when no vertex lies in it. Ties
// go to the lower end gap, then the upper end gap, then the lowest interior gap.
float findBestCutZ(const std::vector<cv::Point3f>& vertices, float zmin, float zmax);
}  // namespace vantor

namespace Meshing {

// One point of a cut contour in the plane.
struct CutPoint {
    float x = 0.f;
    float y = 0.f;         // sweep coordinate of the cap triangulation
    int type = -1;         // sweep class, -1 until classified
    int prev = -1;         // neighbouring contour points (-1: none)
    int next = -1;
    int vertexIndex = -1;  // mesh vertex at this point
    int spare = -1;        // unused
    int anchor = 0;        // scratch of the sweeps and of the triangulation
};

// Key of a crossing edge: its vertex above and its vertex below the plane.
struct IntPair {
    int above = 0;
    int below = 0;
};
// Orders by `below`, then by `above`.
bool operator<(const IntPair& a, const IntPair& b);

class CutMeshPlaneModifier {
public:
    struct Parameters {
        bool keepCutOrientation = false;  // with addPedestal: direction of cut and pedestal contours
        bool flipCapWinding = false;      // cap triangles counter-clockwise seen from +z
        bool addPedestal = false;         // pedestalContours become extra cap contours
        float cutLevel = 0.f;             // z of the cutting plane
        float cutThickness = 0.f;         // wall height; ignored when |t| <= 1e-5
        double minEdgeLength = 0.0;       // refinement never touches shorter shortest edges
        double maxEdgeLength = 0.0;       // longer edges are always refined
        double refineEdgeLength = 0.0;    // shape test applies from this longest edge on
        double qualityRatio = 0.3;        // too thin: ratio * circumradius > shortest edge
        cv::Point2d capUv;                // UV of every corner of cap and wall faces
        std::vector<std::vector<cv::Point3f>> pedestalContours;  // x and y used
    };

    // Keeps a pointer to `mesh` (which must outlive the modifier) and a copy of the
    // parameters whose three edge lengths are computed from the mesh.
    CutMeshPlaneModifier(vantor::Mesh& mesh, const Parameters& parameters, double maxEdgeFactor,
                         double refineEdgeFactor);
    ~CutMeshPlaneModifier();

    // Cuts the mesh in place. On a failed cap, or when nothing is left, the mesh stays
    // unchanged, "Cut mesh by plane failed!" is logged and every face is flagged as
    // surface. `cutSucceeded` holds what the cut returned.
    void run();

    // Builds the cut mesh into the (empty) output arrays. `newUvMapping` is null
    // exactly when `uvMapping` is. Returns false when the cap fails.
    bool cutMeshZ2(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                   const std::vector<std::vector<cv::Point2d>>* uvMapping, std::vector<cv::Point3f>& newVertices,
                   std::vector<std::vector<size_t>>& newFaces, std::vector<std::vector<cv::Point2d>>* newUvMapping,
                   std::vector<bool>* surfaceFaces);

    // Pedestal vertex lists of the last cut. Throws std::logic_error without
    // addPedestal, and std::exception (after an ERROR line) when there are none.
    std::vector<std::vector<size_t>>& getPedestalsContour();

    // Smallest edge length, and the two factors times the mean edge length (edges
    // counted once per face). A mesh without edges gives 0 and not-a-number.
    static void caclModifParams(const vantor::Mesh& mesh, double maxEdgeFactor, double refineEdgeFactor,
                                double& minEdge, double& maxEdge, double& refineEdge);

    // Keeps the vertices strictly above `level`, re-triangulates crossing faces and
    // fills `cutPoints` with the closed cut contours (open chains are dropped).
    void initializeCutPoints(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                             const std::vector<std::vector<cv::Point2d>>* uvMapping,
                             std::vector<cv::Point3f>& newVertices, std::vector<std::vector<size_t>>& newFaces,
                             std::vector<std::vector<cv::Point2d>>* newUvMapping, std::vector<CutPoint>& cutPoints,
                             bool naturalDirection, float level);

    // Index of the cut point of the edge (above, below); created with its vertex on
    // first request.
    static int getcutpointind(int above, int below, std::map<IntPair, int>& pointOfEdge,
                              std::vector<CutPoint>& cutPoints, std::vector<cv::Point3f>& newVertices, float x,
                              float y, float z);

    // Unlinks points that coincide with their predecessor; such a point is left with
    // an unset type, which makes the cap fail.
    static void removeExactSamePoints(std::vector<CutPoint>& cutPoints);

    std::vector<bool> surfaceFaces;  // per face after a run: true for the cut surface, false for the cap
    bool cutSucceeded = false;
    Parameters parameters;
    vantor::Mesh* mesh = nullptr;
    std::vector<std::vector<size_t>> pedestalsContour;
};

// Closes the closed contours of `cutPoints` with cap triangles appended to `faces`
// (see the file comment). Reads flipCapWinding, cutThickness, the refinement values
// and capUv of `parameters`. `uvMapping`, when given, has one entry per face and
// receives capUv for new faces; `surfaceFaces` receives true for mesh faces and false
// for cap faces. On false the arrays may be partly changed: callers discard them.
bool fillHole(CutMeshPlaneModifier::Parameters parameters, std::vector<CutPoint>& cutPoints,
              std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
              std::vector<std::vector<size_t>>* pedestalsContour, std::vector<std::vector<cv::Point2d>>* uvMapping,
              std::vector<bool>* surfaceFaces);

// Makes the cap triangulation `capFaces` Delaunay by edge flips and refines it by
// longest-edge bisection; mesh faces with a corner in the cap plane are split along
// with the outline edges they share. New vertices are appended to `vertices`.
bool ModifyTriangulation(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                         std::vector<std::vector<cv::Point2d>>* uvMapping, std::vector<std::vector<size_t>>& capFaces,
                         std::vector<std::vector<size_t>>* pedestalsContour, double minEdgeLength,
                         double maxEdgeLength, double refineEdgeLength, double qualityRatio);

// Raises the contours into a wall of height `thickness`: the points move to a new
// ring of vertices `thickness` above their old ones.
void addCutThickness(std::vector<CutPoint>& cutPoints, std::vector<cv::Point3f>& vertices,
                     std::vector<std::vector<size_t>>& faces, float thickness);

// Adds each outline as a contour at `level`; `lists` receives its vertex indices.
void addPedestalShape(const std::vector<std::vector<cv::Point3f>>& outlines, std::vector<std::vector<size_t>>& lists,
                      std::vector<CutPoint>& cutPoints, std::vector<cv::Point3f>& vertices, float level,
                      bool keepCutOrientation);

}  // namespace Meshing
