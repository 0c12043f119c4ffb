/*
 * Covers the blendshape creation entry points, `createBlendshapes` and the bin and PLY writers.
 * Each test lays out a set folder in a temporary directory (`data.yml`, `list.txt`, and right
 * sides or meshes under `blendshapes`), and the resource manager resolves set names against that
 * directory. Every transfer runs from the sphere template onto an avatar that is the template
 * scaled by 1.5 and posed. Expected values come from `toAvatar`, so a correct transfer maps each
 * template displacement d to 1.5 R d. `SetUp` must fill `templateVertices`, `faces` and `rotation`
 * before any helper writes files, and `TearDown` clears the global manager.
 */
#include "fitting/blendshape_creation.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>

#include "blendshape_fixtures.h"
#include "core/pose_rt.h"
#include "fitting/similarity_alignment.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "resources/resource_manager.h"
#include "test_support.h"
#include "utils/file_system.h"

namespace {

using namespace blendshape_fixtures;

class BlendshapeCreationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manager is rooted at the temp directory, so a set name such as "set" is looked up as
        // a folder made by `makeFolder`. It is registered globally and only released in
        // `TearDown`.
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
        // Fills the template and its faces. `avatar`, `smile` and every file the helpers write are
        // derived from these two.
        makeSphere(5, 8, templateVertices, faces);
        // The avatar: the template scaled by 1.5, rotated and moved.
        const PoseRT pose((cv::Mat_<double>(3, 1) << 0.2, -0.4, 0.1), (cv::Mat_<double>(3, 1) << 0.3, -0.2, 1.0));
        applyTransform(templateVertices, avatar, 1.5f, pose);
        // Only the rotation is kept, because deltas are differences and the pose translation
        // cancels out of them.
        rotation = pose.getRotationMatrix(CV_64F);
        // A smile-like target: the lower half pushed forward.
        smile = templateVertices;
        for (cv::Point3f& p : smile) {
            // Only the lower half moves, by 2y² along z. For example, y = -0.5 gives z + 0.5,
            // while every vertex with y >= 0 keeps a zero smile delta.
            if (p.y < 0) p.z += 2.f * p.y * p.y;
        }
    }
    void TearDown() override { vantor::ResourceManager::cleanResourceManager(); }

    // `ofstream` and `FileStorage` create no directories, so the folder must exist before any
    // list, data or right-side write into it.
    void makeFolder(const std::string& folder) { makeDirectoryWithParents(dir.file(folder + "/blendshapes")); }
    // `facesIntMat` is a face-count by 3 matrix of int32 corner indices. The pinned indices go
    // under `fixedVertexIndices`.
    void writeModelData(const std::string& folder, const std::vector<int>& pinned) {
        cv::FileStorage fs(dir.file(folder + "/data.yml"), cv::FileStorage::WRITE);
        fs << "verticesNum" << static_cast<int>(templateVertices.size());
        fs << "fixedVertexIndices" << pinned;
        cv::Mat facesMat(static_cast<int>(faces.size()), 3, CV_32S);
        for (size_t f = 0; f < faces.size(); ++f)
            for (int k = 0; k < 3; ++k) facesMat.at<int>(static_cast<int>(f), k) = static_cast<int>(faces[f][k]);
        fs << "facesIntMat" << facesMat;
    }
    // Layout: an int64 row count, an int64 column count, then the raw doubles in Eigen's
    // column-major order. A 3×2 matrix gives 16 + 48 bytes.
    void writeRightSide(const std::string& path, const Eigen::MatrixXd& m) {
        std::ofstream out(dir.file(path), std::ios::binary);
        const int64_t rows = m.rows(), cols = m.cols();
        out.write(reinterpret_cast<const char*>(&rows), 8);
        out.write(reinterpret_cast<const char*>(&cols), 8);
        out.write(reinterpret_cast<const char*>(m.data()), m.size() * 8);
    }
    void writeMesh(const std::string& path, const std::vector<cv::Point3f>& vertices) {
        tesmo::saveModelToBinPLY(dir.file(path), &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr, nullptr,
                                 PHYSICAL_UNITS_METERS, false);
    }
    void writeList(const std::string& folder, const std::string& text) {
        std::ofstream(dir.file(folder + "/list.txt")) << text;
    }
    // The delta a template-frame displacement d becomes on the avatar: 1.5 R d.
    cv::Point3f toAvatar(const cv::Point3f& d) const {
        const cv::Matx33d R(rotation);
        const cv::Vec3d r = R * cv::Vec3d(d.x, d.y, d.z) * 1.5;
        return cv::Point3f(static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2]));
    }

    vantor_test::TempDir dir;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
    std::vector<cv::Point3f> templateVertices, avatar, smile;
    Faces faces;
    cv::Mat rotation;
};

