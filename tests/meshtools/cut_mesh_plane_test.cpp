/*
 * Tests for cutting a mesh with the horizontal plane z = cutLevel and the related helpers. The
 * modifier keeps the part at or above the plane, marks its faces in surfaceFaces and closes the
 * section with a downward-facing cap. The cap is built by fillHole from CutPoint contours linked
 * through prev/next, and ModifyTriangulation then refines it. Helper builders make closed,
 * outward-facing cylinders, spheres, octahedra and cubes. Checkers confirm watertightness, cap
 * orientation and area in the xy projection, and the shape bounds of cap triangles. Further tests
 * cover the cut-level choice, the edge-length statistics, edge-key ordering, pedestal outlines and
 * thick caps.
 */
#include "meshtools/cut_mesh_plane_modifier.h"

#include "mesh/mesh.h"
#include "meshtools_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace {

using Meshing::CutMeshPlaneModifier;
using Meshing::CutPoint;
using meshtools_test::Faces;

// Only the level and quality ratio are set; every other field keeps its default, including the
// edge lengths that fillHole tests set by hand.
CutMeshPlaneModifier::Parameters defaultParameters(float level) {
    CutMeshPlaneModifier::Parameters p;
    p.cutLevel = level;
    p.qualityRatio = 0.3;
    return p;
}

// Closed indexed cylinder around the z axis from z0 to z1, with a centre vertex in
// each end disc; outward-facing (counter-clockwise seen from outside).
void closedCylinder(size_t segments, size_t rows, float radius, float z0, float z1, std::vector<cv::Point3f>& v,
                    Faces& f) {
    // Builds rows + 1 rings of `segments` vertices; at() wraps s, so the last quad of a ring
    // closes back to segment 0.
    v.clear();
    f.clear();
    for (size_t r = 0; r <= rows; ++r) {
        const float z = z0 + (z1 - z0) * float(r) / float(rows);
        for (size_t s = 0; s < segments; ++s) {
            const double phi = 2.0 * M_PI * double(s) / double(segments);
            v.emplace_back(float(radius * std::cos(phi)), float(radius * std::sin(phi)), z);
        }
    }
    auto at = [&](size_t r, size_t s) { return r * segments + s % segments; };
    for (size_t r = 0; r < rows; ++r)
        for (size_t s = 0; s < segments; ++s) {
            f.push_back({at(r, s), at(r, s + 1), at(r + 1, s + 1)});
            f.push_back({at(r, s), at(r + 1, s + 1), at(r + 1, s)});
        }
    // Both end discs are fans around a centre vertex; the bottom fan runs the other way so that it
    // faces down.
    const size_t bottom = v.size();
    v.emplace_back(0.f, 0.f, z0);
    const size_t top = v.size();
    v.emplace_back(0.f, 0.f, z1);
    for (size_t s = 0; s < segments; ++s) {
        f.push_back({bottom, at(0, s + 1), at(0, s)});
        f.push_back({top, at(rows, s), at(rows, s + 1)});
    }
}

