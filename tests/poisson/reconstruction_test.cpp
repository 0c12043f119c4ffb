/*
 * Tests the reconstruction entry point and what surrounds it: the defaults and argument parsing of
 * the global command-line parameter objects, the input checks computeMesh_cuttingEdge makes before
 * it writes its outputs or changes the OpenMP thread count, the conversion of a mesh store into
 * input-space vertices and size_t polygons, and the thread count left behind by a successful run.
 * Tests that change Depth or a thread count save the old values and put them back.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "fixtures.h"
#include "poisson/mesh_store.h"
#include "poisson/parameters.h"
#include "poisson/point_stream.h"
#include "poisson/reconstruction.h"
#include "test_support.h"

using namespace poisson;

TEST(ParametersTest, DefaultsAndOptionObjects) {
    EXPECT_EQ(Depth.value, 8);
    EXPECT_FALSE(KernelDepth.set);
    EXPECT_EQ(KernelDepth.value, 0);
    EXPECT_EQ(Iters.value, 8);
    EXPECT_EQ(FullDepth.value, 5);
    EXPECT_EQ(BaseDepth.value, 0);
    EXPECT_EQ(BaseVCycles.value, 1);
    EXPECT_EQ(SamplesPerNode.value, 1.5f);
    EXPECT_EQ(Scale.value, 1.1f);
    EXPECT_EQ(Width.value, 0.f);
    EXPECT_EQ(CGSolverAccuracy.value, 0.001f);
    EXPECT_EQ(DataX.value, 32.f);
    // Threads defaults to the processor count OpenMP reports, so this holds on any machine.
    EXPECT_EQ(Threads.value, omp_get_num_procs());
    EXPECT_EQ(In.value, nullptr);
    EXPECT_STREQ(KernelDepth.name, "kernelDepth");
    EXPECT_STREQ(CGSolverAccuracy.name, "cgAccuracy");
    EXPECT_FALSE(Density.set || Colors.set || Normals.set || LinearFit.set || NonManifold.set || PolygonMesh.set);

    // Reading and writing values (objects of their own, the globals stay untouched).
    cmdLineParameter<int> i("i", 3);
    cmdLineParameter<float> f("f", 1.5f);
    cmdLineParameter<char*> s("s");
    char a[] = "42", b[] = "0.25", c[] = "text";
    char* args[] = {a, b, c};
    // With no arguments left, read consumes none and leaves set false; with one, it parses it and
    // returns 1.
    EXPECT_EQ(i.read(args, 0), 0);
    EXPECT_FALSE(i.set);
    EXPECT_EQ(i.read(args, 1), 1);
    EXPECT_EQ(i.value, 42);
    EXPECT_EQ(f.read(args + 1, 1), 1);
    EXPECT_EQ(f.value, 0.25f);
    EXPECT_EQ(s.read(args + 2, 1), 1);
    EXPECT_STREQ(s.value, "text");
    char buffer[16];
    s.writeValue(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "text");
    // A four-byte buffer holds three characters and the terminator, so "0.25" comes out as "0.2".
    f.writeValue(buffer, 4);  // truncated, never overrun
    EXPECT_STREQ(buffer, "0.2");
    cmdLineReadable flag("flag");
    // A flag takes no value: read consumes nothing even with three arguments available, yet marks
    // it set.
    EXPECT_EQ(flag.read(args, 3), 0);
    EXPECT_TRUE(flag.set);
}

TEST(EntryTest, RefusesBadInputBeforeTouchingAnything) {
    // The outputs start with sentinel contents, one vertex at (9, 9, 9) and one polygon, which the
    // checks at the end expect to find unchanged after every refused call.
    std::vector<cv::Point3f> vertices = {cv::Point3f(9, 9, 9)};
    std::vector<std::vector<size_t>> polygons = {{1, 2, 3}};
    omp_set_num_threads(3);
    std::vector<cv::Point3f> five(5, cv::Point3f(0, 0, 1)), four(4, cv::Point3f(0, 0, 1));
    five[1] = cv::Point3f(1, 0, 0);
    // The message names both sizes, 5 and 4.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computeMesh_cuttingEdge(five, four, &vertices, &polygons, 2); },
        "cloud.size() == normals.size() (5 vs. 4)"));

    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<cv::Point3f> cloud, normals;
        const char* message;
    };
    // Each message is a fragment expected in the exception text: an empty cloud, a NaN coordinate
    // in point 1, an infinite component in normal 0, and two points at the same position.
    const std::vector<Case> cases = {
        {{}, {}, "empty"},
        {{cv::Point3f(0, 0, 0), cv::Point3f(nan, 0, 0)}, {cv::Point3f(0, 0, 1), cv::Point3f(0, 0, 1)}, "point 1"},
        {{cv::Point3f(0, 0, 0), cv::Point3f(1, 0, 0)}, {cv::Point3f(0, inf, 1), cv::Point3f(0, 0, 1)}, "normal 0"},
        {{cv::Point3f(2, 2, 2), cv::Point3f(2, 2, 2)}, {cv::Point3f(0, 0, 1), cv::Point3f(0, 1, 0)}, "coincide"},
    };
    for (const Case& c : cases) {
        try {
            vantor::computeMesh_cuttingEdge(c.cloud, c.normals, &vertices, &polygons, 2);
            // Reached only when the call returns instead of throwing.
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    ASSERT_EQ(vertices.size(), 1u);
    EXPECT_EQ(vertices[0].x, 9.f);
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_EQ(omp_get_max_threads(), 3);  // untouched by refused calls
}

TEST(ReadMeshStoreTest, VerticesComeBackInInputCoordinatesAndPolygonsAreRefilled) {
    // Built from the box (0, 0, 0) to (2, 1, 1) with scale 1.1; points stored through it must come
    // back through its inverse near where they started.
    XForm4f x = GetBoundingBoxXForm(Point3f({0, 0, 0}), Point3f({2, 1, 1}), 1.1f);
    CoredVectorMeshData store;
    PlyVertexWithData v;
    v.point = applyAffine(x, Point3f({0, 0, 0}));
    store.addOutOfCorePoint(v);
    v.point = applyAffine(x, Point3f({2, 1, 1}));
    store.addOutOfCorePoint(v);
    v.point = applyAffine(x, Point3f({1, 0.5f, 0.5f}));
    store.addOutOfCorePoint(v);
    // The extractor hands plain non-negative positions of the out-of-core list.
    store.addPolygon_s(std::vector<int>{0, 1, 2});
    // The same triangle reversed, in the index form with a flag; its order must survive.
    store.addPolygon_s(std::vector<CoredVertexIndex>{{2, false}, {1, false}, {0, false}});

    // Stale outputs of other sizes: ReadMeshStore replaces them, seven vertices becoming three and
    // three polygons becoming two.
    std::vector<cv::Point3f> vertices(7, cv::Point3f(9, 9, 9));
    std::vector<std::vector<size_t>> polygons = {{5, 5}, {6}, {7}};
    ReadMeshStore(store, x.inverse(), &vertices, &polygons);
    ASSERT_EQ(vertices.size(), 3u);
    EXPECT_NEAR(vertices[1].x, 2.f, 1e-6f);
    EXPECT_NEAR(vertices[1].y, 1.f, 1e-6f);
    EXPECT_NEAR(vertices[2].z, 0.5f, 1e-6f);
    ASSERT_EQ(polygons.size(), 2u);
    EXPECT_EQ(polygons[0], (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(polygons[1], (std::vector<size_t>{2, 1, 0}));
}

TEST(EntryTest, HandsTheThreadCountBackToOpenCVsAfterASuccessfulRun) {
    std::vector<Point3f> points, normals;
    poisson_test::spherePoints(2000, 1.f, Point3f({0.f, 0.f, 0.f}), points, normals);
    std::vector<cv::Point3f> cloud, cvNormals, vertices;
    for (size_t i = 0; i < points.size(); i++) {
        cloud.emplace_back(points[i][0], points[i][1], points[i][2]);
        cvNormals.emplace_back(normals[i][0], normals[i][1], normals[i][2]);
    }
    std::vector<std::vector<size_t>> polygons;
    const int savedDepth = Depth.value, savedOpenCV = cv::getNumThreads(), savedOmp = omp_get_max_threads();
    Depth.value = 5;
    cv::setNumThreads(3);
    // OpenCV's count is read back rather than assumed to be 3, and the final OpenMP count must
    // equal it.
    const int openCV = cv::getNumThreads();
    omp_set_num_threads(openCV + 2);  // differs from both OpenCV's count and the run's
    vantor::computeMesh_cuttingEdge(cloud, cvNormals, &vertices, &polygons, 2);
    const int after = omp_get_max_threads();
    // Globals are put back before the checks, so later tests see the old depth and thread counts.
    Depth.value = savedDepth;
    cv::setNumThreads(savedOpenCV);
    omp_set_num_threads(savedOmp);
    EXPECT_FALSE(polygons.empty());
    EXPECT_EQ(after, openCV);
}
