/*
 * Tests the deformation-transfer solver, the dense binary matrix reader and the preprocessed model
 * loader. A fixture builds a small closed sphere, and gradientsOf turns a neutral and a target
 * shape into per-face right sides, which transferMeshDeformationBijection solves back into vertex
 * positions while some vertices stay pinned. Other tests feed malformed arguments, byte streams
 * and files and expect named check messages through failsWithCheck. ModelDataTest installs a
 * filesystem resource manager on a temporary directory before each test and clears it afterwards.
 */
#include "meshtools/deformation_transfer_solver.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "resources/resource_manager.h"
#include "test_support.h"

namespace {

using Faces = std::vector<std::vector<size_t>>;

// A closed latitude-longitude sphere: two poles and `rings` rings of `segments` vertices.
void makeSphere(int rings, int segments, std::vector<cv::Point3f>& vertices, Faces& faces) {
    // Clearing first lets the fixture call this on reused vectors without appending to an earlier
    // mesh.
    vertices.clear();
    faces.clear();
    vertices.emplace_back(0.f, 1.f, 0.f);
    for (int r = 1; r <= rings; ++r) {
        // Theta runs over r / (rings + 1) of a half turn, so the rings avoid the poles at 0 and
        // pi; with 4 rings the angles are 36, 72, 108 and 144 degrees.
        const double theta = CV_PI * r / (rings + 1);
        for (int s = 0; s < segments; ++s) {
            const double phi = 2 * CV_PI * s / segments;
            vertices.emplace_back(static_cast<float>(std::sin(theta) * std::cos(phi)),
                                  static_cast<float>(std::cos(theta)),
                                  static_cast<float>(std::sin(theta) * std::sin(phi)));
        }
    }
    vertices.emplace_back(0.f, -1.f, 0.f);
    // The south pole comes after all ring vertices, at index 1 + rings * segments, which is 25 for
    // the fixture's 4 by 6 sphere.
    const size_t south = vertices.size() - 1;
    // Ring r starts at 1 + (r - 1) * segments because index 0 is the north pole; s % segments
    // wraps s == segments back to 0 and closes the seam, so at(1, 6) is 1 when segments is 6.
    auto at = [&](int r, int s) { return static_cast<size_t>(1 + (r - 1) * segments + (s % segments)); };
    for (int s = 0; s < segments; ++s) faces.push_back({0, at(1, s + 1), at(1, s)});
    for (int r = 1; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            // Each quad between ring r and ring r + 1 is split into two triangles with the same
            // winding as the cap fans.
            faces.push_back({at(r, s), at(r, s + 1), at(r + 1, s)});
            faces.push_back({at(r, s + 1), at(r + 1, s + 1), at(r + 1, s)});
        }
    }
    for (int s = 0; s < segments; ++s) faces.push_back({at(rings, s), at(rings, s + 1), south});
}

// The right side whose solution is `target`: per face (E' G)^T, G the pseudo-inverse of
// the neutral face's edge matrix, computed here in double precision.
Eigen::MatrixXd gradientsOf(const std::vector<cv::Point3f>& neutral, const std::vector<cv::Point3f>& target,
                            const Faces& faces) {
    Eigen::MatrixXd rhs(3 * faces.size(), 3);
    for (size_t f = 0; f < faces.size(); ++f) {
        auto edges = [&](const std::vector<cv::Point3f>& v) {
            Eigen::Matrix<double, 3, 2> e;
            const cv::Point3f a = v[faces[f][0]], b = v[faces[f][1]], c = v[faces[f][2]];
            // Rows are filled in order, so column 0 is b - a and column 1 is c - a, one row per
            // coordinate.
            e << b.x - a.x, c.x - a.x, b.y - a.y, c.y - a.y, b.z - a.z, c.z - a.z;
            return e;
        };
        const Eigen::Matrix<double, 3, 2> E = edges(neutral);
        // G is the left pseudo-inverse, so G * E is the 2 by 2 identity; this needs a face whose
        // two edges are not parallel, or E^T E cannot be inverted.
        const Eigen::Matrix<double, 2, 3> G = (E.transpose() * E).inverse() * E.transpose();
        // T maps each neutral edge onto the matching target edge, because T * E = E_target * (G *
        // E) = E_target.
        const Eigen::Matrix3d T = edges(target) * G;
        // Face f owns rows 3f to 3f + 2, and the block holds T transposed.
        rhs.block<3, 3>(3 * f, 0) = T.transpose();
    }
    return rhs;
}