// Closed indexed latitude-longitude sphere, outward-facing.
void closedSphere(size_t rings, size_t segments, float radius, std::vector<cv::Point3f>& v, Faces& f) {
    v.clear();
    f.clear();
    // The north pole is index 0, then rings - 1 latitude rings, then the south pole last; at()
    // maps ring i, which starts at 1, to its block.
    v.emplace_back(0.f, 0.f, radius);
    for (size_t i = 1; i < rings; ++i)
        for (size_t j = 0; j < segments; ++j) v.push_back(meshtools_test::spherePoint(i, j, rings, segments, radius));
    v.emplace_back(0.f, 0.f, -radius);
    const size_t south = v.size() - 1;
    auto at = [&](size_t i, size_t j) { return 1 + (i - 1) * segments + j % segments; };
    for (size_t j = 0; j < segments; ++j) f.push_back({0, at(1, j), at(1, j + 1)});
    for (size_t i = 1; i + 1 < rings; ++i)
        for (size_t j = 0; j < segments; ++j) {
            f.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            f.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    for (size_t j = 0; j < segments; ++j) f.push_back({south, at(rings - 1, j + 1), at(rings - 1, j)});
}

// Regular octahedron with unit half-diagonals.
void octahedron(std::vector<cv::Point3f>& v, Faces& f) {
    // Four faces meet at the top apex 4 and four at the bottom apex 5; swapping the order of the
    // equator pair keeps the bottom faces pointing outward.
    v = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    f.clear();
    for (size_t i = 0; i < 4; ++i) {
        f.push_back({i, (i + 1) % 4, 4});
        f.push_back({(i + 1) % 4, i, 5});
    }
}

// Unit cube [-1, 1]^3, outward-facing.
void cube(std::vector<cv::Point3f>& v, Faces& f) {
    v.clear();
    // Bits 0, 1 and 2 of i choose -1 or +1 for x, y and z in turn.
    for (int i = 0; i < 8; ++i) v.emplace_back(i & 1 ? 1.f : -1.f, i & 2 ? 1.f : -1.f, i & 4 ? 1.f : -1.f);
    f = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
         {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
}

// Closed means oriented manifold with every edge in exactly two faces; edgeUse keys each edge by
// its sorted vertex pair.
bool isWatertight(const Faces& faces) {
    if (!meshtools_test::isOrientedManifold(faces)) return false;
    for (const auto& use : meshtools_test::edgeUse(faces))
        if (use.second != 2) return false;
    return true;
}

// Signed area in the xy projection, positive when the corners run counter-clockwise seen from +z;
// for example (0,0), (1,0), (0,1) gives 0.5.
double signedArea(const std::vector<cv::Point3f>& v, const std::vector<size_t>& f) {
    const cv::Point3f& a = v[f[0]];
    const cv::Point3f& b = v[f[1]];
    const cv::Point3f& c = v[f[2]];
    return 0.5 * ((double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x));
}

// Shoelace formula: positive for counter-clockwise outlines, so a clockwise inner contour
// subtracts its area.
double polygonArea(const std::vector<cv::Point2f>& polygon) {
    double area = 0;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const cv::Point2f& p = polygon[i];
        const cv::Point2f& q = polygon[(i + 1) % polygon.size()];
        area += double(p.x) * q.y - double(q.x) * p.y;
    }
    return 0.5 * area;
}

// Appends a contour through the points in order (the filled region on its left when
// they run counter-clockwise), with vertices at height z.
void addContour(const std::vector<cv::Point2f>& polygon, float z, std::vector<CutPoint>& points,
                std::vector<cv::Point3f>& vertices) {
    // Links are offset by the current point count, so several contours can share one point list;
    // for n = 3 and base 0, point 0 has prev 2 and next 1.
    const int base = int(points.size());
    const int n = int(polygon.size());
    for (int i = 0; i < n; ++i) {
        CutPoint p;
        p.x = polygon[size_t(i)].x;
        p.y = polygon[size_t(i)].y;
        p.prev = base + (i - 1 + n) % n;
        p.next = base + (i + 1) % n;
        p.vertexIndex = int(vertices.size());
        vertices.emplace_back(p.x, p.y, z);
        points.push_back(p);
    }
}

std::vector<cv::Point2f> circle(size_t n, float radius, bool clockwise) {
    std::vector<cv::Point2f> polygon;
    for (size_t i = 0; i < n; ++i) {
        // A negative angle step makes a clockwise ring, used as a hole inside an outer contour.
        const double phi = (clockwise ? -2.0 : 2.0) * M_PI * double(i) / double(n);
        polygon.emplace_back(float(radius * std::cos(phi)), float(radius * std::sin(phi)));
    }
    return polygon;
}

// Cap quality that the refinement guarantees: unless its shortest edge is below
// `minEdge`, no cap triangle has an edge longer than `maxEdge`, and none whose
// longest edge reaches `refineEdge` next to another cap triangle across it has a
// circumradius above shortest edge / ratio.
void expectCapQuality(const std::vector<cv::Point3f>& v, const Faces& cap, double minEdge, double maxEdge,
                      double refineEdge, double ratio) {
    // Counts of 1 in this map mark outline edges of the cap, which are exempt from the
    // circumradius check.
    std::map<std::pair<size_t, size_t>, int> capEdges = meshtools_test::edgeUse(cap);
    for (const auto& f : cap) {
        double l[3];
        for (int i = 0; i < 3; ++i) {
            const cv::Point3f& p = v[f[size_t((i + 1) % 3)]];
            const cv::Point3f& q = v[f[size_t((i + 2) % 3)]];
            // l[i] is the xy length of the edge opposite corner i, that is between the other two
            // corners.
            l[i] = std::hypot(double(p.x) - q.x, double(p.y) - q.y);
        }
        const double shortest = std::min({l[0], l[1], l[2]});
        if (shortest < minEdge) continue;
        int g = 0;
        if (l[1] > l[0]) g = 1;
        if (l[2] > l[g]) g = 2;
        EXPECT_LE(l[g], maxEdge * (1 + 1e-6));
        // a and b are the ends of the longest edge, which is edge g, opposite corner g.
        const size_t a = f[size_t((g + 1) % 3)], b = f[size_t((g + 2) % 3)];
        if (l[g] < refineEdge || capEdges[{std::min(a, b), std::max(a, b)}] < 2) continue;
        // Circumradius R = l0 * l1 * l2 / (4 * area); for an equilateral unit triangle R is about
        // 0.577, so 0.3 * R is well under the shortest edge.
        const double circumradius = l[0] * l[1] * l[2] / (4.0 * std::fabs(signedArea(v, f)));
        EXPECT_LE(ratio * circumradius, shortest * (1 + 1e-4));
    }
}

struct CutCheck {
    std::vector<cv::Point3f> vertices;
    Faces faces;
};

void checkClosedCut(const char* name, std::vector<cv::Point3f> vertices, Faces faces, float target) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(isWatertight(faces));
    // Looking only in a narrow window around the target still gives a level that hits no vertex,
    // which the next line asserts.
    const float level = vantor::findBestCutZ(vertices, target - 1e-4f, target + 1e-4f);
    for (const auto& p : vertices) ASSERT_NE(p.z, level);
    vantor::Mesh mesh("");
    mesh.vertices = vertices;
    mesh.faces = faces;
    CutMeshPlaneModifier modifier(mesh, defaultParameters(level), 5.0, 1.5);
    // Copied after construction, so it holds whatever edge lengths the constructor stored from the
    // mesh together with the factors 5.0 and 1.5.
    const auto params = modifier.parameters;
    modifier.run();
    ASSERT_TRUE(modifier.cutSucceeded);
    EXPECT_TRUE(isWatertight(mesh.faces));
    ASSERT_EQ(modifier.surfaceFaces.size(), mesh.faces.size());
    Faces cap;
    double capArea = 0;
    for (size_t i = 0; i < mesh.faces.size(); ++i) {
        // Nothing kept may lie below the plane; faces not marked in surfaceFaces are cap faces,
        // flat at the level exactly.
        for (size_t c : mesh.faces[i]) EXPECT_GE(mesh.vertices[c].z, level);
        if (modifier.surfaceFaces[i]) continue;
        cap.push_back(mesh.faces[i]);
        for (size_t c : mesh.faces[i]) EXPECT_EQ(mesh.vertices[c].z, level);
        const double area = signedArea(mesh.vertices, mesh.faces[i]);
        EXPECT_LT(area, 0.0);  // clockwise seen from +z: facing down
        capArea += area;
    }
    ASSERT_FALSE(cap.empty());
    // The cap covers the cross-section: the polygon of the cut points on the crossing edges.
    std::vector<cv::Point2f> ring;
    // Outline edges are the cap edges used only once; their endpoints give the cross-section
    // polygon.
    for (const auto& use : meshtools_test::edgeUse(cap))
        if (use.second == 1) ring.emplace_back(mesh.vertices[use.first.first].x, mesh.vertices[use.first.first].y);
    double sectionArea = 0;
    {
        // Boundary of the cap is star-shaped around the axis: order it by angle.
        std::sort(ring.begin(), ring.end(), [](const cv::Point2f& a, const cv::Point2f& b) {
            return std::atan2(a.y, a.x) < std::atan2(b.y, b.x);
        });
        sectionArea = polygonArea(ring);
    }
    // The cap area must match the section area to a relative 1e-4; capArea is negative because the
    // cap faces down.
    EXPECT_NEAR(-capArea, sectionArea, 1e-4 * sectionArea);
    expectCapQuality(mesh.vertices, cap, params.minEdgeLength, params.maxEdgeLength, params.refineEdgeLength,
                     params.qualityRatio);
}

