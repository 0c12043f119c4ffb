// The head-like model through the glTF writers, checked by the glTF validator,
// Blender's importer and our own reader.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "client_checks.h"
#include "external_reader.h"
#include "head_model.h"
#include "io/corner_split.h"
#include "io/gltf.h"
#include "io/gltf_io.h"
#include "io/model_io.h"
#include "io_test_util.h"
#include "test_support.h"

using namespace io_test;
using vantor_test::TempDir;

namespace {

// The validator's report: "errors: N warnings: M infos: K" and the messages.
std::string validatorReport(const std::string& file) {
    // Starts at -1 rather than 0, so that the expectation below cannot pass on an untouched value.
    int status = -1;
    // runProgram uses no shell, so a path with spaces or accents, such as "tête modèle.gltf",
    // reaches the script as one argument. The tool folder is the one whose node_modules must hold
    // gltf-validator, as the tests check before calling this.
    const std::string output =
        runProgram({"node", VANTOR_IO_TEST_SOURCE_DIR "/validate_gltf.js", VANTOR_NODE_TOOLS_DIR, file}, status);
    // A failing exit is recorded, but the output is still returned, so the caller's check on the
    // report's first line adds its own message.
    EXPECT_EQ(status, 0) << output;
    return output;
}

// The head as the rigged pipeline writes it: split at seams, normals, embedded
// texture, blend shapes, skin and animation.
void writeRiggedHead(const HeadModel& head, const std::string& path, bool glb, vantor::CornerSplit* splitOut = nullptr) {
    // Each vertex whose corners carry different UVs gets a copy. split.source maps every written
    // vertex to its original index, split.uv holds one UV per written vertex, and split.faces are
    // triangles over the written indices.
    const vantor::CornerSplit split = vantor::splitAtUvSeams(head.vertices.size(), head.faces, &head.uvs);
    // Positions are copied through split.source, so every copy of a seam vertex has exactly the
    // original's position.
    const std::vector<cv::Point3f> vertices = vantor::gatherVertices(head.vertices, split.source);
    std::vector<std::vector<cv::Point2d>> uvs;
    // Rebuilds per-corner UVs from the per-vertex split.uv, the form AddModel takes.
    for (const auto& f : split.faces) uvs.push_back({split.uv[f[0]], split.uv[f[1]], split.uv[f[2]]});
    // The faces are mapped back to the original indices, so the normals are averaged over the
    // unsplit surface and come out the same on every copy of a seam vertex.
    std::vector<std::vector<size_t>> welded = split.faces;
    for (auto& f : welded) {
        for (size_t& v : f) v = split.source[v];
    }
    vantor::GltfWriter writer;
    const int mesh = writer.AddModel(&vertices, &split.faces, &uvs, nullptr);
    // Normals are computed on the welded faces, one per original vertex, then gathered onto the
    // written vertices like the positions.
    writer.AddNormals(mesh, vantor::gatherVertices(vantor::smoothVertexNormals(head.vertices, welded), split.source));
    // A non-ASCII texture name; the same flag that selects GLB output is passed as the fourth
    // argument.
    writer.AddTexture(mesh, "tête modèle.png", head.texture, glb);
    std::map<std::string, std::vector<cv::Point3f>> shapes;
    // Each blend shape is gathered through split.source, so it has one offset per written vertex,
    // as many as the positions.
    for (const auto& s : head.blendshapes) shapes[s.first] = vantor::gatherVertices(s.second, split.source);
    writer.AddBlendshapes(mesh, shapes);
    std::vector<vantor::Node> nodes;
    vantor::BonesData bones;
    std::vector<vantor::Animation> animations;
    // The rig is built against split.source, so each written vertex gets the weights of its
    // original (RiggedHeadReadsBack checks weights[split.source[v]]).
    head.gltfRig(nodes, bones, animations, split.source);
    writer.AddSkeleton(mesh, nodes, bones);
    writer.AddAnimations(0, animations);
    if (glb) {
        writer.WriteToGLB(path);
    } else {
        // The buffer goes beside the ".gltf" under the same stem with ".bin"; every caller passes
        // a name with an extension.
        writer.WriteToFile(path, path.substr(0, path.rfind('.')) + ".bin");
    }
    // Handed out only when asked, so a test can compare what the reader returns with the split
    // that was written.
    if (splitOut != nullptr) *splitOut = split;
}

// The head's faces as triangle fans, with their corner UVs.
void triangulated(const HeadModel& head, std::vector<std::vector<size_t>>& faces,
                  std::vector<std::vector<cv::Point2d>>& uvs) {
    // Fan triangulation: a face of n corners gives n - 2 triangles (0, k, k+1). For example, a
    // quad {0,1,2,3} gives {0,1,2} and {0,2,3}, and a face of fewer than three corners gives none.
    for (size_t f = 0; f < head.faces.size(); ++f) {
        for (size_t k = 1; k + 1 < head.faces[f].size(); ++k) {
            faces.push_back({head.faces[f][0], head.faces[f][k], head.faces[f][k + 1]});
            // Each triangle keeps its own corners' UVs, so the comparison against the reader can
            // run corner by corner.
            uvs.push_back({head.uvs[f][0], head.uvs[f][k], head.uvs[f][k + 1]});
        }
    }
}

}  // namespace

