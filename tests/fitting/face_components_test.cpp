#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <vector>

#include "fitting/face_components.h"

namespace {

// A strip of triangles 0-1-2, 1-2-3 (sharing an edge), a pair touching the strip only
// at vertex 3, and a separate edge-connected pair.
const std::vector<std::vector<size_t>> kFaces = {
    {0, 1, 2}, {1, 3, 2},      // group A (edge-connected)
    {3, 4, 5},                 // touches group A at vertex 3 only
    {6, 7, 8}, {7, 9, 8},      // group B, as large as group A
    {4, 10, 5},                // shares edge 4-5 with face 2
};

TEST(FaceComponents, MarkConnectedFacesKeepsTheLargestGroup) {
    struct Case {
        const char* name;
        std::vector<unsigned char> mask;
        unsigned char value, newValue;
        std::vector<unsigned char> expected;
    };
    const std::vector<Case> cases = {
        {"largest group wins", {0, 255, 255, 0, 0, 255}, 255, 0, {0, 0, 255, 0, 0, 255}},
        {"tie keeps the group of the lowest face", {255, 255, 0, 255, 255, 0}, 255, 7, {255, 255, 0, 7, 7, 0}},
        {"vertex contact does not connect", {9, 0, 9, 0, 0, 0}, 9, 1, {9, 0, 1, 0, 0, 0}},
        {"no face carries the value", {1, 1, 1, 1, 1, 1}, 255, 0, {1, 1, 1, 1, 1, 1}},
        {"value equal to newValue", {255, 255, 255, 255, 255, 255}, 255, 255, {255, 255, 255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> mask = c.mask;
        markConnectedFaces(kFaces, mask, c.value, c.newValue);
        EXPECT_EQ(mask, c.expected) << c.name;
    }
    // The two calls of the transparent-face clean-up.
    std::vector<unsigned char> mask = {255, 0, 255, 0, 255, 0};
    markConnectedFaces(kFaces, mask, 255, 0);
    markConnectedFaces(kFaces, mask, 0, 255);
    EXPECT_EQ(mask, (std::vector<unsigned char>{255, 255, 0, 255, 255, 0}));
}

TEST(FaceComponents, RemoveDegeneratedFacesKeepsOrderAndUvLists) {
    std::vector<std::vector<size_t>> faces = {{0, 1, 2}, {4, 7, 4}, {3, 5}, {1, 2, 3, 1}, {2, 2, 2}, {5, 6, 7, 8}, {9, 9, 10}};
    std::vector<std::vector<cv::Point2d>> uv;
    for (size_t i = 0; i < faces.size(); ++i) uv.push_back({cv::Point2d(double(i), 0)});
    auto plain = faces;
    removeDegeneratedFaces(faces, &uv);
    EXPECT_EQ(faces, (std::vector<std::vector<size_t>>{{0, 1, 2}, {5, 6, 7, 8}}));
    ASSERT_EQ(uv.size(), 2u);
    EXPECT_EQ(uv[0][0].x, 0.0);
    EXPECT_EQ(uv[1][0].x, 5.0);

    removeDegeneratedFaces(plain, nullptr);
    EXPECT_EQ(plain, faces);

    std::vector<std::vector<cv::Point2d>> shortUv(1);
    EXPECT_THROW(removeDegeneratedFaces(plain, &shortUv), std::exception);
    EXPECT_EQ(plain.size(), 2u);
}

}  // namespace