TEST(CutMeshPlane, ClosedCylinderAndSphereStayClosedWithAWellShapedCap) {
    std::vector<cv::Point3f> v;
    Faces f;
    closedCylinder(32, 4, 1.f, -1.f, 1.f, v, f);
    checkClosedCut("cylinder", v, f, 0.f);
    closedSphere(16, 24, 1.f, v, f);
    checkClosedCut("sphere", v, f, 0.1f);
}

TEST(CutMeshPlane, UvListsFollowTheCutAndTheCapGetsCapUv) {
    std::vector<cv::Point3f> v;
    Faces f;
    // Rings at z = -1, 0 and 1, so the level -0.3 crosses the side faces between vertices.
    closedCylinder(12, 2, 1.f, -1.f, 1.f, v, f);
    vantor::Mesh mesh("");
    mesh.vertices = v;
    mesh.faces = f;
    for (const auto& face : f) {
        std::vector<cv::Point2d> uv;
        // Each UV is a linear function of position (x + 2, z + 2), so UVs interpolated at cut
        // points must equal that function at the new positions.
        for (size_t c : face) uv.emplace_back(v[c].x + 2.0, v[c].z + 2.0);
        mesh.parametrization.uvMapping.push_back(uv);
    }
    auto params = defaultParameters(-0.3f);
    params.capUv = cv::Point2d(7, 9);
    CutMeshPlaneModifier modifier(mesh, params, 5.0, 1.5);
    modifier.run();
    ASSERT_TRUE(modifier.cutSucceeded);
    ASSERT_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size());
    for (size_t i = 0; i < mesh.faces.size(); ++i) {
        for (size_t k = 0; k < 3; ++k) {
            const cv::Point2d uv = mesh.parametrization.uvMapping[i][k];
            if (!modifier.surfaceFaces[i]) {
                EXPECT_EQ(uv, cv::Point2d(7, 9));
            } else {  // the linear map survives interpolation along the edges
                const cv::Point3f& p = mesh.vertices[mesh.faces[i][k]];
                EXPECT_NEAR(uv.x, p.x + 2.0, 1e-5);
                EXPECT_NEAR(uv.y, p.z + 2.0, 1e-5);
            }
        }
    }
}

