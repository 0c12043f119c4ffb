/*
 * Checks that simplifyMesh cuts a textured sheet down to a face budget while keeping each face's
 * UVs consistent with the UVs its vertices had before. seamSheet builds a 21 x 21 grid (400 quads,
 * 800 triangles) whose UV layout is split at x = 10. It records in uvsAt every UV each vertex
 * position is given. The first test matches each surviving corner against that record. The second
 * checks that targets of zero or of at least the face count leave the mesh alone, and that a
 * uvMapping out of step with the faces is refused otherwise.
 */
#include "stages/textured_simplification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "mesh/mesh.h"

namespace {

// A wavy 21 x 21 sheet whose UV layout is cut along the column x = 10: the left half
// maps to u in [0, 10], the right half to u in [100, 110], so the seam vertices carry
// two UVs each.
vantor::Mesh seamSheet(std::map<std::pair<float, float>, std::vector<cv::Point2d>>& uvsAt) {
    vantor::Mesh mesh("");
    const int side = 21;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c)
            mesh.vertices.emplace_back(c, r, 0.3f * std::sin(c * 0.7f) * std::cos(r * 0.5f));
    // Right-side faces shift u by 90, so a vertex at x = 10 gets u = 10 from left quads and u =
    // 100 from right quads.
    auto uvOf = [](const cv::Point3f& p, bool right) { return cv::Point2d(p.x + (right ? 90.0 : 0.0), p.y); };
    for (int r = 0; r + 1 < side; ++r) {
        for (int c = 0; c + 1 < side; ++c) {
            // a is the quad's top-left vertex, b its right neighbour, d the one below and e the
            // diagonal; the quad is split into triangles a-b-e and a-e-d.
            const size_t a = r * side + c, b = a + 1, d = a + side, e = d + 1;
            // The side is chosen by the quad's left column, so the quad spanning x = 10..11 is the
            // first to use right-side UVs.
            const bool right = c >= 10;
            for (const std::vector<size_t>& face : {std::vector<size_t>{a, b, e}, std::vector<size_t>{a, e, d}}) {
                mesh.faces.push_back(face);
                std::vector<cv::Point2d> corners;
                for (size_t v : face) {
                    corners.push_back(uvOf(mesh.vertices[v], right));
                    // Vertex positions are integers on the grid, so the (x, y) float pair is an
                    // exact, unique key per vertex.
                    auto& list = uvsAt[{mesh.vertices[v].x, mesh.vertices[v].y}];
                    // Repeated UVs are skipped, so a list holds two entries only for the seam
                    // column.
                    if (std::find(list.begin(), list.end(), corners.back()) == list.end()) list.push_back(corners.back());
                }
                mesh.parametrization.uvMapping.push_back(corners);
            }
        }
    }
    return mesh;
}

TEST(SimplifyMesh, SurvivingFacesTakeCompactUvsFromTheirVertices) {
    std::map<std::pair<float, float>, std::vector<cv::Point2d>> uvsAt;
    vantor::Mesh mesh = seamSheet(uvsAt);
    vantor::simplifyMesh(mesh, 200);
    ASSERT_LE(mesh.faces.size(), 200u);
    // The lower bound lets simplification stop a little below the target of 200.
    ASSERT_GE(mesh.faces.size(), 190u);
    ASSERT_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size());
    size_t seamCorners = 0;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        ASSERT_EQ(mesh.faces[f].size(), 3u);
        ASSERT_EQ(mesh.parametrization.uvMapping[f].size(), 3u);
        float minX = 1e9f, maxX = -1e9f;
        for (size_t k = 0; k < 3; ++k) {
            const cv::Point3f& p = mesh.vertices[mesh.faces[f][k]];
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            // at() throws when a surviving vertex sits off the original grid, so the test also
            // requires that vertices keep their original positions.
            const auto& allowed = uvsAt.at({p.x, p.y});
            const cv::Point2d& uv = mesh.parametrization.uvMapping[f][k];
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), uv), allowed.end()) << f << " " << k;
            // Counts corners on the seam column; the check at the end makes sure the seam case was
            // actually exercised.
            seamCorners += allowed.size() > 1;
        }
        // A face on one side of the seam uses that side's UVs throughout.
        const auto& uvs = mesh.parametrization.uvMapping[f];
        // A face lying wholly at x >= 10 must use u >= 100, and one lying wholly at x <= 10 must
        // use u <= 10.
        const bool rightFace = minX >= 10.f;
        const bool leftFace = maxX <= 10.f;
        for (const auto& uv : uvs) {
            if (rightFace) EXPECT_GE(uv.x, 100.0) << f;
            if (leftFace) EXPECT_LE(uv.x, 10.0) << f;
        }
    }
    EXPECT_GT(seamCorners, 0u);
}

TEST(SimplifyMesh, NoTargetOrNoReductionChangesNothing) {
    std::map<std::pair<float, float>, std::vector<cv::Point2d>> uvsAt;
    const vantor::Mesh original = seamSheet(uvsAt);
    // The three targets are zero, exactly the face count (800), and more than it.
    for (size_t target : {size_t(0), original.faces.size(), original.faces.size() + 5}) {
        vantor::Mesh mesh = original;
        mesh.parametrization.uvMapping.pop_back();  // not even checked when nothing is to be done
        vantor::simplifyMesh(mesh, target);
        EXPECT_EQ(mesh.faces, original.faces);
        EXPECT_EQ(mesh.vertices, original.vertices);
        // The shortened uvMapping keeps its length, which shows nothing was rebuilt.
        EXPECT_EQ(mesh.parametrization.uvMapping.size(), original.faces.size() - 1);
    }
    vantor::Mesh mismatched = original;
    mismatched.parametrization.uvMapping.pop_back();
    // With a real reduction requested, one missing face entry is refused, and so is one face with
    // only two UVs.
    EXPECT_THROW(vantor::simplifyMesh(mismatched, 100), std::exception);
    mismatched = original;
    mismatched.parametrization.uvMapping[7].pop_back();
    EXPECT_THROW(vantor::simplifyMesh(mismatched, 100), std::exception);
}

}  // namespace
