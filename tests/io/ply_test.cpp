/*
 * Exercises the PLY reader and writer end to end. Binary, ASCII and flat-float forms are written
 * to a temporary folder or an in-memory stream, then read back or compared byte for byte against
 * hand-built expectations. Small helpers build raw binary bodies from little-endian floats and
 * uchar-counted int32 index lists, so malformed files can be fed straight into the readers. Header
 * parsing is tested on its own through parsePlyHeader and dumpPlyHeader. The load calls check that
 * partial requests leave the stream just past what was read, that bad counts, indices and paths
 * fail with specific check messages, and that outputs the file lacks stay as the caller left them.
 */
#include "io/ply.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <sstream>

#include "external_reader.h"
#include "io_test_util.h"
#include "test_support.h"

using namespace io_test;
using vantor_test::failsWithCheck;
using vantor_test::TempDir;

namespace {

// Opening lines shared by the expected writer headers below: the binary little-endian format, the
// creator comment and a metres units comment. Tests that use other units spell their own header
// out.
const std::string kHeaderStart =
    "ply\nformat binary_little_endian 1.0\ncomment Created by Vantor\ncomment Physical units: meters\n";

// Writes the whole pyramid, every optional attribute included, as binary PLY.
void saveFullPyramid(const std::string& path, const Pyramid& p) {
    // One free-form comment, which the writer places after the two fixed comment lines.
    const std::vector<std::string> comments{"first comment"};
    // Texture names with a folder, a plain name and backslash separators. The round trip below
    // expects each one cut to its last path component. The first of them, not the "ignored.png"
    // argument, is the name the reader later resolves as the texture file.
    const std::vector<std::string> names{"dir/skin.png", "eyes.png", "C:\\t\\teeth.png"};
    tesmo::saveModelToBinPLY(path, &p.vertices, &p.normals, &p.faces, &p.uvs, "ignored.png", nullptr, &p.flags,
                             &comments, PHYSICAL_UNITS_CENTIMETRES, false, &p.colors, &p.weights, &names,
                             &p.textureIndices);
}

// Compares per-face texture coordinates corner by corner. The ASSERTs on sizes return only from
// this helper, so a length mismatch ends the comparison without ending the calling test.
void expectUvsNear(const std::vector<std::vector<cv::Point2d>>& actual,
                   const std::vector<std::vector<cv::Point2d>>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].size(), expected[i].size()) << "face " << i;
        for (size_t k = 0; k < actual[i].size(); ++k) {
            EXPECT_NEAR(actual[i][k].x, expected[i][k].x, tolerance) << "face " << i << " corner " << k;
            EXPECT_NEAR(actual[i][k].y, expected[i][k].y, tolerance) << "face " << i << " corner " << k;
        }
    }
}

// Checks each vertex by Euclidean distance, for round trips through text where the last bits of a
// float can change.
void expectPointsNear(const std::vector<cv::Point3f>& actual, const std::vector<cv::Point3f>& expected,
                      double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_LE(cv::norm(actual[i] - expected[i]), tolerance) << "vertex " << i;
    }
}

// A header declaring positions and triangles, followed by `body`.
std::string craftedFile(const std::string& counts, const std::string& extraProperties, const std::string& body) {
    // The counts argument supplies the element lines, which land before every property line.
    // extraProperties goes after the index list and before end_header, and the body follows with
    // positions first, then index lists.
    return "ply\nformat binary_little_endian 1.0\n" + counts +
           "property float x\nproperty float y\nproperty float z\n"
           "property list uchar int vertex_indices\n" +
           extraProperties + "end_header\n" + body;
}

// Vertex i is stored as (i, 0, 1) in three little-endian floats, so each vertex takes 12 bytes and
// vertexBytes(3) is 36 bytes.
std::string vertexBytes(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        for (float c : {float(i), 0.f, 1.f}) bytes += bytesOf(c);
    }
    return bytes;
}

std::string faceBytes(std::vector<int32_t> indices) {
    // The corner count fills a single byte, matching the uchar list length, and one int32 follows
    // per index: faceBytes({0, 1, 2}) is 1 + 12 = 13 bytes.
    std::string bytes(1, static_cast<char>(indices.size()));
    for (int32_t i : indices) bytes += bytesOf(i);
    return bytes;
}

}  // namespace

