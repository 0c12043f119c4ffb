#include "texture/pixels_to_faces.h"

#include <gtest/gtest.h>

#include "mesh/mesh.h"

namespace {

using Faces = std::vector<size_t>;

// A 5 by 5 square of UV pixels split along its diagonal into faces 0 and 1.
vantor::Mesh splitSquare() {
    vantor::Mesh mesh("");
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    mesh.parametrization.uvMapping = {{{0, 0}, {4, 0}, {4, 4}}, {{0, 0}, {4, 4}, {0, 4}}};
    return mesh;
}

// A face whose three corners are one point.
std::vector<cv::Point2d> dot(double x, double y) { return {{x, y}, {x, y}, {x, y}}; }

}  // namespace

TEST(PixelsToFaces, SharedEdgeBelongsToBothFacesAndHighestIndexWinsInSingleMap) {
    const vantor::Mesh mesh = splitSquare();
    const cv::Size size(6, 6);
    std::vector<std::vector<size_t>> multi(3, Faces{99});  // stale content is replaced
    vantor::computePixels2faces(mesh, size, multi, 0);
    std::vector<size_t> single;
    vantor::computePixels2faces(mesh.parametrization.uvMapping, size, single);
    ASSERT_EQ(multi.size(), 36u);
    ASSERT_EQ(single.size(), 36u);
    EXPECT_EQ(multi[2 + 6 * 2], (Faces{0, 1}));  // on the diagonal
    EXPECT_EQ(multi[3 + 6 * 1], (Faces{0}));
    EXPECT_EQ(multi[1 + 6 * 3], (Faces{1}));
    EXPECT_TRUE(multi[5 + 6 * 5].empty());
    EXPECT_EQ(single[2 + 6 * 2], 1u);
    EXPECT_EQ(single[3 + 6 * 1], 0u);
    EXPECT_EQ(single[5 + 6 * 5], vantor::kNoFace);
}

TEST(PixelsToFaces, RoundingCollinearAndOutsideFaces) {
    const std::vector<std::vector<cv::Point2d>> uv = {
        dot(10.5, 3.5),                       // 0: taken as (10, 4), ties to even
        dot(11.5, 3.5),                       // 1: taken as (12, 4)
        {{1, 8}, {3, 8}, {5, 8}},             // 2: collinear, marks its segment
        {{-2, -2}, {4, -2}, {-2, 4}},         // 3: partly outside: x + y <= 2
        {{30, 30}, {40, 30}, {30, 40}},       // 4: entirely outside
        {{0, 0}, {std::nan(""), 1}, {1, 1}},  // 5: not finite, marks nothing
    };
    std::vector<size_t> map;
    vantor::computePixels2faces(uv, cv::Size(16, 10), map);
    auto at = [&](int x, int y) { return map[static_cast<size_t>(x + 16 * y)]; };
    EXPECT_EQ(at(10, 4), 0u);
    EXPECT_EQ(at(11, 4), vantor::kNoFace);
    EXPECT_EQ(at(12, 4), 1u);
    for (int x = 1; x <= 5; ++x) EXPECT_EQ(at(x, 8), 2u) << x;
    EXPECT_EQ(at(0, 8), vantor::kNoFace);
    EXPECT_EQ(at(6, 8), vantor::kNoFace);
    EXPECT_EQ(at(0, 0), 3u);
    EXPECT_EQ(at(1, 0), 3u);
    EXPECT_EQ(at(0, 1), 3u);
    EXPECT_EQ(at(1, 1), 3u);
    EXPECT_EQ(at(2, 0), 3u);
    EXPECT_EQ(at(2, 1), vantor::kNoFace);
    size_t marked = 0;
    for (size_t f : map) marked += f != vantor::kNoFace ? 1 : 0;
    EXPECT_EQ(marked, 1u + 1u + 5u + 6u);
}

TEST(PixelsToFaces, GrowthTakesFourNeighboursInOrderWithoutDuplicates) {
    vantor::Mesh mesh("");
    mesh.vertices = {{0, 0, 0}};
    mesh.faces = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    mesh.parametrization.uvMapping = {dot(2, 1), dot(4, 1), dot(3, 2)};
    std::vector<std::vector<size_t>> map;
    vantor::computePixels2faces(mesh, cv::Size(6, 4), map, 1);
    auto at = [&](int x, int y) { return map[static_cast<size_t>(x + 6 * y)]; };
    EXPECT_EQ(at(3, 1), (Faces{0, 1, 2}));  // left, right, then down
    EXPECT_EQ(at(2, 2), (Faces{2, 0}));     // right, then up
    EXPECT_EQ(at(2, 0), (Faces{0}));
    EXPECT_TRUE(at(1, 0).empty());          // diagonal only
    EXPECT_TRUE(at(0, 1).empty());          // two steps away

    std::vector<std::vector<size_t>> unbounded;
    vantor::computePixels2faces(mesh, cv::Size(6, 4), unbounded, -1);
    for (const auto& list : unbounded) EXPECT_FALSE(list.empty());
}

TEST(PixelsToFaces, EmptyTextureAndUncoverableGrowth) {
    const vantor::Mesh mesh = splitSquare();
    std::vector<std::vector<size_t>> multi(4);
    vantor::computePixels2faces(mesh, cv::Size(0, 7), multi, 3);
    EXPECT_TRUE(multi.empty());
    std::vector<size_t> single(4);
    vantor::computePixels2faces(mesh.parametrization.uvMapping, cv::Size(7, 0), single);
    EXPECT_TRUE(single.empty());

    // Nothing covered: growing without a limit must still end.
    vantor::Mesh outside("");
    outside.vertices = {{0, 0, 0}};
    outside.faces = {{0, 0, 0}};
    outside.parametrization.uvMapping = {dot(50, 50)};
    vantor::computePixels2faces(outside, cv::Size(4, 4), multi, -1);
    ASSERT_EQ(multi.size(), 16u);
    for (const auto& list : multi) EXPECT_TRUE(list.empty());
}
