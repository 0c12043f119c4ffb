/*
 * Checks `runDecomposeTransformTindra` against a rig built in `SetUp`: an icosphere head, three
 * smooth per-vertex deltas, and their fit matrix, written under `rig/decomposition`. `meshWith`
 * builds the head plus a weighted sum of the deltas. The tests expect the call to recover those
 * weights as coefficients keyed by the names in `list.txt`, and to rewrite the mesh as its fit in
 * the blendshape span. On failure it must throw and leave the mesh untouched. All rig files are
 * written before the resource manager is registered at the temp directory.
 */
#include <gtest/gtest.h>

#include <json/value.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fitting/blendshape_decomposition.h"
#include "fitting/vertex_neighborhoods.h"
#include "fitting_fixtures.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "resources/resource_manager.h"
#include "test_support.h"

namespace {

using Deltas = std::vector<std::vector<cv::Point3f>>;

void writeFloats(const std::string& path, const std::vector<float>& values) {
    // Writes raw native floats with no header and truncates any existing file, so a test can
    // overwrite `matrixA.bin` in place.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// A rig on a small sphere: three smooth deltas and the normal matrix of the fit.
class BlendshapeDecomposition : public ::testing::Test {
protected:
    void SetUp() override {
        head = fitting_test::icosphere(2, 0.1f);
        for (const cv::Point3f& p : head.vertices) {
            // Each delta mixes different linear, quadratic and constant terms, which keeps the
            // three independent, so `matrixA` is positive definite.
            deltas[0].push_back(cv::Point3f(0.01f * p.y, 0.2f * p.x * p.x, -0.005f));
            deltas[1].push_back(cv::Point3f(0.0f, 0.03f * p.z, 0.01f * p.x));
            deltas[2].push_back(cv::Point3f(0.3f * p.x * p.y, 0.002f, 0.1f * p.z * p.z));
        }
        const std::string folder = dir.file("rig/decomposition");
        ::mkdir(dir.file("rig").c_str(), 0755);
        ::mkdir(folder.c_str(), 0755);
        ::mkdir((folder + "/blendshapes").c_str(), 0755);
        tesmo::saveModelToBinPLY(folder + "/vertices.ply", &head.vertices, nullptr, &head.faces, nullptr, "", nullptr,
                                 nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
        // Mixes newline and space separators. The order jawOpen, browUp, smile matches the `.bin`
        // files written below.
        std::ofstream(folder + "/list.txt") << "jawOpen\nbrowUp smile\n";
        const char* names[3] = {"jawOpen", "browUp", "smile"};
        for (int r = 0; r < 3; ++r) {
            std::vector<float> values;
            // Each vertex is stored as interleaved x, y, z floats.
            for (const cv::Point3f& d : deltas[r]) values.insert(values.end(), {d.x, d.y, d.z});
            writeFloats(folder + "/blendshapes/" + names[r] + ".bin", values);
        }
        std::vector<std::vector<size_t>> lists;
        computeVerticesNeighborhoods(head.vertices, head.faces, lists, 0);
        std::vector<float> A;
        for (int r = 0; r < 3; ++r) {
            for (int s = 0; s < 3; ++s) {
                double sum = 0;
                for (size_t v = 0; v < head.vertices.size(); ++v) {
                    sum += deltas[r][v].dot(deltas[s][v]);
                    // A[r][s] sums d_r·d_s over vertices plus 10 times the products of neighbor
                    // differences, a data term plus a smoothness term. The 3×3 result is symmetric
                    // and stored row-major.
                    for (size_t o : lists[v]) sum += 10.0 * (deltas[r][v] - deltas[r][o]).dot(deltas[s][v] - deltas[s][o]);
                }
                A.push_back(static_cast<float>(sum));
            }
        }
        writeFloats(folder + "/matrixA.bin", A);
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
    }
    void TearDown() override { vantor::ResourceManager::cleanResourceManager(); }

    // `x` must hold at least three weights. A zero weight leaves the head exactly unchanged.
    vantor::Mesh meshWith(const std::vector<double>& x) const {
        vantor::Mesh mesh("");
        mesh.faces = head.faces;
        for (size_t v = 0; v < head.vertices.size(); ++v) {
            cv::Point3f p = head.vertices[v];
            for (int r = 0; r < 3; ++r) p += static_cast<float>(x[r]) * deltas[r][v];
            mesh.vertices.push_back(p);
        }
        return mesh;
    }

    vantor_test::TempDir dir;
    fitting_test::TriangleMesh head;
    Deltas deltas = Deltas(3);
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
};

TEST_F(BlendshapeDecomposition, RecoversKnownCoefficients) {
    const std::vector<double> x = {0.7, -0.3, 1.0};
    vantor::Mesh mesh = meshWith(x);
    const std::vector<cv::Point3f> expected = mesh.vertices;
    // Detail outside the blendshape span is lost.
    mesh.vertices[5] += cv::Point3f(0, 0, 1e-4f);
    Json::Value coefficients(Json::objectValue);
    const HeadPipelineSubtype female = TINDRA_FEMALE;
    runDecomposeTransformTindra(mesh, coefficients, "rig", &female);
    EXPECT_NEAR(coefficients["jawOpen"].asDouble(), 0.7, 2e-2);
    EXPECT_NEAR(coefficients["browUp"].asDouble(), -0.3, 2e-2);
    EXPECT_NEAR(coefficients["smile"].asDouble(), 1.0, 2e-2);
    EXPECT_FALSE(coefficients.isMember("BaseM_Morphs.BaseM"));
    // With the female subtype, only the three list names are reported.
    EXPECT_EQ(coefficients.size(), 3u);
    for (size_t v = 0; v < expected.size(); ++v) EXPECT_LT(cv::norm(mesh.vertices[v] - expected[v]), 2e-4) << v;
}

TEST_F(BlendshapeDecomposition, NeutralHeadGivesZeroAndMaleReportsTheBase) {
    vantor::Mesh mesh = meshWith({0, 0, 0});
    Json::Value coefficients(Json::objectValue);
    const HeadPipelineSubtype male = TINDRA_MALE;
    runDecomposeTransformTindra(mesh, coefficients, "rig", &male);
    for (const char* name : {"jawOpen", "browUp", "smile"}) EXPECT_EQ(coefficients[name].asDouble(), 0.0) << name;
    // The male subtype adds a base entry of 1.0. A null subtype adds none.
    EXPECT_EQ(coefficients["BaseM_Morphs.BaseM"].asDouble(), 1.0);
    // Zero coefficients must reproduce the head exactly.
    EXPECT_EQ(mesh.vertices, head.vertices);

    Json::Value none(Json::objectValue);
    runDecomposeTransformTindra(mesh, none, "rig", nullptr);
    EXPECT_FALSE(none.isMember("BaseM_Morphs.BaseM"));
}

TEST_F(BlendshapeDecomposition, RefusesMismatchedMeshesEmptyListsAndBadMatrices) {
    Json::Value coefficients(Json::objectValue);
    vantor::Mesh small("");
    // A one-vertex mesh does not match the rig's vertex count.
    small.vertices = {{0, 0, 0}};
    EXPECT_THROW(runDecomposeTransformTindra(small, coefficients, "rig", nullptr), std::exception);

    vantor::Mesh mesh = meshWith({0.5, 0, 0});
    const std::vector<cv::Point3f> before = mesh.vertices;
    // A matrix that is not positive definite: the solve fails, nothing changes.
    writeFloats(dir.file("rig/decomposition/matrixA.bin"), {1, 0, 0, 0, -1, 0, 0, 0, 1});
    EXPECT_THROW(runDecomposeTransformTindra(mesh, coefficients, "rig", nullptr), std::exception);
    EXPECT_EQ(mesh.vertices, before);
    // After the throw, no coefficient may have been written.
    EXPECT_EQ(coefficients.size(), 0u);

    // A list holding only whitespace leaves no blendshape names, which must also throw before the
    // mesh changes.
    std::ofstream(dir.file("rig/decomposition/list.txt")) << " \n";
    EXPECT_THROW(runDecomposeTransformTindra(mesh, coefficients, "rig", nullptr), std::exception);
    EXPECT_EQ(mesh.vertices, before);
}

}  // namespace
