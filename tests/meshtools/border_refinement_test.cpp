#include "meshtools/border_refinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mesh/mesh_edges.h"
#include "mesh/mesh_measures.h"
#include "test_support.h"

namespace {

using Faces = std::vector<std::vector<size_t>>;
using Uvs = std::vector<std::vector<cv::Point2d>>;

// Unit cube with outward triangles; the two top triangles (z = 1) come last.
void unitCube(std::vector<cv::Point3f>& vertices, Faces& faces) {
    vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    faces = {{0, 2, 1}, {0, 3, 2}, {0, 1, 5}, {0, 5, 4}, {1, 2, 6}, {1, 6, 5},
             {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}, {4, 5, 6}, {4, 6, 7}};
}

// Corner UVs that name their vertex, so pairing can be checked after renumbering.
Uvs vertexUvs(const std::vector<cv::Point3f>& vertices, const Faces& faces) {
    Uvs uvs;
    for (const auto& face : faces) {
        std::vector<cv::Point2d> corners;
        for (size_t v : face) corners.emplace_back(vertices[v].x * 10 + vertices[v].z, vertices[v].y * 10);
        uvs.push_back(corners);
    }
    return uvs;
}

TEST(FindInitialHoleContours, RingsAndFigureEight) {
    // A ring 0-1-2 and, touching it at 0, a second ring 0-3-4 (a figure eight).
    const auto figureEight = [] {
        std::vector<std::vector<size_t>> adjacency(5);
        for (auto [a, b] : {std::pair<size_t, size_t>{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {3, 4}}) {
            adjacency[a].push_back(b);
            adjacency[b].push_back(a);
        }
        return adjacency;
    };
    auto adjacency = figureEight();
    std::vector<std::vector<size_t>> contours;
    vantor::findInitialHoleContours(adjacency, contours, 3);
    ASSERT_EQ(contours.size(), 2u);
    for (auto contour : contours) {
        ASSERT_EQ(contour.size(), 3u);
        EXPECT_EQ(std::count(contour.begin(), contour.end(), 0u), 1);
        std::sort(contour.begin(), contour.end());
        EXPECT_TRUE(contour == std::vector<size_t>({0, 1, 2}) || contour == std::vector<size_t>({0, 3, 4}));
    }
    EXPECT_NE(std::vector<size_t>(contours[0]), std::vector<size_t>(contours[1]));

    adjacency = figureEight();
    contours.clear();
    vantor::findInitialHoleContours(adjacency, contours, 4);
    EXPECT_TRUE(contours.empty());

    // A simple ring starts at its lowest vertex towards its first listed neighbour.
    std::vector<std::vector<size_t>> ring{{1, 3}, {0, 2}, {1, 3}, {2, 0}};
    contours.clear();
    vantor::findInitialHoleContours(ring, contours, 3);
    ASSERT_EQ(contours.size(), 1u);
    EXPECT_EQ(contours[0], std::vector<size_t>({0, 1, 2, 3}));

    // An edge listed at one end only is refused, not walked off.
    std::vector<std::vector<size_t>> broken{{1, 2}, {0}, {}};
    contours.clear();
    EXPECT_THROW(vantor::findInitialHoleContours(broken, contours, 3), std::exception);
}

TEST(RefineBorders, SquareHoleIsFilledByTwoOutwardTriangles) {
    std::vector<cv::Point3f> vertices;
    Faces faces;
    unitCube(vertices, faces);
    faces.resize(10);  // open the top
    Uvs uvs = vertexUvs(vertices, faces);

    vantor::refineBorders(vertices, faces, &uvs, 2.f);
    ASSERT_EQ(faces.size(), 12u);
    ASSERT_EQ(uvs.size(), 12u);
    EXPECT_EQ(vertices.size(), 8u);
    EXPECT_TRUE(vantor::isMeshWatertight(faces));
    // Unsmoothed: the contour ended with two vertices, so the corners did not move.
    EXPECT_EQ(vertices[4], cv::Point3f(0, 0, 1));
    EXPECT_EQ(vertices[6], cv::Point3f(1, 1, 1));
    for (size_t f = 10; f < 12; ++f) {
        std::vector<cv::Point3f> corners;
        for (size_t k = 0; k < 3; ++k) {
            const cv::Point3f& p = vertices[faces[f][k]];
            EXPECT_EQ(p.z, 1.f);
            EXPECT_EQ(uvs[f][k], cv::Point2d(p.x * 10 + p.z, p.y * 10));
            corners.push_back(p);
        }
        EXPECT_GT((corners[1] - corners[0]).cross(corners[2] - corners[0]).z, 0.f) << "faces up, like the cube";
    }
    cv::Point3f center;
    float volume = 0.f;
    vantor::calcCenterOfMass(vertices, faces, center, &volume);
    EXPECT_NEAR(volume, 1.f, 1e-6);
}

TEST(RefineBorders, WideOrLongCornersAreOnlySmoothed) {
    // Bridges of exactly the corner gap (sqrt 2 is not below 1.4) are refused, so the
    // contour is unchanged in its first pass and smoothed twice.
    std::vector<cv::Point3f> vertices;
    Faces faces;
    unitCube(vertices, faces);
    faces.resize(10);
    vantor::refineBorders(vertices, faces, nullptr, 1.4f);
    EXPECT_EQ(faces.size(), 10u);
    ASSERT_EQ(vertices.size(), 8u);
    // The bottom is untouched; every top corner moved towards the middle.
    EXPECT_EQ(vertices[0], cv::Point3f(0, 0, 0));
    for (size_t v = 4; v < 8; ++v) {
        EXPECT_EQ(vertices[v].z, 1.f);
        EXPECT_GT(vertices[v].x, 0.f);
        EXPECT_LT(vertices[v].x, 1.f);
        EXPECT_GT(vertices[v].y, 0.f);
        EXPECT_LT(vertices[v].y, 1.f);
    }
}

TEST(RefineBorders, ClosedEmptyAndLoneTriangleMeshes) {
    // Closed: only the degenerate face and the unused vertex go.
    std::vector<cv::Point3f> vertices;
    Faces faces;
    unitCube(vertices, faces);
    vertices.emplace_back(5, 5, 5);
    faces.push_back({1, 1, 2});
    Uvs uvs = vertexUvs(vertices, faces);
    vantor::refineBorders(vertices, faces, &uvs, 2.f);
    EXPECT_EQ(faces.size(), 12u);
    EXPECT_EQ(uvs.size(), 12u);
    EXPECT_EQ(vertices.size(), 8u);

    // Empty face list: nothing to keep, nothing changes.
    vantor_test::VerboseLog verbose;
    std::vector<cv::Point3f> points{{0, 0, 0}};
    Faces none;
    std::string log = vantor_test::captureStderr([&] { vantor::refineBorders(points, none, nullptr, 1.f); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Empty mesh after refining borders! Refining borders canceled!"));
    EXPECT_EQ(points.size(), 1u);

    // A lone triangle is its own ear: it is left degenerate, and nothing is dropped.
    std::vector<cv::Point3f> triangle{{0, 0, 0}, {0.001f, 0, 0}, {0, 0.001f, 0}};
    Faces lone{{0, 1, 2}};
    log = vantor_test::captureStderr([&] { vantor::refineBorders(triangle, lone, nullptr, 1.f); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Empty mesh after refining borders! Refining borders canceled!"));
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(triangle.size(), 3u);
    EXPECT_EQ(std::set<size_t>(lone[0].begin(), lone[0].end()).size(), 2u);

    // UV lists that do not match the faces are refused.
    unitCube(vertices, faces);
    uvs = vertexUvs(vertices, faces);
    uvs[3].pop_back();
    EXPECT_THROW(vantor::refineBorders(vertices, faces, &uvs, 2.f), std::exception);
    uvs.pop_back();
    EXPECT_THROW(vantor::refineBorders(vertices, faces, &uvs, 2.f), std::exception);
}

TEST(RefineBorders, TriangleStandingOutOfTheBorderIsCutOff) {
    // An open-topped cube with a thin triangle standing on the top edge 4-5 (two
    // border sides); its tip vertex is used by no other face.
    std::vector<cv::Point3f> vertices;
    Faces faces;
    unitCube(vertices, faces);
    faces.resize(10);
    vertices.emplace_back(0.5f, -0.2f, 1.5f);  // 8: the tip
    faces.push_back({5, 4, 8});
    vantor::refineBorders(vertices, faces, nullptr, 0.5f);
    EXPECT_EQ(faces.size(), 10u);
    EXPECT_EQ(vertices.size(), 8u);
    for (const auto& p : vertices) EXPECT_LE(p.z, 1.f);
}

TEST(RefineBordersOnConnectedComponents, EachPieceSeparately) {
    // Two small open boxes far apart and a lone triangle: the boxes are closed with
    // 0.02 bridges, the lone triangle is dropped.
    std::vector<cv::Point3f> cube;
    Faces cubeFaces;
    unitCube(cube, cubeFaces);
    std::vector<cv::Point3f> vertices;
    Faces faces;
    for (int copy = 0; copy < 2; ++copy) {
        const size_t offset = vertices.size();
        for (const auto& p : cube) vertices.push_back(p * 0.01f + cv::Point3f(copy * 1.f, 0, 0));
        for (size_t f = 0; f < 10; ++f) faces.push_back({cubeFaces[f][0] + offset, cubeFaces[f][1] + offset, cubeFaces[f][2] + offset});
    }
    vertices.insert(vertices.end(), {{5, 5, 5}, {5.001f, 5, 5}, {5, 5.001f, 5}});
    faces.push_back({16, 17, 18});
    Uvs uvs = vertexUvs(vertices, faces);

    vantor::refineBordersOnConnectedComponents(vertices, faces, &uvs);
    EXPECT_EQ(faces.size(), 24u);
    EXPECT_EQ(uvs.size(), 24u);
    EXPECT_EQ(vertices.size(), 16u);
    EXPECT_TRUE(vantor::isMeshWatertight(faces));
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t k = 0; k < 3; ++k) {
            const cv::Point3f& p = vertices[faces[f][k]];
            EXPECT_EQ(uvs[f][k], cv::Point2d(p.x * 10 + p.z, p.y * 10));
        }

    uvs.pop_back();
    EXPECT_THROW(vantor::refineBordersOnConnectedComponents(vertices, faces, &uvs), std::exception);
}

}  // namespace
