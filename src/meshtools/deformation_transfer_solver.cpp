/*
 * Reads the inputs of deformation transfer and solves it. readEigenDenseBin decodes one right-side
 * matrix from a binary stream, using bytesLeft to reject sizes the stream cannot hold before
 * anything is allocated. loadPreprocessedModelData parses the face list and pinned vertices from
 * an OpenCV FileStorage document fetched through the resource manager.
 * transferMeshDeformationBijection builds a sparse least-squares system from the neutral mesh and
 * moves the pinned vertices' known part into a correction matrix. It factors the normal equations
 * once and solves them for each empty target shape.
 */
#include "meshtools/deformation_transfer_solver.h"

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <cstdint>
#include <limits>
#include <memory>

#include "core/check.h"
#include "resources/resource_manager.h"

namespace vantor {

// Defined here for the header's extern declaration; compared against the face matrix's column
// count and each face's size.
const uint64_t verticesPerFace = 3;

namespace {

// Bytes between the read position and the end; -1 when the stream cannot tell.
int64_t bytesLeft(std::istream& stream) {
    // Measures by seeking to the end and back. The start position is restored on every path, and a
    // failed seek clears the error flags so the caller can go on reading.
    const std::istream::pos_type start = stream.tellg();
    // tellg reports -1 when the stream has no position, so no size check is possible.
    if (start == std::istream::pos_type(-1)) return -1;
    stream.seekg(0, std::ios::end);
    const std::istream::pos_type end = stream.tellg();
    stream.seekg(start);
    if (end == std::istream::pos_type(-1) || !stream) {
        stream.clear();
        stream.seekg(start);
        return -1;
    }
    return static_cast<int64_t>(end - start);
}

}  // namespace

void readEigenDenseBin(std::istream& stream, Eigen::MatrixXd& matrix) {
    // Both header fields are read as raw host int64 values.
    int64_t rows = 0, cols = 0;
    stream.read(reinterpret_cast<char*>(&rows), sizeof(rows));
    stream.read(reinterpret_cast<char*>(&cols), sizeof(cols));
    CHECK(stream.good()) << "dense matrix: the file ends inside its header";
    CHECK(rows >= 0 && cols >= 0) << "dense matrix: negative size " << rows << " x " << cols;
    // Guards rows * cols * 8 against int64 overflow before the product is formed. With cols =
    // 2^32, maxEntries is 2^60 - 1, so rows may be at most 2^28 - 1.
    const int64_t maxEntries = std::numeric_limits<int64_t>::max() / static_cast<int64_t>(sizeof(double));
    CHECK(cols == 0 || rows <= maxEntries / cols) << "dense matrix: size " << rows << " x " << cols << " is too large";
    const int64_t entries = rows * cols;
    // On a seekable stream the size is checked against the remaining bytes before any allocation,
    // so a corrupt header fails at once instead of requesting a huge buffer.
    const int64_t available = bytesLeft(stream);
    if (available >= 0) {
        CHECK(entries <= available / static_cast<int64_t>(sizeof(double)))
            << "dense matrix: " << rows << " x " << cols << " entries need " << entries * 8 << " bytes, the file holds "
            << available;
    }
    CHECK(rows <= std::numeric_limits<Eigen::Index>::max() && cols <= std::numeric_limits<Eigen::Index>::max());
    // note: an unseekable stream is read in bounded pieces, so a false size can only
    // cost as much memory as the stream really delivers.
    std::vector<double> values;
    // Reads 65536 doubles per round and grows the buffer only as data arrives. A 3 x 100000 matrix
    // takes five rounds, the last holding 37856 entries.
    const int64_t chunk = 1 << 16;
    for (int64_t done = 0; done < entries;) {
        const int64_t count = std::min(chunk, entries - done);
        values.resize(static_cast<size_t>(done + count));
        stream.read(reinterpret_cast<char*>(values.data() + done), count * static_cast<int64_t>(sizeof(double)));
        // A truncated stream gives a short gcount; the message converts the bytes read back to
        // entries.
        CHECK(stream.gcount() == count * static_cast<int64_t>(sizeof(double)))
            << "dense matrix: the file ends after " << done + stream.gcount() / 8 << " of " << entries << " entries";
        done += count;
    }
    // Map views the buffer in column-major order, matching the file. Assigning it to a MatrixXd
    // copies the data, so the local vector may go out of scope.
    matrix = Eigen::Map<const Eigen::MatrixXd>(values.data(), static_cast<Eigen::Index>(rows),
                                               static_cast<Eigen::Index>(cols));
}

bool loadPreprocessedModelData(const std::string& path, size_t expectedVerticesNum,
                               std::vector<std::vector<size_t>>& faces, std::vector<int>& pinnedVertexIndices) {
    // The resource is read whole and parsed from memory, so path is used only to fetch the data
    // and in messages.
    std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(path);
    if (!resource || !resource->good()) return false;
    const std::string content = resource->extractData();

    cv::FileStorage storageFile;
    try {
        storageFile.open(content, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    } catch (const cv::Exception&) {
        // A document OpenCV cannot parse is reported like one it cannot open.
    }
    CHECK(storageFile.isOpened()) << path;
    const cv::FileNode verticesNumNode = storageFile["verticesNum"];
    if (!verticesNumNode.empty()) {
        const int verticesNum = static_cast<int>(verticesNumNode);
        CHECK_EQ(verticesNum, expectedVerticesNum);
    }
    pinnedVertexIndices.clear();
    storageFile["fixedVertexIndices"] >> pinnedVertexIndices;
    cv::Mat facesIntMat;
    storageFile["facesIntMat"] >> facesIntMat;
    // Released once both values are read; the checks below work on the extracted values.
    storageFile.release();
    CHECK(facesIntMat.empty() || facesIntMat.type() == CV_32SC1) << "facesIntMat must hold 32-bit integers: " << path;
    // An empty face matrix passes the type check but has 0 columns, so it fails here.
    CHECK_EQ(verticesPerFace, facesIntMat.cols);

    // Faces are rebuilt as size_t lists. A negative or too-large index stops the load with the
    // face number and the path.
    faces.assign(static_cast<size_t>(facesIntMat.rows), std::vector<size_t>());
    for (int i = 0; i < facesIntMat.rows; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int index = facesIntMat.at<int>(i, j);
            CHECK(index >= 0 && static_cast<size_t>(index) < expectedVerticesNum)
                << "face " << i << " of " << path << " uses vertex " << index << " of " << expectedVerticesNum;
            faces[static_cast<size_t>(i)].push_back(static_cast<size_t>(index));
        }
    }
    CHECK(!pinnedVertexIndices.empty());
    CHECK(!faces.empty());
    return true;
}

void transferMeshDeformationBijection(const std::vector<cv::Point3f>& vertices,
                                      const std::vector<std::vector<size_t>>& faces,
                                      const std::vector<int>& pinnedVertexIndices,
                                      const std::vector<Eigen::MatrixXd>& preprocessedRightSides,
                                      std::vector<std::vector<cv::Point3f>>& targetVertices) {
    CHECK(!faces.empty());
    CHECK(!pinnedVertexIndices.empty());
    CHECK(!preprocessedRightSides.empty());
    CHECK_EQ(targetVertices.size(), preprocessedRightSides.size());

    const size_t verticesNum = vertices.size();
    // A repeated pinned index marks the same slot twice and leaves the free count too high, which
    // the count check below catches.
    std::vector<bool> pinned(verticesNum, false);
    for (int index : pinnedVertexIndices) {
        CHECK(index >= 0 && static_cast<size_t>(index) < verticesNum)
            << "pinned vertex " << index << " of " << verticesNum;
        pinned[static_cast<size_t>(index)] = true;
    }
    // Maps each vertex to its column among the unknowns, or -1 when pinned. With 5 vertices and 1
    // and 3 pinned, vertices 0, 2 and 4 get columns 0, 1 and 2.
    std::vector<int64_t> freeIndex(verticesNum, -1);
    size_t nonFixedVertexIndex = 0;
    for (size_t v = 0; v < verticesNum; ++v) {
        if (!pinned[v]) freeIndex[v] = static_cast<int64_t>(nonFixedVertexIndex++);
    }
    CHECK_EQ(nonFixedVertexIndex, verticesNum - pinnedVertexIndices.size());

    // Rows 3f..3f+2 of A X_free + CorrectionMat are (E' G)^T of face f.
    const Eigen::Index rows = static_cast<Eigen::Index>(3 * faces.size());
    const Eigen::Index freeCount = static_cast<Eigen::Index>(nonFixedVertexIndex);
    std::vector<Eigen::Triplet<double>> triplets;
    // Each of the 3F rows gets at most three entries, one per corner.
    triplets.reserve(static_cast<size_t>(rows) * 3);
    // Pinned corners have fixed positions, so their part of each row is a constant that is later
    // moved to the right side.
    Eigen::MatrixXd CorrectionMat = Eigen::MatrixXd::Zero(rows, 3);
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_32F);
    for (size_t f = 0; f < faces.size(); ++f) {
        const std::vector<size_t>& face = faces[f];
        CHECK_GE(face.size(), verticesPerFace) << "face " << f << " is not a triangle";
        for (size_t k = 0; k < 3; ++k) {
            CHECK_LT(face[k], verticesNum) << "face " << f << " uses a vertex out of range";
        }
        const size_t corners[3] = {face[0], face[1], face[2]};
        const cv::Point3f& a = vertices[corners[0]];
        const cv::Point3f e1 = vertices[corners[1]] - a, e2 = vertices[corners[2]] - a;
        cv::Mat E = (cv::Mat_<float>(3, 2) << e1.x, e2.x, e1.y, e2.y, e1.z, e2.z);
        cv::Mat G;
        // note: the flag is not examined; a degenerate face gives whatever QR gives.
        cv::solve(E, identity, G, cv::DECOMP_QR);
        for (int s = 0; s < 3; ++s) {
            const Eigen::Index r = static_cast<Eigen::Index>(3 * f) + s;
            const float g0 = G.at<float>(0, s), g1 = G.at<float>(1, s);
            // Column s of E' G is g0 (b' - a') + g1 (c' - a'), which equals -(g0 + g1) a' + g0 b'
            // + g1 c'. These are therefore the weights of corners a, b and c in row 3f + s.
            const float coefficients[3] = {-(g0 + g1), g0, g1};
            for (int k = 0; k < 3; ++k) {
                const size_t v = corners[k];
                // A free corner becomes a matrix entry; a pinned corner adds its weighted neutral
                // position to the correction instead.
                if (freeIndex[v] >= 0) {
                    triplets.emplace_back(r, static_cast<Eigen::Index>(freeIndex[v]), coefficients[k]);
                } else {
                    const cv::Point3f& p = vertices[v];
                    // The product is formed in float and only then widened to double.
                    CorrectionMat(r, 0) += static_cast<double>(coefficients[k] * p.x);
                    CorrectionMat(r, 1) += static_cast<double>(coefficients[k] * p.y);
                    CorrectionMat(r, 2) += static_cast<double>(coefficients[k] * p.z);
                }
            }
        }
    }
    Eigen::SparseMatrix<double, Eigen::RowMajor> A(rows, freeCount);
    A.setFromTriplets(triplets.begin(), triplets.end());
    // Normal equations N = A^T A, symmetric and freeCount square. The transposed copy turns the
    // row-major A into column-major for the product.
    Eigen::SparseMatrix<double> N = Eigen::SparseMatrix<double>(A.transpose()) * A;
    // Drops entries that came out exactly zero, so they are not stored in the matrix that is
    // factored.
    N.prune(0.0, 0.0);
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> solver;
    // Factored once, since N depends only on the neutral mesh and the pinned set; each right side
    // then needs only a solve.
    solver.compute(N);