class DeformationTransferSolverTest : public ::testing::Test {
protected:
    // This gives 26 vertices and 48 faces: 6 in each cap and 36 in the three bands between the
    // rings.
    void SetUp() override { makeSphere(4, 6, vertices, faces); }
    std::vector<cv::Point3f> vertices;
    Faces faces;
};

TEST_F(DeformationTransferSolverTest, ReproducesTargetShapesAndKeepsPinnedVerticesExactly) {
    // Shape 0 asks for the neutral mesh, shape 1 for the mesh scaled by 2 and moved so
    // that the pinned vertex 0 stays put: both are exact minimisers.
    const std::vector<int> pinned = {0};
    std::vector<cv::Point3f> scaled = vertices;
    // Scaling about vertex 0 leaves p - vertices[0] at zero for that vertex, so it keeps its exact
    // position and the pin agrees with the target.
    for (cv::Point3f& p : scaled) p = vertices[0] + 2.f * (p - vertices[0]);
    std::vector<Eigen::MatrixXd> rightSides = {gradientsOf(vertices, vertices, faces),
                                               gradientsOf(vertices, scaled, faces)};
    std::vector<std::vector<cv::Point3f>> targets(2);
    // The targets start empty, so the solver must fill both entries.
    vantor::transferMeshDeformationBijection(vertices, faces, pinned, rightSides, targets);
    ASSERT_EQ(targets[0].size(), vertices.size());
    ASSERT_EQ(targets[1].size(), vertices.size());
    for (size_t v = 0; v < vertices.size(); ++v) {
        EXPECT_NEAR(cv::norm(targets[0][v] - vertices[v]), 0.0, 1e-4) << v;
        EXPECT_NEAR(cv::norm(targets[1][v] - scaled[v]), 0.0, 2e-4) << v;
    }
    // Pinned vertices are copied, not solved.
    EXPECT_EQ(0, std::memcmp(&targets[1][0], &vertices[0], sizeof(cv::Point3f)));
}

TEST_F(DeformationTransferSolverTest, SeveralPinnedVerticesStayBitIdentical) {
    // The indices are unsorted, so the pinned set's order must not matter.
    const std::vector<int> pinned = {3, 0, 11};
    std::vector<cv::Point3f> bent = vertices;
    // The bend moves x by 0.3 at the poles, so the target disagrees with pinned vertex 0 and the
    // least-squares solve cannot match every face.
    for (cv::Point3f& p : bent) p.x += 0.3f * p.y * p.y;
    std::vector<Eigen::MatrixXd> rightSides = {gradientsOf(vertices, bent, faces)};
    std::vector<std::vector<cv::Point3f>> targets(1);
    vantor::transferMeshDeformationBijection(vertices, faces, pinned, rightSides, targets);
    for (int p : pinned) {
        EXPECT_EQ(0, std::memcmp(&targets[0][p], &vertices[p], sizeof(cv::Point3f))) << p;
    }
    bool moved = false;
    // This makes sure the solve did real work and the pinned checks do not pass merely because
    // nothing moved.
    for (size_t v = 0; v < vertices.size(); ++v) moved = moved || cv::norm(targets[0][v] - vertices[v]) > 1e-3;
    EXPECT_TRUE(moved);
}

TEST_F(DeformationTransferSolverTest, FilledEntryIsKeptAndItsRightSideNeverRead) {
    const std::vector<int> pinned = {0};
    // Entry 0's right side is an empty matrix; it is paired with a prefilled target, so reading it
    // would fail the size checks.
    std::vector<Eigen::MatrixXd> rightSides = {Eigen::MatrixXd(), gradientsOf(vertices, vertices, faces)};
    std::vector<std::vector<cv::Point3f>> targets(2);
    targets[0].assign(vertices.size(), cv::Point3f(7.f, 8.f, 9.f));
    vantor::transferMeshDeformationBijection(vertices, faces, pinned, rightSides, targets);
    for (const cv::Point3f& p : targets[0]) EXPECT_EQ(p, cv::Point3f(7.f, 8.f, 9.f));
    EXPECT_EQ(targets[1].size(), vertices.size());

    std::vector<std::vector<cv::Point3f>> wrongSize(2);
    // One vertex short: a prefilled target still needs exactly one point per vertex.
    wrongSize[0].assign(vertices.size() - 1, cv::Point3f());
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::transferMeshDeformationBijection(vertices, faces, pinned, rightSides, wrongSize); },
        "targetVertices[blendshapeIndex].size() == verticesNum"));
}

