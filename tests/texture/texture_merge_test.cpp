#include "texture/texture_merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "mesh/mesh.h"
#include "mesh/mesh_edges.h"
#include "meshtools/vertex_welding.h"
#include "test_support.h"

namespace {

using Faces = std::vector<std::vector<size_t>>;

// A grid of `cells` by `cells` squares over [x0, x0 + side]^2, two triangles each,
// heights from `z`, UVs the position scaled by `uvScale`. Cells for which `keep`
// returns false are left out, and unused vertices dropped.
vantor::Mesh grid(int cells, float x0, float side, const std::function<float(float, float)>& z, double uvScale,
                  const std::function<bool(float, float)>& keep) {
    vantor::Mesh mesh("");
    const float step = side / cells;
    for (int j = 0; j <= cells; ++j)
        for (int i = 0; i <= cells; ++i) {
            const float x = x0 + i * step, y = x0 + j * step;
            mesh.vertices.emplace_back(x, y, z(x, y));
        }
    auto index = [&](int i, int j) { return static_cast<size_t>(j * (cells + 1) + i); };
    for (int j = 0; j < cells; ++j)
        for (int i = 0; i < cells; ++i) {
            if (!keep(x0 + (i + 0.5f) * step, x0 + (j + 0.5f) * step)) continue;
            mesh.faces.push_back({index(i, j), index(i + 1, j), index(i + 1, j + 1)});
            mesh.faces.push_back({index(i, j), index(i + 1, j + 1), index(i, j + 1)});
        }
    vantor::removeUnreferencedVertices(mesh.vertices, mesh.faces, nullptr, nullptr);
    for (const auto& face : mesh.faces) {
        std::vector<cv::Point2d> uv;
        for (size_t v : face) uv.emplace_back(mesh.vertices[v].x * uvScale, mesh.vertices[v].y * uvScale);
        mesh.parametrization.uvMapping.push_back(uv);
    }
    return mesh;
}

bool inHole(float x, float y) { return x > 0.3f && x < 0.7f && y > 0.3f && y < 0.7f; }

}  // namespace

