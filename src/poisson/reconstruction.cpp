#include "poisson/reconstruction.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/check.h"
#include "poisson/fem_tree.h"
#include "poisson/parameters.h"
#include "poisson/point_stream.h"
#include "poisson/tree_initializer.h"

namespace poisson {

namespace {

using PointPair = std::pair<Point3f, MultiPointStreamData>;
using Stream = InputPointStreamWithData<float, 3, MultiPointStreamData>;
using MemoryStream = MemoryInputPointStreamWithData<float, 3, MultiPointStreamData>;
using TransformedStream = TransformedInputPointStreamWithData<float, 3, MultiPointStreamData>;

std::function<void(Point3f&, MultiPointStreamData&)> pointTransform(const XForm4f& xForm) {
    MultiPointStreamData::Transform normalTransform(xForm);
    return [xForm, normalTransform](Point3f& p, MultiPointStreamData& d) {
        p = applyAffine(xForm, p);
        normalTransform(d);
    };
}

float normalLength(const Point3f& n) { return std::sqrt(((0.f + n[0] * n[0]) + n[1] * n[1]) + n[2] * n[2]); }

// Rejects zero or undefined normals (-1); otherwise normalises them (weight 1), or keeps
// them and weighs by length^Confidence.
float sampleWeight(const Point3f&, MultiPointStreamData& d) {
    float l = normalLength(d.normal());
    if (l == 0 || std::isnan(l)) return -1.f;
    if (Confidence.value > 0) return static_cast<float>(std::pow(l, Confidence.value));
    d.normal() /= l;
    return 1.f;
}

}  // namespace

int Execute(const std::vector<cv::Point3f>& cloud, const std::vector<cv::Point3f>& normals,
            std::vector<cv::Point3f>* vertices, std::vector<std::vector<size_t>>* polygons) {
    // 1. Transform and tree.
    XForm4f xForm = XForm4f::Identity();
    auto tree = std::make_unique<FEMTree>(4096);

    // 2. Conflicting depth settings.
    if (Depth.set && Width.value > 0) {
        std::fprintf(stderr, "[WARNING] Both --%s and --%s set, ignoring --%s\n", Depth.name, Width.name, Width.name);
        Width.value = 0;
    }

    // 3. Samples, and the input as an in-memory stream.
    auto samples = std::make_unique<std::vector<Sample>>();
    auto sampleData = std::make_unique<std::vector<MultiPointStreamData>>();
    XForm4f iXForm;
    {
        std::vector<PointPair> pairs(cloud.size());
        for (size_t i = 0; i < cloud.size(); i++) {
            pairs[i].first = Point3f({cloud[i].x, cloud[i].y, cloud[i].z});
            pairs[i].second.normal() = Point3f({normals[i].x, normals[i].y, normals[i].z});
        }
        MemoryStream memoryStream(pairs.size(), pairs.data());

        // 4. Bounding cube.
        {
            TransformedStream stream(pointTransform(xForm), memoryStream);
            auto box = [&](Point3f& min, Point3f& max) {
                Point3f p;
                MultiPointStreamData d;
                bool first = true;
                while (stream.nextPoint(p, d)) {
                    for (int k = 0; k < 3; k++) {
                        if (first || p[k] < min[k]) min[k] = p[k];
                        if (first || p[k] > max[k]) max[k] = p[k];
                    }
                    first = false;
                }
                stream.reset();
            };
            if (Width.value > 0) {
                Point3f min, max;
                box(min, max);
                xForm = GetBoundingBoxXForm(min, max, Width.value, Scale.value > 0 ? Scale.value : 1.f, Depth.value) *
                        xForm;
            } else if (Scale.value > 0) {
                Point3f min, max;
                box(min, max);
                xForm = GetBoundingBoxXForm(min, max, Scale.value) * xForm;
            }
        }

        // 5. Tree from the samples.
        TransformedStream stream(pointTransform(xForm), memoryStream);
        FEMTreeInitializer<3, float>::Initialize(*tree->spaceRoot, stream, Depth.value, *samples, *sampleData, true,
                                                 tree->nodeAllocator.get(), tree->nodeInitializer(), sampleWeight);
        // 6. Inverse transform. 7. The streams and the copy go out of scope here.
        iXForm = xForm.inverse();
    }

    // 8. Density depth.
    int kernelDepth = KernelDepth.set ? KernelDepth.value : Depth.value - 2;
    if (kernelDepth > Depth.value) {
        std::fprintf(stderr, "[WARNING] %s can't be greater than %s: %d <= %d\n", KernelDepth.name, Depth.name,
                     kernelDepth, Depth.value);
        kernelDepth = Depth.value;
    }

    // 9. Renumber. 10. Density. 11. Normal field. 12. Negate it.
    tree->renumberNodes();
    std::unique_ptr<DensityEstimator> density =
        tree->setDensityEstimator(*samples, kernelDepth, SamplesPerNode.value, 1);
    float pointWeightSum = 0;
    std::function<float(float)> bias = [](float) { return 0.f; };
    if (ConfidenceBias.value > 0)
        bias = [](float c) {
            return static_cast<float>(std::log(c) * ConfidenceBias.value / 1.3862943611198906);
        };
    auto normalField =
        std::make_unique<NormalField>(tree->setNormalField(*samples, *sampleData, density.get(), pointWeightSum, bias));
    const int fieldSize = static_cast<int>(normalField->size());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < fieldSize; i++) (*normalField)[i] *= -1.f;