double maxDistance(const std::vector<cv::Point3f>& a, const std::vector<cv::Point3f>& b) {
    double worst = 0;
    // Returns 0 when `a` is empty. `b` must have at least `a.size()` points.
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, cv::norm(a[i] - b[i]));
    return worst;
}

TEST_F(BlendshapeCreationTest, RightSidesAreSolvedOnTheAlignedAvatarAndBroughtBack) {
    makeFolder("set");
    writeModelData("set", {0, 17});
    writeList("set", "neutral\nsmile\n");
    // The gradients of the template against itself describe no deformation, so this "neutral" must
    // yield zero deltas.
    writeRightSide("set/blendshapes/neutral", gradientsOf(templateVertices, templateVertices, faces));
    writeRightSide("set/blendshapes/smile", gradientsOf(templateVertices, smile, faces));
    // The right side wins over a mesh of the same name.
    std::vector<cv::Point3f> far = templateVertices;
    for (cv::Point3f& p : far) p *= 3.f;
    // A tripled mesh would give deltas far outside the 2e-5 tolerance below, so a passing check
    // shows the right side was used instead.
    writeMesh("set/blendshapes/smile.ply", far);

    std::vector<std::string> names = {"stale"};
    // Both outputs start with stale content. The asserts below require them to be replaced, not
    // appended to.
    Shapes deltas(5);
    createBlendshapes(avatar, faces, templateVertices, "set", names, deltas);
    ASSERT_EQ(names, (std::vector<std::string>{"neutral", "smile"}));
    ASSERT_EQ(deltas.size(), 2u);
    ASSERT_EQ(deltas[0].size(), avatar.size());
    std::vector<cv::Point3f> expected(avatar.size());
    for (size_t v = 0; v < avatar.size(); ++v) {
        EXPECT_LT(cv::norm(deltas[0][v]), 1e-5) << v;
        expected[v] = toAvatar(smile[v] - templateVertices[v]);
    }
    EXPECT_LT(maxDistance(deltas[1], expected), 2e-5);
    // Pinned vertices keep their place: zero up to the rounding of the two similarities.
    EXPECT_LT(cv::norm(deltas[1][0]), 1e-6);
    EXPECT_LT(cv::norm(deltas[1][17]), 1e-6);
}

TEST_F(BlendshapeCreationTest, WithoutListTheSingleDefaultRightSideHasNoName) {
    makeFolder("single");
    writeModelData("single", {3});
    // Without `list.txt`, the set falls back to `right_side.bin` in the set folder itself, not in
    // `blendshapes`.
    writeRightSide("single/right_side.bin", gradientsOf(templateVertices, smile, faces));
    std::vector<std::string> names = {"stale"};
    Shapes deltas;
    createBlendshapes(avatar, faces, templateVertices, "single", names, deltas);
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(deltas.size(), 1u);
    // The delta must stand more than 1e-3 away from all zeros, which shows the smile was actually
    // applied.
    EXPECT_GT(maxDistance(deltas[0], std::vector<cv::Point3f>(avatar.size())), 1e-3);
}

TEST_F(BlendshapeCreationTest, MeshBlendshapesFollowTheAvatarWithoutModelData) {
    // No data.yml: a set of meshes only needs none. A mesh equal to the template gives
    // zero deltas on both transfer paths; "EyeBlink_l" differs from an eye-blink name
    // only in case and takes the field path.
    makeFolder("meshes");
    // Names are separated by spaces here, while the other tests use newlines, so both separators
    // are exercised.
    writeList("meshes", "eyeBlinkLeft EyeBlink_l jaw");
    writeMesh("meshes/blendshapes/eyeBlinkLeft.ply", templateVertices);
    writeMesh("meshes/blendshapes/EyeBlink_l.ply", templateVertices);
    writeMesh("meshes/blendshapes/jaw.ply", smile);
    std::vector<std::string> names;
    Shapes deltas;
    createBlendshapes(avatar, faces, templateVertices, "meshes", names, deltas);
    ASSERT_EQ(deltas.size(), 3u);
    const std::vector<cv::Point3f> zero(avatar.size());
    EXPECT_LT(maxDistance(deltas[0], zero), 1e-5);
    // The field path is allowed 1e-4 against 1e-5 for the eye-blink path.
    EXPECT_LT(maxDistance(deltas[1], zero), 1e-4);
    std::vector<cv::Point3f> expected(avatar.size());
    for (size_t v = 0; v < avatar.size(); ++v) expected[v] = toAvatar(smile[v] - templateVertices[v]);
    // The tolerance for a mesh-based jaw is looser, at 1e-3, than for right sides.
    EXPECT_LT(maxDistance(deltas[2], expected), 1e-3);
}