// A template plane with a square hole in its sub-mesh, and a reconstructed head whose
// middle rises through the hole: the raised part is cut off, stitched into the hole and
// fanned closed; its texture goes to the right half of a 4096 by 2048 atlas.
TEST(TextureMerge, BustStyleMergeIntoAnAtlas) {
    const auto flat = [](float, float) { return 0.0f; };
    const vantor::Mesh templateMesh = grid(20, 0, 1, flat, 2048, [](float, float) { return true; });
    vantor::Mesh mesh = grid(20, 0, 1, flat, 2048, [](float x, float y) { return !inHole(x, y); });
    mesh.parametrization.texture = cv::Mat(2048, 2048, CV_8UC3, cv::Scalar(1, 1, 1));
    mesh.additionalTextures["gloss.png"] = cv::Mat(2048, 2048, CV_8UC1, cv::Scalar(11));
    const size_t meshVertices = mesh.vertices.size();

    vantor::Mesh target = grid(10, 0.2f, 0.6f, [](float x, float y) { return inHole(x, y) ? 0.2f : 0.0f; }, 1024,
                               [](float, float) { return true; });
    // A small piece far away: too short to stitch, so it must disappear.
    const size_t far = target.vertices.size();
    target.vertices.insert(target.vertices.end(), {{5, 5, 5}, {5.01f, 5, 5}, {5, 5.01f, 5}});
    target.faces.push_back({far, far + 1, far + 2});
    target.parametrization.uvMapping.push_back({{1, 1}, {2, 1}, {1, 2}});
    target.parametrization.texture = cv::Mat(1024, 1024, CV_8UC3, cv::Scalar(90, 150, 210));
    target.additionalTextures["gloss.png"] = cv::Mat(1024, 1024, CV_8UC1, cv::Scalar(22));

    const cv::Mat inputMask(2048, 2048, CV_8UC1, cv::Scalar(255));
    const cv::Mat ambientOcclusion(2048, 2048, CV_8UC3, cv::Scalar::all(128));
    const std::string log = vantor_test::captureStderr([&] {
        vantor_test::VerboseLog verbose;
        vantor::mergeAndTransferTexture(mesh, templateMesh, target, inputMask, ambientOcclusion);
    });
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'W', "contour!")) << log;
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Transfer texture..."));

    // The atlas: the baked, darkened template texture on the left (90 * 128 / 255 =
    // 45.2 and so on), the head's own texture at x = 2048.
    const cv::Mat& atlas = mesh.parametrization.texture;
    ASSERT_EQ(atlas.size(), cv::Size(4096, 2048));
    EXPECT_EQ(atlas.at<cv::Vec3b>(100, 100), cv::Vec3b(45, 75, 105));
    EXPECT_EQ(atlas.at<cv::Vec3b>(1000, 2048 + 1000), cv::Vec3b(90, 150, 210));
    EXPECT_EQ(atlas.at<cv::Vec3b>(1500, 2048 + 100), cv::Vec3b(0, 0, 0));
    const cv::Mat& gloss = mesh.additionalTextures["gloss.png"];
    ASSERT_EQ(gloss.size(), cv::Size(4096, 2048));
    EXPECT_EQ(gloss.at<uchar>(10, 2048 + 10), 22);
    EXPECT_EQ(gloss.at<uchar>(10, 10), 22);  // baked from the head like the main texture, not darkened
    EXPECT_EQ(gloss.at<uchar>(1500, 3500), 0);

    // Geometry: the mesh keeps its vertices first; the raised part was added and the
    // far piece removed; every face has a UV list.
    ASSERT_EQ(mesh.faces.size(), mesh.parametrization.uvMapping.size());
    ASSERT_GT(mesh.vertices.size(), meshVertices);
    bool raised = false;
    for (const cv::Point3f& p : mesh.vertices) {
        EXPECT_LT(p.x, 2.0f);
        raised = raised || p.z > 0.1f;
    }
    EXPECT_TRUE(raised);
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        for (size_t v : mesh.faces[f]) {
            ASSERT_LT(v, mesh.vertices.size());
            if (mesh.vertices[v].z > 0.1f) {
                EXPECT_GE(mesh.parametrization.uvMapping[f][0].x, 2048.0) << f;  // rest UVs move right
            }
        }

    // Stitching and fans close the hole: the only open edges left are the template's
    // own outer border.
    vantor::EdgeToFacesMap edges;
    vantor::computeEdgeToFacesMap(mesh.faces, edges);
    size_t open = 0;
    for (const auto& entry : edges) {
        if (entry.second.size() != 1) continue;
        ++open;
        for (size_t v : {entry.first.first, entry.first.second}) {
            const cv::Point3f& p = mesh.vertices[v];
            EXPECT_TRUE(p.x == 0 || p.y == 0 || p.x == 1 || p.y == 1) << p;
        }
    }
    EXPECT_EQ(open, 80u);
}

TEST(TextureMerge, DifferentTextureTypesFail) {
    const auto flat = [](float, float) { return 0.0f; };
    const vantor::Mesh templateMesh = grid(4, 0, 1, flat, 64, [](float, float) { return true; });
    vantor::Mesh mesh = templateMesh;
    mesh.parametrization.texture = cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(1));
    vantor::Mesh target = grid(2, 0.2f, 0.5f, flat, 32, [](float, float) { return true; });
    target.parametrization.texture = cv::Mat(32, 32, CV_8UC4, cv::Scalar::all(1));
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] {
            vantor::mergeAndTransferTexture(mesh, templateMesh, target, cv::Mat(64, 64, CV_8UC1, cv::Scalar(255)),
                                            cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(255)));
        },
        "mesh.parametrization.texture.type() == targetMesh.parametrization.texture.type()"));
}