TEST(PlyHeader, WriterHeaderLayout) {
    // With an empty texture name, every flag false and zero counts, the header holds only the
    // fixed lines and no element lines at all.
    EXPECT_EQ(dumpPlyHeader({""}, false, false, false, false, false, false, true, 0, 0, nullptr,
                            PHYSICAL_UNITS_METERS, false, false),
              kHeaderStart + "end_header\n");

    TempDir dir;
    const std::vector<cv::Point3f> noVertices;
    const std::vector<std::vector<size_t>> noFaces;
    // With empty vertex and face lists the writer still emits the position and index-list property
    // lines, but both element lines are left out because their counts are zero.
    tesmo::saveModelToBinPLY(dir.file("empty.ply"), &noVertices, nullptr, &noFaces, nullptr, "", nullptr, nullptr,
                             nullptr, PHYSICAL_UNITS_METERS, false);
    EXPECT_EQ(readBytes(dir.file("empty.ply")),
              kHeaderStart +
                  "property float x\nproperty float y\nproperty float z\n"
                  "property list uchar int vertex_indices\nend_header\n");

    const std::vector<std::string> comments{"a note"};
    // The ASCII header with every optional part. The empty name and "x/", whose last component is
    // empty, produce no TextureFile line, while "out/folder/model.jpg" is cut to "model.jpg".
    // Vertex words come as position, normal, RGBA, weight; face words come as index list,
    // texcoord, texnumber, flags.
    EXPECT_EQ(dumpPlyHeader({"out/folder/model.jpg", "", "x/", "b.png"}, true, true, true, true, true, true, false, 5,
                            2, &comments, PHYSICAL_UNITS_FOOT, true, true),
              "ply\nformat ascii 1.0\ncomment Created by Vantor\ncomment Physical units: foot\ncomment a note\n"
              "comment TextureFile model.jpg\ncomment TextureFile b.png\n"
              "element vertex 5\nproperty float x\nproperty float y\nproperty float z\n"
              "property float nx\nproperty float ny\nproperty float nz\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n"
              "property float w\nelement face 2\nproperty list uchar int vertex_indices\n"
              "property list uchar float texcoord\nproperty int texnumber\nproperty int flags\nend_header\n");
}

TEST(PlyBinary, BytesOfASmallFile) {
    TempDir dir;
    const std::vector<cv::Point3f> vertices{{1, 2, 3}, {4, 5, 6}};
    const std::vector<cv::Point3f> normals{{0, 0, 1}, {0, 1, 0}};
    const std::vector<std::vector<size_t>> faces{{0, 1, 1}};
    const std::vector<std::vector<cv::Point2d>> uvs{{{0.25, 0.25}, {0.5, 1}, {1, 0}}};
    // Only the file name of the texture path is recorded, as the expected TextureFile line shows.
    tesmo::saveModelToBinPLY(dir.file("a.ply"), &vertices, &normals, &faces, &uvs, dir.file("model.jpg"), nullptr,
                             nullptr, nullptr, PHYSICAL_UNITS_METERS, false);

    std::string expected = kHeaderStart +
                           "comment TextureFile model.jpg\nelement vertex 2\n"
                           "property float x\nproperty float y\nproperty float z\n"
                           "property float nx\nproperty float ny\nproperty float nz\n"
                           "element face 1\nproperty list uchar int vertex_indices\n"
                           "property list uchar float texcoord\nend_header\n";
    // Each vertex record interleaves position and normal: 6 floats, 24 bytes.
    for (float v : {1.f, 2.f, 3.f, 0.f, 0.f, 1.f, 4.f, 5.f, 6.f, 0.f, 1.f, 0.f}) expected += bytesOf(v);
    expected += faceBytes({0, 1, 1});
    // The texcoord list length counts floats, not corners: 3 corners times 2 gives 6.
    expected += '\x06';
    // The v coordinate is stored as 1 - v, so the input pairs (0.25, 0.25), (0.5, 1), (1, 0)
    // appear on disk as 0.25 0.75, 0.5 0, 1 1.
    for (float v : {0.25f, 0.75f, 0.5f, 0.f, 1.f, 1.f}) expected += bytesOf(v);
    EXPECT_EQ(readBytes(dir.file("a.ply")), expected);

    std::vector<std::vector<cv::Point2d>> readUvs;
    std::ifstream in(dir.file("a.ply"), std::ios::binary);
    // Only texture coordinates are requested. The zero tolerance holds because every value here is
    // exact in float, so undoing the flip loses nothing.
    tesmo::loadModelFromBinPLY(in, nullptr, nullptr, nullptr, &readUvs, nullptr, nullptr);
    expectUvsNear(readUvs, uvs, 0);
}

