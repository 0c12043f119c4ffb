#include "driver/bust_finishing.h"

#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/check.h"
#include "geometry/point_set_fitting.h"
#include "mesh/mesh.h"
#include "meshtools/cut_mesh_plane_modifier.h"

namespace vantor {
namespace {

// Quarter turn about x: takes the head frame's y axis onto z, where the plane cut works.
const double kQuarterTurn = 1.5707963267948966;

void rotateAboutX(std::vector<cv::Point3f>& vertices, double angle) {
    const cv::Mat rvec = (cv::Mat_<double>(3, 1) << angle, 0.0, 0.0);
    rotateVertices(vertices, rvec);
}

// Weight of the bend across the neck: 1 - r^3 (4 - 2r) / 4 inside r < 1, a smooth
// 1/r^4 tail outside; both give 0.5 at r = 1.
float bendWeight(float r) {
    double f;
    if (r < 1.f) {
        const float k = 4.f - 2.f * r;
        f = 1.0 - 0.25 * std::pow(static_cast<double>(r), 3.0) * k;
    } else {
        const float k = 6.f * r - 4.f;
        f = 0.25 * k * std::pow(static_cast<double>(r), -5.0);
    }
    return static_cast<float>(std::min(1.0, std::max(0.0, f)));
}

}  // namespace

float cutBustBottom(Mesh& mesh, float cylinderTopY, const cv::Point2d& capUv, int maxAttempts) {
    rotateAboutX(mesh.vertices, kQuarterTurn);
    float t = cylinderTopY - 0.001f;
    bool succeeded = false;
    for (int attempt = 0; attempt < maxAttempts && !succeeded; ++attempt) {
        const float c = 0.0005f - t;
        const float z = findBestCutZ(mesh.vertices, c - 0.0001f, c + 0.0001f);
        t = -z;
        Meshing::CutMeshPlaneModifier::Parameters parameters;
        parameters.cutLevel = z;
        parameters.cutThickness = 0.f;
        parameters.qualityRatio = 0.3;
        parameters.capUv = capUv;
        Meshing::CutMeshPlaneModifier modifier(mesh, parameters, 5.0, 1.5);
        modifier.run();
        succeeded = modifier.cutSucceeded;
    }
    // note: a failed cut leaves the mesh untouched, so turning back restores it.
    rotateAboutX(mesh.vertices, -kQuarterTurn);
    if (!succeeded) {
        throw std::runtime_error("Cutting the bottom of the bust failed after " + std::to_string(maxAttempts) +
                                 " attempts");
    }
    return t;
}

void curveBustBottom(std::vector<cv::Point3f>& vertices, float cutY) {
    const float depth = cutY - 0.15f;
    for (cv::Point3f& v : vertices) {
        const float a = (v.y - 0.15f) / depth;
        if (!(a > 0.f)) {
            continue;
        }
        const float w = bendWeight(std::abs(v.x) / 0.09f);
        const double s = std::min(a, 1.f);
        v.y = static_cast<float>(v.y + 0.05 * s * s * w);
    }
}

void reconstructHead(HeadPipelineRun& /*run*/) {
    throw std::runtime_error("The head reconstruction stage is not part of this build.");
}

}  // namespace vantor
