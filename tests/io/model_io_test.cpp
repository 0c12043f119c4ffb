/*
 * Checks how model_io dispatches on the file ending: saveModel, saveFloatModel and loadModel each
 * pick a writer or reader from the path's suffix. The tests round-trip a Pyramid through every
 * supported ending, show that unknown endings and case mismatches are refused without leaving a
 * file, and show what STL drops. FBX output goes through a writer installed with setFbxModelSaver.
 * That registration persists between calls, so the test resets it with nullptr before it ends.
 */
#include "io/model_io.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>

#include "io_test_util.h"
#include "test_support.h"

using namespace io_test;
using vantor_test::failsWithCheck;
using vantor_test::TempDir;

TEST(ModelIo, SaveAndLoadByEnding) {
    TempDir dir;
    const Pyramid p;
    // Only the four triangular sides are used and the quad base is skipped, because the STL writer
    // refuses faces that are not triangles.
    const std::vector<std::vector<size_t>> triangles(p.faces.begin() + 1, p.faces.end());
    const std::vector<std::vector<cv::Point2d>> uvs(p.uvs.begin() + 1, p.uvs.end());
    for (const std::string name : {"m.ply", "m.obj", "m.wrl", "m.vrml", "m.stl"}) {
        SCOPED_TRACE(name);
        tesmo::saveModel(dir.file(name), &p.vertices, nullptr, &triangles, &uvs, "", nullptr, nullptr, nullptr,
                         PHYSICAL_UNITS_MILLIMETERS, false);
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        PhysicalUnits units = PHYSICAL_UNITS_UNKNOWN;
        tesmo::loadModel(dir.file(name), &vertices, nullptr, &faces, nullptr, nullptr, nullptr, &units);
        // Readers may renumber or duplicate vertices; STL, for one, gives each triangle its own
        // three. Corners are therefore compared by position through the face indices, not vector
        // against vector.
        ASSERT_EQ(faces.size(), triangles.size());
        for (size_t f = 0; f < faces.size(); ++f) {
            for (size_t k = 0; k < 3; ++k) EXPECT_EQ(vertices[faces[f][k]], p.vertices[triangles[f][k]]);
        }
        // Units are expected back for every ending except STL.
        if (name != "m.stl") {
            EXPECT_EQ(units, PHYSICAL_UNITS_MILLIMETERS);
        }
    }

    // The flat forms: x, y, z per vertex and six UV values per triangle.
    std::vector<float> flat, flatUv;
    // Flat vertices are x, y, z triples in vertex order, so 5 vertices give 15 floats. Flat UVs
    // are u, v per corner with 3 corners per triangle, so 4 triangles give 24 floats.
    for (const cv::Point3f& v : p.vertices) flat.insert(flat.end(), {v.x, v.y, v.z});
    for (const auto& corners : uvs) {
        for (const cv::Point2d& c : corners) flatUv.insert(flatUv.end(), {float(c.x), float(c.y)});
    }
    for (const std::string name : {"f.ply", "f.obj", "f.wrl"}) {
        // saveFloatModel is tried here only with PLY, OBJ and VRML endings; the next test shows it
        // refusing GLB, STL and FBX.
        tesmo::saveFloatModel(dir.file(name), &flat, &triangles, &flatUv, "", nullptr, nullptr, PHYSICAL_UNITS_METERS,
                              false);
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> readUvs;
        tesmo::loadModel(dir.file(name), &vertices, nullptr, &faces, &readUvs, nullptr, nullptr, nullptr);
        EXPECT_EQ(vertices, p.vertices) << name;
        EXPECT_EQ(faces, triangles) << name;
        ASSERT_EQ(readUvs.size(), uvs.size()) << name;
        for (size_t i = 0; i < uvs.size(); ++i) {
            // The UVs passed through float on the way in, so a small tolerance replaces exact
            // equality.
            for (size_t k = 0; k < 3; ++k) EXPECT_LE(cv::norm(readUvs[i][k] - uvs[i][k]), 1e-7) << name;
        }
    }

    // Upper-case endings load (but never save); mixed case is unknown.
    std::filesystem::copy_file(dir.file("m.ply"), dir.file("M.PLY"));
    std::filesystem::copy_file(dir.file("m.wrl"), dir.file("M.WRL"));
    // Fully upper-case endings are read by loadModel, whereas the next test shows "m.Ply" refused
    // and the upper-case endings refused for saving.
    for (const std::string name : {"M.PLY", "M.WRL"}) {
        std::vector<cv::Point3f> vertices;
        tesmo::loadModel(dir.file(name), &vertices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(vertices, p.vertices) << name;
    }
    std::ifstream in(dir.file("m.ply"), std::ios::binary);
    std::vector<cv::Point3f> streamed;
    // The stream overload takes the format from the name alone, so the name does not have to be an
    // existing file.
    tesmo::loadModel("resource.ply", in, &streamed, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(streamed, p.vertices);
}

TEST(ModelIo, UnknownEndingsAreErrors) {
    TempDir dir;
    const Pyramid p;
    std::vector<cv::Point3f> vertices;
    // load returns a deferred call, so failsWithCheck can run it and catch the failed check.
    const auto load = [&](const std::string& name) {
        return [&, name] { tesmo::loadModel(dir.file(name), &vertices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); };
    };
    EXPECT_TRUE(failsWithCheck(load("m.Ply"), "Unknown data format!"));
    EXPECT_TRUE(failsWithCheck(load("m.3ds"), "Unknown data format!"));
    // An ".obj" name is refused by the stream form, even though the earlier test shows that form
    // reading ".ply".
    std::istringstream in("ply\n");
    EXPECT_TRUE(failsWithCheck(
        [&] { tesmo::loadModel("m.obj", in, &vertices, nullptr, nullptr, nullptr, nullptr, nullptr); },
        "Unknown data format! implement more istream loaders!"));
    for (const std::string name : {"m.PLY", "m.WRL", "m.txt"}) {
        EXPECT_TRUE(failsWithCheck(
            [&] {
                tesmo::saveModel(dir.file(name), &p.vertices, nullptr, &p.faces, nullptr, "", nullptr, nullptr,
                                 nullptr, PHYSICAL_UNITS_METERS, false);
            },
            "Unknown data format!"))
            << name;
        // A refused save leaves no file behind.
        EXPECT_FALSE(std::ifstream(dir.file(name)).good()) << name;
    }
    const std::vector<float> flat{0, 0, 0};
    // saveFloatModel refuses GLB, STL and FBX, even though saveModel writes STL and hands FBX to a
    // registered writer.
    for (const std::string name : {"m.glb", "m.stl", "m.fbx"}) {
        EXPECT_TRUE(failsWithCheck(
            [&] {
                tesmo::saveFloatModel(dir.file(name), &flat, nullptr, nullptr, "", nullptr, nullptr,
                                      PHYSICAL_UNITS_METERS, false);
            },
            "Unknown data format!"))
            << name;
    }
    // None of the refused loads put anything into the output vector.
    EXPECT_TRUE(vertices.empty());
}

TEST(ModelIo, StlDropsWhatItCannotHold) {
    TempDir dir;
    const std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<std::vector<size_t>> faces{{0, 1, 2}};
    const std::vector<std::vector<cv::Point2d>> uvs{{{0, 0}, {1, 0}, {0, 1}}};
    const cv::Mat image(2, 2, CV_8UC3, cv::Scalar::all(0));
    // Encryption is requested and a texture is supplied, yet the STL starts with its plain label
    // and no image file is written.
    tesmo::saveModel(dir.file("m.stl"), &vertices, nullptr, &faces, &uvs, dir.file("t.png"), &image, nullptr, nullptr,
                     PHYSICAL_UNITS_METERS, true);
    EXPECT_EQ(readBytes(dir.file("m.stl")).substr(0, 17), "Created by Vantor");  // not encrypted
    EXPECT_FALSE(std::ifstream(dir.file("t.png")).good());
}

TEST(ModelIo, FbxGoesToTheRegisteredWriter) {
    TempDir dir;
    const Pyramid p;
    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>> groups{{"g", {{"smile", p.vertices}}}};
    // With no writer registered, an FBX save fails a check.
    EXPECT_TRUE(failsWithCheck(
        [&] {
            tesmo::saveModel(dir.file("m.fbx"), &p.vertices, nullptr, &p.faces, &p.uvs, "t.png", nullptr, nullptr,
                             nullptr, PHYSICAL_UNITS_METERS, false);
        },
        "No FBX writer is registered"));
    EXPECT_FALSE(tesmo::isFbxModelSaverRegistered());

    std::string calledPath;
    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* calledGroups = nullptr;
    // The callback receives the caller's own pointers, so the checks compare addresses, not
    // contents.
    tesmo::setFbxModelSaver([&](const std::string& path, const std::vector<cv::Point3f>* vertices,
                                const std::vector<std::vector<size_t>>* faces,
                                const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                                const cv::Mat*, const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* g,
                                const std::map<std::string, cv::Mat>*) {
        calledPath = path;
        calledGroups = g;
        EXPECT_EQ(vertices, &p.vertices);
        EXPECT_EQ(faces, &p.faces);
        EXPECT_EQ(uvMapping, &p.uvs);
        EXPECT_EQ(textureName, "t.png");
    });
    // Blendshape groups go in the last extra argument and reach the writer as the same pointer.
    tesmo::saveModel(dir.file("m.fbx"), &p.vertices, nullptr, &p.faces, &p.uvs, "t.png", nullptr, nullptr, nullptr,
                     PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, &groups);
    EXPECT_TRUE(tesmo::isFbxModelSaverRegistered());
    // Passing nullptr unregisters the writer, which returns the state to what the first check in
    // this test saw.
    tesmo::setFbxModelSaver(nullptr);
    EXPECT_FALSE(tesmo::isFbxModelSaverRegistered());
    EXPECT_EQ(calledPath, dir.file("m.fbx"));
    EXPECT_EQ(calledGroups, &groups);
}
