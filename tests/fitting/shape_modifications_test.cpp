#include "fitting/shape_modifications.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>

#include "blendshape_fixtures.h"
#include "fitting/blendshape_creation.h"
#include "io/ply.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "resources/resource_utils.h"
#include "test_support.h"
#include "utils/file_system.h"

namespace {

using namespace blendshape_fixtures;

class ShapeModificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
        makeSphere(5, 8, avatar, faces);
        for (cv::Point3f& p : avatar) p = p * 1.2f + cv::Point3f(0.f, 0.f, 0.5f);
        makeSphere(5, 8, modelTemplate, faces);

        // Two template-kind modifications with their own single right sides.
        std::vector<cv::Point3f> chin = modelTemplate, nose = modelTemplate;
        for (cv::Point3f& p : chin) p.z += p.y < 0 ? 2.f * p.y * p.y : 0.f;
        for (cv::Point3f& p : nose) p.x *= 1.1f;
        writeTemplateKind("mods/chin", gradientsOf(modelTemplate, chin, faces));
        writeTemplateKind("mods/nose", gradientsOf(modelTemplate, nose, faces));

        // Mesh-kind targets whose weights pin every vertex to the target.
        target = avatar;
        for (cv::Point3f& p : target) p.y += 0.3f * p.x;
        writeMeshKind("mods/wide", target, std::vector<float>(avatar.size(), -1.f));
        writeMeshKind("mods/x_female_neck", target, std::vector<float>(avatar.size(), -1.f));
        secondTarget = avatar;
        for (cv::Point3f& p : secondTarget) p.x += 0.2f * p.y;
        writeMeshKind("mods/zz_last", secondTarget, std::vector<float>(avatar.size(), -1.f));
        // A mesh target without weights.
        writeMeshKind("mods/no_weights", target, {});
        // A mesh target with one vertex more than the head.
        std::vector<cv::Point3f> longer = target;
        longer.push_back(cv::Point3f(0.f, 0.f, 0.f));
        writeMeshKind("mods/longer", longer, std::vector<float>(longer.size(), -1.f));
        // A template kind whose template has one vertex more than the head.
        std::vector<cv::Point3f> longerTemplate = modelTemplate;
        longerTemplate.push_back(cv::Point3f(0.f, 0.f, 0.f));
        writeTemplateKind("mods/longer_template", gradientsOf(modelTemplate, chin, faces), &longerTemplate);
    }
    void TearDown() override { vantor::ResourceManager::cleanResourceManager(); }

    // `templateVertices`: the kind's own template, the fixture's when null.
    void writeTemplateKind(const std::string& folder, const Eigen::MatrixXd& rightSide,
                           const std::vector<cv::Point3f>* templateVertices = nullptr) {
        makeDirectoryWithParents(dir.file(folder));
        tesmo::saveModelToBinPLY(dir.file(folder + "/template.ply"),
                                 templateVertices != nullptr ? templateVertices : &modelTemplate, nullptr, &faces,
                                 nullptr, "", nullptr, nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
        cv::FileStorage fs(dir.file(folder + "/data.yml"), cv::FileStorage::WRITE);
        fs << "fixedVertexIndices" << std::vector<int>{0};
        cv::Mat facesMat(static_cast<int>(faces.size()), 3, CV_32S);
        for (size_t f = 0; f < faces.size(); ++f)
            for (int k = 0; k < 3; ++k) facesMat.at<int>(static_cast<int>(f), k) = static_cast<int>(faces[f][k]);
        fs << "facesIntMat" << facesMat;
        std::ofstream out(dir.file(folder + "/right_side.bin"), std::ios::binary);
        const int64_t rows = rightSide.rows(), cols = rightSide.cols();
        out.write(reinterpret_cast<const char*>(&rows), 8);
        out.write(reinterpret_cast<const char*>(&cols), 8);
        out.write(reinterpret_cast<const char*>(rightSide.data()), rightSide.size() * 8);
    }
    void writeMeshKind(const std::string& folder, const std::vector<cv::Point3f>& vertices,
                       const std::vector<float>& weights) {
        makeDirectoryWithParents(dir.file(folder));
        tesmo::saveModelToBinPLY(dir.file(folder + "/mesh.ply"), &vertices, nullptr, &faces, nullptr, "", nullptr,
                                 nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr,
                                 weights.empty() ? nullptr : &weights);
    }
    std::vector<cv::Point3f> delta(const std::string& folder) {
        std::vector<std::string> names;
        Shapes deltas;
        createBlendshapes(avatar, faces, modelTemplate, folder, names, deltas);
        return deltas.at(0);
    }

    vantor_test::TempDir dir;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
    std::vector<cv::Point3f> avatar, modelTemplate, target, secondTarget;
    Faces faces;
};

double maxDistance(const std::vector<cv::Point3f>& a, const std::vector<cv::Point3f>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, cv::norm(a[i] - b[i]));
    return worst;
}

