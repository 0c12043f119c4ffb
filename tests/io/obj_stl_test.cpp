/*
 * Covers the OBJ and binary STL readers and writers directly: the exact lines and bytes written,
 * round trips, the face-corner forms the OBJ reader accepts, and the malformed input both readers
 * refuse. It also compares counts with the assimp importer when that program is present. linesOf
 * and hasLine split file text into lines for comparison. The OBJ writer names a companion MTL file
 * by appending ".mtl" to the model's file name. STL output is an 80-byte label header, a triangle
 * count and one 50-byte record per triangle.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <opencv2/imgcodecs.hpp>

#include "external_reader.h"
#include "io/obj.h"
#include "io/stl.h"
#include "io_test_util.h"
#include "test_support.h"

using namespace io_test;
using vantor_test::failsWithCheck;
using vantor_test::TempDir;

namespace {

// std::getline drops each '\n' and still returns a last line that has none, so text without a
// final newline loses nothing.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool hasLine(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = linesOf(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(Obj, WriterLinesCornerNumbersAndMaterials) {
    TempDir dir;
    const std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const std::vector<std::vector<size_t>> faces{{0, 1, 2}, {1, 2, 3}, {0, 2, 3}, {0, 1, 3}};
    const std::vector<std::vector<cv::Point2d>> uvs{{{0.25, 0.75}, {0.5, 0.5}, {1, 0}},
                                                    {{0, 0}, {0, 1}, {1, 1}},
                                                    {{0, 0}, {0, 1}, {1, 1}},
                                                    {{0, 0}, {0, 1}, {1, 1}}};
    const std::vector<std::string> names{"out/a.png", "b.png"};
    // Materials index into names, one per face; -1 selects a fallback material named
    // material_unknown.
    const std::vector<int> materials{0, 0, 1, -1};
    tesmo::saveModelToOBJ(dir.file("m.obj"), &vertices, nullptr, &faces, &uvs, "", nullptr, nullptr,
                          PHYSICAL_UNITS_METERS, false, nullptr, nullptr, &names, &materials);
    // Six header lines come first: the label comment, the units, then the vertex, face and
    // texture-point counts, where 12 is 4 faces times 3 corners, and an mtllib line naming
    // "<model>.obj.mtl".
    const std::vector<std::string> lines = linesOf(readBytes(dir.file("m.obj")));
    const std::vector<std::string> head(lines.begin(), lines.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{"# Created by Vantor", "# Physical units: meters", "# Vertices: 4",
                                              "# Faces: 4", "# Texture points: 12", "mtllib ./m.obj.mtl"}));
    // After the four "v" lines, a face writes a usemtl line only when its material changes, then
    // its own three "vt" lines, then an "f" line whose texture numbers count from 1. Each v is
    // written as 1 - v, so (0.25, 0.75) becomes "vt 0.25 0.25" and (1, 0) becomes "vt 1 1".
    const std::vector<std::string> firstFaces(lines.begin() + 10, lines.begin() + 18);
    EXPECT_EQ(firstFaces, (std::vector<std::string>{"usemtl material_0", "vt 0.25 0.25", "vt 0.5 0.5", "vt 1 1",
                                                    "f 1/1 2/2 3/3", "vt 0 1", "vt 0 0", "vt 1 0"}));
    // The second face shares material_0, so no usemtl comes before it, and its texture points
    // continue at 4.
    EXPECT_EQ(lines[18], "f 2/4 3/5 4/6");
    EXPECT_EQ(lines[19], "usemtl material_1");
    // The face whose material is -1 switches to material_unknown.
    EXPECT_EQ(lines[24], "usemtl material_unknown");
    EXPECT_EQ(lines.back(), "# End of File");
    // The file ends with the end comment and no newline after it.
    EXPECT_NE(readBytes(dir.file("m.obj")).back(), '\n');

    // Each texture is named by its basename only, so "out/a.png" becomes "a.png". The unknown
    // material gets the same colour lines but no map_Kd.
    const std::string mtl = readBytes(dir.file("m.obj.mtl"));
    EXPECT_EQ(mtl,
              "# Created by Vantor\n"
              "\nnewmtl material_0\nKa 0.000000 0.000000 0.000000\nKd 1.000000 1.000000 1.000000\n"
              "Ks 0.000000 0.000000 0.000000\nTr 0.000000\nillum 1\nNs 0.000000\nmap_Kd a.png\n"
              "\nnewmtl material_1\nKa 0.000000 0.000000 0.000000\nKd 1.000000 1.000000 1.000000\n"
              "Ks 0.000000 0.000000 0.000000\nTr 0.000000\nillum 1\nNs 0.000000\nmap_Kd b.png\n"
              "\nnewmtl material_unknown\nKa 0.000000 0.000000 0.000000\nKd 1.000000 1.000000 1.000000\n"
              "Ks 0.000000 0.000000 0.000000\nTr 0.000000\nillum 1\nNs 0.000000\n");

    // Without faces, the OBJ still names an MTL file, but it has no usemtl line and no MTL file is
    // written.
    tesmo::saveModelToOBJ(dir.file("points.obj"), &vertices, nullptr, nullptr, nullptr, "", nullptr, nullptr,
                          PHYSICAL_UNITS_METERS, false);
    const std::string points = readBytes(dir.file("points.obj"));
    EXPECT_TRUE(hasLine(points, "mtllib ./points.obj.mtl"));
    EXPECT_EQ(points.find("usemtl"), std::string::npos);
    EXPECT_FALSE(std::ifstream(dir.file("points.obj.mtl")).good());

    const std::vector<cv::Vec4b> colors(4);
    // Per-vertex colours are refused by the OBJ writer with a check.
    EXPECT_TRUE(failsWithCheck(
        [&] {
            tesmo::saveModelToOBJ(dir.file("c.obj"), &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr,
                                  PHYSICAL_UNITS_METERS, false, &colors);
        },
        "Check failed: !verticesColors Not implemented yet!"));
}

TEST(Obj, RoundTripWithTextureAndUnits) {
    TempDir dir;
    const Pyramid p;
    const cv::Mat image(3, 5, CV_8UC3, cv::Scalar(9, 8, 7));
    // The coordinates span tiny, negative and large magnitudes, so the printed text must carry
    // enough digits to read back identical floats.
    const std::vector<cv::Point3f> tiny{{0.1f, -1e-7f, 123456.7f}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {3e-5f, 0, 1}};
    // The image is written to the given path, and the reader returns that same path and the same
    // pixels.
    tesmo::saveModelToOBJ(dir.file("p.obj"), &tiny, &p.normals, &p.faces, &p.uvs, dir.file("p.png"), &image, nullptr,
                          PHYSICAL_UNITS_CENTIMETRES, false);

    std::vector<cv::Point3f> vertices, normals;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    cv::Mat texture;
    std::string textureName;
    PhysicalUnits units = PHYSICAL_UNITS_UNKNOWN;
    tesmo::loadModelFromOBJ(dir.file("p.obj"), &vertices, &normals, &faces, &uvs, &texture, &textureName, &units);
    EXPECT_EQ(vertices, tiny);  // 10 significant digits restore every float
    EXPECT_EQ(normals, p.normals);
    EXPECT_EQ(faces, p.faces);
    ASSERT_EQ(uvs.size(), p.uvs.size());
    for (size_t i = 0; i < uvs.size(); ++i) {
        for (size_t k = 0; k < uvs[i].size(); ++k) EXPECT_LE(cv::norm(uvs[i][k] - p.uvs[i][k]), 1e-7);
    }
    EXPECT_EQ(units, PHYSICAL_UNITS_CENTIMETRES);
    EXPECT_EQ(textureName, dir.file("p.png"));
    EXPECT_EQ(cv::norm(texture, image, cv::NORM_INF), 0);
}

// A model whose write fails part-way (the file size limit stands in for a full disk)
// leaves the earlier model file whole and no temporary beside it.
TEST(Obj, FailedWriteKeepsTheEarlierModelWhole) {
    TempDir dir;
    const Pyramid p;
    const cv::Mat image(3, 5, CV_8UC3, cv::Scalar(9, 8, 7));
    const std::string path = dir.file("model.obj");
    tesmo::saveModelToOBJ(path, &p.vertices, &p.normals, &p.faces, &p.uvs, dir.file("model.png"), &image, nullptr,
                          PHYSICAL_UNITS_CENTIMETRES, false);
    std::ifstream in(path, std::ios::binary);
    const std::string earlier((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> files = vantor_test::folderEntries(dir.path());

    // At well over ten bytes per "v" line, 4000 vertices pass the 8192-byte limit, so the write
    // fails partway through.
    std::vector<cv::Point3f> many(4000, cv::Point3f(0.123456f, 1.234567f, 2.345678f));
    {
        // The limit is held by an object scoped to this block, so the reads and listing after it
        // run without it.
        const vantor_test::FileSizeLimit limit(8192);
        EXPECT_TRUE(failsWithCheck(
            [&] {
                tesmo::saveModelToOBJ(path, &many, nullptr, nullptr, nullptr, "", nullptr, nullptr,
                                      PHYSICAL_UNITS_CENTIMETRES, false);
            },
            "Could not write file: " + path + " (File too large)"));
    }
    std::ifstream again(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), earlier);
    // The folder listing matches the one taken before the failed write, so no temporary file was
    // left beside the model.
    EXPECT_EQ(vantor_test::folderEntries(dir.path()), files);
}

TEST(Obj, ReaderCornerForms) {
    TempDir dir;
    // The second vertex carries three extra values after x, y, z that the reader must skip, and
    // the four "vt" lines give texture numbers 1 to 4.
    const std::string header = "v 0 0 0\nv 1 0 0 0.5 0.5 0.5\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n";
    struct Case {
        std::string face;
        std::vector<size_t> indices;
        std::vector<cv::Point2d> uv;
    };
    // Faces may be plain vertex numbers or the v/vt, v/vt/vn and v//vn forms, and only the forms
    // with vt produce UVs. A UV reads back as (u, 1 - v), so vt 2, "1 0", becomes (1, 1). A quad
    // stays a quad.
    const std::vector<Case> cases = {
        {"f 1 2 3 4", {0, 1, 2, 3}, {}},
        {"f 1/2 2/3 3/4", {0, 1, 2}, {{1, 1}, {1, 0}, {0, 0}}},
        {"f 1/2/1 2/3/1 3/4/1 \r", {0, 1, 2}, {{1, 1}, {1, 0}, {0, 0}}},
        {"f 4//1 3//1 2//1", {3, 2, 1}, {}},
    };
    for (const Case& c : cases) {
        writeBytes(dir.file("f.obj"), header + c.face + "\n");
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        // units starts at a known value so the test can show the reader resetting it to unknown
        // when the file has no units line.
        PhysicalUnits units = PHYSICAL_UNITS_FOOT;
        tesmo::loadModelFromOBJ(dir.file("f.obj"), &vertices, nullptr, &faces, &uvs, nullptr, nullptr, &units);
        EXPECT_EQ(vertices[1], cv::Point3f(1, 0, 0)) << c.face;  // extra values ignored
        ASSERT_EQ(faces.size(), 1u) << c.face;
        EXPECT_EQ(faces[0], c.indices) << c.face;
        if (c.uv.empty()) {
            EXPECT_TRUE(uvs.empty()) << c.face;
        } else {
            ASSERT_EQ(uvs.size(), 1u) << c.face;
            EXPECT_EQ(uvs[0], c.uv) << c.face;
        }
        EXPECT_EQ(units, PHYSICAL_UNITS_UNKNOWN);
    }
}

TEST(Obj, MalformedFilesAreRefused) {
    TempDir dir;
    const std::string header = "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt 1 0\n";
    // The header holds 3 vertices and 2 texture points, and numbers count from 1, so 4, 0, -1 and
    // texture number 3 are all out of range. Mixing corner forms within one face, faces with fewer
    // than three corners, and "v", "vt" or "vn" lines with the wrong number of values are refused.
    // An mtllib name must stay inside the model's folder.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"f 1/1 2/2/2 3/3", "Mixed corner forms"},
        {"f 1/1 2 3/2", "Mixed corner forms"},
        {"f 1 2 4", "vertex index out of range"},
        {"f -1 2 3", "vertex index out of range"},
        {"f 0 1 2", "vertex index out of range"},
        {"f 1/1 2/2 3/3", "texture coordinate index out of range"},
        {"f 1 2", "A face needs three corners"},
        {"vt 0 0 0", "Wrong data format!"},
        {"vn 0 1", "Wrong data format!"},
        {"v 1 2", "Wrong data format!"},
        {"mtllib ../elsewhere.mtl", "MTL file name must not leave the model's folder"},
        {"mtllib /etc/elsewhere.mtl", "MTL file name must be a name inside"},
    };
    for (const auto& c : cases) {
        writeBytes(dir.file("bad.obj"), header + c.first + "\n");
        std::vector<cv::Point3f> vertices, normals;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        EXPECT_TRUE(failsWithCheck(
            [&] {
                tesmo::loadModelFromOBJ(dir.file("bad.obj"), &vertices, &normals, &faces, &uvs, nullptr, nullptr,
                                        nullptr);
            },
            c.second))
            << c.first;
    }
}

TEST(Stl, BytesOfOneTriangle) {
    TempDir dir;
    const std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<std::vector<size_t>> faces{{0, 1, 2}};
    tesmo::saveModelToBinSTL(dir.file("t.stl"), &vertices, nullptr, &faces);
    // The header is the label padded with zeros to 80 bytes, followed by a 4-byte triangle count.
    // Each triangle is 12 floats (its normal, then its three corners) and a 2-byte zero field, so
    // one triangle gives 80 + 4 + 50 = 134 bytes.
    std::string expected = "Created by Vantor";
    expected.resize(80, '\0');
    expected += bytesOf(uint32_t(1));
    // The normal written is the cross product of the two edges from the first corner: (1,0,0) ×
    // (0,1,0) = (0,0,1).
    for (float v : {0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) expected += bytesOf(v);
    expected += std::string(2, '\0');
    EXPECT_EQ(readBytes(dir.file("t.stl")), expected);

    // A triangle of area 2: the written normal is not normalised.
    const std::vector<cv::Point3f> big{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    // The edges (2,0,0) × (0,2,0) give (0,0,4), twice the triangle's area, and the reader returns
    // the normal as stored.
    tesmo::saveModelToBinSTL(dir.file("big.stl"), &big, nullptr, &faces);
    std::vector<cv::Point3f> normals;
    tesmo::loadModelFromBinSTL(dir.file("big.stl"), nullptr, &normals, nullptr);
    EXPECT_EQ(normals, std::vector<cv::Point3f>{cv::Point3f(0, 0, 4)});

    const std::vector<std::vector<size_t>> none;
    // With no faces, only the 84-byte header and count are written, and reading that file clears
    // the preset vertex from the output.
    tesmo::saveModelToBinSTL(dir.file("empty.stl"), &vertices, nullptr, &none);
    EXPECT_EQ(readBytes(dir.file("empty.stl")).size(), 84u);
    std::vector<cv::Point3f> readVertices{{1, 1, 1}};
    tesmo::loadModelFromBinSTL(dir.file("empty.stl"), &readVertices, nullptr, nullptr);
    EXPECT_TRUE(readVertices.empty());
}

TEST(Stl, ReadBackKeepsEveryTriangleApart) {
    TempDir dir;
    const std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // The reader does not merge shared corners. Two triangles sharing vertices 0 and 2 come back
    // as six vertices, with faces {0,1,2} and {3,4,5}.
    const std::vector<std::vector<size_t>> faces{{0, 1, 2}, {0, 2, 3}};
    tesmo::saveModelToBinSTL(dir.file("q.stl"), &vertices, nullptr, &faces);
    std::vector<cv::Point3f> readVertices;
    std::vector<std::vector<size_t>> readFaces;
    tesmo::loadModelFromBinSTL(dir.file("q.stl"), &readVertices, nullptr, &readFaces);
    EXPECT_EQ(readVertices, (std::vector<cv::Point3f>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
    EXPECT_EQ(readFaces, (std::vector<std::vector<size_t>>{{0, 1, 2}, {3, 4, 5}}));
}

TEST(Stl, BadInputIsRefused) {
    TempDir dir;
    const std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const std::vector<std::vector<size_t>> quad{{0, 1, 2, 3}};
    // A quad is refused with a check, and so is an index past the last vertex.
    EXPECT_TRUE(failsWithCheck([&] { tesmo::saveModelToBinSTL(dir.file("x.stl"), &vertices, nullptr, &quad); },
                               "face.size() == triangleVerticesCount (4 vs. 3)"));
    const std::vector<std::vector<size_t>> outside{{0, 1, 4}};
    EXPECT_TRUE(failsWithCheck([&] { tesmo::saveModelToBinSTL(dir.file("x.stl"), &vertices, nullptr, &outside); },
                               "names a missing vertex"));
    // Null vertices throw an OpenCV exception rather than failing a check, and none of these
    // refused saves leave a file.
    EXPECT_THROW(tesmo::saveModelToBinSTL(dir.file("x.stl"), nullptr, nullptr, &quad), cv::Exception);
    EXPECT_FALSE(std::ifstream(dir.file("x.stl")).good());

    std::string header(80, '\0');
    // A count of 3 needs 84 + 3 × 50 = 234 bytes, but only 184 are given. A count of 0xFFFFFFFF
    // cannot fit in a 4-byte-count file, and 50 bytes are shorter than the 84-byte header.
    const std::vector<std::pair<std::string, std::string>> files = {
        {header + bytesOf(uint32_t(3)) + std::string(100, '\0'), "too short for its triangle count"},
        {header + bytesOf(uint32_t(0xFFFFFFFFu)), "too short for its triangle count"},
        {std::string(50, '\0'), "at least its 84-byte header"},
    };
    for (const auto& f : files) {
        writeBytes(dir.file("bad.stl"), f.first);
        std::vector<cv::Point3f> readVertices;
        EXPECT_TRUE(failsWithCheck(
            [&] { tesmo::loadModelFromBinSTL(dir.file("bad.stl"), &readVertices, nullptr, nullptr); }, f.second));
        // A refused file leaves the output vector empty.
        EXPECT_TRUE(readVertices.empty());
    }
}

TEST(ObjStlExternalReader, AssimpSeesTheSameCounts) {
    // The test is skipped when the assimp program is not installed.
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "the independent reader the counts are compared with");
    TempDir dir;
    const Pyramid p;
    const std::vector<std::vector<size_t>> triangles(p.faces.begin() + 1, p.faces.end());
    const std::vector<std::vector<cv::Point2d>> triangleUvs(p.uvs.begin() + 1, p.uvs.end());
    // m.obj keeps the quad base and has no UVs. uv.obj has only the four triangles, with a UV for
    // each corner and normals.
    tesmo::saveModelToOBJ(dir.file("m.obj"), &p.vertices, nullptr, &p.faces, nullptr, "", nullptr, nullptr,
                          PHYSICAL_UNITS_METERS, false);
    tesmo::saveModelToOBJ(dir.file("uv.obj"), &p.vertices, &p.normals, &triangles, &triangleUvs, "", nullptr, nullptr,
                          PHYSICAL_UNITS_METERS, false);
    tesmo::saveModelToBinSTL(dir.file("m.stl"), &p.vertices, nullptr, &triangles);

    // Corners without attributes of their own join back into our vertices; the
    // quad base may be split into triangles by the importer.
    const ImportCounts obj = assimpInfo(dir.file("m.obj"), false);
    EXPECT_EQ(obj.status, 0) << obj.output;
    EXPECT_EQ(obj.vertices, static_cast<long>(p.vertices.size())) << obj.output;
    EXPECT_GE(obj.faces, static_cast<long>(p.faces.size())) << obj.output;

    // Every corner has its own texture coordinate: a raw import gives each its vertex.
    const ImportCounts uv = assimpInfo(dir.file("uv.obj"));
    EXPECT_EQ(uv.status, 0) << uv.output;
    EXPECT_EQ(uv.faces, static_cast<long>(triangles.size())) << uv.output;
    EXPECT_EQ(uv.vertices, static_cast<long>(3 * triangles.size())) << uv.output;

    std::vector<cv::Point3f> ours;
    std::vector<std::vector<size_t>> ourFaces;
    // Our own STL reader gives the reference counts: 4 triangles and, since it does not merge
    // corners, 12 vertices.
    tesmo::loadModelFromBinSTL(dir.file("m.stl"), &ours, nullptr, &ourFaces);
    const ImportCounts stl = assimpInfo(dir.file("m.stl"));
    EXPECT_EQ(stl.status, 0) << stl.output;
    EXPECT_EQ(stl.faces, static_cast<long>(ourFaces.size())) << stl.output;
    EXPECT_EQ(stl.vertices, static_cast<long>(ours.size())) << stl.output;
}
