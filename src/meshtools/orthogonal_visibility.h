// Which faces of a triangle mesh are entirely unobstructed in an orthographic view
// along +z (a viewer at z = -infinity; x and y form the image plane, smaller z is
// nearer), found with a sweep line over x and an interval set over y.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace vantor {

// Axis-aligned box of a 2D polygon (u is x, v is y), tagged with a face number.
struct UVBoundingBox {
    UVBoundingBox() = default;
    // The box of the first `polygonVerticesNum` points (checked to be 3).
    UVBoundingBox(const std::vector<cv::Point2d>& polygon, const int& faceIndex);

    double minU = 0, minV = 0, maxU = 0, maxV = 0;
    int faceIndex = -1;
    static int polygonVerticesNum;
};

// A box's extent on the v axis.
struct VLineSegment {
    VLineSegment() = default;
    explicit VLineSegment(UVBoundingBox* box);
    UVBoundingBox* box = nullptr;
    double length = 0;
};

// A box entering (at minU) or leaving (at maxU) the sweep line.
struct UCoordinateEvent {
    bool isStart = true;
    double u = 0;
    VLineSegment* segment = nullptr;
};

// Smallest u first in a priority queue; no tie-break.
struct UCoordinateEventComparator {
    bool operator()(const UCoordinateEvent& a, const UCoordinateEvent& b) const { return a.u > b.u; }
};

struct IntervalComparator {
    bool operator()(const VLineSegment* a, const VLineSegment* b) const { return a->box->minV < b->box->minV; }
};

// The segments currently crossed by the sweep line. Does not own them.
class IntervalContainerNaive {
public:
    IntervalContainerNaive();
    void insertInterval(VLineSegment* segment);
    // False when the segment is not stored.
    bool deleteInterval(VLineSegment* segment);
    // Appends the stored segments whose v extent strictly overlaps `segment`'s.
    void findIntersections(VLineSegment* segment, std::vector<VLineSegment*>& out);

private:
    UVBoundingBox probeBox_;
    VLineSegment probe_;
    std::multiset<VLineSegment*, IntervalComparator> segments_;
    std::multiset<double, std::greater<double>> lengths_;
};

// Which of two overlapping triangles hides the other, from their planes (a, b, c, d):
// 0 t hides s, 1 s hides t, 2 and 4 both hidden (the planes cross inside the overlap,
// or a plane is seen edge-on), 3 neither. `sharedCorner` (may be null) holds the
// positions of one common corner in t and in s.
int checkTrianglesOcclusionByPlanes(const std::vector<cv::Point2d>& t, const cv::Vec4f& planeT,
                                    const std::vector<cv::Point2d>& s, const cv::Vec4f& planeS,
                                    std::pair<size_t, size_t>* sharedCorner);

// Adds 1 to the counter of every face that faces the viewer (normal z < 0) and that no
// other face hides. `alreadyCulledVertices` (one flag per vertex, may be null) culls
// the faces whose three corners are all flagged. Triangles only.
void computeOrthogonalVisibility(const std::vector<cv::Point3f>& vertices_camera,
                                 const std::vector<std::vector<size_t>>& faces,
                                 std::vector<size_t>& visibilityAccumulator,
                                 std::vector<bool>* alreadyCulledVertices = nullptr);

}  // namespace vantor