    for (size_t blendshapeIndex = 0; blendshapeIndex < preprocessedRightSides.size(); ++blendshapeIndex) {
        if (!targetVertices[blendshapeIndex].empty()) {
            CHECK_EQ(targetVertices[blendshapeIndex].size(), verticesNum);
            continue;
        }
        Eigen::MatrixXd B = preprocessedRightSides[blendshapeIndex];
        CHECK_EQ(CorrectionMat.rows(), B.rows());
        CHECK_EQ(CorrectionMat.cols(), B.cols());
        // The status is checked only when a shape is actually solved, so a call with every entry
        // already filled succeeds even when N is singular.
        CHECK(solver.info() == Eigen::Success) << "the deformation system is singular (a free vertex on no face?)";
        // Moves the pinned contribution to the right, so A X_free approximates B - CorrectionMat.
        B -= CorrectionMat;
        // Right side of the normal equations, freeCount x 3.
        const Eigen::MatrixXd rhs = A.transpose() * B;
        const Eigen::MatrixXd X = solver.solve(rhs);
        CHECK(solver.info() == Eigen::Success);
        // Starts from the neutral mesh, so pinned vertices keep their positions exactly and only
        // free vertices are overwritten from the rows of X.
        std::vector<cv::Point3f> shape = vertices;
        for (size_t v = 0; v < verticesNum; ++v) {
            if (freeIndex[v] < 0) continue;
            const Eigen::Index k = static_cast<Eigen::Index>(freeIndex[v]);
            shape[v] = cv::Point3f(static_cast<float>(X(k, 0)), static_cast<float>(X(k, 1)), static_cast<float>(X(k, 2)));
        }
        // swap hands the shape over without copying it.
        targetVertices[blendshapeIndex].swap(shape);
    }
}

}  // namespace vantor