// Cuts that meet vertices or edges, touch the surface or miss it.
TEST(CutMeshPlane, AwkwardCutsTable) {
    struct Case {
        const char* name;
        bool useCube;
        float level;
        bool succeeded;     // cutSucceeded
        bool changed;       // the mesh was replaced
        size_t vertices;    // vertex count afterwards
        const char* log;    // a line the run must log
    };
    // "changed" with a vertex count of 0 skips the count and face checks; otherwise a changed run
    // must leave the faces as they were and surfaceFaces empty.
    const Case cases[] = {
        {"through four vertices", false, 0.f, true, true, 0, "Remove exact same points"},
        {"through a face and its edges", true, -1.f, false, false, 8, "point removed!"},
        {"touching the lowest vertex", false, -1.f, false, false, 6, "point removed!"},
        {"touching the highest vertex", false, 1.f, true, false, 6, "No contours found!"},
        {"below the mesh", false, -5.f, true, true, 6, "No contours found!"},
        {"above the mesh", false, 5.f, true, false, 6, "Cut mesh by plane failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Point3f> v;
        Faces f;
        if (c.useCube) cube(v, f);
        else octahedron(v, f);
        vantor::Mesh mesh("");
        mesh.vertices = v;
        mesh.faces = f;
        CutMeshPlaneModifier modifier(mesh, defaultParameters(c.level), 5.0, 1.5);
        const std::string log = meshtools_test::captureVerbose([&] { modifier.run(); });
        EXPECT_EQ(modifier.cutSucceeded, c.succeeded);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        // Every successful run must leave a closed mesh; the exemption for levels below -2 covers
        // the cut below the mesh.
        EXPECT_TRUE(isWatertight(mesh.faces) || !c.succeeded || c.level < -2.f);
        if (!c.changed) {
            EXPECT_EQ(mesh.vertices, v);
            EXPECT_EQ(mesh.faces, f);
            EXPECT_EQ(modifier.surfaceFaces, std::vector<bool>(f.size(), true));
        } else if (c.vertices > 0) {
            EXPECT_EQ(mesh.vertices.size(), c.vertices);
            EXPECT_EQ(mesh.faces, f);
            EXPECT_TRUE(modifier.surfaceFaces.empty());
        }
    }
}

TEST(CutMeshPlane, PlaneThroughVerticesCutsAtTheirPositions) {
    std::vector<cv::Point3f> v;
    Faces f;
    octahedron(v, f);
    vantor::Mesh mesh("");
    mesh.vertices = v;
    mesh.faces = f;
    CutMeshPlaneModifier modifier(mesh, defaultParameters(0.f), 5.0, 1.5);
    modifier.run();
    ASSERT_TRUE(modifier.cutSucceeded);
    EXPECT_TRUE(isWatertight(mesh.faces));
    // The apex, one cut point per equator vertex (each crossing edge is shared by two
    // faces), and no more: the square cap needs no refinement.
    ASSERT_EQ(mesh.vertices.size(), 5u);
    EXPECT_EQ(mesh.vertices[0], cv::Point3f(0, 0, 1));
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(mesh.vertices[i].z, 0.f);
    EXPECT_EQ(mesh.faces.size(), 6u);
    EXPECT_EQ(std::count(modifier.surfaceFaces.begin(), modifier.surfaceFaces.end(), false), 2);
}

TEST(CutMeshPlane, OpenBorderAcrossThePlaneGetsNoCap) {
    // A vertical strip in the plane y = 0: its cut is an open chain.
    std::vector<cv::Point3f> v = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}};
    Faces f = {{0, 1, 3}, {0, 3, 2}};
    vantor::Mesh mesh("");
    mesh.vertices = v;
    mesh.faces = f;
    CutMeshPlaneModifier modifier(mesh, defaultParameters(0.5f), 5.0, 1.5);
    const std::string log = meshtools_test::captureVerbose([&] { modifier.run(); });
    EXPECT_TRUE(modifier.cutSucceeded);
    EXPECT_NE(log.find("No contours found!"), std::string::npos);
    EXPECT_EQ(mesh.faces.size(), 3u);
    for (const auto& p : mesh.vertices) EXPECT_GE(p.z, 0.5f);
}

