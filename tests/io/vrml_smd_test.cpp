/*
 * Checks the VRML and SMD model writers against their own readers. The tests pin the exact text of
 * chosen lines and round-trip vertices, faces, texture coordinates, colours, units, materials and
 * bones, and they cover the checks that stop bad input on both sides. Hand-written VRML files
 * exercise repeated blocks, out-of-range colours and indices. The SMD tests cover the implicit
 * root bone, the 32-bit id limits and the rule that geometry needs bone data. A last test compares
 * face and vertex counts with the assimp command-line reader when that program is installed.
 */
#include <gtest/gtest.h>

#include "external_reader.h"
#include "io/smd.h"
#include "io/vrml.h"
#include "io_test_util.h"
#include "test_support.h"

using namespace io_test;
using vantor_test::failsWithCheck;
using vantor_test::TempDir;

TEST(Vrml, RoundTripOfPolygonsColoursUvsAndUnits) {
    TempDir dir;
    const Pyramid p;
    // 0.1 and 1e-7 are not exact in float, so the written text shows the digits the writer keeps.
    const std::vector<cv::Point3f> vertices{{0.1f, 0, 0}, {1, 1e-7f, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 0.75f}};
    tesmo::saveModelToVRML(dir.file("m.wrl"), &vertices, &p.faces, &p.uvs, "out/skin.png", nullptr, nullptr,
                           PHYSICAL_UNITS_INCHES, false, &p.colors);
    const std::string text = readBytes(dir.file("m.wrl"));
    // Coordinates are written with ten significant digits, four points to a line.
    EXPECT_NE(text.find("[\n0.1000000015 0 0, 1 1.000000012e-07 0, 1 1 0, 0 1 0, \n0.5 0.5 0.75]\n"),
              std::string::npos);
    // Only the file name of the texture is written; the "out/" directory is dropped.
    EXPECT_NE(text.find("texture ImageTexture { url \"skin.png\" }\n"), std::string::npos);

    std::vector<cv::Point3f> readVertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    std::vector<cv::Vec4b> colors;
    std::string textureName;
    PhysicalUnits units = PHYSICAL_UNITS_UNKNOWN;
    tesmo::loadModelFromVRML(dir.file("m.wrl"), &readVertices, &faces, &uvs, nullptr, &textureName, &units, &colors);
    EXPECT_EQ(readVertices, vertices);
    EXPECT_EQ(faces, p.faces);  // the quad stays a quad
    ASSERT_EQ(uvs.size(), p.uvs.size());
    for (size_t i = 0; i < uvs.size(); ++i) {
        ASSERT_EQ(uvs[i].size(), p.uvs[i].size());
        // Texture coordinates pass through text, so they are compared within 1e-7 instead of
        // exactly.
        for (size_t k = 0; k < uvs[i].size(); ++k) EXPECT_LE(cv::norm(uvs[i][k] - p.uvs[i][k]), 1e-7);
    }
    ASSERT_EQ(colors.size(), p.colors.size());
    for (size_t i = 0; i < colors.size(); ++i) {
        // Read colours carry the first three channels of the saved colours, with the fourth
        // channel zero.
        EXPECT_EQ(colors[i], cv::Vec4b(p.colors[i][0], p.colors[i][1], p.colors[i][2], 0));
    }
    EXPECT_EQ(units, PHYSICAL_UNITS_INCHES);
    // The texture name comes back joined to the directory of the model file.
    EXPECT_EQ(textureName, dir.file("skin.png"));
}