TEST(CornerSplit, SeamsRepeatVerticesAndFacesBecomeTriangles) {
    // A quad and a triangle sharing the edge 1-2; vertex 2 has another UV in the triangle.
    const std::vector<std::vector<size_t>> faces{{0, 1, 2, 3}, {1, 4, 2}};
    const std::vector<std::vector<cv::Point2d>> uvs{{{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}, {{0.5, 0}, {1, 0}, {0.9, 1}}};
    // Vertex 2 has UV (0.5, 1) in the quad and (0.9, 1) in the triangle, so it gets a copy with
    // index 5. Vertex 1 has (0.5, 0) in both faces and gets none.
    const vantor::CornerSplit split = vantor::splitAtUvSeams(5, faces, &uvs);
    ASSERT_EQ(split.source, (std::vector<size_t>{0, 1, 2, 3, 4, 2}));
    // The quad is fanned into two triangles and keeps vertex 2; the triangle uses the copy 5 in
    // its place.
    EXPECT_EQ(split.faces, (std::vector<std::vector<size_t>>{{0, 1, 2}, {0, 2, 3}, {1, 4, 5}}));
    // UVs are stored as float points, so they are compared against cv::Point2f.
    EXPECT_EQ(split.uv[5], cv::Point2f(0.9f, 1.f));
    EXPECT_EQ(split.uv[2], cv::Point2f(0.5f, 1.f));
    // Without UVs only the triangulation happens.
    const vantor::CornerSplit plain = vantor::splitAtUvSeams(5, faces, nullptr);
    // Without UVs no vertex is repeated: 5 vertices and 3 triangles (two from the quad, one from
    // the triangle).
    EXPECT_EQ(plain.source.size(), 5u);
    EXPECT_EQ(plain.faces.size(), 3u);
    EXPECT_TRUE(plain.uv.empty());
    // Mismatched inputs are refused.
    const std::vector<std::vector<cv::Point2d>> short_uvs{{{0, 0}, {0.5, 0}, {0.5, 1}}, uvs[1]};
    // The first face has four corners but only three UVs.
    EXPECT_THROW(vantor::splitAtUvSeams(5, faces, &short_uvs), std::exception);
    // Only 4 vertices are declared, but the second face names vertex 4.
    EXPECT_THROW(vantor::splitAtUvSeams(4, faces, nullptr), std::exception);
}

// Tangents of a flat quad (normal +z, x right, y up) under four texture layouts:
// xyz follows u; w makes cross(normal, xyz) * w point where v falls. A layout of zero
// area gives a unit vector across the normal.
TEST(CornerSplit, TangentsFollowUAndTheirSignTheLayoutsHandedness) {
    const std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const std::vector<std::vector<size_t>> triangles{{0, 1, 2}, {0, 2, 3}};
    const std::vector<cv::Point3f> normals(4, cv::Point3f(0, 0, 1));
    const struct {
        const char* layout;
        std::vector<cv::Point2f> uv;
        cv::Vec4f tangent;
    } cases[] = {
        // v grows downward with y falling, as an image is laid on the quad: +x, +1.
        {"upright", {{0, 1}, {1, 1}, {1, 0}, {0, 0}}, {1, 0, 0, 1}},
        // v grows with y: the image is upside down, the basis mirrored.
        {"flipped in v", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {1, 0, 0, -1}},
        {"flipped in u", {{1, 1}, {0, 1}, {0, 0}, {1, 0}}, {-1, 0, 0, -1}},
        // u along y, v growing with x: the image turned a quarter; cross(+z, +y) is -x,
        // where v falls.
        {"turned", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, {0, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // One UV per vertex here, not per corner; the quad is flat and each layout is affine, so
        // every vertex should get the same tangent.
        const std::vector<cv::Vec4f> tangents = vantor::vertexTangents(vertices, triangles, c.uv, normals);
        ASSERT_EQ(tangents.size(), 4u);
        // Compares all four components, the handedness w included, within 1e-6.
        for (const cv::Vec4f& t : tangents) EXPECT_LE(cv::norm(t - c.tangent), 1e-6) << t;
    }
    // All four UVs coincide, so the layout has zero area and u gives no direction.
    const std::vector<cv::Vec4f> flat =
        vantor::vertexTangents(vertices, triangles, std::vector<cv::Point2f>(4, cv::Point2f(0.5f, 0.5f)), normals);
    for (const cv::Vec4f& t : flat) {
        // Even then, the tangent must have unit length.
        EXPECT_NEAR(t[0] * t[0] + t[1] * t[1] + t[2] * t[2], 1.0, 1e-6) << t;
        // A zero z component with the normal at +z keeps the tangent across the normal.
        EXPECT_EQ(t[2], 0.f) << t;
        // The degenerate case takes handedness +1.
        EXPECT_EQ(t[3], 1.f) << t;
    }
    // Three UVs for four vertices are refused.
    EXPECT_THROW(vantor::vertexTangents(vertices, triangles, std::vector<cv::Point2f>(3), normals), std::exception);
}

// The extra maps of a model: the normal map is the material's normal texture, with
// tangents; the others, which no glTF property fits, are carried (files beside a
// ".gltf", bytes inside a GLB) and listed in the document's extras, so that no
// material, texture or image goes unused and the validator has nothing to say.
TEST(GltfClients, NormalMapDrivesTheMaterialAndOtherMapsAreCarriedUnused) {
    const HeadModel head;
    TempDir dir;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    triangulated(head, faces, uvs);
    // Constant maps of the texture's size: a 3-channel normal map, and two 1-channel maps, one of
    // them saved as JPEG.
    const cv::Mat normal(head.texture.size(), CV_8UC3, cv::Scalar(255, 128, 128));
    const cv::Mat lips(head.texture.size(), CV_8UC1, cv::Scalar(85));
    const cv::Mat roughness(head.texture.size(), CV_8UC1, cv::Scalar(180));
    const std::map<std::string, cv::Mat> extra{
        {"normal_map.png", normal}, {"lips_mask.png", lips}, {"roughness_map.jpg", roughness}};
    for (const std::string name : {"head.gltf", "head.glb"}) {
        SCOPED_TRACE(name);
        const bool glb = name == "head.glb";
        // The extra maps go in the last argument; the same call writes both the ".gltf" and the
        // GLB.
        tesmo::saveModel(dir.file(name), &head.vertices, nullptr, &faces, &uvs, dir.file("head.png"), &head.texture,
                         nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, nullptr,
                         &extra);
        const Json::Value document = gltfDocument(dir.file(name));
        ASSERT_EQ(document["materials"].size(), 1u) << document["materials"];
        // Two textures and two images: the base colour and the normal map. The lips and roughness
        // maps must not become images.
        ASSERT_EQ(document["textures"].size(), 2u) << document["textures"];
        ASSERT_EQ(document["images"].size(), 2u) << document["images"];
        const Json::Value& material = document["materials"][0];
        // Follows the material's normalTexture to its texture, then to that texture's source
        // image.
        const int normalImage = document["textures"][material["normalTexture"]["index"].asInt()]["source"].asInt();
        EXPECT_EQ(document["images"][normalImage]["name"].asString(), "normal_map");
        const Json::Value& attributes = document["meshes"][0]["primitives"][0]["attributes"];
        ASSERT_TRUE(attributes.isMember("TANGENT")) << attributes;
        // TANGENT must have one entry per vertex, the same count as POSITION.
        EXPECT_EQ(document["accessors"][attributes["TANGENT"].asInt()]["count"],
                  document["accessors"][attributes["POSITION"].asInt()]["count"]);

        const Json::Value& maps = document["extras"]["extraMaps"];
        // Only the two maps without a glTF property, lips and roughness, are listed.
        ASSERT_EQ(maps.size(), 2u) << document["extras"];
        // The GLB's binary chunk is read once per file and stays empty for the ".gltf".
        const std::string bin = glb ? glbBinChunk(readBytes(dir.file(name))) : std::string();
        for (const Json::Value& map : maps) {
            const std::string mapName = map["name"].asString();
            SCOPED_TRACE(mapName);
            cv::Mat carried;
            if (glb) {
                EXPECT_FALSE(map.isMember("uri")) << map;
                const size_t offset = map["byteOffset"].asUInt(), length = map["byteLength"].asUInt();
                ASSERT_LE(offset, bin.size());
                // Written as length <= size - offset, which cannot overflow once offset <= size
                // holds; offset + length could.
                ASSERT_LE(length, bin.size() - offset);
                // IMREAD_UNCHANGED keeps the single channel, so the comparison with the given map
                // matches in type.
                carried = cv::imdecode(std::vector<uchar>(bin.begin() + offset, bin.begin() + offset + length),
                                       cv::IMREAD_UNCHANGED);
                // The MIME type follows the map's extension: ".png" gives PNG, ".jpg" gives JPEG.
                EXPECT_EQ(map["mimeType"].asString(), mapName == "lips_mask.png" ? "image/png" : "image/jpeg");
            } else {
                EXPECT_EQ(map["uri"].asString(), mapName) << map;
                carried = cv::imread(dir.file(mapName), cv::IMREAD_UNCHANGED);
            }
            const cv::Mat& given = extra.at(mapName);
            ASSERT_EQ(carried.size(), given.size());
            // A tolerance of 2 leaves room for JPEG loss on the roughness map; the PNG maps are
            // lossless.
            EXPECT_LE(cv::norm(carried, given, cv::NORM_INF), 2.0);
        }

        // Placed after the in-process checks, so those still run when node is missing.
        VANTOR_SKIP_WITHOUT_PROGRAM("node", "the glTF validator checks the file");
        ASSERT_TRUE(std::ifstream(VANTOR_NODE_TOOLS_DIR "/node_modules/gltf-validator/package.json").good())
            << "the glTF validator is missing: run scripts/install-gltf-validator.sh";
        const std::string report = validatorReport(dir.file(name));
        // rfind with position 0 is a starts-with test: the report must open with all three counts
        // at zero.
        EXPECT_EQ(report.rfind("errors: 0 warnings: 0 infos: 0", 0), 0u) << report;
    }
}

TEST(GltfClients, DispatcherKeepsSeamsNormalsAndNames) {
    const HeadModel head;
    TempDir dir;
    const std::string model = dir.file("tête modèle.gltf");
    // One group, "face", that holds all of the head's blend shapes.
    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>> groups{{"face", head.blendshapes}};
    tesmo::saveModel(model, &head.vertices, nullptr, &head.faces, &head.uvs, dir.file("tête modèle.jpg"),
                     &head.texture, nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr,
                     &groups, nullptr);

    const Json::Value json = gltfDocument(model);
    const Json::Value& primitive = json["meshes"][0]["primitives"][0];
    ASSERT_TRUE(primitive["attributes"].isMember("NORMAL"));
    // URIs are percent-encoded UTF-8: each accented letter becomes two escaped bytes, and the
    // space becomes %20.
    EXPECT_EQ(json["images"][0]["uri"].asString(), "t%C3%AAte%20mod%C3%A8le.jpg");
    // The buffer takes the model's stem.
    EXPECT_EQ(json["buffers"][0]["uri"].asString(), "t%C3%AAte%20mod%C3%A8le.bin");
    // The mesh name is the stem as it stands, not encoded.
    EXPECT_EQ(json["meshes"][0]["name"].asString(), "tête modèle");
    EXPECT_FALSE(json["materials"][0]["name"].asString().empty());
    // The texture has three channels, so no alpha mode is written; the RGBA texture in
    // ValidatorFindsNothingInAnyFile gives BLEND.
    EXPECT_FALSE(json["materials"][0].isMember("alphaMode"));

    // Every corner comes back with its own UV: the seams hold.
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    cv::Mat texture;
    std::string textureName;
    // Read back through the generic loader, as any caller would.
    tesmo::loadModel(model, &vertices, nullptr, &faces, &uvs, &texture, &textureName, nullptr);
    std::vector<std::vector<size_t>> wantFaces;
    std::vector<std::vector<cv::Point2d>> wantUvs;
    triangulated(head, wantFaces, wantUvs);
    // The loader must return exactly the fan triangulation of the head's faces, in the same order.
    ASSERT_EQ(faces.size(), wantFaces.size());
    ASSERT_EQ(uvs.size(), wantUvs.size());
    double worstUv = 0, worstPosition = 0;
    for (size_t f = 0; f < faces.size(); ++f) {
        for (size_t k = 0; k < 3; ++k) {
            worstUv = std::max(worstUv, cv::norm(uvs[f][k] - wantUvs[f][k]));
            // Positions are compared through the loaded face indices against the original indices,
            // so a copy written for a seam still matches its source vertex.
            worstPosition = std::max(worstPosition, double(cv::norm(vertices[faces[f][k]] - head.vertices[wantFaces[f][k]])));
        }
    }
    EXPECT_LT(worstUv, 1e-7);
    // Exact, since the writer only copies positions and never recomputes them.
    EXPECT_EQ(worstPosition, 0);
    EXPECT_GT(vertices.size(), head.vertices.size());  // seam and pole vertices repeated
    EXPECT_EQ(textureName, "tête modèle.jpg");
    EXPECT_EQ(texture.size(), head.texture.size());

    // Repeats of one vertex share its normal (smooth across the seam).
    vantor::GltfReader reader(model);
    std::vector<float> flat;
    std::vector<std::vector<float>> shapes;
    // The positions and blend shapes come from the reader directly, as flat float arrays.
    reader.GetMesh(&flat, nullptr, nullptr, nullptr, &shapes, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The test requires three shapes here.
    ASSERT_EQ(shapes.size(), 3u);
    // Each shape holds three floats per written vertex, the same length as the positions.
    for (const auto& s : shapes) EXPECT_EQ(s.size(), flat.size());
}

// A head split at its seams before the writer sees it (as the pipeline writes glTF):
// alone, the writer gives each copy of a seam vertex the normal of its own side; handed
// the normals of the unsplit surface (sharedSeamNormals), it writes them as they are,
// the same on every copy, in glTF and GLB alike.
TEST(GltfClients, HandedNormalsReplaceTheWritersOwn) {
    const HeadModel head;
    const vantor::CornerSplit split = vantor::splitAtUvSeams(head.vertices.size(), head.faces, &head.uvs);
    const std::vector<cv::Point3f> vertices = vantor::gatherVertices(head.vertices, split.source);
    std::vector<std::vector<cv::Point2d>> uvs;
    for (const auto& face : split.faces) uvs.push_back({split.uv[face[0]], split.uv[face[1]], split.uv[face[2]]});
    // Normals for the split vertices, computed over the unsplit surface through split.source.
    const std::vector<cv::Point3f> shared = vantor::sharedSeamNormals(vertices, split.faces, split.source);

    // The unsplit head's own smooth normals, on every copy.
    const std::vector<cv::Point3f> unsplit = vantor::smoothVertexNormals(
        head.vertices, vantor::splitAtUvSeams(head.vertices.size(), head.faces, nullptr).faces);
    ASSERT_EQ(shared.size(), vertices.size());
    // Exact equality: each copy carries its original's unsplit normal unchanged.
    for (size_t v = 0; v < shared.size(); ++v) ASSERT_EQ(shared[v], unsplit[split.source[v]]) << v;

    TempDir dir;
    for (const bool glb : {false, true}) {
        SCOPED_TRACE(glb ? "glb" : "gltf");
        const std::string own = dir.file(glb ? "own.glb" : "own.gltf");
        const std::string handed = dir.file(glb ? "handed.glb" : "handed.gltf");
        // No normals are handed, so the writer computes its own from the split faces.
        tesmo::saveModel(own, &vertices, nullptr, &split.faces, &uvs, "", nullptr, nullptr, nullptr,
                         PHYSICAL_UNITS_METERS, false);
        // The same model, with the shared normals handed in.
        tesmo::saveModel(handed, &vertices, &shared, &split.faces, &uvs, "", nullptr, nullptr, nullptr,
                         PHYSICAL_UNITS_METERS, false);
        const std::vector<cv::Point3f> ownNormals = writtenNormals(own);
        const std::vector<cv::Point3f> handedNormals = writtenNormals(handed);
        ASSERT_EQ(ownNormals.size(), vertices.size());
        ASSERT_EQ(handedNormals.size(), vertices.size());
        size_t creased = 0;
        // Copies come after the original vertices, as in the CornerSplit test, where the copy of
        // vertex 2 is index 5. So every v from the original count onward is a copy, and
        // split.source[v] is its original.
        for (size_t v = head.vertices.size(); v < vertices.size(); ++v) {
            // Counts a copy as creased when its own normal differs from its original's by more
            // than 1e-3.
            if (cv::norm(ownNormals[v] - ownNormals[split.source[v]]) > 1e-3) ++creased;
        }
        // More than 10 creased copies shows that the writer, left alone, gives each side its own
        // normal.
        EXPECT_GT(creased, 10u) << "the writer alone creases the seam";
        for (size_t v = 0; v < vertices.size(); ++v) EXPECT_LT(cv::norm(handedNormals[v] - shared[v]), 1e-6) << v;
    }
    // Normals of another length than the vertices are refused.
    const std::vector<cv::Point3f> tooFew(vertices.size() - 1, cv::Point3f(0, 0, 1));
    EXPECT_THROW(tesmo::saveModel(dir.file("few.gltf"), &vertices, &tooFew, &split.faces, &uvs, "", nullptr, nullptr,
                                  nullptr, PHYSICAL_UNITS_METERS, false),
                 std::exception);
}

TEST(GltfClients, ValidatorFindsNothingInAnyFile) {
    IO_TEST_REQUIRE_PROGRAM("node");
    ASSERT_TRUE(std::ifstream(VANTOR_NODE_TOOLS_DIR "/node_modules/gltf-validator/package.json").good())
        << "the glTF validator is missing: run scripts/install-gltf-validator.sh";
    const HeadModel head;
    TempDir dir;
    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>> groups{{"face", head.blendshapes}};
    cv::Mat rgba;
    // The added alpha channel makes the material BLEND, as the check below requires.
    cv::cvtColor(head.texture, rgba, cv::COLOR_BGR2BGRA);
    for (const std::string name : {"tête modèle.gltf", "tête modèle.glb"}) {
        tesmo::saveModel(dir.file(name), &head.vertices, nullptr, &head.faces, &head.uvs, dir.file("tête modèle.png"),
                         &rgba, nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr,
                         &groups, nullptr);
    }
    EXPECT_EQ(gltfDocument(dir.file("tête modèle.gltf"))["materials"][0]["alphaMode"].asString(), "BLEND");
    // Quads without UVs are triangulated, not halved.
    tesmo::saveModel(dir.file("plain.gltf"), &head.vertices, nullptr, &head.faces, nullptr, "", nullptr, nullptr,
                     nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    writeRiggedHead(head, dir.file("rigged head.glb"), true);
    writeRiggedHead(head, dir.file("rigged head.gltf"), false);
    for (const std::string name : {"tête modèle.gltf", "tête modèle.glb", "plain.gltf", "rigged head.glb", "rigged head.gltf"}) {
        const std::string report = validatorReport(dir.file(name));
        // Infos are allowed here, unlike in the normal-map test, which demands zero of all three.
        EXPECT_EQ(report.rfind("errors: 0 warnings: 0", 0), 0u) << name << "\n" << report;
    }
    std::vector<std::vector<size_t>> faces;
    // Each quad must come back as two triangles, in fan order, exactly as triangulated builds
    // them.
    tesmo::loadModel(dir.file("plain.gltf"), nullptr, nullptr, &faces, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::vector<size_t>> wantFaces;
    std::vector<std::vector<cv::Point2d>> wantUvs;
    triangulated(head, wantFaces, wantUvs);
    EXPECT_EQ(faces, wantFaces);
}

TEST(GltfClients, RiggedHeadReadsBack) {
    const HeadModel head;
    TempDir dir;
    for (const std::string name : {"rigged head.glb", "rigged head.gltf"}) {
        SCOPED_TRACE(name);
        vantor::CornerSplit split;
        // Keeps the split that was written, so the checks can follow split.source.
        writeRiggedHead(head, dir.file(name), name == "rigged head.glb", &split);
        vantor::GltfReader reader(dir.file(name));
        std::vector<float> vertices, uv;
        std::vector<std::vector<size_t>> faces;
        cv::Mat texture;
        std::string textureName;
        vantor::BonesData bones;
        std::vector<vantor::Node> nodes;
        std::vector<vantor::Animation> animations;
        reader.GetMesh(&vertices, &faces, &uv, &texture, nullptr, &bones, nullptr, &nodes, &animations, &textureName);
        // Three floats per written vertex.
        ASSERT_EQ(vertices.size(), 3 * split.source.size());
        // Faces come back unchanged, in the split's own order.
        EXPECT_EQ(faces, split.faces);
        EXPECT_EQ(texture.size(), head.texture.size());
        ASSERT_EQ(bones.links.size(), split.source.size());
        // Node 0 carries the mesh, so the four joints are nodes 1 to 4.
        ASSERT_EQ(bones.joints, (std::vector<int>{1, 2, 3, 4}));
        double worst = 0;
        for (size_t v = 0; v < split.source.size(); ++v) {
            for (size_t k = 0; k < 4; ++k) {
                const auto& want = head.weights[split.source[v]][k];
                // A slot with zero weight reads back with joint 0, whatever joint it was given.
                EXPECT_EQ(bones.links[v][k].boneIndex, want.second != 0 ? want.first : 0);
                worst = std::max(worst, double(std::abs(bones.links[v][k].weight - want.second)));
            }
        }
        // Weights must come back exactly.
        EXPECT_EQ(worst, 0);
        // One mesh node plus four joints.
        ASSERT_EQ(nodes.size(), 5u);
        const std::vector<cv::Point3d> positions = head.jointPositions();
        for (size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(nodes[1 + j].name, head.jointNames[j]);
            EXPECT_TRUE(nodes[1 + j].isJoint);
            const cv::Mat inverseBind = nodes[1 + j].inverseBindPose.getTvec();
            // The inverse bind pose moves each joint back to the origin, so its y translation is
            // minus the joint's y position.
            EXPECT_NEAR(inverseBind.at<double>(1), -positions[j].y, 1e-7);
        }
        ASSERT_EQ(animations.size(), 1u);
        // One key time per frame.
        EXPECT_EQ(animations[0].timeframes[0].size(), size_t(HeadModel::kFrames));
        // Four quaternion components per frame for node 2.
        EXPECT_EQ(animations[0].nodesAnimation[2].quaternions.size(), size_t(4 * HeadModel::kFrames));
    }
}

TEST(GltfClients, BlenderImportsTheRiggedHead) {
    IO_TEST_REQUIRE_PROGRAM("blender");
    const HeadModel head;
    TempDir dir;
    const std::string model = dir.file("tête modèle.glb");
    writeRiggedHead(head, model, true);
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    triangulated(head, faces, uvs);
    // Blender's importer merges no corners, so it is checked against the fan triangulation, within
    // 1e-5.
    writeBlenderExpectation(dir.file("expected.json"), head, faces, uvs, 1e-5, true);
    int status = -1;
    const std::string output = runBlenderCheck("gltf", model, dir.file("expected.json"), status);
    EXPECT_EQ(status, 0) << output;
    // Both a zero exit status and the script's success line are required.
    EXPECT_NE(output.find("checks passed"), std::string::npos) << output;
}

TEST(GltfClients, OwnFilesWithoutUvsOrImageReadThroughTheLoader) {
    const HeadModel head;
    TempDir dir;
    // No UVs at all; UVs but no image.
    tesmo::saveModel(dir.file("bare.glb"), &head.vertices, nullptr, &head.faces, nullptr, "", nullptr, nullptr, nullptr,
                     PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    tesmo::saveModel(dir.file("untextured.gltf"), &head.vertices, nullptr, &head.faces, &head.uvs, "", nullptr,
                     nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (const std::string name : {"bare.glb", "untextured.gltf"}) {
        SCOPED_TRACE(name);
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        cv::Mat texture;
        // Starts non-empty, so the check below proves that the loader clears it.
        std::string textureName = "stale";
        ASSERT_NO_THROW(
            tesmo::loadModel(dir.file(name), &vertices, nullptr, &faces, &uvs, &texture, &textureName, nullptr));
        // The fan turns each quad into two triangles and each triangle into one. This count
        // therefore holds when 2 * kSegments of the head's faces are triangles and all the others
        // are quads.
        EXPECT_EQ(faces.size(), 2 * head.faces.size() - 2 * HeadModel::kSegments);
        EXPECT_EQ(uvs.empty(), name == "bare.glb");
        EXPECT_TRUE(texture.empty());
        EXPECT_EQ(textureName, "");
    }
    // The reader itself still refuses what is asked for and missing.
    vantor::GltfReader reader(dir.file("untextured.gltf"));
    cv::Mat texture;
    // Asking GltfReader for a texture the file lacks is an error, unlike with the loader above.
    EXPECT_THROW(reader.GetMesh(nullptr, nullptr, nullptr, &texture, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                 std::exception);
}

TEST(GltfClients, WriterLogsAndGoesOnWhereNothingIsLost) {
    // A corner-UV list that is not a triangle and a blendshape of another length are
    // reported and written in the space of the first three corners / first shape.
    const std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<std::vector<size_t>> faces{{0, 1, 2}};
    // Four UVs for a three-corner face.
    const std::vector<std::vector<cv::Point2d>> uvs{{{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
    vantor::GltfWriter writer;
    // Set up before the writer calls, so their messages are captured.
    vantor_test::StderrRedirect capture;
    const int mesh = writer.AddModel(&vertices, &faces, &uvs, nullptr);
    writer.AddBlendshapes(mesh, std::map<std::string, std::vector<cv::Point3f>>{
                                    {"a", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}}, {"b", {{0, 1, 0}, {0, 1, 0}}}});
    const std::string log = capture.text();
    EXPECT_NE(log.find("Unexpected face size: 4"), std::string::npos) << log;
    // The first shape, of 3 vertices, gives 3 * 3 * 4 = 36 bytes, and two shapes are expected to
    // give 72. "b" has 2 vertices (24 bytes), so the total is 36 + 24 = 60.
    EXPECT_NE(log.find("Invalid blendshapes buffer! Expected: 72, actually: 60"), std::string::npos) << log;
    TempDir dir;
    writer.WriteToGLB(dir.file("m.glb"));
    vantor::GltfReader reader(dir.file("m.glb"));
    std::vector<float> uv;
    std::vector<std::vector<float>> shapes;
    reader.GetMesh(nullptr, nullptr, &uv, nullptr, &shapes, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Only the first three corner UVs are written.
    EXPECT_EQ(uv, (std::vector<float>{0, 0, 1, 0, 0, 1}));
    ASSERT_EQ(shapes.size(), 2u);
    // Shape "b" is padded with zeros for the vertex it lacks.
    EXPECT_EQ(shapes[1], (std::vector<float>{0, 1, 0, 0, 1, 0, 0, 0, 0}));
}