TEST_F(DeformationTransferSolverTest, BadArgumentsFailTheirChecks) {
    const Eigen::MatrixXd good = gradientsOf(vertices, vertices, faces);
    // Dropping three rows removes one face's block.
    const Eigen::MatrixXd shortRows = good.topRows(good.rows() - 3);
    const Eigen::MatrixXd fourCols = Eigen::MatrixXd::Zero(good.rows(), 4);
    struct Case {
        std::vector<int> pinned;
        Eigen::MatrixXd rightSide;
        size_t targets;
        std::string text;
    };
    // In order, the cases are: a duplicate pin, so the count of unpinned vertices comes out wrong;
    // no pins; two targets for one right side; a right side missing one face; a right side with
    // four columns; and a pin just below and just above the valid range.
    const std::vector<Case> cases = {
        {{0, 4, 0}, good, 1, "nonFixedVertexIndex == verticesNum - pinnedVertexIndices.size()"},
        {{}, good, 1, "!pinnedVertexIndices.empty()"},
        {{0}, good, 2, "targetVertices.size() == preprocessedRightSides.size()"},
        {{0}, shortRows, 1, "CorrectionMat.rows() == B.rows()"},
        {{0}, fourCols, 1, "CorrectionMat.cols() == B.cols()"},
        {{-1}, good, 1, "pinned vertex -1"},
        {{static_cast<int>(vertices.size())}, good, 1, "pinned vertex"},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<cv::Point3f>> targets(c.targets);
        std::vector<Eigen::MatrixXd> rightSides = {c.rightSide};
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { vantor::transferMeshDeformationBijection(vertices, faces, c.pinned, rightSides, targets); }, c.text))
            << c.text;
    }
    Faces outOfRange = faces;
    // Index vertices.size() is one past the last vertex.
    outOfRange[2][1] = vertices.size();
    std::vector<std::vector<cv::Point3f>> targets(1);
    std::vector<Eigen::MatrixXd> rightSides = {good};
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::transferMeshDeformationBijection(vertices, outOfRange, {0}, rightSides, targets); },
        "uses a vertex out of range"));
}

TEST_F(DeformationTransferSolverTest, FreeVertexOnNoFaceIsReportedAsSingular) {
    std::vector<cv::Point3f> withLoose = vertices;
    // The added vertex lies on no face, so no equation constrains it and the system is singular;
    // the right sides still come from the unchanged faces.
    withLoose.emplace_back(5.f, 5.f, 5.f);
    std::vector<std::vector<cv::Point3f>> targets(1);
    std::vector<Eigen::MatrixXd> rightSides = {gradientsOf(vertices, vertices, faces)};
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::transferMeshDeformationBijection(withLoose, faces, {0}, rightSides, targets); },
        "solver.info() == Eigen::Success"));
}

std::string denseBytes(int64_t rows, int64_t cols, const std::vector<double>& values) {
    // The header is two 8-byte int64 values, rows then cols, in host byte order, followed by the
    // raw doubles.
    std::string bytes(reinterpret_cast<const char*>(&rows), 8);
    bytes.append(reinterpret_cast<const char*>(&cols), 8);
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
    return bytes;
}

TEST(ReadEigenDenseBinTest, ReadsColumnMajorEntries) {
    // Read column-major, the values 1 to 6 give m(1, 0) = 2 and m(0, 1) = 3.
    std::istringstream in(denseBytes(2, 3, {1, 2, 3, 4, 5, 6}));
    Eigen::MatrixXd m;
    vantor::readEigenDenseBin(in, m);
    ASSERT_EQ(m.rows(), 2);
    ASSERT_EQ(m.cols(), 3);
    EXPECT_EQ(m(0, 0), 1);
    EXPECT_EQ(m(1, 0), 2);
    EXPECT_EQ(m(0, 1), 3);
    EXPECT_EQ(m(1, 2), 6);

    // A matrix with zero rows is accepted and keeps its column count.
    std::istringstream empty(denseBytes(0, 3, {}));
    vantor::readEigenDenseBin(empty, m);
    EXPECT_EQ(m.rows(), 0);
    EXPECT_EQ(m.cols(), 3);
}