TEST(Vrml, ReaderBlocksAndValues) {
    TempDir dir;
    // Two shapes (the second wins), colours outside 0..1, an index past 2^24 read
    // exactly, a texture index past the list, and a units line ending in "\r".
    writeBytes(dir.file("two.wrl"),
               "#VRML V2.0 utf8\n# Physical units: meters\r\n"
               "coord Coordinate\n{\npoint\n[\n9 9 9]\n}\ncoordIndex\n[\n0 0 0 -1 \n]\n"
               "coord Coordinate\n{\npoint\n[\n0 0 0, 1 0 0, \n0 1 0\n]\n}\n"
               "color Color\n{\ncolor[\n0.5 1.2 -0.1]\n}\n"
               "texCoord TextureCoordinate\n{\npoint\n[\n0 1 1 1 \n]\n}\n"
               "texCoordIndex\n[\n0 1 5 -1 \n]\n"
               "coordIndex\n[\n0 1 2 -1 16777217 16777219 2 -1 \n]\n");
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    std::vector<cv::Vec4b> colors;
    // Starts as feet so the check below sees the reader replace it.
    PhysicalUnits units = PHYSICAL_UNITS_FOOT;
    const std::string log = vantor_test::captureStderr([&] {
        // Without a vertex output, face indices are not checked against the vertex count, so
        // indices past the three vertices are accepted here.
        tesmo::loadModelFromVRML(dir.file("two.wrl"), nullptr, &faces, &uvs, nullptr, nullptr, &units, &colors);
    });
    EXPECT_EQ(faces, (std::vector<std::vector<size_t>>{{0, 1, 2}, {16777217, 16777219, 2}}));
    // Each channel is scaled by 255 and clamped: 0.5 gives 127.5, rounded to 128; 1.2 gives 255;
    // -0.1 gives 0.
    EXPECT_EQ(colors, std::vector<cv::Vec4b>{cv::Vec4b(128, 255, 0, 0)});
    // The points (0, 1) and (1, 1) come back as (0, 0) and (1, 0), so v is read as 1 - v; index 5
    // lies past the two points and yields (0, 0).
    EXPECT_EQ(uvs, (std::vector<std::vector<cv::Point2d>>{{{0, 0}, {1, 0}, {0, 0}}}));
    // The error is logged, yet the values above are still returned.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Wrong VRML file!"));
    EXPECT_EQ(units, PHYSICAL_UNITS_UNKNOWN);

    // With the vertices read, a face naming a missing vertex is refused.
    EXPECT_TRUE(failsWithCheck(
        [&] {
            // Now that vertices are read, only three exist, so index 16777217 is out of range.
            tesmo::loadModelFromVRML(dir.file("two.wrl"), &vertices, &faces, nullptr, nullptr, nullptr, nullptr);
        },
        "A VRML face names a missing vertex"));
    EXPECT_EQ(vertices.size(), 3u);  // the closing line's numbers are used

    // Any negative index other than the -1 face terminator is refused.
    writeBytes(dir.file("neg.wrl"), "coordIndex\n[\n0 1 -3 -1 \n]\n");
    EXPECT_TRUE(failsWithCheck(
        [&] { tesmo::loadModelFromVRML(dir.file("neg.wrl"), nullptr, &faces, nullptr, nullptr, nullptr, nullptr); },
        "Invalid vertex index -3"));
}

TEST(Vrml, EmptyModelStillHasItsFrame) {
    TempDir dir;
    tesmo::saveModelToVRML(dir.file("e.vrml"), nullptr, nullptr, nullptr, "", nullptr, nullptr, PHYSICAL_UNITS_METERS,
                           false);
    const std::string text = readBytes(dir.file("e.vrml"));
    // rfind from position 0 returning 0 means the text starts with this header.
    EXPECT_EQ(text.rfind("#VRML V2.0 utf8\n# Created by Vantor\n# Physical units: meters\n"
                         "NavigationInfo {type [ \"EXAMINE\", \"ANY\" ]}\nTransform {\n",
                         0),
              0u);
    EXPECT_NE(text.find("creaseAngle .5\nsolid FALSE\n}\nappearance Appearance\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 23), "shininess .5\n}\n}\n}\n]\n}\n");
    // With no faces, no index block is written at all.
    EXPECT_EQ(text.find("coordIndex"), std::string::npos);

    const std::vector<std::vector<size_t>> faces{{0, 1, 2}};
    const std::vector<std::vector<cv::Point2d>> none;
    EXPECT_TRUE(failsWithCheck(
        [&] {
            // A face list with no texture-coordinate lists is a count mismatch and is refused.
            tesmo::saveModelToVRML(dir.file("x.vrml"), nullptr, &faces, &none, "", nullptr, nullptr,
                                   PHYSICAL_UNITS_METERS, false);
        },
        "One texture-coordinate list per face"));
}

