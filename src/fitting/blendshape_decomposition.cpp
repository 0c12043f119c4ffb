/*
 * Fits the mesh to a linear blendshape rig. It loads the rig's neutral vertices, blendshape names,
 * per-vertex deltas and normal matrix, builds the right-hand side from the mesh's offsets from the
 * neutral head, solves with a Cholesky factorisation and rebuilds the vertices from the solution.
 * The right-hand side is filled in two passes, positions first and then neighbour differences over
 * the face adjacency; the second pass adds onto what the first wrote. Every read and check happens
 * before the mesh or the coefficients change.
 */
#include "fitting/blendshape_decomposition.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "core/check.h"
#include "core/cv_parallel.h"
#include "fitting/vertex_neighborhoods.h"
#include "io/ply.h"
#include "io/text_files.h"
#include "mesh/mesh.h"
#include "resources/resource_manager.h"
#include "utils/path_join.h"

namespace {

std::string readResource(const std::string& name) {
    std::unique_ptr<vantor::Resource> resource = vantor::ResourceManager::getInstance()->getResource(name);
    return resource->extractData();
}

// Copies as many whole float32 values as `data` holds, at most `count`; the rest of
// `values` stays 0.
void readFloats(const std::string& data, std::vector<float>& values, size_t count) {
    // Example: 10 bytes of data and count 3 give available = min(3, 10 / 4) = 2, so 8 bytes are
    // copied and values[2] stays 0; a partial trailing float is ignored.
    values.assign(count, 0.0f);
    const size_t available = std::min(count, data.size() / sizeof(float));
    if (available > 0) std::memcpy(values.data(), data.data(), available * sizeof(float));
}

}  // namespace

void runDecomposeTransformTindra(vantor::Mesh& mesh, Json::Value& coefficients, const std::string& templateFolder,
                                 const HeadPipelineSubtype* subtype) {
    std::vector<cv::Point3f> templateVertices;
    {
        std::istringstream in(readResource(pathJoin(templateFolder, "decomposition/vertices.ply")));
        tesmo::loadModelFromBinPLY(in, &templateVertices, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    const std::vector<cv::Point3f>& targetVertices = mesh.vertices;
    // The fit compares vertex v of the mesh with vertex v of the template, so the two arrays must
    // share vertex order as well as size.
    CHECK(templateVertices.size() == targetVertices.size());

    std::vector<std::string> names;
    {
        std::istringstream in(readResource(pathJoin(templateFolder, "decomposition/list.txt")));
        std::string name;
        while (in >> name) names.push_back(name);
    }
    const int blendshapesCount = static_cast<int>(names.size());
    CHECK(blendshapesCount > 0);
    const size_t vertexCount = templateVertices.size();

    std::vector<std::vector<cv::Point3f>> deltas(names.size());
    for (size_t r = 0; r < names.size(); ++r) {
        std::vector<float> values;
        readFloats(readResource(pathJoin(templateFolder, "decomposition/blendshapes", names[r] + ".bin")), values,
                   3 * vertexCount);
        deltas[r].resize(vertexCount);
        for (size_t v = 0; v < vertexCount; ++v)
            deltas[r][v] = cv::Point3f(values[3 * v], values[3 * v + 1], values[3 * v + 2]);
    }

    std::vector<std::vector<size_t>> lists;
    // The neighbour lists come from the mesh's faces laid over the template positions, which
    // relies on both sharing vertex order.
    computeVerticesNeighborhoods(templateVertices, mesh.faces, lists, 0);

    const int n = blendshapesCount;
    Eigen::MatrixXf A(n, n);
    {
        std::vector<float> values;
        readFloats(readResource(pathJoin(templateFolder, "decomposition/matrixA.bin")), values,
                   static_cast<size_t>(n) * n);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k) A(i, k) = values[static_cast<size_t>(i) * n + k];
    }
    Eigen::VectorXf b = Eigen::VectorXf::Zero(n);
    const std::vector<cv::Point3f>& p = templateVertices;
    const std::vector<cv::Point3f>& m = targetVertices;

    const auto dot = [](const cv::Point3f& a, const cv::Point3f& c) {
        return static_cast<double>(a.x) * c.x + static_cast<double>(a.y) * c.y + static_cast<double>(a.z) * c.z;
    };
    // Each r is handled inside a single range, so each b[r] has one writer; the sum runs in float
    // with each dot product in double.
    vantor::cvParallelFor(cv::Range(0, n), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            float br = b[r];
            for (size_t v = 0; v < vertexCount; ++v) br = static_cast<float>(br + dot(deltas[r][v], m[v] - p[v]));
            b[r] = br;
        }
    });
    // This pass starts from the position term left by the first pass. For each listed neighbour o
    // of v it adds 10 * (d[v] - d[o]) · ((m[v] - m[o]) - (p[v] - p[o])); a pair listed from both
    // ends counts once from each side.
    vantor::cvParallelFor(cv::Range(0, n), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            float br = b[r];
            const std::vector<cv::Point3f>& d = deltas[r];
            for (size_t v = 0; v < vertexCount; ++v) {
                for (size_t o : lists[v]) {
                    const cv::Point3f dd = 10.0f * (d[v] - d[o]);
                    const cv::Point3f diff = (m[v] - m[o]) - (p[v] - p[o]);
                    br = static_cast<float>(br + dot(dd, diff));
                }
            }
            b[r] = br;
        }
    });

    // A is read from the rig rather than built from the deltas, so x is the least-squares fit only
    // when A was made with the same weights 1 and 10 used for b.
    Eigen::LLT<Eigen::MatrixXf> llt(A);
    CHECK(llt.info() == Eigen::Success);
    const Eigen::VectorXf x = llt.solve(b);

    vantor::cvParallelFor(cv::Range(0, static_cast<int>(vertexCount)), [&](const cv::Range& range) {
        for (int v = range.start; v < range.end; ++v) {
            cv::Point3f q = p[v];
            // Each vertex is computed by one range, so threads write disjoint vertices.
            for (int r = 0; r < n; ++r) q += x[r] * deltas[r][v];
            mesh.vertices[v] = q;
        }
    });

    // This is set before the per-name loop, so a blendshape named "BaseM_Morphs.BaseM" would
    // overwrite the 1.0 with its own coefficient.
    if (subtype && *subtype == TINDRA_MALE) coefficients["BaseM_Morphs.BaseM"] = 1.0;
    for (int r = 0; r < n; ++r) coefficients[names[r]] = static_cast<double>(x[r]);
}