TEST(ReadEigenDenseBinTest, SizesAreCheckedAgainstTheBytesPresent) {
    const int64_t huge = std::numeric_limits<int64_t>::max() / 2;
    // Cases: five values for a 2 by 3 matrix; a negative row count; huge * huge, which is past the
    // int64 range; 2^50 claimed entries with only one present; and a four-byte stream that ends
    // inside the 8-byte rows field.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {denseBytes(2, 3, {1, 2, 3, 4, 5}), "the file holds"},
        {denseBytes(-1, 3, {}), "negative size"},
        {denseBytes(huge, huge, {}), "too large"},
        {denseBytes(1 << 30, 1 << 20, {1}), "the file holds"},
        {std::string("\x02\0\0\0", 4), "ends inside its header"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.first);
        // The 42 sentinel shows that a failed read leaves the output matrix untouched.
        Eigen::MatrixXd m = Eigen::MatrixXd::Constant(1, 1, 42.0);
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::readEigenDenseBin(in, m); }, c.second)) << c.second;
        ASSERT_EQ(m.size(), 1);
        EXPECT_EQ(m(0, 0), 42.0);
    }
}

class ModelDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        // The manager is global, so TearDown must clear it before the unique_ptr frees the object.
        vantor::ResourceManager::initializeResourceManager(manager.get());
    }
    void TearDown() override { vantor::ResourceManager::cleanResourceManager(); }

    void write(const std::string& name, int verticesNum, const cv::Mat& facesMat) {
        cv::FileStorage fs(dir.file(name), cv::FileStorage::WRITE);
        // A negative count leaves the key out, to test files without it.
        if (verticesNum >= 0) fs << "verticesNum" << verticesNum;
        fs << "fixedVertexIndices" << std::vector<int>{1, 2};
        fs << "facesIntMat" << facesMat;
    }

    vantor_test::TempDir dir;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
};

TEST_F(ModelDataTest, ReadsFacesAndPinnedVertices) {
    write("data.yml", 4, (cv::Mat_<int>(2, 3) << 0, 1, 2, 2, 1, 3));
    write("nocount.yml", -1, (cv::Mat_<int>(1, 3) << 0, 1, 2));
    Faces faces;
    std::vector<int> pinned;
    // The expected vertex count, 4, matches the stored verticesNum.
    ASSERT_TRUE(vantor::loadPreprocessedModelData("data.yml", 4, faces, pinned));
    EXPECT_EQ(faces, (Faces{{0, 1, 2}, {2, 1, 3}}));
    EXPECT_EQ(pinned, (std::vector<int>{1, 2}));
    // Without "verticesNum" any vertex count is accepted.
    ASSERT_TRUE(vantor::loadPreprocessedModelData("nocount.yml", 99, faces, pinned));
    EXPECT_EQ(faces, (Faces{{0, 1, 2}}));

    faces = {{7}};
    // A missing file returns false instead of failing a check, and faces keeps its previous
    // contents.
    EXPECT_FALSE(vantor::loadPreprocessedModelData("missing.yml", 4, faces, pinned));
    EXPECT_EQ(faces, (Faces{{7}}));
}

TEST_F(ModelDataTest, InconsistentDataFailsItsCheck) {
    // Each file breaks one rule against an expected count of 4: a stored count of 5, four columns
    // per face, vertex 4, which is out of range, and vertex -1; text.yml cannot be parsed at all.
    write("count.yml", 5, (cv::Mat_<int>(1, 3) << 0, 1, 2));
    write("cols.yml", 4, (cv::Mat_<int>(1, 4) << 0, 1, 2, 3));
    write("index.yml", 4, (cv::Mat_<int>(1, 3) << 0, 1, 4));
    write("negative.yml", 4, (cv::Mat_<int>(1, 3) << 0, -1, 2));
    std::ofstream(dir.file("text.yml")) << "not a document {";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"count.yml", "verticesNum == expectedVerticesNum"},
        {"cols.yml", "verticesPerFace == facesIntMat.cols"},
        {"index.yml", "uses vertex 4 of 4"},
        {"negative.yml", "uses vertex -1"},
        {"text.yml", "storageFile.isOpened()"},
    };
    for (const auto& c : cases) {
        Faces faces;
        std::vector<int> pinned;
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { vantor::loadPreprocessedModelData(c.first, 4, faces, pinned); }, c.second))
            << c.first;
    }
}

}  // namespace