namespace {

// Two triangles sharing an edge, two bones whose quoted names hold spaces.
struct SkinnedPair {
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // The normals need not be unit length; they round-trip exactly as given.
    std::vector<cv::Point3f> normals{{0, 0, 1}, {0, 0.5f, 1}, {0, 0, -1}, {1, 0, 0}};
    std::vector<std::vector<size_t>> faces{{0, 1, 2}, {0, 2, 3}};
    std::vector<std::vector<cv::Point2d>> uvs{{{0, 0}, {0.5, 0}, {0.5, 0.5}}, {{0.1, 0.1}, {0.6, 0.6}, {0, 1}}};
    vantor::MaterialData materials;
    vantor::BonesData bones;
    SkinnedPair() {
        materials.materialNames = {"skin.png", "other material"};
        // The first face uses material 1, "other material"; after reading, names are numbered in
        // order of first use, so the lists become {"other material", "skin.png"} with ids {0, 1}.
        materials.faceMaterialIds = {1, 0};
        bones.bones[0].name = "\"root bone\"";
        bones.bones[0].parent = -1;
        bones.bones[1].name = "\"left arm\"";
        bones.bones[1].parent = 0;
        // One link list per vertex: vertex 1 is split between both bones and vertex 2 has none.
        bones.links = {{{0, 1.f}}, {{0, 0.25f}, {1, 0.75f}}, {}, {{1, 1.f}}};
    }
};

}  // namespace

TEST(Smd, RoundTripOfItsOwnCrlfFiles) {
    TempDir dir;
    const SkinnedPair m;
    // The skeleton block is passed through verbatim, CRLF endings included.
    const std::string skeleton = "skeleton\r\ntime 0\r\n  0 0 0 0 0 0 0\r\nend\r\n";
    tesmo::saveModelToSMD(dir.file("m.smd"), &m.vertices, &m.normals, &m.faces, &m.uvs, &m.materials, &m.bones,
                          &skeleton, false);
    const std::string text = readBytes(dir.file("m.smd"));
    EXPECT_EQ(text.substr(0, 61), "version 1\r\nnodes\r\n  0 \"root bone\" -1\r\n  1 \"left arm\" 0\r\nend\r\n");
    // This is vertex 2 of the first face: parent bone 0, position 1 1 0, normal 0 0 -1, u 0.5 and
    // a stored v of 1 - 0.5.
    EXPECT_NE(text.find("  0 1 1 0 0 0 -1 0.5 0.5 0 \r\n"), std::string::npos);  // no links: bone 0, count 0

    std::vector<cv::Point3f> vertices, normals;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    vantor::MaterialData materials;
    vantor::BonesData bones;
    std::string readSkeleton;
    tesmo::loadModelFromSMD(dir.file("m.smd"), &vertices, &normals, &faces, &uvs, &materials, &bones, &readSkeleton);
    EXPECT_EQ(vertices, m.vertices);  // the shared edge is shared again: four vertices
    EXPECT_EQ(normals, m.normals);
    EXPECT_EQ(faces, m.faces);
    // v is stored upward in the file (1 - v) with six digits, and flipped back.
    ASSERT_EQ(uvs.size(), m.uvs.size());
    for (size_t f = 0; f < uvs.size(); ++f) {
        for (size_t k = 0; k < 3; ++k) EXPECT_LT(cv::norm(uvs[f][k] - m.uvs[f][k]), 1e-6) << f << " " << k;
    }
    EXPECT_EQ(materials.materialNames, (std::vector<std::string>{"other material", "skin.png"}));
    EXPECT_EQ(materials.faceMaterialIds, (std::vector<short>{0, 1}));
    ASSERT_EQ(bones.bones.size(), 2u);
    EXPECT_EQ(bones.bones[0].name, "\"root bone\"");
    EXPECT_EQ(bones.bones[0].parent, -1);
    EXPECT_EQ(bones.bones[1].name, "\"left arm\"");
    EXPECT_EQ(bones.bones[1].parent, 0);
    ASSERT_EQ(bones.links.size(), 4u);
    EXPECT_EQ(bones.links[1].size(), 2u);
    EXPECT_EQ(bones.links[1][1].boneIndex, 1);
    EXPECT_EQ(bones.links[1][1].weight, 0.75f);
    EXPECT_TRUE(bones.links[2].empty());
    // The skeleton text is read back byte for byte.
    EXPECT_EQ(readSkeleton, skeleton);
}

