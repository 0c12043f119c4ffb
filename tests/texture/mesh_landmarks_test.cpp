#include "texture/mesh_landmarks.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/pose_rt.h"
#include "geometry/conversions.h"
#include "geometry/pinhole_camera.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "meshtools/mesh_rendering.h"
#include "test_support.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool isUndefined(const cv::Point3f& p) { return std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z); }

// N separate triangles; face f has the corners (f, 0, 0), (f, 1, 0) and (f, 0, 1), so a
// barycentric point of face f reads back as (f (w0 + w1 + w2), w1, w2); x is as
// precise as a float near f allows.
void separateTriangles(size_t count, std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces) {
    vertices.clear();
    faces.clear();
    for (size_t f = 0; f < count; ++f) {
        const float x = static_cast<float>(f);
        vertices.insert(vertices.end(), {{x, 0, 0}, {x, 1, 0}, {x, 0, 1}});
        faces.push_back({3 * f, 3 * f + 1, 3 * f + 2});
    }
}

void expectPoint(const cv::Point3f& actual, const cv::Point3f& expected, float tolerance, float xTolerance = -1) {
    EXPECT_NEAR(actual.x, expected.x, xTolerance < 0 ? tolerance : xTolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Face box and landmarks chosen by the test; records what it was given.
class InjectedDetector : public vantor::FaceLandmarkDetector {
public:
    bool detectFace(const cv::Mat& image, cv::Rect& face) override {
        renderingSize = image.size();
        if (!faceFound) return false;
        face = box;
        return true;
    }
    void detectLandmarks(const cv::Mat&, const cv::Rect& face, std::vector<cv::Point2f>& landmarks) override {
        boxSeen = face;
        landmarks = answer;
    }

    bool faceFound = true;
    cv::Rect box{10, 10, 50, 50};
    std::vector<cv::Point2f> answer;
    cv::Size renderingSize;
    cv::Rect boxSeen;
};

// The pipeline's landmark camera: 300 by 400 pixels, 45 degrees over the height, the
// principal point at (150, 200); the mesh 0.4 in front of it.
PinholeCamera landmarkCamera() {
    PinholeCamera camera(45.0f, cv::Size(300, 400));
    const double f = fov2focal(45.0f, 400);
    camera.setIntrinsicParameters(f, f, 150, 200);
    return camera;
}

PoseRT meshPose(double x = 0) {
    return PoseRT(cv::Mat::zeros(3, 1, CV_64F), (cv::Mat_<double>(3, 1) << x, 0, 0.4));
}

// A 0.2 by 0.2 square grid on the plane z = 0.3 x (so the depth varies across it) with
// a uniform skin-coloured texture.
const float kSlope = 0.3f;
const cv::Vec3b kTextureColour(120, 150, 200);

vantor::Mesh tiltedSquare() {
    vantor::Mesh mesh("");
    const int n = 10;
    for (int r = 0; r <= n; ++r)
        for (int c = 0; c <= n; ++c) {
            const float x = -0.1f + 0.2f * c / n, y = -0.1f + 0.2f * r / n;
            mesh.vertices.emplace_back(x, y, kSlope * x);
        }
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const size_t a = r * (n + 1) + c, b = a + 1, d = a + n + 1, e = d + 1;
            mesh.faces.push_back({a, b, e});
            mesh.faces.push_back({a, e, d});
        }
    mesh.parametrization.texture = cv::Mat(8, 8, CV_8UC3, cv::Scalar(kTextureColour));
    mesh.parametrization.uvMapping.assign(mesh.faces.size(), {{1, 1}, {6, 1}, {6, 6}});
    return mesh;
}

// Where the ray of image pixel (u, v) meets the plane z = 0.3 x, in mesh coordinates.
cv::Point3f rayOnTiltedPlane(double u, double v) {
    const double f = fov2focal(45.0f, 400);
    const double dx = (u - 150) / f, dy = (v - 200) / f;
    const double t = 0.4 / (1 - kSlope * dx);
    return cv::Point3f(static_cast<float>(t * dx), static_cast<float>(t * dy), static_cast<float>(t - 0.4));
}

}  // namespace

TEST(MeshLandmarks, TableLandmarksAreBarycentricPointsOfTheirFaces) {
    std::vector<cv::Point3f> vertices, landmarks;
    std::vector<std::vector<size_t>> faces;
    separateTriangles(21470, vertices, faces);  // enough faces for both tables

    vantor::mesh2landmarks(vertices, faces, landmarks, false);
    ASSERT_EQ(landmarks.size(), 68u);
    expectPoint(landmarks[0], {20377, 0.0248026997f, 0.632856011f}, 1e-6f, 0.05f);
    expectPoint(landmarks[57], {11151, 0.00480470015f, 0.00422332017f}, 1e-6f, 0.05f);

    vantor::mesh2landmarks(vertices, faces, landmarks, true);
    ASSERT_EQ(landmarks.size(), 68u);
    EXPECT_EQ(landmarks[31], vertices[3 * 13788 + 2]);  // exactly the third corner
    // Landmark 39 lies just outside its face: its third weight is negative.
    expectPoint(landmarks[39], {11461, 0.933721006f, -0.00723318011f}, 1e-6f, 0.05f);
    EXPECT_LT(landmarks[39].z, 0.0f);
    expectPoint(landmarks[42], {4340, -0.00723318011f, 0.933721006f}, 1e-6f, 0.05f);
}