TEST_F(BlendshapeCreationTest, BadSetsFailWithAClearCheck) {
    makeFolder("empty");
    // A list holding only whitespace yields no paths.
    writeList("empty", " \n");
    makeFolder("escape");
    writeList("escape", "../secret");
    makeFolder("count");
    writeList("count", "jaw");
    std::vector<cv::Point3f> fewer(templateVertices.begin(), templateVertices.end() - 1);
    // The mesh has one vertex fewer than the template and no faces, so only the count check can
    // reject it.
    tesmo::saveModelToBinPLY(dir.file("count/blendshapes/jaw.ply"), &fewer, nullptr, nullptr, nullptr, "", nullptr,
                             nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", "blendshapesPaths.size() > 0"},
        {"escape", "is not a plain file name"},
        {"count", "deltaVertices[blendshapeIndex].size() == templateVertices.size()"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        Shapes deltas;
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { createBlendshapes(avatar, faces, templateVertices, c.first, names, deltas); }, c.second))
            << c.first;
    }
    std::vector<std::string> names;
    Shapes deltas;
    std::vector<cv::Point3f> shorter(avatar.begin(), avatar.end() - 1);
    // The "empty" folder would fail the empty-list check, so the expected message requires the
    // vertex-count check to fire first.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { createBlendshapes(shorter, faces, templateVertices, "empty", names, deltas); },
        "vertices.size() == templateVertices.size()"));
}

// A set with a file missing fails with the missing resource's name and logs nothing:
// the caller leaves the set out with one line of its own, and no check has failed.
TEST_F(BlendshapeCreationTest, MissingFilesAreNamedWithoutAFailedCheck) {
    makeFolder("nodata");
    writeList("nodata", "smile");
    // The list and right side exist but `data.yml` does not, so a right-side set needs model data.
    writeRightSide("nodata/blendshapes/smile", gradientsOf(templateVertices, smile, faces));
    makeFolder("nothing");
    makeFolder("missing");
    // "jaw" loads, but the failure names the absent `smile.ply`, so missing mesh names are
    // reported with their `.ply` path.
    writeList("missing", "jaw smile");
    writeMesh("missing/blendshapes/jaw.ply", smile);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nodata", "resource 'nodata/data.yml' is missing"},
        {"nothing", "resource 'nothing/list.txt' is missing, and so is 'nothing/right_side.bin'"},
        {"missing", "resource 'missing/blendshapes/smile.ply' is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::vector<std::string> names;
        Shapes deltas;
        std::string cause;
        const std::string log = vantor_test::captureStderr([&] {
            // `cause` stays empty if nothing throws, which fails the `EXPECT_EQ` below. Any check
            // failure would show up in `log`.
            try {
                createBlendshapes(avatar, faces, templateVertices, c.first, names, deltas);
            } catch (const vantor::Failure& failure) {
                cause = failure.what();
            }
        });
        EXPECT_EQ(cause, c.second);
        EXPECT_EQ(log, "");
    }
}

