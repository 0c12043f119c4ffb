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

namespace {

// Faces of assorted sizes over a 40 by 30 texture, some reaching past its sides, one
// not finite; later faces overlap earlier ones.
std::vector<std::vector<cv::Point2d>> scatteredFaces() {
    std::vector<std::vector<cv::Point2d>> uv;
    for (int i = 0; i < 12; ++i) {
        const double x = (i * 7) % 37 - 3.4;
        const double y = (i * 11) % 29 - 2.6;
        const double s = 2.5 + (i % 4) * 3.1;
        uv.push_back({{x, y}, {x + s, y + 0.5 * s}, {x + 0.3 * s, y + s}});
    }
    uv.push_back({{5, 5}, {std::nan(""), 6}, {6, 7}});
    uv.push_back(dot(39, 29));
    return uv;
}

// The entries of `map` (a `window` of a texture) beside those of the whole texture's map.
void expectSameEntries(const std::vector<size_t>& whole, int wholeWidth, const std::vector<size_t>& map,
                       const cv::Rect& window, const cv::Rect& compared) {
    for (int y = compared.y; y < compared.y + compared.height; ++y)
        for (int x = compared.x; x < compared.x + compared.width; ++x)
            ASSERT_EQ(map[static_cast<size_t>((x - window.x) + window.width * (y - window.y))],
                      whole[static_cast<size_t>(x + wholeWidth * y)])
                << "texel (" << x << ", " << y << ")";
}

}  // namespace

// A window of the map holds the whole map's entries, at its corners and sides too.
TEST(PixelsToFaces, WindowOfTheSingleFaceMapMatchesTheWholeMap) {
    const auto uv = scatteredFaces();
    const cv::Size size(40, 30);
    std::vector<size_t> whole;
    vantor::computePixels2faces(uv, size, whole);
    for (const cv::Rect window : {cv::Rect(0, 0, 40, 30), cv::Rect(0, 0, 7, 5), cv::Rect(33, 25, 7, 5),
                                  cv::Rect(12, 9, 15, 11), cv::Rect(20, 0, 1, 30), cv::Rect(3, 3, 0, 4)}) {
        SCOPED_TRACE(::testing::Message() << window);
        std::vector<size_t> map(3, 7);  // stale content is replaced
        vantor::computePixels2faces(uv, window, map);
        ASSERT_EQ(map.size(), static_cast<size_t>(window.area()));
        expectSameEntries(whole, size.width, map, window, window);
    }
}

// Grown on a window widened by the pass count, the inner part of the window is what
// the whole texture's grown map holds there; on the window alone the rim would differ.
TEST(PixelsToFaces, SingleFaceGrowthOnAWidenedWindowMatchesTheWholeMap) {
    const auto uv = scatteredFaces();
    const cv::Size size(40, 30);
    for (size_t passes : {size_t(1), size_t(3), size_t(8)}) {
        std::vector<size_t> whole;
        vantor::computePixels2faces(uv, size, whole);
        vantor::growPixel2face(size, uv.size(), passes, whole);
        const int reach = static_cast<int>(passes);
        for (const cv::Rect inner : {cv::Rect(10, 8, 12, 9), cv::Rect(0, 0, 6, 6), cv::Rect(30, 20, 10, 10)}) {
            SCOPED_TRACE(::testing::Message() << passes << " passes, " << inner);
            const cv::Rect window = cv::Rect(inner.x - reach, inner.y - reach, inner.width + 2 * reach,
                                             inner.height + 2 * reach) &
                                    cv::Rect(cv::Point(0, 0), size);
            std::vector<size_t> map;
            vantor::computePixels2faces(uv, window, map);
            vantor::growPixel2face(window.size(), uv.size(), passes, map);
            expectSameEntries(whole, size.width, map, window, inner);
        }
    }

    // A texel whose grown face comes from beyond a tight window stays empty there.
    const cv::Rect tight(0, 0, 1, 1);
    std::vector<size_t> map;
    vantor::computePixels2faces({dot(1, 0)}, tight, map);
    vantor::growPixel2face(tight.size(), 1, 1, map);
    EXPECT_EQ(map[0], vantor::kNoFace);
    std::vector<size_t> wider;
    vantor::computePixels2faces({dot(1, 0)}, cv::Rect(0, 0, 2, 1), wider);
    vantor::growPixel2face(cv::Size(2, 1), 1, 1, wider);
    EXPECT_EQ(wider[0], 0u);
}
