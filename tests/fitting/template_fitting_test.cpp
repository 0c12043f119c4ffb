#include "fitting/template_fitting.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/filenames.h"
#include "core/pose_rt.h"
#include "fitting/landmark_tables.h"
#include "fitting/similarity_alignment.h"
#include "fitting/sparse_ldlt.h"
#include "fitting_fixtures.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "pipeline/internal_parameters.h"
#include "resources/resource_manager.h"
#include "test_support.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kHeadRadius = 0.1f;
// The synthetic head: an ellipsoid a little narrower, taller and deeper than the
// templates' sphere.
const cv::Point3f kHeadAxes(0.094f, 0.112f, 0.106f);
const cv::Size kTextureSize(64, 32);

bool isUndefined(const cv::Point3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

// Equirectangular UVs per face corner, normalised, v growing downwards.
std::vector<std::vector<cv::Point2d>> sphereUvs(const fitting_test::TriangleMesh& mesh) {
    std::vector<std::vector<cv::Point2d>> uvs;
    for (const auto& face : mesh.faces) {
        std::vector<cv::Point2d> corners;
        for (size_t v : face) {
            const cv::Point3f& p = mesh.vertices[v];
            const double u = (std::atan2(-p.z, p.x) + CV_PI) / (2 * CV_PI);
            const double t = std::acos(std::max(-1.0, std::min(1.0, p.y / double(kHeadRadius)))) / CV_PI;
            corners.emplace_back(u, t);
        }
        uvs.push_back(corners);
    }
    return uvs;
}

// A template folder "templates/test" of sphere templates of radius 0.1: the fitting
// template (58 rings by 128 segments: 14,592 faces, so every landmark row has its
// face) with weights "w" (0 on the lowest ring, never matched), its aligned copy, the
// full template (40 by 96) with UVs, weights and the texture "skin.png", and an extra
// map "extra_map.png" of the texture's size.
class TemplateFolder {
public:
    TemplateFolder() {
        std::filesystem::create_directories(folder());
        nicp = fitting_test::uvSphere(58, 128, kHeadRadius);
        full = fitting_test::uvSphere(40, 96, kHeadRadius);
        std::vector<float> nicpWeights(nicp.vertices.size(), 1.0f);
        for (size_t v = nicp.vertices.size() - 1 - 128; v < nicp.vertices.size(); ++v) nicpWeights[v] = 0.0f;
        writePly(filenames::templateNicpFilename, nicp, nullptr, "", &nicpWeights);
        writePly(filenames::templateNicpAlignedFilename, nicp, nullptr, "", nullptr);
        fullUvs = sphereUvs(full);
        fullWeights.assign(full.vertices.size(), 1.0f);
        fullWeights[3] = 0.5f;
        writePly(filenames::templateFullFilename, full, &fullUvs, "skin.png", &fullWeights);
        texture = cv::Mat(kTextureSize, CV_8UC3, cv::Scalar(120, 150, 200));
        texture(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(10, 20, 30));
        writeImage("skin.png", texture);
        writeImage("extra_map.png", cv::Mat(kTextureSize, CV_8UC3, cv::Scalar(0, 180, 255)));
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
    }
    ~TemplateFolder() { vantor::ResourceManager::initializeResourceManager(nullptr); }

    std::string folder() const { return dir.file(resourceFolder()); }
    static std::string resourceFolder() { return "templates/test"; }
    std::string path(const std::string& name) const { return folder() + "/" + name; }

    void writePly(const std::string& name, const fitting_test::TriangleMesh& mesh,
                  const std::vector<std::vector<cv::Point2d>>* uvs, const std::string& textureName,
                  const std::vector<float>* weights) const {
        tesmo::saveModelToBinPLY(path(name), &mesh.vertices, nullptr, &mesh.faces, uvs, textureName, nullptr,
                                 nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, weights);
    }
    void writeImage(const std::string& name, const cv::Mat& image) const {
        ASSERT_TRUE(cv::imwrite(path(name), image));
    }
    // Rewrites the texture name in the full template's header (same length).
    void renameTextureInFullTemplate(const std::string& newName) const {
        std::ifstream in(path(filenames::templateFullFilename), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string key = "TextureFile ";
        const size_t at = bytes.find(key);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(newName.size(), std::string("skin.png").size());
        bytes.replace(at + key.size(), newName.size(), newName);
        std::ofstream(path(filenames::templateFullFilename), std::ios::binary) << bytes;
    }

    vantor_test::TempDir dir;
    fitting_test::TriangleMesh nicp, full;
    std::vector<std::vector<cv::Point2d>> fullUvs;
    std::vector<float> fullWeights;
    cv::Mat texture;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
};

// The reconstructed head's frame: y down, face towards -z, another scale and origin.
PoseRT headFramePose() {
    return PoseRT((cv::Mat_<double>(3, 1) << CV_PI, 0, 0), (cv::Mat_<double>(3, 1) << 0.01, -0.02, 0.4));
}
const float kHeadFrameScale = 1.25f;

// The ellipsoid head in the reconstructed head's frame, with its landmarks: the
// template's table landmarks stretched onto the ellipsoid the same way.
struct Head {
    vantor::Mesh mesh{""};
    std::vector<cv::Point3f> landmarks;
};

Head syntheticHead(const fitting_test::TriangleMesh& nicpTemplate) {
    Head head;
    const fitting_test::TriangleMesh surface = fitting_test::cubeSphere(30, 1.0f);
    head.mesh.vertices = fitting_test::scaled(surface.vertices, kHeadAxes);
    head.mesh.faces = surface.faces;
    std::vector<cv::Point3f> templateLandmarks;
    getNicpLandmarks(nicpTemplate.vertices, nicpTemplate.faces, templateLandmarks);
    head.landmarks = fitting_test::scaled(templateLandmarks, kHeadAxes * (1.0f / kHeadRadius));
    applyTransform(head.mesh.vertices, kHeadFrameScale, headFramePose());
    applyTransform(head.landmarks, kHeadFrameScale, headFramePose());
    return head;
}

// Distance of a point of the reconstructed head's frame from the ellipsoid head.
double headDistance(const cv::Point3f& p) {
    std::vector<cv::Point3f> local = {p};
    applyTransform(local, 1.0f, headFramePose().inv());
    return fitting_test::ellipsoidDistance(local[0] * (1.0f / kHeadFrameScale), kHeadAxes) * kHeadFrameScale;
}

}  // namespace

TEST(TemplateFitting, NicpLandmarksFollowTheTable) {
    const fitting_test::TriangleMesh sphere = fitting_test::uvSphere(58, 128, kHeadRadius);
    std::vector<cv::Point3f> landmarks(3, cv::Point3f(1, 2, 3));
    getNicpLandmarks(sphere.vertices, sphere.faces, landmarks);
    ASSERT_EQ(landmarks.size(), 68u);
    for (size_t i = 0; i < 68; ++i) {
        const bool placed = !(i <= 17 || i == 26);
        EXPECT_EQ(isUndefined(landmarks[i]), !placed) << i;
        if (!placed) {
            EXPECT_EQ(landmarks[i].y, 0.0f) << i;
        }
    }
    // Row 31 is exactly the third corner of face 9504; row 44 uses the table's last face.
    EXPECT_EQ(landmarks[31], sphere.vertices[sphere.faces[9504][2]]);
    const auto& f = sphere.faces[14437];
    const cv::Point3f expected44 = 0.213592f * sphere.vertices[f[0]] + 0.34279f * sphere.vertices[f[1]] +
                                   0.443618f * sphere.vertices[f[2]];
    EXPECT_LT(cv::norm(landmarks[44] - expected44), 1e-7);

    // A fitting template with fewer faces than a row names leaves that row undefined.
    const fitting_test::TriangleMesh small = fitting_test::uvSphere(20, 128, kHeadRadius);  // 4,864 faces
    getNicpLandmarks(small.vertices, small.faces, landmarks);
    EXPECT_TRUE(isUndefined(landmarks[31]));                        // face 9504
    EXPECT_FALSE(isUndefined(landmarks[42]));                       // face 265
    EXPECT_TRUE(std::isnan(landmarks[44].x));                       // face 14437: (NaN, 0, 0)
    EXPECT_EQ(landmarks[44].y, 0.0f);
    EXPECT_EQ(landmarks[44].z, 0.0f);
}

TEST(TemplateFitting, BoundaryEdgesRunAgainstTheirFace) {
    std::vector<bool> isBoundary;
    std::vector<std::pair<size_t, size_t>> edges;
    findBoundary({{0, 1, 2}}, 4, isBoundary, edges);
    EXPECT_EQ(edges, (std::vector<std::pair<size_t, size_t>>{{1, 0}, {0, 2}, {2, 1}}));
    EXPECT_EQ(isBoundary, (std::vector<bool>{true, true, true, false}));

    // Two triangles sharing the side 0-2 (wound 2 -> 0 in the second).
    findBoundary({{0, 1, 2}, {2, 3, 0}}, 4, isBoundary, edges);
    EXPECT_EQ(edges, (std::vector<std::pair<size_t, size_t>>{{1, 0}, {0, 3}, {2, 1}, {3, 2}}));

    const fitting_test::TriangleMesh closed = fitting_test::icosphere(1);
    findBoundary(closed.faces, closed.vertices.size(), isBoundary, edges);
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(std::count(isBoundary.begin(), isBoundary.end(), true), 0);
}

TEST(TemplateFitting, FitsTheFullTemplateOntoTheReconstructedHead) {
    TemplateFolder resources;
    Head head = syntheticHead(resources.nicp);
    head.mesh.additionalTextures["extra_map.png"] = cv::Mat();
    // One missing landmark only drops out of the alignment and the fit.
    head.landmarks[40] = cv::Point3f(kNaN, kNaN, kNaN);

    vantor::Mesh fitted("");
    fitted.units = PHYSICAL_UNITS_CENTIMETRES;  // a field the fit does not own
    std::vector<cv::Point3f> templateVertices;
    const HeadPipelineInternalParameters parameters(HEAD_MOBILE);
    ASSERT_FALSE(parameters.useAlignedNicpTemplate);
    runMeshRetopology(head.mesh, head.landmarks, TemplateFolder::resourceFolder(), templateVertices, fitted,
                      parameters);

    // The full template as stored, with its texture, pixel UVs, weights and the map.
    EXPECT_EQ(templateVertices, resources.full.vertices);
    EXPECT_EQ(fitted.faces, resources.full.faces);
    ASSERT_EQ(fitted.parametrization.texture.size(), kTextureSize);
    EXPECT_EQ(cv::norm(fitted.parametrization.texture, resources.texture, cv::NORM_INF), 0.0);
    ASSERT_EQ(fitted.parametrization.uvMapping.size(), resources.fullUvs.size());
    const cv::Point2d& uv = fitted.parametrization.uvMapping[100][1];
    EXPECT_NEAR(uv.x, resources.fullUvs[100][1].x * kTextureSize.width, 1e-3);
    EXPECT_NEAR(uv.y, resources.fullUvs[100][1].y * kTextureSize.height, 1e-3);
    EXPECT_EQ(fitted.verticesWeights, resources.fullWeights);
    ASSERT_EQ(fitted.additionalTextures.count("extra_map.png"), 1u);
    EXPECT_EQ(fitted.additionalTextures["extra_map.png"].at<cv::Vec3b>(5, 5), cv::Vec3b(0, 180, 255));
    EXPECT_EQ(fitted.units, PHYSICAL_UNITS_CENTIMETRES);

    // The fitted template lies on the head, in the head's frame.
    ASSERT_EQ(fitted.vertices.size(), resources.full.vertices.size());
    double worst = 0, sum = 0;
    for (const cv::Point3f& v : fitted.vertices) {
        const double d = headDistance(v);
        worst = std::max(worst, d);
        sum += d;
    }
    // (The sphere itself, best placed, is several millimetres off the ellipsoid.)
    EXPECT_LT(sum / fitted.vertices.size(), 0.0005 * kHeadFrameScale);
    EXPECT_LT(worst, 0.0015 * kHeadFrameScale);
    // The template's north pole lands on the head's top, not anywhere on the surface.
    std::vector<cv::Point3f> top = {cv::Point3f(0, kHeadAxes.y, 0)};
    applyTransform(top, kHeadFrameScale, headFramePose());
    EXPECT_LT(cv::norm(fitted.vertices[0] - top[0]), 0.005 * kHeadFrameScale);
}

// The whole fit (non-rigid ICP, then the transfer to the full template) with the
// supernodal factorisation lands where the simplicial reference does, within 1e-4 of the
// head's size.
TEST(TemplateFitting, SupernodalFitAgreesWithTheSimplicialReference) {
    TemplateFolder resources;
    const Head head = syntheticHead(resources.nicp);
    const HeadPipelineInternalParameters parameters(HEAD_MOBILE);
    const auto fit = [&] {
        vantor::Mesh fitted("");
        std::vector<cv::Point3f> templateVertices;
        runMeshRetopology(head.mesh, head.landmarks, TemplateFolder::resourceFolder(), templateVertices, fitted,
                          parameters);
        return fitted.vertices;
    };
    const std::vector<cv::Point3f> supernodal = fit();
    std::vector<cv::Point3f> reference;
    {
        const SparseLdlt::ScopedMethod simplicial(SparseLdlt::Method::kSimplicial);
        reference = fit();
    }
    ASSERT_EQ(supernodal.size(), reference.size());
    cv::Point3f low = reference[0], high = reference[0];
    for (const cv::Point3f& p : reference) {
        low = cv::Point3f(std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z));
        high = cv::Point3f(std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z));
    }
    const double size = cv::norm(high - low);
    double worst = 0;
    for (size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, cv::norm(supernodal[i] - reference[i]));
    EXPECT_LT(worst, 1e-4 * size) << worst << " of " << size;
    EXPECT_GT(worst, 0.0);  // the two factorisations really ran: their roundings differ
}