TEST(MeshLandmarks, TableFaceBeyondTheMeshStopsAtThatRow) {
    std::vector<cv::Point3f> vertices, landmarks;
    std::vector<std::vector<size_t>> faces;
    // The mobile table's row 0 (face 20377) fits, row 1 does not.
    separateTriangles(21000, vertices, faces);
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::mesh2landmarks(vertices, faces, landmarks, false); },
                                            "Check failed: faceIndex < faces.size() "));
    EXPECT_EQ(landmarks.size(), 1u);
    // A face naming a vertex that does not exist is refused, not read.
    faces[20377] = {0, 1, vertices.size()};
    EXPECT_ANY_THROW(vantor::mesh2landmarks(vertices, faces, landmarks, false));
}

TEST(MeshLandmarks, SaveFacialLandmarksWritesFlatTriplesWithNaNForUndefinedPoints) {
    std::vector<cv::Point3f> points;
    for (int i = 0; i < 68; ++i) points.emplace_back(i, 0.5f * i, -i);
    points[5].y = kNaN;
    Json::Value info;
    info["facial_landmarks_68"] = "old";
    info["other"] = 1;
    vantor::saveFacialLandmarks(info, points);
    const Json::Value& values = info["facial_landmarks_68"];
    ASSERT_TRUE(values.isArray());
    ASSERT_EQ(values.size(), 204u);
    for (int i = 0; i < 68; ++i) {
        for (int k = 0; k < 3; ++k) {
            const double v = values[3 * i + k].asDouble();
            if (i == 5) {
                EXPECT_TRUE(std::isnan(v)) << k;
            } else {
                EXPECT_EQ(v, (k == 0 ? i : k == 1 ? 0.5 * i : -i)) << i << " " << k;
            }
        }
    }
    EXPECT_EQ(info["other"].asInt(), 1);

    points.pop_back();
    Json::Value untouched;
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::saveFacialLandmarks(untouched, points); },
                                            "Check failed: facialLandmarks.size() == 68 "));
    EXPECT_TRUE(untouched.isNull());
}

TEST(MeshLandmarks, DetectedLandmarksAreLiftedOntoTheRenderedSurface) {
    const vantor::Mesh mesh = tiltedSquare();
    const PinholeCamera camera = landmarkCamera();
    const PoseRT pose = meshPose();
    cv::Rect rect;
    cv::Mat coverage;
    vantor::renderMesh(mesh, camera, pose, rect, &coverage);
    ASSERT_FALSE(rect.empty());
    // The nearer (right) side of the square is taller on the image: the top-left corner
    // of the rectangle is background.
    ASSERT_EQ(coverage.at<uchar>(0, 0), 0);

    InjectedDetector detector;
    detector.answer = {
        {rect.width / 2.0f, rect.height / 2.0f},  // the middle
        {20.5f, 30.5f},                           // rounds to (20, 30), ties to even
        {rect.width - 21.5f, 41.4f},              // rounds to (width - 22, 41)
        {-3.0f, 10.0f},                           // off the rendering
        {0.0f, 0.0f},                             // on the background
    };
    const std::vector<cv::Point2f> pixels = {{float(rect.width / 2), float(rect.height / 2)},
                                             {20, 30},
                                             {float(rect.width - 22), 41}};

    for (bool snap : {false, true}) {
        std::vector<cv::Point3f> landmarks;
        cv::Scalar skin;
        vantor::getMeshLandmarks(mesh, pose, camera, detector, landmarks, true, &skin, snap);
        ASSERT_EQ(landmarks.size(), 5u);
        for (size_t i = 0; i < pixels.size(); ++i) {
            const cv::Point3f expected = rayOnTiltedPlane(pixels[i].x + rect.x, pixels[i].y + rect.y);
            // The rendered depth is exact to a fraction of a millimetre; a neighbouring
            // pixel would be 0.8 mm away.
            expectPoint(landmarks[i], expected, 4e-4f);
            if (snap) {
                EXPECT_NEAR(landmarks[i].z, kSlope * landmarks[i].x, 1e-6f) << i;  // on the mesh
            }
        }
        EXPECT_TRUE(isUndefined(landmarks[3]));
        EXPECT_TRUE(isUndefined(landmarks[4]));
        EXPECT_EQ(detector.boxSeen, detector.box);
        // The rendering shows the texture colour wherever the mesh is drawn.
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(skin[ch], kTextureColour[ch], 1e-6) << ch;
    }
}