TEST_F(ShapeModificationsTest, SkippedEntriesChangeNothing) {
    const std::map<std::string, float> cases[] = {
        {},
        {{"wide", 0.f}, {"chin", 0.f}},
        {{"female_neck", 1.f}, {"x_female_neck", 1.f}},
    };
    for (const auto& modifications : cases) {
        std::vector<cv::Point3f> vertices = avatar;
        std::vector<cv::Point3f> output = {cv::Point3f(1.f, 2.f, 3.f)};
        applyShapeModifications(vertices, faces, avatar, "mods", modifications, &output);
        EXPECT_EQ(vertices, avatar);
        EXPECT_EQ(output, std::vector<cv::Point3f>{cv::Point3f(1.f, 2.f, 3.f)});
    }
}

TEST_F(ShapeModificationsTest, EntriesAccumulateInKeyOrder) {
    const std::vector<cv::Point3f> chin = delta("mods/chin"), nose = delta("mods/nose");
    // Template kinds add deltas of the initial shape; the mesh kind then blends the sum
    // half-way towards its target.
    std::vector<cv::Point3f> vertices = avatar;
    std::vector<cv::Point3f> output;
    applyShapeModifications(vertices, faces, avatar, "mods", {{"wide", 0.5f}, {"chin", 2.f}, {"nose", -1.f}}, &output);
    std::vector<cv::Point3f> expected(avatar.size());
    for (size_t v = 0; v < avatar.size(); ++v) {
        const cv::Point3f summed = avatar[v] + 2.f * chin[v] - nose[v];
        expected[v] = 0.5f * summed + 0.5f * target[v];
    }
    EXPECT_LT(maxDistance(vertices, expected), 1e-5);
    EXPECT_GT(maxDistance(chin, std::vector<cv::Point3f>(avatar.size())), 1e-3);
    EXPECT_EQ(output, target);

    // Weight 1 replaces the vertices by the fit.
    vertices = avatar;
    applyShapeModifications(vertices, faces, avatar, "mods", {{"wide", 1.f}}, nullptr);
    EXPECT_LT(maxDistance(vertices, target), 1e-5);
}

TEST_F(ShapeModificationsTest, FailingEntriesAreAbandonedAndTheOthersApplied) {
    std::vector<cv::Point3f> vertices = avatar;
    std::vector<cv::Point3f> output;
    const std::vector<cv::Point3f> shortTemplate(avatar.begin(), avatar.end() - 1);
    vantor_test::StderrRedirect log;
    applyShapeModifications(vertices, faces, avatar, "mods",
                            {{"../mods/wide", 1.f}, {"longer", 1.f}, {"longer_template", 1.f}, {"missing", 1.f},
                             {"no_weights", 1.f}, {"wide", 1.f}, {"zz_last", 0.5f}},
                            &output);
    const std::string text = log.text();
    // A name from the caller is refused with its cause only, not as a failed check.
    EXPECT_TRUE(vantor_test::hasLogLine(
        text, 'E', "Shape modification ../mods/wide skipped: shape modification name \"../mods/wide\" leaves its folder"))
        << text;
    EXPECT_FALSE(vantor_test::hasLogLine(text, 'F', "leaves its folder")) << text;
    // A kit mesh that does not fit is told in its one line, not as a failed check.
    EXPECT_EQ(text.find("Check failed"), std::string::npos) << text;
    EXPECT_TRUE(vantor_test::hasLogLine(text, 'E',
                                        "Shape modification longer skipped: resource 'mods/longer/mesh.ply' does not "
                                        "fit the template (a vertex count of " +
                                            std::to_string(avatar.size() + 1) + ", the template's is " +
                                            std::to_string(avatar.size()) + ")"))
        << text;
    EXPECT_TRUE(vantor_test::hasLogLine(text, 'E',
                                        "Shape modification longer_template skipped: resource "
                                        "'mods/longer_template/template.ply' does not fit the template (a vertex "
                                        "count of " +
                                            std::to_string(avatar.size() + 1) + ", the template's is " +
                                            std::to_string(avatar.size()) + ")"))
        << text;
    // Each abandoned entry is named, with its cause.
    // A missing entry is told in that one line, not with a failed check as well.
    EXPECT_TRUE(vantor_test::hasLogLine(
        text, 'E', "Shape modification missing skipped: resource 'mods/missing/template.ply' is missing"))
        << text;
    EXPECT_EQ(text.find("mods/missing/template.ply", text.find("mods/missing/template.ply") + 1), std::string::npos)
        << text;
    EXPECT_TRUE(vantor_test::hasLogLine(text, 'E',
                                        "Shape modification no_weights skipped: resource 'mods/no_weights/mesh.ply' "
                                        "has 0 vertex weights for its " +
                                            std::to_string(avatar.size()) + " vertices"))
        << text;
    std::vector<cv::Point3f> expected(avatar.size());
    for (size_t v = 0; v < avatar.size(); ++v) expected[v] = 0.5f * target[v] + 0.5f * secondTarget[v];
    EXPECT_LT(maxDistance(vertices, expected), 1e-5);
    EXPECT_EQ(output, secondTarget);

    // A mesh-kind entry checks the template's size; failing, it leaves the output alone.
    vertices = avatar;
    output = {cv::Point3f(4.f, 5.f, 6.f)};
    applyShapeModifications(vertices, faces, shortTemplate, "mods", {{"wide", 1.f}}, &output);
    EXPECT_EQ(vertices, avatar);
    EXPECT_EQ(output, std::vector<cv::Point3f>{cv::Point3f(4.f, 5.f, 6.f)});
}

