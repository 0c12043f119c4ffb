/*
 * Tests three capture readers on inputs written to temporary files. parseBundlesTable reads one
 * JSON object per line of a bundle table into a map keyed by the digits that start each line.
 * parseIntrinsics takes the camera matrix and image size from logged text into a PinholeCamera.
 * reconstructGeneratedPointCloud turns a depth map into points and normals. Each helper writes its
 * text inside a TempDir and calls the reader while that directory still exists. Malformed input is
 * checked with failsWithCheck against the start of the failed-check message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "face/capture_readers.h"
#include "test_support.h"

namespace {

using vantor::BundleInfo;
using vantor_test::failsWithCheck;
using vantor_test::TempDir;

// Binary mode writes the text byte for byte, so the carriage return of a CRLF line reaches the
// parser unchanged.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::map<std::string, BundleInfo> readTable(const std::string& text) {
    TempDir dir;
    writeText(dir.file("bundles.csv"), text);
    std::map<std::string, BundleInfo> bundles;
    vantor::parseBundlesTable(dir.file("bundles.csv"), bundles);
    return bundles;
}

TEST(BundlesTable, ReadsQuotedObjectsPerLine) {
    // Quotes inside the CSV field are doubled. Lines use ';' or ',' after the identifier; one line
    // has no object, one ends in CRLF and one starts with letters.
    const std::string table =
        "101;\"{\"\"startOrientation\"\":\"\"landscape_left\"\",\"\"onlineFace\"\":true,"
        "\"\"scanningType\"\":\"\"face_scanning\"\"}\";extra\n"
        "17,\"{\"\"unrelated\"\":\"\"x\"\"}\"\n"
        "202 no object here\n"
        "101;\"{\"\"startOrientation\"\":\"\"portrait\"\"}\"\r\n"
        "abc;\"{\"\"scanningType\"\":\"\"object_scanning\"\"}\"\n";
    const auto bundles = readTable(table);
    // Four keys result: 101 (on two lines), 17, 202, and the empty key that comes from the line
    // starting with abc.
    ASSERT_EQ(bundles.size(), 4u);
    // Later line of the same bundle wins; a trailing "\r" stays outside the object.
    EXPECT_EQ(bundles.at("101").startOrientation, DEVICE_ORIENTATION_PORTRAIT);
    // The second 101 line sets only startOrientation, yet scanningType and onlineFace fall back to
    // their defaults, so a later line replaces the whole record rather than merging into it.
    EXPECT_EQ(bundles.at("101").scanningType, SCANNING_TYPE_UNKNOWN);
    EXPECT_FALSE(bundles.at("101").onlineFace);
    // No known key: every field at 0.
    EXPECT_EQ(bundles.at("17").startOrientation, DEVICE_ORIENTATION_UNKNOWN);
    EXPECT_EQ(bundles.at("17").scanningType, SCANNING_TYPE_UNKNOWN);
    EXPECT_EQ(bundles.at("17").deviceVersion, DEVICE_TYPE_UNKNOWN);
    EXPECT_FALSE(bundles.at("17").onlineFace);
    // No object: the values of the line before.
    EXPECT_EQ(bundles.at("202").startOrientation, DEVICE_ORIENTATION_UNKNOWN);
    // Leading letter: the empty identifier.
    EXPECT_EQ(bundles.at("").scanningType, SCANNING_TYPE_OBJECT);

    // Parsing the first line alone shows that all three known keys of that object are read.
    const auto first = readTable(table.substr(0, table.find('\n') + 1));
    EXPECT_EQ(first.at("101").startOrientation, DEVICE_ORIENTATION_LANDSCAPE_LEFT);
    EXPECT_EQ(first.at("101").scanningType, SCANNING_TYPE_FACE);
    EXPECT_TRUE(first.at("101").onlineFace);

    // A line without object before any object: the defaults.
    const auto bare = readTable("5\n\n");
    // The empty line also makes an entry, under the empty identifier.
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare.at("5").startOrientation, DEVICE_ORIENTATION_UNKNOWN);
    EXPECT_FALSE(bare.at("").onlineFace);
}

TEST(BundlesTable, BadInputGivesClearErrors) {
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    // Each fault must stop at its own check: bad syntax at the parsing check, and a value of the
    // wrong kind at the type check.
    const std::vector<Case> cases = {
        {"broken JSON", "1;\"{\"\"a\"\":\"\"b\"\",,\"\"c\"\":\"\"d\"\"}\"\n", "Check failed: isParsingSuccessful "},
        {"string for a bool", "1;\"{\"\"onlineFace\"\":\"\"yes\"\"}\"\n", "Check failed: validValueTypes "},
        {"object for a name", "1;\"{\"\"startOrientation\"\":{\"\"x\"\":\"\"y\"\"},\"\"k\"\":\"\"v\"\"}\"\n",
         "Check failed: validValueTypes "},
        {"array for a name", "1;\"{\"\"scanningType\"\":[1],\"\"k\"\":\"\"v\"\"}\"\n", "Check failed: validValueTypes "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeText(dir.file("t.csv"), c.text);
        std::map<std::string, BundleInfo> bundles;
        EXPECT_TRUE(failsWithCheck([&] { vantor::parseBundlesTable(dir.file("t.csv"), bundles); }, c.expected));
    }
    std::map<std::string, BundleInfo> bundles;
    // A missing table fails its open check rather than giving an empty map.
    EXPECT_TRUE(failsWithCheck([&] { vantor::parseBundlesTable("/nonexistent/bundles.csv", bundles); },
                               "Check failed: file.is_open() "));
    // Unbalanced quoting and very long lines are simply lines without an object.
    const auto odd = readTable("7;\"{\"\"a\n8;" + std::string(200000, 'x') + "\"{\"\n");
    EXPECT_EQ(odd.size(), 2u);
}

// A log-line prefix ending at the source-file colon; block() appends the line number and the
// message after it.
const std::string kTag = "I1214 10:00:00.000 123 texture_mapping_app.cpp:";

std::string block(const std::string& fx, const std::string& cx, const std::string& fy, const std::string& cy,
                  const std::string& size) {
    // The camera matrix is printed row by row over three lines, followed by a distortion line and
    // then the image size line, five lines in all.
    return kTag + "88] [" + fx + ", 0, " + cx + ";\n 0, " + fy + ", " + cy + ";\n 0, 0, 1]\n" + kTag +
           "90] distortion: []\n" + kTag + "91] image size: [" + size + "]\n";
}

PinholeCamera readLog(const std::string& text) {
    TempDir dir;
    writeText(dir.file("log.txt"), text);
    return vantor::parseIntrinsics(dir.file("log.txt"));
}

TEST(Intrinsics, LastCompleteBlockWins) {
    // There are two complete blocks with unrelated lines around them; the later one, with fx 500
    // and size 320 x 240, must be the one that is kept.
    const PinholeCamera camera = readLog("start\n" + block("1000.5", "320", "1001", "240.25", "640 x 480") +
                                         "between\n" + block("500", "160.5", "502", "120", "320 x 240"));
    double fx, fy, cx, cy;
    camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    EXPECT_DOUBLE_EQ(fx, 500);
    EXPECT_DOUBLE_EQ(cx, 160.5);
    EXPECT_DOUBLE_EQ(fy, 502);
    EXPECT_DOUBLE_EQ(cy, 120);
    EXPECT_EQ(camera.imageSize, cv::Size(320, 240));
    EXPECT_EQ(camera.cameraMatrix.at<double>(2, 2), 1.0);

    // Without a tagged first line nothing is read, and the camera keeps a zero size and zero
    // intrinsics.
    const PinholeCamera none = readLog("nothing of interest\n0, 1, 2;\n");
    EXPECT_EQ(none.imageSize, cv::Size(0, 0));
    none.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    EXPECT_EQ(fx, 0.0);
    EXPECT_EQ(cy, 0.0);
}

TEST(Intrinsics, IncompleteBlocksFailClearly) {
    const std::string good = block("1", "2", "3", "4", "5 x 6");
    const std::string first = good.substr(0, good.find('\n') + 1);
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    // Here the size line is the fourth line after the first, with empty lines in between. The
    // too-large case still reaches the number check, so those empty lines need not hold the third
    // row or the distortion.
    const std::vector<Case> cases = {
        {"block at the end", first, "Check failed: secondLineMatches "},
        {"second row missing", first + "nothing\n\n\n\n", "Check failed: secondLineMatches "},
        {"size line cut off", first + "0, 3, 4;\n\n", "Check failed: imageSizeMatches "},
        {"size not numeric", first + "0, 3, 4;\n\n\n" + kTag + "9] image size: [a x 6]\n",
         "Check failed: imageSizeMatches "},
        {"size too large", first + "0, 3, 4;\n\n\n" + kTag + "9] image size: [99999999999999999999 x 6]\n",
         "Check failed: errno == 0 && value <= INT_MAX "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(failsWithCheck([&] { readLog(c.text); }, c.expected));
    }
    // An unreadable log raises cv::Exception, not a failed check.
    EXPECT_THROW(vantor::parseIntrinsics("/nonexistent/log.txt"), cv::Exception);
}

TEST(PointCloud, PlaneGivesItsPointsAndNormals) {
    const cv::Size size(64, 48);
    const double f = 80.0, cx = 31.5, cy = 23.5;
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), size);
    // cx = 31.5 and cy = 23.5 put the principal point at the centre of the 64 x 48 grid.
    camera.setIntrinsicParameters(f, f, cx, cy);
    // Plane Z = z0 + a X + b Y, normal along (a, b, -1).
    struct Plane {
        double z0, a, b;
    };
    for (const Plane& plane : {Plane{1.0, 0.0, 0.0}, Plane{1.5, 0.4, -0.3}}) {
        SCOPED_TRACE(plane.a);
        cv::Mat depth(size, CV_32F);
        for (int v = 0; v < size.height; ++v)
            for (int u = 0; u < size.width; ++u) {
                const double rx = (u - cx) / f, ry = (v - cy) / f;
                // A pixel's point is (rx Z, ry Z, Z). Putting it into Z = z0 + aX + bY gives this
                // depth, which is 1 at every pixel for the flat plane.
                depth.at<float>(v, u) = static_cast<float>(plane.z0 / (1.0 - plane.a * rx - plane.b * ry));
            }
        cv::Mat points, normals;
        reconstructGeneratedPointCloud(camera, depth, &points, &normals);
        ASSERT_EQ(points.size(), size);
        ASSERT_EQ(points.type(), CV_32FC3);
        ASSERT_EQ(normals.size(), size);
        cv::Vec3d expected(plane.a, plane.b, -1.0);
        expected /= cv::norm(expected);
        int aligned = 0, interior = 0;
        for (int v = 0; v < size.height; ++v)
            for (int u = 0; u < size.width; ++u) {
                const cv::Vec3f p = points.at<cv::Vec3f>(v, u);
                const float z = depth.at<float>(v, u);
                ASSERT_NEAR(p[2], z, 1e-5);
                ASSERT_NEAR(p[0], (u - cx) / f * z, 1e-4);
                ASSERT_NEAR(p[1], (v - cy) / f * z, 1e-4);
                // Positions are checked at every pixel, but normals only at least two pixels from
                // the border.
                if (u < 2 || v < 2 || u >= size.width - 2 || v >= size.height - 2) continue;
                ++interior;
                const cv::Vec3f n = normals.at<cv::Vec3f>(v, u);
                // The absolute dot product accepts a normal pointing either way; 0.99 allows about
                // 8 degrees of error.
                if (std::abs(cv::Vec3d(n[0], n[1], n[2]).dot(expected)) > 0.99) ++aligned;
            }
        EXPECT_GE(aligned, interior * 95 / 100);
    }

    // Without outputs the points are still computed; a mismatched grid is refused.
    cv::Mat depth(size, CV_32F, cv::Scalar(1.0f));
    EXPECT_NO_THROW(reconstructGeneratedPointCloud(camera, depth, nullptr, nullptr));
    cv::Mat normals;
    // A 10 x 10 depth against the camera's 64 x 48 size must fail the size check.
    EXPECT_TRUE(failsWithCheck([&] { reconstructGeneratedPointCloud(camera, depth(cv::Rect(0, 0, 10, 10)), nullptr, &normals); },
                               "Check failed: camera.imageSize == depth.size() "));
}

}  // namespace