TEST(Smd, ImplicitBoneShiftsIdsAndErrorsStopTheRead) {
    TempDir dir;
    // Bone 0 is the implicit root and bone 1 is "root"; each vertex names bone 1 with one link of
    // weight 1.
    writeBytes(dir.file("b.smd"),
               "version 1\nnodes\n0 \"blender_implicit\" -1\n1 \"root\" 0\nend\nskeleton\nend\ntriangles\nmat\n"
               "1 0 0 0 0 0 1 0 0 1 1 1\n0 1 0 0 0 0 1 0 0 1 0 1\n"
               "0 0 1 0 0 0 1 0 0 1 1 0.5\nend\n");
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    vantor::BonesData bones;
    tesmo::loadModelFromSMD(dir.file("b.smd"), &vertices, nullptr, &faces, nullptr, nullptr, &bones);
    // Dropping the implicit bone renumbers "root" from 1 to 0, and its parent 0 becomes -1.
    ASSERT_EQ(bones.bones.size(), 1u);
    EXPECT_EQ(bones.bones[0].name, "\"root\"");
    EXPECT_EQ(bones.bones[0].parent, -1);
    ASSERT_EQ(bones.links.size(), 3u);
    EXPECT_EQ(bones.links[0][0].boneIndex, 0);
    EXPECT_EQ(bones.links[1][0].boneIndex, 0);
    EXPECT_EQ(faces.size(), 1u);

    // The second vertex line lacks its link count, so no triangle is ever complete.
    writeBytes(dir.file("c.smd"),
               "version 1\nnodes\nend\nskeleton\nend\ntriangles\nmat\n0 0 0 0 0 0 1 0 0 0\n"
               "0 1 0 0 0 0 1 0 0\n0 0 1 0 0 0 1 0 0 0\n");
    vertices.clear();
    faces.clear();
    const std::string log = vantor_test::captureStderr(
        [&] { tesmo::loadModelFromSMD(dir.file("c.smd"), &vertices, nullptr, &faces, nullptr); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "loadModelFromSMD could not read num bone links, aborting..."));
    EXPECT_EQ(vertices.size(), 2u);  // what was read before stays
    EXPECT_TRUE(faces.empty());
}