TEST(TemplateFitting, ResourceAndInputFaultsStopBeforeTheFit) {
    TemplateFolder resources;
    const Head head = syntheticHead(resources.nicp);
    const std::string folder = TemplateFolder::resourceFolder();
    std::vector<cv::Point3f> templateVertices;
    const HeadPipelineInternalParameters plain(HEAD_MOBILE);

    // Without usable landmarks the alignment fails; the template was loaded by then.
    {
        vantor::Mesh fitted("");
        const std::vector<cv::Point3f> none(68, cv::Point3f(kNaN, kNaN, kNaN));
        EXPECT_THROW(runMeshRetopology(head.mesh, none, folder, templateVertices, fitted, plain), cv::Exception);
        EXPECT_EQ(fitted.parametrization.texture.size(), kTextureSize);
    }
    // The texture the template names is read as any other resource: a missing one fails
    // its read check, which names it, before the fit.
    {
        std::filesystem::remove(resources.path("skin.png"));
        vantor::Mesh fitted("");
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { runMeshRetopology(head.mesh, head.landmarks, folder, templateVertices, fitted, plain); },
            "(resource '" + folder + "/skin.png')"));
        resources.writeImage("skin.png", resources.texture);
    }

    // The aligned fitting template must match the fitting template; it is read only for
    // the subtypes that use it.
    const HeadPipelineInternalParameters aligned(TINDRA_MALE);
    ASSERT_TRUE(aligned.useAlignedNicpTemplate);
    resources.writePly(filenames::templateNicpAlignedFilename, resources.full, nullptr, "", nullptr);
    {
        vantor::Mesh fitted("");
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { runMeshRetopology(head.mesh, head.landmarks, folder, templateVertices, fitted, aligned); },
            "Check failed: templateNicpVertices.size() == templateAlignedVertices.size() "));
    }

    // Landmark lists of another length, extra maps of another size or with names that
    // leave the folder, and texture names in the template that leave it.
    struct Case {
        const char* what;
        std::vector<cv::Point3f> landmarks;
        std::string extraName;
        std::string textureName;
        const char* message;
    };
    resources.writeImage("small_map.png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(0)));
    std::vector<cv::Point3f> short_ = head.landmarks;
    short_.pop_back();
    const std::vector<Case> cases = {
        {"short landmark list", short_, "", "skin.png", "Check failed: meshLandmarks.size() == templateLandmarks.size() "},
        {"extra map of another size", head.landmarks, "small_map.png", "skin.png",
         "Check failed: texture.size() == alignedTemplateMesh.parametrization.texture.size() "},
        {"extra map outside the folder", head.landmarks, "../../x.png", "skin.png", "extra texture name"},
        {"extra map in a sub-folder", head.landmarks, "a/extra.png", "skin.png", "extra texture name"},
        {"texture outside the folder", head.landmarks, "", "../s.png", "template texture name leaves"},
        {"absolute texture path", head.landmarks, "", "/etc/pwd", "template texture name leaves"},
    };
    for (const Case& c : cases) {
        resources.renameTextureInFullTemplate(c.textureName);
        vantor::Mesh input = head.mesh;
        if (!c.extraName.empty()) input.additionalTextures[c.extraName] = cv::Mat();
        vantor::Mesh fitted("");
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { runMeshRetopology(input, c.landmarks, folder, templateVertices, fitted, plain); }, c.message))
            << c.what;
        resources.renameTextureInFullTemplate("skin.png");
    }
}