TEST(PlyBinary, RoundTripOfEveryAttribute) {
    TempDir dir;
    const Pyramid p;
    saveFullPyramid(dir.file("full.ply"), p);

    std::vector<cv::Point3f> vertices, normals;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    std::vector<cv::Vec4b> colors;
    std::vector<float> weights;
    std::vector<std::string> names;
    std::vector<int> textureIndices, flags;
    std::string textureName;
    PhysicalUnits units = PHYSICAL_UNITS_METERS;
    tesmo::loadModelFromBinPLY(dir.file("full.ply"), &vertices, &normals, &faces, &uvs, nullptr, &textureName, &units,
                               &colors, &weights, &names, &textureIndices, false, &flags);

    EXPECT_EQ(vertices, p.vertices);
    EXPECT_EQ(normals, p.normals);
    EXPECT_EQ(faces, p.faces);
    // Coordinates pass through float on disk, so a small tolerance replaces exact equality.
    expectUvsNear(uvs, p.uvs, 1e-7);
    ASSERT_EQ(colors.size(), p.colors.size());
    for (size_t i = 0; i < colors.size(); ++i) {
        // The file's alpha is not delivered: new entries keep 0.
        EXPECT_EQ(colors[i], cv::Vec4b(p.colors[i][0], p.colors[i][1], p.colors[i][2], 0));
    }
    EXPECT_EQ(weights, p.weights);
    // Folders are stripped from both slash and backslash paths when the names are recorded.
    EXPECT_EQ(names, (std::vector<std::string>{"skin.png", "eyes.png", "teeth.png"}));
    // The path form of the loader resolves the first recorded texture name against the model's
    // folder.
    EXPECT_EQ(textureName, dir.path() + "/skin.png");
    EXPECT_EQ(textureIndices, p.textureIndices);
    EXPECT_EQ(flags, p.flags);
    // The centimetre units written by saveFullPyramid come back from the header comment and
    // overwrite the metres preset.
    EXPECT_EQ(units, PHYSICAL_UNITS_CENTIMETRES);
}