TEST(MeshLandmarks, WithoutAFaceTheCentredSquareIsSearchedAndNothingRenderedFails) {
    const vantor::Mesh mesh = tiltedSquare();
    const PinholeCamera camera = landmarkCamera();
    InjectedDetector detector;
    detector.faceFound = false;
    detector.answer = std::vector<cv::Point2f>(68, cv::Point2f(40, 60));
    std::vector<cv::Point3f> landmarks;
    vantor::getMeshLandmarks(mesh, meshPose(), camera, detector, landmarks, true, nullptr, true);
    const cv::Size size = detector.renderingSize;
    ASSERT_GT(size.area(), 0);
    const int side = std::min(size.width, size.height);
    EXPECT_EQ(detector.boxSeen, cv::Rect((size.width - side) / 2, (size.height - side) / 2, side, side));
    EXPECT_EQ(landmarks.size(), 68u);

    // The mesh far to the side of the camera: nothing to render, an empty box.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::getMeshLandmarks(mesh, meshPose(5.0), camera, detector, landmarks, true, nullptr, true); },
        "Check failed: detectedFace.area() > 0 "));
}

TEST(MeshLandmarks, ConverterCarriesLandmarksToAnotherPoseOfTheTopology) {
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const std::vector<std::vector<size_t>> faces = {{0, 1, 2}, {1, 3, 2}};
    // Above face 0, above face 1, undefined, and beside the mesh (nearest: corner 3).
    const std::vector<cv::Point3f> landmarks = {
        {0.2f, 0.3f, 0.5f}, {0.8f, 0.9f, -0.2f}, {kNaN, 0, 0}, {2.0f, 2.0f, 0.0f}};
    vantor::LandmarksConverter converter(vertices, faces, landmarks);
    ASSERT_EQ(converter.descriptors.size(), 4u);
    EXPECT_EQ(converter.descriptors[0].first, faces[0]);
    EXPECT_EQ(converter.descriptors[1].first, faces[1]);
    EXPECT_TRUE(converter.descriptors[2].first.empty());
    for (const size_t i : {size_t(0), size_t(1), size_t(3)})
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(converter.descriptors[i].second[k], -1e-6f) << i;
            EXPECT_LE(converter.descriptors[i].second[k], 1.0f + 1e-6f) << i;
        }

    // The same topology stretched by 2 in x and lifted by 1 in z.
    std::vector<cv::Point3f> moved;
    for (const cv::Point3f& v : vertices) moved.emplace_back(2 * v.x, v.y, v.z + 1);
    std::vector<cv::Point3f> converted;
    converter.convertLandmarks(moved, converted);
    ASSERT_EQ(converted.size(), 4u);
    expectPoint(converted[0], {0.4f, 0.3f, 1.0f}, 1e-5f);
    expectPoint(converted[1], {1.6f, 0.9f, 1.0f}, 1e-5f);
    EXPECT_TRUE(isUndefined(converted[2]));
    expectPoint(converted[3], {2.0f, 1.0f, 1.0f}, 1e-5f);
}

TEST(MeshLandmarks, FileFormsReadTheMeshesTheyName) {
    vantor_test::TempDir dir;
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const std::vector<std::vector<size_t>> faces = {{0, 1, 2}, {1, 3, 2}};
    const std::vector<cv::Point3f> landmarks = {{0.2f, 0.3f, 0.5f}, {0.8f, 0.9f, -0.2f}};
    std::vector<cv::Point3f> moved;
    for (const cv::Point3f& v : vertices) moved.emplace_back(v.x, v.y, v.z + 2);
    tesmo::saveModelToBinPLY(dir.file("mesh.ply"), &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr,
                             nullptr, PHYSICAL_UNITS_METERS, false);
    tesmo::saveModelToBinPLY(dir.file("landmarks.ply"), &landmarks, nullptr, nullptr, nullptr, "", nullptr, nullptr,
                             nullptr, PHYSICAL_UNITS_METERS, false);
    tesmo::saveModelToBinPLY(dir.file("moved.ply"), &moved, nullptr, &faces, nullptr, "", nullptr, nullptr, nullptr,
                             PHYSICAL_UNITS_METERS, false);

    vantor::LandmarksConverter converter(dir.file("mesh.ply"), dir.file("landmarks.ply"));
    std::vector<cv::Point3f> converted;
    converter.convertLandmarks(dir.file("moved.ply"), converted);
    ASSERT_EQ(converted.size(), 2u);
    expectPoint(converted[0], {0.2f, 0.3f, 2.0f}, 1e-5f);
    expectPoint(converted[1], {0.8f, 0.9f, 2.0f}, 1e-5f);

    // The table form needs the template's faces: this small mesh has too few.
    std::vector<cv::Point3f> tableLandmarks;
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::mesh2landmarks(dir.file("mesh.ply"), tableLandmarks, true); },
        "Check failed: faceIndex < faces.size() "));
}