TEST(CutMeshPlane, EdgeStatisticsAndBestCutLevel) {
    vantor::Mesh mesh("");
    mesh.vertices = {{0, 0, 0}, {3, 0, 0}, {3, 4, 0}};
    mesh.faces = {{0, 1, 2}};
    double minEdge = 0, maxEdge = 0, refineEdge = 0;
    // For the 3-4-5 triangle the minimum is the shortest edge, 3, while the other two are the
    // factors 5.0 and 1.5 times 4.
    CutMeshPlaneModifier::caclModifParams(mesh, 5.0, 1.5, minEdge, maxEdge, refineEdge);
    EXPECT_DOUBLE_EQ(minEdge, 3.0);
    EXPECT_DOUBLE_EQ(maxEdge, 5.0 * 4.0);
    EXPECT_DOUBLE_EQ(refineEdge, 1.5 * 4.0);
    mesh.faces.clear();
    // With no faces there are no edge lengths, so the derived maximum and refinement lengths are
    // NaN.
    CutMeshPlaneModifier::caclModifParams(mesh, 5.0, 1.5, minEdge, maxEdge, refineEdge);
    EXPECT_TRUE(std::isnan(maxEdge));
    EXPECT_TRUE(std::isnan(refineEdge));

    struct Case {
        std::vector<float> zs;
        float zmin, zmax, expected;
    };
    // The result is the middle of the widest gap between zmin, the vertex heights inside the
    // range, and zmax; for {0.1, 0.9, 1.9} the gaps are 0.1, 0.8, 1.0 and 0.1, so 0.9 to 1.9 gives
    // 1.4.
    const Case cases[] = {
        {{}, 0.f, 2.f, 1.f},
        {{5.f}, 0.f, 2.f, 1.f},             // outside the interval: ignored
        {{0.5f}, 0.f, 2.f, 1.25f},          // upper end gap is wider
        {{1.5f}, 0.f, 2.f, 0.75f},          // lower end gap is wider
        {{1.f}, 0.f, 2.f, 0.5f},            // tie: the lower end gap
        {{0.1f, 0.9f, 1.9f}, 0.f, 2.f, 1.4f},  // widest interior gap
    };
    for (const Case& c : cases) {
        std::vector<cv::Point3f> vertices;
        for (float z : c.zs) vertices.emplace_back(0.f, 0.f, z);
        EXPECT_FLOAT_EQ(vantor::findBestCutZ(vertices, c.zmin, c.zmax), c.expected);
    }
}

TEST(CutMeshPlane, EdgeKeysOrderByBelowThenAbove) {
    // Pairs compare their second member first, then their first: (2,1) < (5,1) < (0,2).
    const Meshing::IntPair a{5, 1}, b{2, 1}, c{0, 2};
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(a < a);
}

TEST(CutMeshPlane, PedestalListsOnlyExistWithPedestal) {
    vantor::Mesh mesh("");
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    CutMeshPlaneModifier plain(mesh, defaultParameters(0.f), 5.0, 1.5);
    plain.pedestalsContour.push_back({0});
    // Without addPedestal, reading the pedestal contour throws even when the list has content.
    EXPECT_THROW(plain.getPedestalsContour(), std::logic_error);
    auto params = defaultParameters(0.f);
    params.addPedestal = true;
    CutMeshPlaneModifier withPedestal(mesh, params, 5.0, 1.5);
    // With addPedestal set but nothing run yet, reading it still throws.
    EXPECT_THROW(withPedestal.getPedestalsContour(), std::exception);
}

