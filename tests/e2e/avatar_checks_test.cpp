#include "avatar_checks.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

using Faces = std::vector<std::vector<size_t>>;

const std::vector<cv::Point3f> kTetrahedron{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// Outward-facing, consistently oriented.
const Faces kTetrahedronFaces{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

TEST(MeshSanity, CountsEveryKindOfFaultOnSmallMeshes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<cv::Point3f> vertices;
        Faces faces;
        e2e::MeshSanity expected;
    };
    auto sanity = [](size_t nonFinite, size_t outOfRange, size_t degenerate, size_t nonManifold, size_t misoriented,
                     size_t boundary, size_t components) {
        e2e::MeshSanity s;
        s.nonFiniteVertices = nonFinite;
        s.indicesOutOfRange = outOfRange;
        s.degenerateFaces = degenerate;
        s.nonManifoldEdges = nonManifold;
        s.misorientedEdges = misoriented;
        s.boundaryEdges = boundary;
        s.components = components;
        return s;
    };
    const Case cases[] = {
        {"closed tetrahedron", kTetrahedron, kTetrahedronFaces, sanity(0, 0, 0, 0, 0, 0, 1)},
        {"one face flipped", kTetrahedron, {{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}, sanity(0, 0, 0, 0, 3, 0, 1)},
        {"open square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}},
         sanity(0, 0, 0, 0, 0, 4, 1)},
        {"NaN vertex", {{0, 0, 0}, {1, 0, 0}, {0, nan, 0}}, {{0, 1, 2}}, sanity(1, 0, 1, 0, 0, 0, 0)},
        {"index out of range", kTetrahedron, {{0, 1, 4}}, sanity(0, 1, 0, 0, 0, 0, 0)},
        {"repeated corner and zero area", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{0, 0, 1}, {0, 1, 2}},
         sanity(0, 0, 2, 0, 0, 0, 0)},
        {"three faces on one edge", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}},
         {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}, sanity(0, 0, 0, 1, 1, 6, 1)},
        {"two islands", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {{0, 1, 2}, {3, 4, 5}},
         sanity(0, 0, 0, 0, 0, 6, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::MeshSanity got = e2e::checkMeshSanity(c.vertices, c.faces);
        EXPECT_EQ(got.describe(), c.expected.describe());
        EXPECT_EQ(got.sound(), c.expected.sound());
    }
    EXPECT_TRUE(e2e::checkMeshSanity(kTetrahedron, kTetrahedronFaces).sound());
    EXPECT_FALSE(e2e::checkMeshSanity(kTetrahedron, {{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}).sound());
}

TEST(ProgressValues, ReadsOnlyProgressLinesInOrder) {
    const std::string output =
        "Progress: 0%\nsomething else\nProgress: 53%\n  Progress: 60%\nProgress: 0.5%\nProgress: 100%\n";
    const std::vector<double> values = e2e::progressValues(output);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_DOUBLE_EQ(values[0], 0.0);
    EXPECT_DOUBLE_EQ(values[1], 0.53);
    EXPECT_DOUBLE_EQ(values[2], 0.005);
    EXPECT_DOUBLE_EQ(values[3], 1.0);
}

TEST(ExpectedProgress, EachRoadIsIncreasingAndEndsAtOne) {
    for (const e2e::PipelineRoad road :
         {e2e::PipelineRoad::NoTemplate, e2e::PipelineRoad::FittingPath, e2e::PipelineRoad::MergePath}) {
        const std::vector<double> values = e2e::expectedProgress(road);
        for (size_t k = 1; k < values.size(); ++k) EXPECT_LT(values[k - 1], values[k]);
        EXPECT_EQ(values.back(), 1.0);
    }
    EXPECT_EQ(e2e::expectedProgress(e2e::PipelineRoad::NoTemplate).size(), 15u);
    EXPECT_EQ(e2e::expectedProgress(e2e::PipelineRoad::FittingPath).size(), 25u);
    EXPECT_EQ(e2e::expectedProgress(e2e::PipelineRoad::MergePath).size(), 19u);
}

TEST(MaskedCorrelation, SeesOnlyTheMaskedPixels) {
    cv::Mat ramp(8, 8, CV_8UC1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ramp.at<uchar>(y, x) = static_cast<uchar>(10 * x + y);
    cv::Mat inverted = 255 - ramp;
    const cv::Mat all(8, 8, CV_8UC1, cv::Scalar(1));
    EXPECT_NEAR(e2e::maskedCorrelation(ramp, ramp, all), 1.0, 1e-12);
    EXPECT_NEAR(e2e::maskedCorrelation(ramp, inverted, all), -1.0, 1e-12);
    EXPECT_EQ(e2e::maskedCorrelation(ramp, cv::Mat(8, 8, CV_8UC1, cv::Scalar(7)), all), 0.0);

    // Outside the mask the second image is noise: the correlation stays 1.
    cv::Mat spoiled = ramp.clone();
    cv::Mat mask = cv::Mat::zeros(8, 8, CV_8UC1);
    mask(cv::Rect(0, 0, 4, 8)).setTo(1);
    spoiled(cv::Rect(4, 0, 4, 8)).setTo(0);
    EXPECT_NEAR(e2e::maskedCorrelation(ramp, spoiled, mask), 1.0, 1e-12);
    EXPECT_LT(e2e::maskedCorrelation(ramp, spoiled, all), 0.99);
    EXPECT_EQ(e2e::maskedCorrelation(ramp, ramp, cv::Mat::zeros(8, 8, CV_8UC1)), 0.0);
}

// A smooth random picture, the same for one seed.
cv::Mat smoothNoise(int seed) {
    cv::Mat noise(200, 200, CV_8UC1);
    cv::RNG rng(static_cast<uint64>(seed));
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2);
    cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
    return noise;
}

TEST(RefineRegistration, FindsTheSimilarityNearTheStartAndNoMatchWhereThereIsNone) {
    const cv::Mat fixed = smoothNoise(1);
    cv::Mat mask(fixed.size(), CV_8UC1, cv::Scalar(0));
    cv::circle(mask, cv::Point(100, 100), 40, cv::Scalar(255), cv::FILLED);
    // moving = fixed seen 10 % smaller about (90, 110) and shifted by (9, -6): the
    // similarity back is the inverse of that.
    cv::Mat shrink = cv::getRotationMatrix2D(cv::Point2f(90, 110), 0, 0.9);
    shrink.at<double>(0, 2) += 9;
    shrink.at<double>(1, 2) -= 6;
    cv::Mat moving;
    cv::warpAffine(fixed, moving, shrink, fixed.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::Mat back;
    cv::invertAffineTransform(shrink, back);
    const cv::Mat identity = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0);
    const cv::Mat covered(fixed.size(), CV_8UC1, cv::Scalar(255));
    cv::Mat start;
    cv::warpAffine(moving, start, identity, fixed.size());
    ASSERT_LT(e2e::maskedCorrelation(fixed, start, mask), 0.5) << "the start alone must not match";

    const e2e::Registration found = e2e::refineRegistration(fixed, moving, covered, mask, identity, 15, 0.2);
    EXPECT_GT(found.correlation, 0.95);
    for (const cv::Point2d p : {cv::Point2d(60, 60), cv::Point2d(140, 140), cv::Point2d(100, 100)}) {
        const cv::Mat column = (cv::Mat_<double>(3, 1) << p.x, p.y, 1);
        const cv::Mat expected = back * column, got = found.transform * column;
        EXPECT_LT(cv::norm(expected - got), 1.0) << p;
    }

    // Another picture of the same grain: nothing in the range reaches the limit of the
    // face check.
    const e2e::Registration unrelated = e2e::refineRegistration(fixed, smoothNoise(2), covered, mask, identity, 15, 0.2);
    EXPECT_LT(unrelated.correlation, 0.6) << "the limit of the face check";

    // A moving image that covers too little of the mask anywhere: no candidate.
    cv::Mat half(fixed.size(), CV_8UC1, cv::Scalar(0));
    half.colRange(0, 100).setTo(cv::Scalar(255));
    const e2e::Registration uncovered = e2e::refineRegistration(fixed, moving, half, mask, identity, 15, 0.2);
    EXPECT_EQ(uncovered.correlation, 0.0);
    EXPECT_EQ(cv::norm(uncovered.transform - identity), 0.0);
}

TEST(ChannelSpread, FlatImageHasNone) {
    EXPECT_EQ(e2e::channelSpread(cv::Mat(4, 4, CV_8UC3, cv::Scalar(9, 9, 9))), cv::Scalar::all(0));
    cv::Mat halves(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
    halves.row(1).setTo(cv::Scalar(20, 0, 40));
    const cv::Scalar spread = e2e::channelSpread(halves);
    EXPECT_DOUBLE_EQ(spread[0], 10.0);
    EXPECT_DOUBLE_EQ(spread[1], 0.0);
    EXPECT_DOUBLE_EQ(spread[2], 20.0);
    EXPECT_EQ(e2e::channelSpread(cv::Mat()), cv::Scalar::all(0));
}

// Fine grain (grey 128 with noise of standard deviation 4) on the left, stripes of 30
// and 220 eight pixels wide on the right: an edge-preserving smoothing flattens the
// grain and keeps the stripes, a blur flattens both.
TEST(DetailKept, SeparatesSmoothingOfTheGrainFromBlurringTheEdges) {
    cv::Mat grain(100, 100, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(grain, cv::RNG::NORMAL, 128, 4);
    cv::Mat stripes(100, 100, CV_8UC1);
    for (int x = 0; x < stripes.cols; ++x) stripes.col(x).setTo((x / 8) % 2 ? 220 : 30);
    cv::Mat grey, original;
    cv::hconcat(grain, stripes, grey);
    cv::cvtColor(grey, original, cv::COLOR_GRAY2BGR);

    cv::Mat grainSmoothed = original.clone();
    cv::blur(original(cv::Rect(0, 0, 100, 100)), grainSmoothed(cv::Rect(0, 0, 100, 100)), cv::Size(7, 7));
    cv::Mat blurred;
    cv::GaussianBlur(original, blurred, cv::Size(0, 0), 3.0);

    const e2e::DetailKept same = e2e::detailKept(original, original);
    EXPECT_DOUBLE_EQ(same.fineGrain, 1.0);
    EXPECT_DOUBLE_EQ(same.strongEdges, 1.0);
    const e2e::DetailKept smoothed = e2e::detailKept(original, grainSmoothed);
    EXPECT_LT(smoothed.fineGrain, 0.5);
    EXPECT_GT(smoothed.strongEdges, 0.95);
    const e2e::DetailKept everywhere = e2e::detailKept(original, blurred);
    EXPECT_LT(everywhere.fineGrain, 0.5);
    EXPECT_LT(everywhere.strongEdges, 0.5);

    const cv::Mat flat(50, 50, CV_8UC3, cv::Scalar(90, 90, 90));
    const e2e::DetailKept none = e2e::detailKept(flat, flat);
    EXPECT_TRUE(std::isnan(none.fineGrain));
    EXPECT_TRUE(std::isnan(none.strongEdges));
}

namespace face_geometry {

// 68 landmarks of a symmetric face in metres (x across, y up, +z toward the viewer):
// mirrored pairs of eye points, the nose ridge on x = 0 with its tip 3 cm in front.
std::vector<cv::Point3f> symmetricFace() {
    std::vector<cv::Point3f> points(68, cv::Point3f(0, 0, 0));
    for (int k = 0; k <= 16; ++k) {
        const float t = (k - 8) / 8.0f;
        points[k] = {0.07f * t, -0.06f + 0.05f * t * t, -0.02f};
    }
    for (int k = 27; k <= 30; ++k) points[k] = {0, 0.03f - 0.01f * (k - 27), 0.01f * (k - 26) - 0.01f};
    for (int k = 31; k <= 35; ++k) points[k] = {0.01f * (k - 33), -0.005f, 0.01f};
    const cv::Point3f rightEye[] = {{-0.045f, 0.035f, 0}, {-0.037f, 0.04f, 0.003f}, {-0.027f, 0.04f, 0.003f},
                                    {-0.018f, 0.035f, 0.002f}, {-0.027f, 0.031f, 0.003f}, {-0.037f, 0.031f, 0.003f}};
    for (int k = 0; k < 6; ++k) points[36 + k] = rightEye[k];
    // Partners: 36/45, 37/44, 38/43, 39/42, 40/47, 41/46.
    const int partner[] = {45, 44, 43, 42, 47, 46};
    for (int k = 0; k < 6; ++k) points[partner[k]] = {-rightEye[k].x, rightEye[k].y, rightEye[k].z};
    for (int k = 48; k < 68; ++k) points[k] = {0.02f * std::cos(k * 0.3f), -0.03f, 0.005f};
    return points;
}

}  // namespace face_geometry

TEST(FaceGeometry, EyeAsymmetryComparesTheMirroredEyeCentres) {
    const std::vector<cv::Point3f> face = face_geometry::symmetricFace();
    EXPECT_NEAR(cv::norm(e2e::eyeAsymmetry(face)), 0.0, 1e-6);

    // A shift of the whole face does not matter: the mid plane follows it.
    std::vector<cv::Point3f> moved = face;
    for (cv::Point3f& p : moved) p += cv::Point3f(0.2f, -0.1f, 0.3f);
    EXPECT_NEAR(cv::norm(e2e::eyeAsymmetry(moved)), 0.0, 1e-6);

    // One eye 6 mm lower than the other; then one eye set 6 mm deeper.
    std::vector<cv::Point3f> drooping = face;
    for (int k = 42; k < 48; ++k) drooping[k].y -= 0.006f;
    EXPECT_NEAR(e2e::eyeAsymmetry(drooping).y, 0.006, 1e-6);
    EXPECT_NEAR(cv::norm(e2e::eyeAsymmetry(drooping)), 0.006, 1e-6);
    std::vector<cv::Point3f> sunken = face;
    for (int k = 36; k < 42; ++k) sunken[k].z -= 0.006f;
    EXPECT_NEAR(e2e::eyeAsymmetry(sunken).z, -0.006, 1e-6);
    EXPECT_NEAR(cv::norm(e2e::eyeAsymmetry(sunken)), 0.006, 1e-6);

    std::vector<cv::Point3f> undefined = face;
    undefined[39].x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(e2e::eyeAsymmetry(undefined).x));
    EXPECT_TRUE(std::isnan(e2e::eyeAsymmetry(std::vector<cv::Point3f>(5)).x));
}

TEST(FaceGeometry, TheFrontmostPointOfTheFaceMustLieOnTheNose) {
    const std::vector<cv::Point3f> face = face_geometry::symmetricFace();
    std::vector<cv::Point3f> vertices = face;
    vertices.push_back({0.3f, 0.0f, 0.5f});  // far in front, but outside the face region
    EXPECT_TRUE(e2e::frontmostPointOnNose(face, vertices));

    std::vector<cv::Point3f> cheek = vertices;
    cheek.push_back({0.04f, 0.0f, 0.045f});  // a cheek bulging past the tip
    EXPECT_FALSE(e2e::frontmostPointOnNose(face, cheek));
    std::vector<cv::Point3f> chin = vertices;
    chin.push_back({0.0f, -0.05f, 0.035f});  // a chin below the nose, in front of it
    EXPECT_FALSE(e2e::frontmostPointOnNose(face, chin));

    // Seen from behind (z negated) the frontmost point is on the jaw, not the nose.
    std::vector<cv::Point3f> behind = face;
    for (cv::Point3f& p : behind) p.z = -p.z;
    EXPECT_FALSE(e2e::frontmostPointOnNose(behind, behind));

    EXPECT_FALSE(e2e::frontmostPointOnNose(face, {{1, 1, 1}}));
}

TEST(ColourChecks, MeanAroundPointsAndDistance) {
    cv::Mat image(40, 60, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::circle(image, cv::Point(15, 20), 6, cv::Scalar(200, 100, 0), cv::FILLED);
    const cv::Scalar inside = e2e::meanColourAround(image, {{15, 20}}, 3);
    EXPECT_NEAR(e2e::colourDistance(inside, cv::Scalar(200, 100, 0)), 0.0, 1e-9);
    // Half of the pixels from each colour: the mean lies between them.
    const cv::Scalar both = e2e::meanColourAround(image, {{15, 20}, {45, 20}}, 3);
    EXPECT_NEAR(both[0], 105.0, 1e-9);
    EXPECT_NEAR(e2e::colourDistance(both, cv::Scalar(105, 60, 15)), 0.0, 1e-9);
    // Off the image: nothing taken.
    EXPECT_TRUE(std::isnan(e2e::colourDistance(e2e::meanColourAround(image, {{-50, -50}}, 3), both)));
    EXPECT_DOUBLE_EQ(e2e::colourDistance(cv::Scalar(1, 2, 3), cv::Scalar(4, -8, 3)), 10.0);
}

TEST(ColourChecks, TexelsUnderAMaskAgainstOneColour) {
    // A brown cap over skin; the mask covers the cap and one skin texel.
    const cv::Scalar brown(40, 70, 110);
    cv::Mat image(20, 30, CV_8UC3, cv::Scalar(150, 170, 210));
    image(cv::Rect(0, 0, 30, 8)).setTo(brown);
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(0, 0, 30, 8)).setTo(255);
    e2e::ColourUnderMask match = e2e::colourUnderMask(image, mask, brown, 15);
    EXPECT_EQ(match.texels, 240u);
    EXPECT_EQ(match.offColour, 0u);

    image.at<cv::Vec3b>(1, 1) = cv::Vec3b(55, 70, 110);  // 15 off in blue: still the colour
    image.at<cv::Vec3b>(2, 2) = cv::Vec3b(40, 70, 126);  // 16 off in red
    mask.at<uchar>(15, 15) = 255;                         // skin under the mask
    match = e2e::colourUnderMask(image, mask, brown, 15);
    EXPECT_EQ(match.texels, 241u);
    EXPECT_EQ(match.offColour, 2u);
    // Skin outside the mask never counts.
    EXPECT_EQ(e2e::colourUnderMask(image, cv::Mat::zeros(image.size(), CV_8UC1), brown, 15).texels, 0u);
}

TEST(LevelsOfDetail, ALevelMustShareTheModelsVertices) {
    const std::vector<cv::Point3f> model{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<cv::Point3f> level = model;
    EXPECT_EQ(e2e::unsharedVertices(model, level, 1e-6f), 0u);
    level[1].x += 5e-7f;  // written and read back: within the tolerance
    EXPECT_EQ(e2e::unsharedVertices(model, level, 1e-6f), 0u);
    level[2].y += 1e-3f;
    level[3].z = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(e2e::unsharedVertices(model, level, 1e-6f), 2u);
    // A level that dropped or added vertices does not share the array.
    const std::vector<cv::Point3f> shorter(model.begin(), model.begin() + 3);
    EXPECT_EQ(e2e::unsharedVertices(model, shorter, 1e-6f), 1u);
    EXPECT_EQ(e2e::unsharedVertices(shorter, model, 1e-6f), 1u);
    // Reordered vertices are not shared either.
    const std::vector<cv::Point3f> reordered{model[1], model[0], model[2], model[3]};
    EXPECT_EQ(e2e::unsharedVertices(model, reordered, 1e-6f), 2u);
}

// A square strip cut along y = 0: A, B, C on the cut, D, E above and F, G below. The
// model has both halves at the fine spacing (B used by every face beside it); its
// border is the outer rectangle.
TEST(LevelsOfDetail, ABorderTheModelLacksIsFoundOnPositions) {
    const std::vector<cv::Point3f> points{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0},
                                          {2, 1, 0}, {0, -1, 0}, {2, -1, 0}};
    enum { A, B, C, D, E, F, G };
    const Faces fineTop{{A, B, D}, {B, E, D}, {B, C, E}};
    const Faces bottom{{A, F, B}, {B, F, G}, {B, G, C}};
    Faces model = fineTop;
    model.insert(model.end(), bottom.begin(), bottom.end());
    EXPECT_EQ(e2e::borderEdgesOnPositions(points, model).size(), 6u);
    EXPECT_TRUE(e2e::bordersNotInReference(points, model, points, model).empty());

    // The same surface split along the cut, as a writer splits it at a UV seam: the
    // copies weld on their positions, so the cut is no border.
    std::vector<cv::Point3f> split = points;
    split.insert(split.end(), {points[A], points[B], points[C]});
    Faces splitFaces = fineTop;
    for (std::vector<size_t> face : bottom) {
        for (size_t& v : face) v = v <= C ? points.size() + v : v;
        splitFaces.push_back(face);
    }
    EXPECT_EQ(e2e::borderEdgesOnPositions(split, splitFaces).size(), 6u);
    EXPECT_TRUE(e2e::bordersNotInReference(split, splitFaces, points, model).empty());

    // A coarse top that skips B: a T-junction, three border edges the model lacks.
    Faces level{{A, C, E}, {A, E, D}};
    level.insert(level.end(), bottom.begin(), bottom.end());
    const std::vector<e2e::PositionEdge> extra = e2e::bordersNotInReference(points, level, points, model);
    ASSERT_EQ(extra.size(), 3u);
    EXPECT_EQ(extra[0].a, points[A]);
    EXPECT_EQ(extra[0].b, points[B]);
    EXPECT_EQ(extra[1].a, points[A]);
    EXPECT_EQ(extra[1].b, points[C]);
    EXPECT_EQ(extra[2].a, points[B]);
    EXPECT_EQ(extra[2].b, points[C]);
}

TEST(BlendshapeRegion, CountsOnlyMovesOutsideTheRegion) {
    const std::vector<cv::Point3f> neutral{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<bool> region{true, true, false, false};
    std::vector<cv::Point3f> target = neutral;
    target[0].z += 0.01f;  // inside: allowed
    target[2].x += 5e-5f;  // outside, below the threshold
    EXPECT_EQ(e2e::movedOutsideRegion(neutral, target, region, 1e-4f), 0u);
    target[3].y -= 2e-4f;
    EXPECT_EQ(e2e::movedOutsideRegion(neutral, target, region, 1e-4f), 1u);
    target[2].x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(e2e::movedOutsideRegion(neutral, target, region, 1e-4f), 2u);
}

TEST(HaircutPlacement, SignedDistanceAgainstAClosedHead) {
    // An octahedron of radius 0.1 with outward faces.
    const std::vector<cv::Point3f> head{{0.1f, 0, 0}, {-0.1f, 0, 0}, {0, 0.1f, 0},
                                        {0, -0.1f, 0}, {0, 0, 0.1f}, {0, 0, -0.1f}};
    std::vector<std::vector<size_t>> faces;
    for (size_t sx : {0, 1})
        for (size_t sy : {2, 3})
            for (size_t sz : {4, 5}) {
                const bool positive = ((sx == 0) + (sy == 2) + (sz == 4)) % 2 == 1;
                faces.push_back(positive ? std::vector<size_t>{sx, sy, sz} : std::vector<size_t>{sx, sz, sy});
            }
    const e2e::HaircutPlacement outside = e2e::haircutPlacement({{0.12f, 0, 0}, {0, 0.13f, 0}}, head, faces);
    EXPECT_NEAR(outside.farthest, 0.03, 1e-6);
    EXPECT_NEAR(outside.deepest, 0.02, 1e-6);

    const e2e::HaircutPlacement inside = e2e::haircutPlacement({{0.12f, 0, 0}, {0, 0, -0.06f}}, head, faces);
    EXPECT_NEAR(inside.deepest, -0.04, 1e-6);
}

}  // namespace
