/*
 * Checks how a Mesh handles each field when it is copied, assigned, swapped and cleared, whether
 * copies share texture pixels, construction from an empty name, clearing of the parametrization,
 * the vertex-to-faces index and conversion of textures to BGRA. The main test fills meshes with
 * values derived from a seed through fillAllFields. It then compares a short string for each
 * field, taken from fieldTable, against the source mesh, a fresh mesh, or the mesh's own earlier
 * values. The describers only show a size and one element, so fillAllFields sets sizes and
 * elements from the seed, which keeps seeds 2 and 3 apart.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "mesh/mesh.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::Mesh;

namespace {

// Gives every field of the mesh a value derived from `seed`, distinct from the
// values of a fresh mesh and from those of another seed.
void fillAllFields(Mesh& mesh, int seed) {
    const float s = static_cast<float>(seed);
    // Sizes equal the seed, so the describers tell seeds apart by size alone.
    mesh.vertices.assign(seed, cv::Point3f(s, s, s));
    mesh.verticesNormals.assign(seed, cv::Point3f(0, 0, s));
    // The last corner carries the seed because describeNested reads the last entry of the first
    // list.
    mesh.faces.assign(seed, std::vector<size_t>{0, 0, static_cast<size_t>(seed)});
    mesh.parametrization.camera.imageSize = cv::Size(seed, seed);
    mesh.parametrization.patches.resize(seed);
    mesh.parametrization.faceIndex2patchIndex.assign(seed, seed);
    mesh.parametrization.imageIndex2patchesIndices.assign(seed, {static_cast<size_t>(seed)});
    mesh.parametrization.uvMapping.assign(seed, {cv::Point2d(s, s)});
    mesh.parametrization.texture = cv::Mat(seed, seed, CV_8UC3, cv::Scalar::all(seed));
    // The key's second index carries the seed because the faces2edge describer reads the first
    // key's second value.
    mesh.faces2edge[{0, static_cast<size_t>(seed)}] = {1, 2};
    mesh.vertex2faces.assign(seed, {static_cast<size_t>(seed)});
    mesh.neighboringFaces.assign(seed, {static_cast<size_t>(seed), 1});
    mesh.reservedValues.assign(seed, s);
    mesh.verticesWeights.assign(seed, s);
    mesh.reservedNames.assign(seed, std::to_string(seed));
    mesh.reservedIndices.assign(seed, seed);
    // Odd seeds give true, so seed 3 differs from seed 2 here, and seed 2 matches a fresh mesh
    // only if a fresh mesh has false.
    mesh.isWatertight = seed % 2 == 1;
    mesh.encrypted = seed % 2 == 1;
    // Seed 2 gives millimetres, which differs from the metres of a fresh mesh checked in
    // EmptyFileNameGivesEmptyMeshWithoutLogging.
    mesh.units = seed % 2 == 1 ? PHYSICAL_UNITS_INCHES : PHYSICAL_UNITS_MILLIMETERS;
    mesh.reservedScalar = s;
    // The name embeds the seed so that the first map key, which the describer shows, differs
    // between seeds and from the "-" of an empty map.
    mesh.additionalTextures["extra" + std::to_string(seed) + ".png"] = cv::Mat(1, seed, CV_8UC1);
    mesh.blendshapes["shape" + std::to_string(seed)].assign(seed, cv::Point3f(s, 0, 0));
}

template <typename T>
std::string describeSizeAndFirst(const std::vector<T>& v) {
    std::ostringstream os;
    os << v.size();
    if (!v.empty()) os << ":" << v.front();
    return os.str();
}

// Gives the outer size, then ":" and the last entry of the first inner list. If that inner list is
// empty, only the size is given.
std::string describeNested(const std::vector<std::vector<size_t>>& v) {
    std::ostringstream os;
    os << v.size();
    if (!v.empty() && !v.front().empty()) os << ":" << v.front().back();
    return os.str();
}

// Outcome of one operation for one field, seen from the mesh that the operation wrote:
// 'S' the source's value, 'E' the value of a fresh mesh, 'O' the mesh's own earlier value.
struct FieldRow {
    const char* name;
    // Reduces the field to a string short enough to compare, yet distinct for seed 2, seed 3 and a
    // fresh mesh, which the test asserts before using it.
    std::function<std::string(const Mesh&)> describe;
    char copy;   // copy-constructed mesh
    char swap;   // the target of swap, which receives the source's fields
    char clear;  // the cleared mesh ('O': it keeps its value)
};

const std::vector<FieldRow>& fieldTable() {
    // Built once on first call and shared by both loops of the test. Reading a row across,
    // reservedValues ('E', 'O', 'O') means a copy gets the fresh value, a swap target keeps its
    // own value, and a cleared mesh keeps its value.
    static const std::vector<FieldRow> rows = {
        {"vertices", [](const Mesh& m) { return describeSizeAndFirst(m.vertices); }, 'S', 'S', 'E'},
        {"verticesNormals", [](const Mesh& m) { return describeSizeAndFirst(m.verticesNormals); }, 'S', 'S', 'E'},
        {"faces", [](const Mesh& m) { return describeNested(m.faces); }, 'S', 'S', 'E'},
        {"camera", [](const Mesh& m) { std::ostringstream os; os << m.parametrization.camera.imageSize; return os.str(); },
         'S', 'S', 'E'},
        {"patches", [](const Mesh& m) { return std::to_string(m.parametrization.patches.size()); }, 'S', 'S', 'E'},
        {"faceIndex2patchIndex", [](const Mesh& m) { return describeSizeAndFirst(m.parametrization.faceIndex2patchIndex); },
         'S', 'S', 'E'},
        {"imageIndex2patchesIndices",
         [](const Mesh& m) { return describeNested(m.parametrization.imageIndex2patchesIndices); }, 'S', 'S', 'E'},
        {"uvMapping", [](const Mesh& m) { return std::to_string(m.parametrization.uvMapping.size()); }, 'S', 'S', 'E'},
        {"texture", [](const Mesh& m) { return std::to_string(m.parametrization.texture.rows); }, 'S', 'S', 'E'},
        {"faces2edge", [](const Mesh& m) { return m.faces2edge.empty() ? std::string("-") : std::to_string(m.faces2edge.begin()->first.second); },
         'S', 'S', 'E'},
        {"vertex2faces", [](const Mesh& m) { return describeNested(m.vertex2faces); }, 'S', 'S', 'E'},
        {"neighboringFaces", [](const Mesh& m) { return describeNested(m.neighboringFaces); }, 'S', 'S', 'E'},
        {"reservedValues", [](const Mesh& m) { return describeSizeAndFirst(m.reservedValues); }, 'E', 'O', 'O'},
        {"verticesWeights", [](const Mesh& m) { return describeSizeAndFirst(m.verticesWeights); }, 'E', 'S', 'O'},
        {"reservedNames", [](const Mesh& m) { return describeSizeAndFirst(m.reservedNames); }, 'E', 'O', 'O'},
        {"reservedIndices", [](const Mesh& m) { return describeSizeAndFirst(m.reservedIndices); }, 'E', 'O', 'O'},
        {"isWatertight", [](const Mesh& m) { return std::to_string(m.isWatertight); }, 'S', 'O', 'O'},
        {"encrypted", [](const Mesh& m) { return std::to_string(m.encrypted); }, 'S', 'S', 'O'},
        {"units", [](const Mesh& m) { return std::to_string(m.units); }, 'S', 'S', 'O'},
        {"reservedScalar", [](const Mesh& m) { return std::to_string(m.reservedScalar); }, 'E', 'S', 'O'},
        {"additionalTextures",
         [](const Mesh& m) { return m.additionalTextures.empty() ? std::string("-") : m.additionalTextures.begin()->first; },
         'E', 'S', 'O'},
        {"blendshapes", [](const Mesh& m) { return m.blendshapes.empty() ? std::string("-") : m.blendshapes.begin()->first; },
         'E', 'O', 'O'},
    };
    return rows;
}

}  // namespace

TEST(MeshLifetime, CopyAssignSwapAndClearTreatEachFieldAsTheFieldTableSays) {
    const Mesh fresh("");
    Mesh source("");
    fillAllFields(source, 3);
    Mesh ownValues("");
    // Seed 2 matches the earlier values of the meshes filled with seed 2 (assigned and
    // swapTarget), so it is the reference for 'O' in swaps.
    fillAllFields(ownValues, 2);
    // The source must differ from both other meshes in every field, or the table proves nothing.
    for (const FieldRow& row : fieldTable()) {
        ASSERT_NE(row.describe(source), row.describe(fresh)) << row.name;
        ASSERT_NE(row.describe(source), row.describe(ownValues)) << row.name;
    }

    const Mesh copied(source);
    Mesh assigned("");
    fillAllFields(assigned, 2);
    assigned = source;
    Mesh swapSource("");
    // A separate seed-3 mesh takes part in the swap, so source stays unchanged for comparison.
    fillAllFields(swapSource, 3);
    Mesh swapTarget("");
    fillAllFields(swapTarget, 2);
    swapTarget.swap(swapSource);
    Mesh cleared("");
    // Filled with seed 3, so a field that clear leaves alone still matches source.
    fillAllFields(cleared, 3);
    cleared.clear();

    auto expected = [&](char outcome, const FieldRow& row) {
        return outcome == 'S' ? row.describe(source) : outcome == 'E' ? row.describe(fresh) : row.describe(ownValues);
    };
    for (const FieldRow& row : fieldTable()) {
        EXPECT_EQ(row.describe(copied), expected(row.copy, row)) << "copy: " << row.name;
        // Assignment is checked against the source for every field, whatever the table says for
        // copy construction.
        EXPECT_EQ(row.describe(assigned), row.describe(source)) << "assignment: " << row.name;
        EXPECT_EQ(row.describe(swapTarget), expected(row.swap, row)) << "swap target: " << row.name;
        // The other side of the swap receives the target's old value or keeps its own.
        EXPECT_EQ(row.describe(swapSource), row.swap == 'S' ? row.describe(ownValues) : row.describe(source))
            << "swap source: " << row.name;
        // Because cleared was filled with seed 3, an 'O' field is compared with source rather than
        // with ownValues.
        EXPECT_EQ(row.describe(cleared), row.clear == 'O' ? row.describe(source) : row.describe(fresh))
            << "clear: " << row.name;
    }
}

TEST(MeshLifetime, CopiesShareTexturePixelsAndPatchesDoNot) {
    Mesh source("");
    source.parametrization.texture = cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(7));
    source.parametrization.patches.resize(1);
    source.parametrization.patches[0].image = cv::Mat(2, 2, CV_8UC1, cv::Scalar(5));

    const Mesh copied(source);
    Mesh assigned("");
    assigned = source;
    // Copy construction and assignment both share the texture buffer: the data pointers are equal.
    EXPECT_EQ(copied.parametrization.texture.data, source.parametrization.texture.data);
    EXPECT_EQ(assigned.parametrization.texture.data, source.parametrization.texture.data);

    // Writing into the source's patch image leaves the copies at 5, so patch images are not
    // shared.
    source.parametrization.patches[0].image.setTo(9);
    EXPECT_EQ(copied.parametrization.patches[0].image.at<uchar>(0, 0), 5);
    EXPECT_EQ(assigned.parametrization.patches[0].image.at<uchar>(0, 0), 5);

    Patch& patch = source.parametrization.patches[0];
    // Self-assignment must keep the pixels that are already there.
    patch = patch;
    EXPECT_EQ(patch.image.at<uchar>(1, 1), 9);

    cv::Mat image(3, 3, CV_8UC3, cv::Scalar::all(1));
    Mesh textured("");
    // The texture that is set shares the caller's buffer.
    textured.setTexture(image);
    EXPECT_EQ(textured.parametrization.texture.data, image.data);
}

TEST(MeshLifetime, EmptyFileNameGivesEmptyMeshWithoutLogging) {
    std::unique_ptr<Mesh> mesh;
    // An empty name must build an empty mesh and write nothing to standard error.
    const std::string log = captureVerbose([&] { mesh.reset(new Mesh("")); });
    EXPECT_TRUE(log.empty()) << log;
    EXPECT_TRUE(mesh->vertices.empty());
    EXPECT_TRUE(mesh->faces.empty());
    EXPECT_EQ(mesh->units, PHYSICAL_UNITS_METERS);
    EXPECT_FALSE(mesh->encrypted);
    // A default camera has image size (-1, -1), the same value that
    // PatchBasedParametrization::clear restores.
    EXPECT_EQ(mesh->parametrization.camera.imageSize, cv::Size(-1, -1));
}

TEST(MeshLifetime, ParametrizationClearRestoresTheDefaultCamera) {
    PatchBasedParametrization param;
    param.camera.imageSize = cv::Size(10, 10);
    param.patches.resize(2);
    param.uvMapping.resize(3);
    param.faceIndex2patchIndex.resize(3);
    param.imageIndex2patchesIndices.resize(1);
    param.texture = cv::Mat(2, 2, CV_8UC3);
    param.clear();
    EXPECT_EQ(param.camera.imageSize, cv::Size(-1, -1));
    EXPECT_TRUE(param.patches.empty());
    EXPECT_TRUE(param.uvMapping.empty());
    EXPECT_TRUE(param.faceIndex2patchIndex.empty());
    EXPECT_TRUE(param.imageIndex2patchesIndices.empty());
    EXPECT_TRUE(param.texture.empty());
}

TEST(MeshLifetime, FillVertex2facesListsEachOccurrence) {
    // Face {0, 0, 1} names vertex 0 twice, so vertex2faces[0] holds face 0 twice, then face 1.
    // Vertex 3 is in no face and gets an empty list.
    Mesh mesh = mesh_test::makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {{0, 0, 1}, {1, 2, 0}});
    const std::vector<std::vector<size_t>> expected = {{0, 0, 1}, {0, 1}, {1}, {}};
    EXPECT_EQ(mesh.vertex2faces, expected);

    mesh.faces.clear();
    // With no faces there is still one empty list per vertex. The list count follows the vertices,
    // as the next step shows.
    mesh.fillVertex2faces();
    EXPECT_EQ(mesh.vertex2faces, std::vector<std::vector<size_t>>(4));
    mesh.vertices.clear();
    mesh.fillVertex2faces();
    EXPECT_TRUE(mesh.vertex2faces.empty());
}

TEST(MeshLifetime, CvtTextureToBGRA) {
    cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    // Three channels gain a fourth channel set to 255, and the colour channels are kept.
    vantor::cvtTextureToBGRA(bgr);
    ASSERT_EQ(bgr.type(), CV_8UC4);
    EXPECT_EQ(bgr.at<cv::Vec4b>(1, 1), cv::Vec4b(1, 2, 3, 255));

    cv::Mat bgra(2, 2, CV_8UC4, cv::Scalar(4, 5, 6, 7));
    const uchar* before = bgra.data;
    // An image that is already four-channel keeps the same buffer and values.
    vantor::cvtTextureToBGRA(bgra);
    EXPECT_EQ(bgra.data, before);
    EXPECT_EQ(bgra.at<cv::Vec4b>(0, 0), cv::Vec4b(4, 5, 6, 7));

    cv::Mat gray(2, 2, CV_8UC1);
    // Any other type fails the type check.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::cvtTextureToBGRA(gray); },
                                            "texture.type() == (((0) & ((1 << 3) - 1)) + (((4)-1) << 3)) (0 vs. 24)"));
}