// fillHole on hand-made contours: (name, contours, expected cap area).
TEST(FillHole, HandMadeContoursAreFilledClockwise) {
    struct Case {
        const char* name;
        std::vector<std::vector<cv::Point2f>> contours;
    };
    const Case cases[] = {
        {"triangle", {{{0, 0}, {1, 0}, {0, 1}}}},
        {"square with two lowest points", {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}},
        {"U open upwards", {{{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}}}},
        {"U open downwards", {{{0, 0}, {1, 0}, {1, 2}, {2, 2}, {2, 0}, {3, 0}, {3, 3}, {0, 3}}}},
        {"neck ring", {circle(40, 0.1f, false)}},
        {"ring around a hole", {circle(24, 2.f, false), circle(12, 1.f, true)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CutPoint> points;
        std::vector<cv::Point3f> vertices;
        double expectedArea = 0;
        for (const auto& contour : c.contours) {
            addContour(contour, 0.25f, points, vertices);
            expectedArea += polygonArea(contour);
        }
        Faces faces;
        auto params = defaultParameters(0.25f);
        // No modifier computes these here, so the edge lengths are set by hand; 0.001 is below the
        // neck ring's edges of about 0.016.
        params.minEdgeLength = 0.001;
        params.maxEdgeLength = 1.0;
        params.refineEdgeLength = 0.3;
        std::vector<bool> surface;
        // The arguments after faces are the outline lists, UV lists and surface flags; every new
        // face here is a cap face, so every flag is false.
        ASSERT_TRUE(Meshing::fillHole(params, points, vertices, faces, nullptr, nullptr, &surface));
        ASSERT_FALSE(faces.empty());
        EXPECT_EQ(surface, std::vector<bool>(faces.size(), false));
        double area = 0;
        for (const auto& face : faces) {
            const double a = signedArea(vertices, face);
            EXPECT_LT(a, 0.0);
            area += a;
            for (size_t k : face) EXPECT_EQ(vertices[k].z, 0.25f);
        }
        // For the ring around a hole, the expected area is the outer 24-gon minus the inner
        // clockwise 12-gon.
        EXPECT_NEAR(-area, expectedArea, 1e-5 * expectedArea);
        // Every outline edge bounds the cap once, every inner edge twice.
        for (const auto& use : meshtools_test::edgeUse(faces)) EXPECT_LE(use.second, 2);
        EXPECT_TRUE(meshtools_test::isOrientedManifold(faces));
        expectCapQuality(vertices, faces, params.minEdgeLength, params.maxEdgeLength, params.refineEdgeLength,
                         params.qualityRatio);
    }
}

TEST(FillHole, FlipWindingAndRejectedPoints) {
    std::vector<CutPoint> points;
    std::vector<cv::Point3f> vertices;
    addContour({{0, 0}, {1, 0}, {0, 1}}, 0.f, points, vertices);
    auto params = defaultParameters(0.f);
    params.maxEdgeLength = 10;
    params.refineEdgeLength = 10;
    // The maximum and refinement lengths of 10 leave the triangle unrefined, so one face comes
    // out, wound counter-clockwise because of the flip.
    params.flipCapWinding = true;
    Faces faces;
    ASSERT_TRUE(Meshing::fillHole(params, points, vertices, faces, nullptr, nullptr, nullptr));
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_GT(signedArea(vertices, faces[0]), 0.0);

    // Coincident consecutive points: unlinked, then the set is refused.
    points.clear();
    vertices.clear();
    addContour({{0, 0}, {1, 0}, {1, 0}, {0, 1}}, 0.f, points, vertices);
    const std::string log = meshtools_test::captureVerbose([&] {
        // The repeated point at (1,0) is unlinked and logged, and fillHole then rejects the set as
        // having a point of the wrong type.
        Meshing::CutMeshPlaneModifier::removeExactSamePoints(points);
        faces.clear();
        EXPECT_FALSE(Meshing::fillHole(params, points, vertices, faces, nullptr, nullptr, nullptr));
    });
    EXPECT_NE(log.find("point removed!"), std::string::npos);
    EXPECT_NE(log.find("Wrong point type!"), std::string::npos);

    // A broken ring is refused before anything follows its links.
    points.clear();
    vertices.clear();
    addContour({{0, 0}, {1, 0}, {0, 1}}, 0.f, points, vertices);
    // A next index of 7 points outside the three-point list.
    points[1].next = 7;
    faces.clear();
    EXPECT_FALSE(Meshing::fillHole(params, points, vertices, faces, nullptr, nullptr, nullptr));
}

TEST(FillHole, ThicknessRaisesTheCapOnAWall) {
    for (float t : {0.5f, -0.5f}) {
        SCOPED_TRACE(t);
        std::vector<CutPoint> points;
        std::vector<cv::Point3f> vertices;
        addContour({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 1.f, points, vertices);
        Faces faces;
        auto params = defaultParameters(1.f);
        params.cutThickness = t;
        params.maxEdgeLength = 10;
        params.refineEdgeLength = 10;
        std::vector<bool> surface;
        std::vector<std::vector<cv::Point2d>> uv;
        params.capUv = cv::Point2d(3, 4);
        ASSERT_TRUE(Meshing::fillHole(params, points, vertices, faces, nullptr, &uv, &surface));
        // Four raised copies of the square's corners are added at z = 1 + t, one per corner.
        ASSERT_EQ(vertices.size(), 8u);
        for (size_t i = 4; i < 8; ++i) {  // a copy of one corner, raised
            EXPECT_FLOAT_EQ(vertices[i].z, 1.f + t);
            EXPECT_EQ(std::count_if(vertices.begin(), vertices.begin() + 4,
                                    [&](const cv::Point3f& p) { return p.x == vertices[i].x && p.y == vertices[i].y; }),
                      1);
        }
        // The two cap faces use only raised vertices, and the eight wall faces join the old rim to
        // the new one.
        ASSERT_EQ(faces.size(), 10u);  // 8 wall faces, 2 cap faces
        EXPECT_EQ(std::count(surface.begin(), surface.end(), true), 8);
        for (size_t i = 8; i < 10; ++i)
            for (size_t k : faces[i]) EXPECT_GE(k, 4u);
        // capUv goes on the wall faces as well as the cap.
        EXPECT_EQ(uv, std::vector<std::vector<cv::Point2d>>(10, std::vector<cv::Point2d>(3, cv::Point2d(3, 4))));
        // Wall plus cap close the square's rim: only the old contour stays open.
        size_t open = 0;
        for (const auto& use : meshtools_test::edgeUse(faces)) {
            EXPECT_LE(use.second, 2);
            if (use.second == 1) {
                ++open;
                // Keys are sorted pairs, so a second index below 4 means both ends are original
                // contour vertices.
                EXPECT_LT(use.first.second, 4u);
            }
        }
        EXPECT_EQ(open, 4u);
    }
    // 1e-5 is not yet a wall.
    std::vector<CutPoint> points;
    std::vector<cv::Point3f> vertices;
    addContour({{0, 0}, {1, 0}, {0, 1}}, 0.f, points, vertices);
    Faces faces;
    auto params = defaultParameters(0.f);
    // A thickness this small adds no wall: the triangle is filled as is, with no new vertices.
    params.cutThickness = 1e-5f;
    params.maxEdgeLength = 10;
    params.refineEdgeLength = 10;
    ASSERT_TRUE(Meshing::fillHole(params, points, vertices, faces, nullptr, nullptr, nullptr));
    EXPECT_EQ(faces.size(), 1u);
    EXPECT_EQ(vertices.size(), 3u);
}

TEST(FillHole, PedestalOutlineBecomesALinkedContour) {
    std::vector<CutPoint> points;
    std::vector<cv::Point3f> vertices = {{9, 9, 9}};
    std::vector<std::vector<size_t>> lists;
    // The outline is placed at height 1.5, whatever its own z; points are linked by indices local
    // to the list, and vertices are appended after the one already present.
    Meshing::addPedestalShape({{{0, 0, 5}, {2, 0, 5}, {2, 2, 5}, {0, 2, 5}}}, lists, points, vertices, 1.5f, false);
    ASSERT_EQ(points.size(), 4u);
    ASSERT_EQ(lists, std::vector<std::vector<size_t>>({{1, 2, 3, 4}}));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(points[size_t(i)].next, (i + 1) % 4);
        EXPECT_EQ(points[size_t(i)].prev, (i + 3) % 4);
        EXPECT_EQ(points[size_t(i)].vertexIndex, i + 1);
        EXPECT_EQ(vertices[size_t(i + 1)].z, 1.5f);
    }
    // Filled with a refinement that bisects its outline, the list picks up the new vertices.
    Faces faces;
    auto params = defaultParameters(1.5f);
    // The square's sides of 2 exceed 1.5, so each is split once; the 8 outline entries are then 1
    // apart.
    params.maxEdgeLength = 1.5;
    params.refineEdgeLength = 100;
    ASSERT_TRUE(Meshing::fillHole(params, points, vertices, faces, &lists, nullptr, nullptr));
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].size(), 8u);
    for (size_t k = 0; k < lists[0].size(); ++k) {
        const cv::Point3f& a = vertices[lists[0][k]];
        const cv::Point3f& b = vertices[lists[0][(k + 1) % lists[0].size()]];
        EXPECT_FLOAT_EQ(std::hypot(a.x - b.x, a.y - b.y), 1.f);
    }
}