TEST(PlyBinary, PartialReadsKeepTheStreamInStep) {
    TempDir dir;
    const Pyramid p;
    saveFullPyramid(dir.file("full.ply"), p);
    const std::string bytes = readBytes(dir.file("full.ply"));

    {  // positions only: the face records are left unread
        std::istringstream in(bytes);
        std::vector<cv::Point3f> vertices;
        tesmo::loadModelFromBinPLY(in, &vertices, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(vertices, p.vertices);
        // 11 is the length of "end_header\n", so this is the offset of the first body byte.
        const size_t header = bytes.find("end_header\n") + 11;
        // Each vertex record is 12 bytes of position, 12 of normal, 4 of RGBA and 4 of weight.
        // With five vertices the reader stops 160 bytes after the header and never touches the
        // face records.
        EXPECT_EQ(static_cast<size_t>(in.tellg()), header + p.vertices.size() * (12 + 12 + 4 + 4));
    }
    {  // faces only, past texture coordinates, numbers and flags in every record
        std::istringstream in(bytes);
        std::vector<std::vector<size_t>> faces;
        std::string textureName;
        // Requesting faces alone still has to consume every vertex record and every face word
        // around the index list, so the stream ends exactly at the file's last byte.
        tesmo::loadModelFromBinPLY(in, nullptr, nullptr, &faces, nullptr, &textureName, nullptr);
        EXPECT_EQ(faces, p.faces);
        EXPECT_EQ(textureName, "skin.png");  // the stream form gives the name as recorded
        EXPECT_EQ(static_cast<size_t>(in.tellg()), bytes.size());
    }
    {  // colours with weights present: the colour word, not the weight's bytes
        std::istringstream in(bytes);
        // Two preset entries with alpha 99 show what happens when an output that already holds
        // data is resized and filled.
        std::vector<cv::Vec4b> colors(2, cv::Vec4b(0, 0, 0, 99));
        tesmo::loadModelFromBinPLY(in, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &colors);
        ASSERT_EQ(colors.size(), 5u);
        // Red, green and blue overwrite the existing entries, while their alpha of 99 survives.
        // Entries added by the resize get alpha 0.
        EXPECT_EQ(colors[0], cv::Vec4b(10, 20, 30, 99));  // existing element 3 untouched
        EXPECT_EQ(colors[4], cv::Vec4b(5, 6, 7, 0));
    }
    {  // a file read from a stream that cannot seek, with data after it
        // A buffer whose seekoff always fails, so tellg and seekg report failure. The reader has
        // to get through the file by reading forward alone.
        struct Unseekable : std::stringbuf {
            using std::stringbuf::stringbuf;
            pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override { return pos_type(-1); }
        } buffer(bytes);
        std::istream in(&buffer);
        std::vector<std::vector<size_t>> faces;
        tesmo::loadModelFromBinPLY(in, nullptr, nullptr, &faces, nullptr, nullptr, nullptr);
        EXPECT_EQ(faces, p.faces);
    }
}

TEST(PlyBinary, MissingDataIsReportedAndLeftAlone) {
    TempDir dir;
    const Pyramid p;
    // Only positions and faces are written. There are no normals, UVs, colours, weights or texture
    // indices.
    tesmo::saveModelToBinPLY(dir.file("plain.ply"), &p.vertices, nullptr, &p.faces, nullptr, "", nullptr, nullptr,
                             nullptr, PHYSICAL_UNITS_METERS, false);
    // The non-empty presets show that the reader leaves absent outputs unchanged rather than
    // clearing them.
    std::vector<float> weights{3.f};
    std::vector<std::vector<cv::Point2d>> uvs;
    std::vector<int> textureIndices{4};
    std::ifstream in(dir.file("plain.ply"), std::ios::binary);
    VerboseLog verbose;
    const std::string log = vantor_test::captureStderr([&] {
        tesmo::loadModelFromBinPLY(in, nullptr, nullptr, nullptr, &uvs, nullptr, nullptr, nullptr, &weights, nullptr,
                                   &textureIndices);
    });
    // Missing weights and missing texture coordinates each produce their own warning line.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Error: vertices weights doesn't exist in mesh file."));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Error: uvMapping doesn't exist in mesh file."));
    EXPECT_EQ(weights, std::vector<float>{3.f});
    EXPECT_EQ(textureIndices, std::vector<int>{4});

    std::vector<cv::Point3f> vertices{{9, 9, 9}};
    const std::string missing = vantor_test::captureStderr([&] {
        // A file that does not exist is logged at info level instead of throwing, and the vertices
        // preset keeps its single entry.
        tesmo::loadModelFromBinPLY(dir.file("absent.ply"), &vertices, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    });
    EXPECT_TRUE(vantor_test::hasLogLine(missing, 'I', "Error: can't load mesh from " + dir.file("absent.ply")));
    EXPECT_EQ(vertices.size(), 1u);
}

TEST(PlyHeader, ParsedDeclarations) {
    struct Case {
        std::string header;
        PhysicalUnits units;
        size_t vertexCount;
        std::vector<std::string> names;
    };
    // The units preset is foot, so any header without a recognised units comment must reset it to
    // PHYSICAL_UNITS_UNKNOWN. The CRLF case shows that the units line is not recognised when it
    // ends in a carriage return. The last case shows that a trailing space after the count leaves
    // vertexCount at 0 while the later TextureFile lines still parse.
    const std::vector<Case> cases = {
        {"comment Physical units: centimetres\nelement vertex 4\n", PHYSICAL_UNITS_CENTIMETRES, 4, {}},
        {"element vertex 4\n", PHYSICAL_UNITS_UNKNOWN, 4, {}},
        // Counts parse before a carriage return; a texture name loses it.
        {"comment Physical units: meters\r\nelement vertex 7\r\ncomment TextureFile a.png\r\n",
         PHYSICAL_UNITS_UNKNOWN, 7, {"a.png"}},
        // A texture name runs to the end of the line, spaces and all.
        {"comment TextureFile t\xC3\xAAte mod\xC3\xA8le.png\n", PHYSICAL_UNITS_UNKNOWN, 0,
         {"t\xC3\xAAte mod\xC3\xA8le.png"}},
        {"element vertex 4 \ncomment TextureFile a.png\ncomment TextureFile b.png\ncomment TextureFile c.png\n",
         PHYSICAL_UNITS_UNKNOWN, 0, {"a.png", "b.png", "c.png"}},
    };
    for (const Case& c : cases) {
        // "BODY" follows end_header, and reading it afterwards proves the parser consumed the
        // header up to that line and no further.
        std::istringstream in("ply\n" + c.header + "end_header\nBODY");
        PlyHeader header;
        PhysicalUnits units = PHYSICAL_UNITS_FOOT;
        parsePlyHeader(in, header, &units);
        EXPECT_EQ(units, c.units) << c.header;
        EXPECT_EQ(header.vertexCount, c.vertexCount) << c.header;
        EXPECT_EQ(header.textureNames, c.names) << c.header;
        EXPECT_TRUE(header.ended);
        std::string rest;
        in >> rest;
        EXPECT_EQ(rest, "BODY");
    }
    // "property int flags" is a vertex word in the vertex element and the face flags after "element face".
    std::istringstream in("element vertex 1\nproperty float x\nproperty int flags\nelement face 1\n"
                          "property list uchar int vertex_indices\nproperty int flags\nend_header\n");
    // This header has no leading "ply" line and no units pointer. The same flags property line
    // sets vertexFlags or faceFlags depending on the element most recently opened.
    PlyHeader header;
    parsePlyHeader(in, header, nullptr);
    EXPECT_TRUE(header.vertexFlags);
    EXPECT_TRUE(header.faceFlags);
}

TEST(PlyBinary, ContradictoryArgumentsAndHeadersRaiseAssertions) {
    TempDir dir;
    const Pyramid p;
    // A file that exists before the failing save; it must still hold "old" afterwards.
    writeBytes(dir.file("kept.ply"), "old");
    const std::vector<cv::Point3f> shortNormals(2);
    try {
        // Two normals for five vertices trips the size assertion.
        tesmo::saveModelToBinPLY(dir.file("kept.ply"), &p.vertices, &shortNormals, nullptr, nullptr, "", nullptr,
                                 nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        // The expectation includes the literal CV_Assert text with its argument names, so renaming
        // those arguments in the writer changes what this test needs.
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.err, "!saveVerticesNormals || (vertices->size() == verticesNormals->size())");
        EXPECT_EQ(e.func, "saveModelToBinPLY");
    }
    // The check runs before the output file is opened, so the earlier contents are not truncated.
    EXPECT_EQ(readBytes(dir.file("kept.ply")), "old");

    std::vector<std::vector<size_t>> faces;
    // Normals are declared without positions, followed by a single 12-byte normal record.
    std::istringstream normalsOnly("ply\nelement vertex 1\nproperty float nx\nproperty float ny\n"
                                   "property float nz\nend_header\n" + std::string(12, '\0'));
    try {
        // Asking for faces from such a file trips the assertion that normals require positions.
        tesmo::loadModelFromBinPLY(normalsOnly, nullptr, nullptr, &faces, nullptr, nullptr, nullptr);
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "existVertices || !existVerticesNormals");
        EXPECT_EQ(e.func, "loadModelFromBinPLY");
    }

    // Writer arguments that the layout cannot hold are refused before any file exists.
    const std::vector<std::vector<size_t>> line{{0, 1}};
    // One face flag, passed below without any faces.
    const std::vector<int> flags{1};
    for (const auto& save : std::vector<std::function<void()>>{
             [&] {
                 // A two-corner face is refused because a face needs at least three corners.
                 tesmo::saveModelToBinPLY(dir.file("x.ply"), &p.vertices, nullptr, &line, nullptr, "", nullptr,
                                          nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
             },
             [&] {
                 tesmo::saveModelToBinPLY(dir.file("x.ply"), &p.vertices, nullptr, nullptr, nullptr, "", nullptr,
                                          &flags, nullptr, PHYSICAL_UNITS_METERS, false);
             },
             [&] {
                 // Two weights for five vertices.
                 const std::vector<float> fewWeights(2);
                 tesmo::saveModelToBinPLY(dir.file("x.ply"), &p.vertices, nullptr, nullptr, nullptr, "", nullptr,
                                          nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, &fewWeights);
             },
             [&] {
                 // Six floats cover a single triangle's coordinates, fewer than the pyramid's
                 // faces need.
                 const std::vector<float> flatUv(6);
                 tesmo::saveFloatModelToBinPLY(dir.file("x.ply"), nullptr, &p.faces, &flatUv, "", nullptr, nullptr,
                                               PHYSICAL_UNITS_METERS, false);
             }}) {
        EXPECT_THROW(save(), cv::Exception);
    }
    // None of the refused calls leaves x.ply behind.
    EXPECT_FALSE(std::ifstream(dir.file("x.ply")).good());
}

TEST(PlyBinary, MalformedBodiesAreRefused) {
    struct Case {
        const char* name;
        std::string file;
        std::string message;
    };
    const std::string twoFaces = "element vertex 3\nelement face 2\n";
    // Trace of "short body": the 36 vertex bytes are followed by a 13-byte triangle and a 9-byte
    // two-index face, so 22 bytes remain for two faces. "two corners" pads with eight zero bytes
    // so that its body is longer than those 22 and reaches the corner check rather than the size
    // check. The quad case keeps 13 of its 17 bytes: the count 4 and only three indices. The
    // texcoord case declares 4 floats, which are two pairs for three corners.
    const std::vector<Case> cases = {
        {"huge vertex count", craftedFile("element vertex 2000000000\nelement face 1\n", "", vertexBytes(3)),
         "declares 2000000000 vertices"},
        {"huge face count", craftedFile("element vertex 3\nelement face 2000000000\n", "",
                                        vertexBytes(3) + faceBytes({0, 1, 2})),
         "declares 2000000000 faces"},
        {"count beyond 32 bits", craftedFile("element vertex 99999999999\n", "", ""), "Invalid element count"},
        {"negative count", craftedFile("element vertex -3\n", "", ""), "Invalid element count"},
        {"short body", craftedFile(twoFaces, "", vertexBytes(3) + faceBytes({0, 1, 2}) + faceBytes({0, 1})),
         "declares 2 faces but only 22 bytes follow"},
        {"quad cut short", craftedFile("element vertex 3\nelement face 1\n", "",
                                       vertexBytes(3) + faceBytes({0, 1, 2, 0}).substr(0, 13)),
         "The file ends inside a face's index list"},
        {"index out of range", craftedFile(twoFaces, "", vertexBytes(3) + faceBytes({0, 1, 2}) + faceBytes({0, 1, 3})),
         "PLY face index 3 is outside the 3 vertices"},
        {"negative index", craftedFile(twoFaces, "", vertexBytes(3) + faceBytes({0, -1, 2}) + faceBytes({0, 1, 2})),
         "PLY face index -1"},
        {"two corners", craftedFile(twoFaces, "", vertexBytes(3) + faceBytes({0, 1}) + faceBytes({0, 1, 2}) + std::string(8, '\0')),
         "at least three corners"},
        {"texcoord count", craftedFile("element vertex 3\nelement face 1\n", "property list uchar float texcoord\n",
                                       vertexBytes(3) + faceBytes({0, 1, 2}) + '\x04' + std::string(24, '\0')),
         "one texture coordinate pair per corner"},
        {"no end_header", "ply\nelement vertex 3\nproperty float x\n", "no end_header"},
    };
    for (const Case& c : cases) {
        // Failures are tagged with the case name.
        SCOPED_TRACE(c.name);
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        std::istringstream in(c.file);
        EXPECT_TRUE(failsWithCheck(
            [&] { tesmo::loadModelFromBinPLY(in, &vertices, nullptr, &faces, &uvs, nullptr, nullptr); }, c.message));

        // A fresh stream is needed because the first reader has already consumed part of the first
        // one. The float reader only has to throw, with any message.
        std::istringstream flat(c.file);
        std::vector<float> flatVertices, flatUv;
        EXPECT_THROW(tesmo::loadModelFromBinPLYinFloat(flat, &flatVertices, nullptr, &faces, &flatUv, nullptr, nullptr),
                     std::exception);
    }
}

TEST(PlyBinary, HeadersWithoutPositionsStayBounded) {
    // Faces over a vertex element that declares no position: indices are still checked
    // against the declared count.
    const std::string noPositions = "ply\nformat binary_little_endian 1.0\nelement vertex 3\nelement face 1\n"
                                    "property list uchar int vertex_indices\nend_header\n";
    // A huge vertex element with a colour or weight word but no position: the outputs
    // for those words must not be sized from the header alone.
    const auto hugeElement = [](const char* property) {
        // Only 16 zero bytes follow the header, far fewer than two billion records of any size.
        return std::string("ply\nformat binary_little_endian 1.0\nelement vertex 2000000000\n") + property +
               "end_header\n" + std::string(16, '\0');
    };
    // The index 100000000 is checked against the declared count of 3 even though no vertex
    // positions exist. The colour and weight cases must fail on the data size before any output is
    // grown to the declared count.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {noPositions + faceBytes({0, 1, 100000000}), "PLY face index 100000000 is outside the 3 vertices"},
        {hugeElement("property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n"),
         "declares more elements than the file holds"},
        {hugeElement("property float w\n"), "declares more elements than the file holds"},
        // The header's last line runs to the end of the data: nothing is left for the body.
        {"ply\nformat binary_little_endian 1.0\nelement vertex 2000000000\nproperty float w\nend_header\x02",
         "declares more elements than the file holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::vector<cv::Vec4b> colors;
        std::vector<float> weights;
        std::istringstream in(c.first);
        EXPECT_TRUE(failsWithCheck(
            [&] {
                tesmo::loadModelFromBinPLY(in, &vertices, nullptr, &faces, nullptr, nullptr, nullptr, &colors,
                                           &weights);
            },
            c.second));
        // Both outputs must stay small, which shows that neither was resized to the two billion
        // entries the header declares.
        EXPECT_LT(colors.size() + weights.size(), 1000u);
    }
}

TEST(PlyBinary, TextureIsReadBesideTheFileAndMustStayInItsFolder) {
    TempDir dir;
    const Pyramid p;
    // A 4x4 three-channel image in one constant colour. PNG keeps it bit-exact, so the NORM_INF
    // difference after loading must be 0.
    const cv::Mat image(4, 4, CV_8UC3, cv::Scalar(10, 20, 30));
    // The image is written beside the model at the given path.
    tesmo::saveModelToBinPLY(dir.file("m.ply"), &p.vertices, nullptr, &p.faces, &p.uvs, dir.file("m.png"), &image,
                             nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
    cv::Mat texture;
    std::string textureName;
    tesmo::loadModelFromBinPLY(dir.file("m.ply"), nullptr, nullptr, nullptr, nullptr, &texture, &textureName, nullptr);
    // The returned name is the full path inside the model's folder.
    EXPECT_EQ(textureName, dir.file("m.png"));
    ASSERT_FALSE(texture.empty());
    EXPECT_EQ(cv::norm(texture, image, cv::NORM_INF), 0);

    // A texture name that climbs to the parent folder, with three vertices and no faces after the
    // header.
    writeBytes(dir.file("evil.ply"), craftedFile("comment TextureFile ../outside.png\nelement vertex 3\n", "",
                                                 vertexBytes(3)));
    // Requesting the texture makes the loader resolve the name, and the check fails because the
    // path leaves the model's folder.
    EXPECT_TRUE(failsWithCheck(
        [&] {
            tesmo::loadModelFromBinPLY(dir.file("evil.ply"), nullptr, nullptr, nullptr, nullptr, &texture, nullptr,
                                       nullptr);
        },
        "must not leave the model's folder"));
}

TEST(PlyBinary, EncryptedFileRoundTripWithPlainTexture) {
    TempDir dir;
    const Pyramid p;
    const cv::Mat image(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    tesmo::saveModelToBinPLY(dir.file("e.ply"), &p.vertices, nullptr, &p.faces, &p.uvs, dir.file("e.png"), &image,
                             nullptr, nullptr, PHYSICAL_UNITS_METERS, true);
    // Not even the leading "ply" magic appears in the written bytes.
    EXPECT_EQ(readBytes(dir.file("e.ply")).find("ply"), std::string::npos);
    EXPECT_FALSE(cv::imread(dir.file("e.png")).empty());  // the texture stays plain

    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    tesmo::loadModelFromBinPLY(dir.file("e.ply"), &vertices, nullptr, &faces, &uvs, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(vertices, p.vertices);
    EXPECT_EQ(faces, p.faces);
    expectUvsNear(uvs, p.uvs, 1e-7);

    std::vector<float> flat;
    // The bool form of the float loader takes the decryption flag second and returns whether the
    // file was read.
    EXPECT_TRUE(tesmo::loadModelFromBinPLYinFloat(dir.file("e.ply"), true, &flat, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr));
    // The flat array holds three floats per vertex.
    EXPECT_EQ(flat.size(), 3 * p.vertices.size());
}

TEST(PlyText, WriterLinesAndRoundTrip) {
    TempDir dir;
    const std::vector<cv::Point3f> point{{0.1f, 0, 1}};
    // A single point and no faces.
    tesmo::saveModelToTextPLY(dir.file("p.ply"), &point, nullptr, nullptr, nullptr, "", nullptr, nullptr, nullptr,
                              PHYSICAL_UNITS_METERS, false);
    const std::string text = readBytes(dir.file("p.ply"));
    // Floats are printed with ten significant digits, so 0.1f shows its float value 0.1000000015,
    // while whole numbers print with no fractional part.
    EXPECT_EQ(text.substr(text.find("end_header\n") + 11), "0.1000000015 0 1\n");

    const Pyramid p;
    // Inches units, a texture name without a folder and the pyramid's quad all go into the ASCII
    // file.
    tesmo::saveModelToTextPLY(dir.file("a.ply"), &p.vertices, &p.normals, &p.faces, &p.uvs, "tex.png", nullptr,
                              &p.flags, nullptr, PHYSICAL_UNITS_INCHES, false);
    std::vector<cv::Point3f> vertices, normals;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    std::string textureName;
    PhysicalUnits units = PHYSICAL_UNITS_UNKNOWN;
    VerboseLog verbose;
    const std::string log = vantor_test::captureStderr([&] {
        tesmo::loadModelFromTextPLY(dir.file("a.ply"), &vertices, &normals, &faces, &uvs, nullptr, &textureName,
                                    &units, nullptr);
    });
    // With verbose logging on, the reader reports the quad's corner count of 4 at info level.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "vertices count in face: 4"));
    // Printing to text can change the last bits, hence a tolerance instead of exact equality.
    expectPointsNear(vertices, p.vertices, 1e-7);
    expectPointsNear(normals, p.normals, 1e-7);
    EXPECT_EQ(faces, p.faces);
    expectUvsNear(uvs, p.uvs, 1e-7);
    // The texture name is resolved against the model's folder on read.
    EXPECT_EQ(textureName, dir.file("tex.png"));
    EXPECT_EQ(units, PHYSICAL_UNITS_INCHES);
}

TEST(PlyText, ReaderRoundsIndicesAndRefusesBadLines) {
    TempDir dir;
    // Four vertices and one face, so every vertex line must carry exactly three values.
    const std::string header =
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
        "element face 1\nproperty list uchar int vertex_indices\nend_header\n";
    const std::string vertices = "0 0 0\n1 0 0\n1 1 0\n0 1 0\n";
    // The index 2.6 is read as 3, so the face becomes {0, 3, 1}.
    writeBytes(dir.file("round.ply"), header + vertices + "3 0 2.6 1\n");
    std::vector<std::vector<size_t>> faces;
    tesmo::loadModelFromTextPLY(dir.file("round.ply"), nullptr, nullptr, &faces, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    EXPECT_EQ(faces, (std::vector<std::vector<size_t>>{{0, 3, 1}}));

    // The first vertex line carries a fourth value, which trips the per-line value count
    // assertion.
    writeBytes(dir.file("extra.ply"), header + "0 0 0 5\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n");
    try {
        tesmo::loadModelFromTextPLY(dir.file("extra.ply"), nullptr, nullptr, &faces, nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "values.size() == (size_t)verticesValuesInLine");
        EXPECT_EQ(e.func, "loadModelFromTextPLY");
    }

    // A trimmed file names the element where its data runs out. Out-of-range indices, too few
    // corners and non-numeric indices each have their own message. 1e30 is printed back as 1e+30,
    // and without any vertex element the very first index, 0, is already out of range.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {header + vertices, "ends before its face 0"},
        {header + "0 0 0\n", "ends before its vertex 1"},
        {header + vertices + "3 0 1 4\n", "PLY face index 4 is outside the 4 vertices"},
        {header + vertices + "2 0 1\n", "needs 3 to 255 corners"},
        // Without a vertex element every index is out of range, huge or not a number.
        {"ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n3 0 1 1e30\n",
         "PLY face index 0 is outside the 0 vertices"},
        {"ply\nformat ascii 1.0\nelement vertex 3\nelement face 1\nproperty list uchar int vertex_indices\n"
         "end_header\n3 0 1 1e30\n",
         "PLY face index 1e+30 is outside the 3 vertices"},
        {header + vertices + "3 0 1 nan\n", "PLY face index nan"},
    };
    // Each case overwrites the same file, so every load reads only the current case.
    for (const auto& c : bad) {
        writeBytes(dir.file("bad.ply"), c.first);
        EXPECT_TRUE(failsWithCheck(
            [&] {
                tesmo::loadModelFromTextPLY(dir.file("bad.ply"), nullptr, nullptr, &faces, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
            },
            c.second));
    }
}

TEST(PlyFloat, FlatArraysMatchTheBinaryReader) {
    TempDir dir;
    const Pyramid p;
    // The pyramid's first face is the quad, so dropping it leaves only triangles for the flat
    // writer.
    const std::vector<std::vector<size_t>> triangles(p.faces.begin() + 1, p.faces.end());
    // Five points in 15 floats, plus a trailing 99 that does not complete a vertex.
    const std::vector<float> flatVertices{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5f, 0.5f, 0.75f, 99};
    std::vector<float> flatUv;
    // The coordinates are flattened as x, y pairs, skipping the quad's entry to stay in step with
    // the triangles.
    for (size_t i = 1; i < p.uvs.size(); ++i) {
        for (const cv::Point2d& c : p.uvs[i]) {
            flatUv.push_back(static_cast<float>(c.x));
            flatUv.push_back(static_cast<float>(c.y));
        }
    }
    tesmo::saveFloatModelToBinPLY(dir.file("f.ply"), &flatVertices, &triangles, &flatUv, "", nullptr, nullptr,
                                  PHYSICAL_UNITS_MILLIMETERS, false);

    std::vector<float> vertices, uv;
    std::vector<std::vector<size_t>> faces;
    PhysicalUnits units = PHYSICAL_UNITS_UNKNOWN;
    tesmo::loadModelFromBinPLYinFloat(dir.file("f.ply"), &vertices, nullptr, &faces, &uv, &units, nullptr);
    // The 16 floats hold five whole vertices, and the leftover 99 does not come back.
    EXPECT_EQ(vertices, std::vector<float>(flatVertices.begin(), flatVertices.end() - 1));  // remainder ignored
    EXPECT_EQ(faces, triangles);
    EXPECT_EQ(uv, flatUv);
    EXPECT_EQ(units, PHYSICAL_UNITS_MILLIMETERS);

    std::vector<cv::Point3f> points;
    std::ifstream in(dir.file("f.ply"), std::ios::binary);
    tesmo::loadModelFromBinPLY(in, &points, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(points.size() * 3, vertices.size());
    // cv::Point3f stores its three floats contiguously, so the point reader and the float reader
    // must agree byte for byte.
    EXPECT_EQ(0, std::memcmp(points.data(), vertices.data(), vertices.size() * sizeof(float)));

    // The bool form returns false for a missing file instead of throwing.
    EXPECT_FALSE(tesmo::loadModelFromBinPLYinFloat(dir.file("absent.ply"), false, &vertices, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr));

    // This file carries texture numbers in its faces, which the float reader refuses with a check
    // naming existFacesTextureIndices.
    saveFullPyramid(dir.file("numbers.ply"), p);
    EXPECT_TRUE(failsWithCheck(
        [&] {
            tesmo::loadModelFromBinPLYinFloat(dir.file("numbers.ply"), &vertices, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
        },
        "Check failed: !existFacesTextureIndices "));
}

TEST(PlyExternalReader, AssimpSeesTheSameCounts) {
    // The test is skipped when the assimp program is not available.
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "the independent reader the counts are compared with");
    TempDir dir;
    const Pyramid p;
    // Only the triangles are written, and no texture coordinates go to either writer.
    const std::vector<std::vector<size_t>> triangles(p.faces.begin() + 1, p.faces.end());
    // The binary file also carries per-vertex colours; the ASCII file does not.
    tesmo::saveModelToBinPLY(dir.file("binary.ply"), &p.vertices, &p.normals, &triangles, nullptr, "", nullptr,
                             nullptr, nullptr, PHYSICAL_UNITS_METERS, false, &p.colors);
    tesmo::saveModelToTextPLY(dir.file("ascii.ply"), &p.vertices, &p.normals, &triangles, nullptr, "", nullptr,
                              nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
    // For each file, the external command must exit with status 0, and its vertex and face counts
    // must match what was written.
    for (const std::string name : {"binary.ply", "ascii.ply"}) {
        const ImportCounts counts = assimpInfo(dir.file(name));
        EXPECT_EQ(counts.status, 0) << counts.output;
        EXPECT_EQ(counts.vertices, static_cast<long>(p.vertices.size())) << name << "\n" << counts.output;
        EXPECT_EQ(counts.faces, static_cast<long>(triangles.size())) << name << "\n" << counts.output;
    }
}