    // 13. Release what extraction does not need.
    if (!Density.set) density.reset();
    if (DataX.value <= 0 || (!Colors.set && !Normals.set)) sampleData.reset();

    // 14. Trim and grade for the multigrid. 15. Constraints.
    tree->finalizeForMultigrid(FullDepth.value, HasNormalDataFunctor(*normalField), normalField.get(), density.get());
    DenseNodeData<float> constraints = tree->initDenseNodeData();

    // The divergence and screening constraints, the solve and the extraction are not built
    // yet: refuse rather than return an empty mesh as a result.
    (void)vertices;
    (void)polygons;
    (void)iXForm;
    throw std::runtime_error("Poisson reconstruction: the solver and the surface extraction are not available");
}

}  // namespace poisson

namespace vantor {

void computeMesh_cuttingEdge(const std::vector<cv::Point3f>& cloud, const std::vector<cv::Point3f>& normals,
                             std::vector<cv::Point3f>* vertices, std::vector<std::vector<size_t>>* polygons,
                             int threads) {
    CHECK_EQ(cloud.size(), normals.size());
    if (cloud.empty()) throw std::invalid_argument("computeMesh_cuttingEdge: the point cloud is empty");
    bool extent = false;
    for (size_t i = 0; i < cloud.size(); i++) {
        const cv::Point3f& p = cloud[i];
        const cv::Point3f& n = normals[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            throw std::invalid_argument("computeMesh_cuttingEdge: point " + std::to_string(i) +
                                        " has a non-finite coordinate");
        if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z))
            throw std::invalid_argument("computeMesh_cuttingEdge: normal " + std::to_string(i) +
                                        " has a non-finite component");
        if (p != cloud[0]) extent = true;
    }
    if (!extent) throw std::invalid_argument("computeMesh_cuttingEdge: all points coincide");

    const int openCVThreads = cv::getNumThreads();
    if (threads >= 1) omp_set_num_threads(threads);
    poisson::PointWeight.value = 2.0f;
    // The thread count is handed back to OpenCV's on every path out.
    struct RestoreThreads {
        int threads, openCVThreads;
        ~RestoreThreads() {
            if (threads >= 1) omp_set_num_threads(openCVThreads);
        }
    } restore{threads, openCVThreads};
    poisson::Execute(cloud, normals, vertices, polygons);
}

}  // namespace vantor