TEST(ModifyTriangulation, OutlineBisectionSplitsTheMeshFaceAcross) {
    // A long thin cap triangle whose long edge borders a side face.
    std::vector<cv::Point3f> v = {{0, 0, 0}, {10, 0, 0}, {5, 0.5f, 0}, {5, -1, 1}};
    Faces faces = {{0, 1, 3}};
    std::vector<std::vector<cv::Point2d>> uv = {{{0, 0}, {1, 0}, {0.5, 1}}};
    Faces cap = {{0, 2, 1}};
    // The arguments after the cap are the outline lists, then the minimum, maximum and refinement
    // edge lengths and the quality ratio.
    ASSERT_TRUE(Meshing::ModifyTriangulation(v, faces, &uv, cap, nullptr, 0.0, 6.0, 100.0, 0.3));
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[4], cv::Point3f(5, 0, 0));
    ASSERT_EQ(faces.size(), 2u);
    ASSERT_EQ(uv.size(), 2u);
    EXPECT_EQ(cap.size(), 2u);
    // Side faces and cap together: no edge used once except the side faces' outer edges.
    Faces all = faces;
    all.insert(all.end(), cap.begin(), cap.end());
    EXPECT_TRUE(meshtools_test::isOrientedManifold(all));
    const auto use = meshtools_test::edgeUse(all);
    // The side face is split at the new vertex too, so both halves of the old edge are used by one
    // side face and one cap face.
    EXPECT_EQ(use.at({0, 4}), 2);
    EXPECT_EQ(use.at({1, 4}), 2);
    for (size_t i = 0; i < 2; ++i) {
        for (size_t k = 0; k < 3; ++k)
            if (faces[i][k] == 4) {
                // The new corner's UV is the midpoint of the side face's UVs at vertices 0 and 1.
                EXPECT_EQ(uv[i][k], cv::Point2d(0.5, 0));
            }
    }

    // An outline edge in a cap triangle and two mesh faces is refused.
    v = {{0, 0, 0}, {10, 0, 0}, {5, 0.5f, 0}, {5, -1, 1}, {5, -1, -1}};
    // Edge 0-1 now lies in two side faces and the cap, so no split can keep the mesh manifold, and
    // the call fails.
    faces = {{0, 1, 3}, {1, 0, 4}};
    cap = {{0, 2, 1}};
    const std::string log = meshtools_test::captureVerbose([&] {
        EXPECT_FALSE(Meshing::ModifyTriangulation(v, faces, nullptr, cap, nullptr, 0.0, 6.0, 100.0, 0.3));
    });
    EXPECT_NE(log.find("Bad triangulation topology."), std::string::npos);
}

}  // namespace