TEST_F(BlendshapeCreationTest, OwnTopologyAvatarGetsTheFittedTemplateDeltas) {
    makeFolder("set");
    writeModelData("set", {0});
    writeList("set", "smile");
    writeRightSide("set/blendshapes/smile", gradientsOf(templateVertices, smile, faces));
    std::vector<std::string> templateNames;
    Shapes templateDeltas;
    createBlendshapes(avatar, faces, templateVertices, "set", templateNames, templateDeltas);

    // The avatar: the fitted template plus one vertex at the centroid of face 20, on a
    // face of its own with two template corners.
    std::vector<cv::Point3f> own = avatar;
    const std::vector<size_t>& face = faces[20];
    own.push_back((avatar[face[0]] + avatar[face[1]] + avatar[face[2]]) * (1.f / 3.f));
    Faces ownFaces = faces;
    // The added vertex sits at the centroid of face 20, so its delta should be the mean of that
    // face's three corner deltas.
    ownFaces.push_back({face[0], face[1], own.size() - 1});
    std::vector<std::string> names;
    Shapes deltas;
    // The overload takes the avatar in its own topology plus the fitted template avatar and
    // template faces.
    createBlendshapes(own, ownFaces, templateVertices, avatar, faces, "set", names, deltas);
    ASSERT_EQ(names, templateNames);
    ASSERT_EQ(deltas.size(), 1u);
    ASSERT_EQ(deltas[0].size(), own.size());
    // Shared vertices must match bit for bit, not just within a tolerance.
    for (size_t v = 0; v < avatar.size(); ++v) EXPECT_EQ(deltas[0][v], templateDeltas[0][v]) << v;
    const cv::Point3f mean =
        (templateDeltas[0][face[0]] + templateDeltas[0][face[1]] + templateDeltas[0][face[2]]) * (1.f / 3.f);
    EXPECT_LT(cv::norm(deltas[0].back() - mean), 1e-6);

    // Without a list the set has no names for its one delta array.
    makeFolder("single");
    writeModelData("single", {0});
    writeRightSide("single/right_side.bin", gradientsOf(templateVertices, smile, faces));
    // The unnamed single right side cannot be matched to the template deltas, so the count check
    // fails.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { createBlendshapes(own, ownFaces, templateVertices, avatar, faces, "single", names, deltas); },
        "blendshapesCount == templateDeltaVertices.size()"));
}

TEST_F(BlendshapeCreationTest, WritersSaveOneFilePerNamedBlendshape) {
    makeFolder("set");
    writeModelData("set", {0});
    writeList("set", "neutral smile");
    writeRightSide("set/blendshapes/neutral", gradientsOf(templateVertices, templateVertices, faces));
    writeRightSide("set/blendshapes/smile", gradientsOf(templateVertices, smile, faces));
    makeDirectoryWithParents(dir.file("bin"));
    makeDirectoryWithParents(dir.file("ply"));
    createBinBlendshapes(avatar, faces, templateVertices, "set", dir.file("bin"));
    // Deltas below 1e-4 are written as zeros: the neutral shape is all zeros.
    std::ifstream neutral(dir.file("bin/neutral.bin"), std::ios::binary);
    // The buffer is one float larger so that any extra trailing bytes would raise `gcount` above
    // 12 per vertex.
    std::vector<float> values(3 * avatar.size() + 1);
    neutral.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    // Three floats of 4 bytes per vertex, with no header: exactly 12·n bytes.
    ASSERT_EQ(neutral.gcount(), static_cast<std::streamsize>(12 * avatar.size()));
    for (size_t i = 0; i < 3 * avatar.size(); ++i) EXPECT_EQ(values[i], 0.f) << i;

    vantor::Mesh mesh{std::string()};
    mesh.vertices = avatar;
    mesh.faces = faces;
    createPLYBlendshapes(mesh, templateVertices, "set", dir.file("ply"));
    std::vector<cv::Point3f> smiling;
    tesmo::loadModelFromBinPLY(dir.file("ply/smile.ply"), &smiling, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
    std::vector<cv::Point3f> expected(avatar.size());
    // PLY output holds the posed avatar plus the delta, not the delta alone.
    for (size_t v = 0; v < avatar.size(); ++v) expected[v] = avatar[v] + toAvatar(smile[v] - templateVertices[v]);
    EXPECT_LT(maxDistance(smiling, expected), 2e-5);

    // Without a list the set has no names: only a warning, no file.
    makeFolder("single");
    writeModelData("single", {0});
    writeRightSide("single/right_side.bin", gradientsOf(templateVertices, smile, faces));
    makeDirectoryWithParents(dir.file("none"));
    vantor_test::VerboseLog verbose;
    const std::string log = vantor_test::captureStderr(
        [&] { createBinBlendshapes(avatar, faces, templateVertices, "single", dir.file("none")); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Tried save empty blendshapes set!")) << log;
    std::vector<std::string> files;
    listFilesInDirectory(dir.file("none"), files);
    // Besides the warning, no file may be written.
    EXPECT_TRUE(files.empty());
}

}  // namespace
