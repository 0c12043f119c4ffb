/*
 * Tests merging meshes and matching their elements: addMesh appends one mesh to another,
 * joinMeshes welds shared vertices and stacks textures, mapPointClouds and mapMeshFaces match by
 * exact equality, and findFacesDifference keeps unmatched faces. Each test builds small meshes
 * with the mesh_test fixtures, calls the function, and compares vertices, faces, UVs, textures and
 * blendshapes with hand-worked values. Refused inputs go through vantor_test::failsWithCheck with
 * the expected check text, and the test then confirms that the target or output mesh still holds
 * what it held before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mesh/mesh.h"
#include "mesh/mesh_merge.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::Mesh;
using Faces = std::vector<std::vector<size_t>>;
using Points = std::vector<cv::Point3f>;

namespace {

// Sentinel that mapPointClouds stores for a source point with no exactly equal point in the target
// cloud.
const size_t kNone = std::numeric_limits<size_t>::max();

}  // namespace

TEST(MeshMerge, AddMeshAppendsAndPadsBlendshapes) {
    Mesh four = mesh_test::makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 2}});
    four.parametrization.uvMapping = {{{0, 0}, {1, 0}, {0, 1}}, {{1, 0}, {1, 1}, {0, 1}}};
    four.blendshapes["mine"] = Points(4, cv::Point3f(1, 0, 0));
    four.blendshapes["both"] = Points(4, cv::Point3f(2, 0, 0));
    Mesh three = mesh_test::makeMesh({{5, 5, 5}, {6, 5, 5}, {5, 6, 5}}, {{0, 1, 2}});
    three.parametrization.uvMapping = {{{7, 7}, {8, 7}, {7, 8}}};
    three.blendshapes["theirs"] = Points(3, cv::Point3f(0, 3, 0));
    three.blendshapes["both"] = Points(3, cv::Point3f(0, 4, 0));

    Mesh merged("");
    merged = four;  // assignment: a copy-constructed mesh would have no blendshapes
    // The first mesh has 4 vertices, so the appended face (0,1,2) becomes (4,5,6) and the vertex
    // count reaches 4 + 3 = 7.
    merged.addMesh(three);
    EXPECT_EQ(merged.faces, (Faces{{0, 1, 2}, {1, 3, 2}, {4, 5, 6}}));
    EXPECT_EQ(merged.vertices.size(), 7u);
    EXPECT_EQ(merged.parametrization.uvMapping.back()[0], cv::Point2d(7, 7)) << "UVs are not shifted";
    const cv::Point3f zero(0, 0, 0);
    // A blendshape found in only one mesh is padded with zero points for the other mesh's
    // vertices: 'mine' gets 3 zeros after its 4 points, and 'theirs' gets 4 zeros before its 3;
    // 'both' keeps each mesh's own values.
    EXPECT_EQ(merged.blendshapes["mine"], (Points{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, zero, zero, zero}));
    EXPECT_EQ(merged.blendshapes["theirs"], (Points{zero, zero, zero, zero, {0, 3, 0}, {0, 3, 0}, {0, 3, 0}}));
    EXPECT_EQ(merged.blendshapes["both"][3], cv::Point3f(2, 0, 0));
    EXPECT_EQ(merged.blendshapes["both"][4], cv::Point3f(0, 4, 0));

    Mesh onto("");
    // Appending to an empty mesh reproduces the added mesh's faces and blendshapes unchanged.
    onto.addMesh(three);
    EXPECT_EQ(onto.faces, three.faces);
    EXPECT_EQ(onto.blendshapes["theirs"], three.blendshapes["theirs"]);

    // A blendshape of the wrong length is refused before anything is appended.
    Mesh broken("");
    broken = three;
    broken.blendshapes["theirs"].pop_back();
    Mesh target("");
    target = four;
    // After padding, 'theirs' has 4 zeros plus the 2 remaining points, 6 in all, against the 4 + 3
    // = 7 merged vertices.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { target.addMesh(broken); }, "(6 vs. 7)"));
    EXPECT_EQ(target.vertices, four.vertices);
    EXPECT_EQ(target.faces, four.faces);
    EXPECT_EQ(target.blendshapes, four.blendshapes);
}

TEST(MeshMerge, JoinMeshesWeldsSharedVerticesAndStacksTextures) {
    // The meshes share (1,0,0) and (0,1,0), so the join has 4 distinct vertices and the second
    // face (0,1,2) is re-indexed to (1,3,2).
    Mesh first = mesh_test::makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    Mesh second = mesh_test::makeMesh({{1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}});
    first.parametrization.texture = cv::Mat(100, 50, CV_8UC3, cv::Scalar(1, 1, 1));
    second.parametrization.texture = cv::Mat(60, 60, CV_8UC3, cv::Scalar(2, 2, 2));
    first.parametrization.uvMapping = {{{0, 0}, {1, 1}, {2, 2}}};
    second.parametrization.uvMapping = {{{3, 3}, {4, 4}, {5, 5}}};

    Mesh joined("");
    vantor::joinMeshes(first, second, joined);
    EXPECT_EQ(joined.vertices, (Points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
    EXPECT_EQ(joined.faces, (Faces{{0, 1, 2}, {1, 3, 2}}));
    const cv::Mat& texture = joined.parametrization.texture;
    // Textures stack vertically: the width is the larger one, 60, and the height is 100 + 60 =
    // 160; the 50-wide first image sits on top, leaving (50,55) as zero padding, and the second
    // starts at row 100.
    ASSERT_EQ(texture.size(), cv::Size(60, 160));
    EXPECT_EQ(texture.at<cv::Vec3b>(99, 49), cv::Vec3b(1, 1, 1));
    EXPECT_EQ(texture.at<cv::Vec3b>(50, 55), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(texture.at<cv::Vec3b>(100, 59), cv::Vec3b(2, 2, 2));
    ASSERT_EQ(joined.parametrization.uvMapping.size(), 2u);
    // The second mesh's UVs move down by the first texture's height of 100, so (3,3) becomes
    // (3,103).
    EXPECT_EQ(joined.parametrization.uvMapping[1][0], cv::Point2d(3, 103));

    // Refusals leave the output as it was.
    Mesh output = mesh_test::makeMesh({{9, 9, 9}}, {});
    Mesh untextured = second;
    untextured.parametrization.texture = cv::Mat();
    // Both meshes must be textured or both untextured; the mismatch is refused.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::joinMeshes(first, untextured, output); },
                                            "!(mesh_1.parametrization.texture.empty() ^ "
                                            "mesh_2.parametrization.texture.empty())"));
    Mesh withNormals = second;
    withNormals.verticesNormals = Points(3, cv::Point3f(0, 0, 1));
    // Either mesh having vertex normals is refused.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::joinMeshes(first, withNormals, output); },
                                            "mesh_1.verticesNormals.empty() && mesh_2.verticesNormals.empty()"));
    EXPECT_EQ(output.vertices, (Points{{9, 9, 9}}));
}

TEST(MeshMerge, ExactPointAndFaceCorrespondence) {
    // The smallest float above 1, so (justAbove,0,0) is not exactly equal to source (1,0,0).
    const float justAbove = std::nextafter(1.0f, 2.0f);
    // -0.0f compares equal to 0.0f, so source point 1 matches target 1; the NaN source point
    // equals nothing.
    const Points target = {{1, 2, 3}, {-0.0f, 0, 0}, {1, 2, 3}, {justAbove, 0, 0}};
    const Points source = {{1, 2, 3}, {0, 0, 0}, {1, 0, 0}, {std::nanf(""), 0, 0}};
    std::vector<std::vector<size_t>> lists = {{5}};
    // The list form replaces the stale {5} with one list per source point holding every equal
    // target index.
    vantor::mapPointClouds(source, target, lists);
    ASSERT_EQ(lists.size(), 4u);
    // Source (1,2,3) occurs twice in the target, at 0 and at 2.
    EXPECT_EQ(lists[0], (std::vector<size_t>{0, 2}));
    EXPECT_EQ(lists[1], (std::vector<size_t>{1}));
    EXPECT_EQ(lists[2], (std::vector<size_t>{kNone}));
    EXPECT_EQ(lists[3], (std::vector<size_t>{kNone}));

    std::vector<size_t> map;
    // The single-index form keeps the first match and logs the duplicate as an error, naming
    // source 0 and target 2.
    const std::string log = vantor_test::captureStderr([&] { vantor::mapPointClouds(source, target, map); });
    EXPECT_EQ(map, (std::vector<size_t>{0, 1, kNone, kNone}));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "duplicated points in a point cloud: 2"));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "src: 0"));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "dst: 2"));

    // An empty target leaves every source point with just kNone.
    vantor::mapPointClouds(source, {}, lists);
    EXPECT_EQ(lists, std::vector<std::vector<size_t>>(4, {kNone}));

    const Mesh strip = mesh_test::triangleStrip(4);
    Mesh fewer("");
    // Dropping faces 1 and 2 of the 4-face strip leaves faces 0 and 3, so each face of fewer maps
    // back to strip index 0 or 3.
    strip.removeFacesFromMesh(std::vector<size_t>{1, 2}, fewer);
    vantor::mapMeshFaces(fewer, strip, map);
    EXPECT_EQ(map, (std::vector<size_t>{0, 3}));

    Mesh difference("");
    // The faces of strip not present in fewer; the result keeps the first mesh's vertex array.
    vantor::findFacesDifference(strip, fewer, difference);
    EXPECT_EQ(difference.faces, (Faces{{1, 2, 3}, {2, 3, 4}}));
    vantor::findFacesDifference(strip, strip, difference);
    EXPECT_TRUE(difference.faces.empty());
    EXPECT_EQ(difference.vertices, strip.vertices);
    // Against a mesh with no faces, every face of strip is in the difference.
    vantor::findFacesDifference(strip, mesh_test::emptyMesh(), difference);
    EXPECT_EQ(difference.faces, strip.faces);
}