namespace {

// A thin quadrilateral split along its long diagonal, whose opposite corners lie
// inside each other's circumcircle.
TEST(ModifyTriangulation, NonDelaunayDiagonalFlipsOnlyBetweenDistinctNeighbours) {
    // Diagonal 0-1 is 4 long and diagonal 2-3 only 1 long, so each opposite corner lies inside the
    // other triangle's circumcircle.
    const std::vector<cv::Point3f> base = {{-2, 0, 0}, {2, 0, 0}, {0, 0.5f, 0}, {0, -0.5f, 0}, {0, 0, 1}};
    const Faces baseCap = {{0, 2, 1}, {1, 3, 0}};
    auto hasEdge = [](const Faces& faces, size_t a, size_t b) {
        return meshtools_test::edgeUse(faces).count({std::min(a, b), std::max(a, b)}) > 0;
    };
    struct Case {
        const char* name;
        Faces sides;
        bool flipped;
    };
    const Case cases[] = {
        {"four side faces", {{2, 0, 4}, {1, 2, 4}, {3, 1, 4}, {0, 3, 4}}, true},
        {"no neighbours", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Point3f> v = base;
        Faces faces = c.sides;
        Faces cap = baseCap;
        // Edge lengths of 100 rule out any split, so only a diagonal flip can change the cap.
        ASSERT_TRUE(Meshing::ModifyTriangulation(v, faces, nullptr, cap, nullptr, 0.0, 100.0, 100.0, 0.3));
        EXPECT_EQ(v.size(), base.size());
        ASSERT_EQ(cap.size(), 2u);
        EXPECT_EQ(hasEdge(cap, 2, 3), c.flipped);
        EXPECT_EQ(hasEdge(cap, 0, 1), !c.flipped);
        for (const auto& f : cap) EXPECT_LT(signedArea(v, f), 0.0);
        // Flipping the cap diagonal never touches the side faces.
        EXPECT_EQ(faces, c.sides);
    }
}

}  // namespace