TEST(Smd, ExtremeIdsAfterAnImplicitRootStayInRange) {
    // Ids at the ends of the 32-bit range, shifted down by the implicit root.
    const std::string implicitRoot = "version 1\nnodes\n0 \"blender_implicit\" -1\n";
    const std::string noGeometry = "end\nskeleton\nend\ntriangles\nend\n";
    TempDir dir;
    {
        // Shifting ids down by one must not wrap: a parent of -2147483648 comes out as -1.
        writeBytes(dir.file("n.smd"), implicitRoot + "-2147483648 root -1\n2 child -2147483648\n" + noGeometry);
        vantor::BonesData bones;
        tesmo::loadModelFromSMD(dir.file("n.smd"), nullptr, nullptr, nullptr, nullptr, nullptr, &bones);
        ASSERT_EQ(bones.bones.size(), 2u);
        EXPECT_EQ(bones.bones[0].name, "root");
        EXPECT_EQ(bones.bones[0].parent, -1);
        EXPECT_EQ(bones.bones[1].name, "child");
        EXPECT_EQ(bones.bones[1].parent, -1);
    }
    {
        // A link naming bone -2147483648 is kept and reads back as bone index 0.
        writeBytes(dir.file("l.smd"), implicitRoot +
                                          "end\nskeleton\nend\ntriangles\nm\n0 0 0 0 0 0 1 0 0 1 -2147483648 1\n"
                                          "0 1 0 0 0 0 1 0 0 0\n0 0 1 0 0 0 1 0 0 0\nend\n");
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        vantor::BonesData bones;
        tesmo::loadModelFromSMD(dir.file("l.smd"), &vertices, nullptr, &faces, nullptr, nullptr, &bones);
        ASSERT_EQ(bones.links.size(), 3u);
        ASSERT_EQ(bones.links[0].size(), 1u);
        EXPECT_EQ(bones.links[0][0].boneIndex, 0);
    }
    // Each line holds an id or parent just past the 32-bit range on either side.
    for (const std::string line : {"2147483648 root -1\n", "0 root 2147483648\n", "-2147483649 root -1\n"}) {
        writeBytes(dir.file("o.smd"), implicitRoot + line + noGeometry);
        vantor::BonesData bones;
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { tesmo::loadModelFromSMD(dir.file("o.smd"), nullptr, nullptr, nullptr, nullptr, nullptr, &bones); },
            "is outside the 32-bit range"))
            << line;
    }
}

TEST(Smd, GeometryWithoutBonesIsRefusedNotDropped) {
    TempDir dir;
    const SkinnedPair m;
    EXPECT_TRUE(failsWithCheck(
        [&] {
            tesmo::saveModelToSMD(dir.file("x.smd"), &m.vertices, nullptr, &m.faces, nullptr, nullptr, nullptr,
                                  nullptr, false);
        },
        "saving geometry needs bone data"));
    // The refusal comes before the file is opened, so no file exists afterwards.
    EXPECT_FALSE(std::ifstream(dir.file("x.smd")).good());

    tesmo::saveModelToSMD(dir.file("s.smd"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    // With nothing to save, only the version line and an empty skeleton block are written.
    EXPECT_EQ(readBytes(dir.file("s.smd")), "version 1\r\nskeleton\r\nend\r\n");

    vantor::BonesData shortLinks = m.bones;
    // Links remain for two of the four vertices, which the writer refuses.
    shortLinks.links.resize(2);
    EXPECT_TRUE(failsWithCheck(
        [&] {
            tesmo::saveModelToSMD(dir.file("x.smd"), &m.vertices, nullptr, &m.faces, nullptr, nullptr, &shortLinks,
                                  nullptr, false);
        },
        "without position or links"));
}

TEST(SmdExternalReader, AssimpSeesTheSameCounts) {
    // Skips the test when the assimp program is not installed.
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "the independent reader the counts are compared with");
    TempDir dir;
    const SkinnedPair m;
    // One texture coordinate per position, so shared corners are alike for both readers.
    const std::vector<cv::Point2d> perVertex{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<std::vector<cv::Point2d>> uvs;
    for (const auto& face : m.faces) uvs.push_back({perVertex[face[0]], perVertex[face[1]], perVertex[face[2]]});
    // The rest pose places both bones, so the independent reader can resolve every link.
    const std::string restPose = "skeleton\r\ntime 0\r\n  0 0 0 0 0 0 0\r\n  1 1 0 0 0 0 0\r\nend\r\n";
    tesmo::saveModelToSMD(dir.file("m.smd"), &m.vertices, &m.normals, &m.faces, &uvs, nullptr, &m.bones, &restPose,
                          false);
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    // The program's own reader supplies the counts the other reader must match.
    tesmo::loadModelFromSMD(dir.file("m.smd"), &vertices, nullptr, &faces, nullptr);

    const ImportCounts smd = assimpInfo(dir.file("m.smd"), false);
    // The exit status must be zero; its output is printed on failure.
    EXPECT_EQ(smd.status, 0) << smd.output;
    EXPECT_EQ(smd.faces, static_cast<long>(faces.size())) << smd.output;
    EXPECT_EQ(smd.vertices, static_cast<long>(vertices.size())) << smd.output;
}