// A weight that is not finite (a parameters file's 1e308 is read as infinity), or a
// finite one so large that the result moves a vertex farther than the head's size, is left out with its ERROR line and no failed check, as is a template kind without its "data.yml"; the head stays as it
// was and the other entries apply.
TEST_F(ShapeModificationsTest, NonFiniteResultsAndMissingModelDataAreLeftOut) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float weight;
        const char* cause;
    } cases[] = {
        {"chin", inf, "its weight inf is not a finite float"},
        {"chin", -inf, "its weight -inf is not a finite float"},
        {"wide", std::numeric_limits<float>::quiet_NaN(), "its weight nan is not a finite float"},
        // Finite, but the head would be thrown far beyond its own size.
        {"chin", 3e38f, "its result moves a vertex by 7.2"},
        {"wide", -3e38f, "its result moves a vertex by "},
        {"chin", 1e3f, "its result moves a vertex by "},
        {"nodata", 1.f, "resource 'mods/nodata/data.yml' is missing"},
    };
    writeTemplateKind("mods/nodata", gradientsOf(modelTemplate, modelTemplate, faces));
    ASSERT_TRUE(std::filesystem::remove(dir.file("mods/nodata/data.yml")));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.weight));
        std::vector<cv::Point3f> vertices = avatar;
        std::vector<cv::Point3f> output = {cv::Point3f(1.f, 2.f, 3.f)};
        vantor_test::StderrRedirect log;
        applyShapeModifications(vertices, faces, avatar, "mods", {{c.name, c.weight}}, &output);
        const std::string text = log.text();
        EXPECT_TRUE(vantor_test::hasLogLine(
            text, 'E', std::string("Shape modification ") + c.name + " skipped: " + c.cause))
            << text;
        EXPECT_EQ(text.find("Check failed"), std::string::npos) << text;
        EXPECT_EQ(vertices, avatar);
        EXPECT_EQ(output, std::vector<cv::Point3f>{cv::Point3f(1.f, 2.f, 3.f)});
    }
    // The entries beside a refused one still apply.
    std::vector<cv::Point3f> vertices = avatar;
    applyShapeModifications(vertices, faces, avatar, "mods", {{"chin", inf}, {"wide", 1.f}}, nullptr);
    EXPECT_LT(maxDistance(vertices, target), 1e-5);
}

// A damaged modification is skipped like a failing one, with an ERROR line that names
// it and its resource; it is never taken for the other kind. Damage: a byte flipped in
// the middle (the content no longer inflates) or a shortened file (no longer decrypts).
TEST_F(ShapeModificationsTest, DamagedEntriesAreSkippedWithAnErrorNamingThem) {
    vantor_test::TempDir packed;
    vantor::ResourceManagerFilesystem encrypted(
        packed.path(), new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
    for (const char* name : {"flipped", "shortened", "wide"}) {
        encrypted.putResource(std::string("mods/") + name + "/mesh.ply", dir.file("mods/wide/mesh.ply"));
    }
    const auto damage = [&](const std::string& name, const std::function<void(std::string&)>& change) {
        const std::string path = encrypted.getResourcePath(name);
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        change(bytes);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    damage("mods/flipped/mesh.ply", [](std::string& bytes) { bytes[bytes.size() / 2] ^= 0x10; });
    damage("mods/shortened/mesh.ply", [](std::string& bytes) { bytes.resize(bytes.size() - 5); });
    vantor::ResourceManager::initializeResourceManager(&encrypted);

    std::vector<cv::Point3f> vertices = avatar;
    vantor_test::StderrRedirect log;
    applyShapeModifications(vertices, faces, avatar, "mods", {{"flipped", 1.f}, {"shortened", 1.f}, {"wide", 1.f}},
                            nullptr);
    const std::string text = log.text();
    vantor::ResourceManager::initializeResourceManager(manager.get());
    for (const char* name : {"flipped", "shortened"}) {
        EXPECT_TRUE(vantor_test::hasLogLine(text, 'E',
                                            std::string("Shape modification ") + name + " skipped: resource 'mods/" +
                                                name + "/mesh.ply' is damaged or was packed with other keys ("))
            << text;
    }
    EXPECT_EQ(text.find("template.ply"), std::string::npos) << text;
    EXPECT_LT(maxDistance(vertices, target), 1e-5);
}

}  // namespace
