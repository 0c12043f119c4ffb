/*
 * Turns validated oriented points into a polygon mesh in the input's coordinates.
 * computeMesh_cuttingEdge checks the inputs, sets the OpenMP thread count and screening weight,
 * and calls Execute, which chains ReconstructImplicit and ExtractMesh. ReconstructImplicit maps
 * the points into the tree's space by xForm, builds the FEMTree and its samples, turns sample
 * normals into constraints, solves, and takes the iso-value from the solution at the samples.
 * ReadMeshStore then maps extracted vertices back by inverseXForm. Settings come from shared
 * parameter objects, two of which (Width, PointWeight) are written here.
 */
#include "poisson/reconstruction.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/check.h"
#include "poisson/evaluation.h"
#include "poisson/iso_surface.h"
#include "poisson/fem_integrator.h"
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

// Builds the per-point callback for TransformedStream: positions go through the affine map, and
// the point data through a MultiPointStreamData::Transform built once from the same matrix; both
// are captured by value, so the callback does not depend on xForm staying alive.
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
    // With Confidence > 0 the normal is left unscaled and the weight grows with its length: length
    // 2 gives weight 2 with Confidence 1 and 4 with Confidence 2.
    if (Confidence.value > 0) return static_cast<float>(std::pow(l, Confidence.value));
    d.normal() /= l;
    return 1.f;
}

}  // namespace

ImplicitSurface ReconstructImplicit(const std::vector<cv::Point3f>& cloud, const std::vector<cv::Point3f>& normals) {
    // 1. Transform and tree.
    XForm4f xForm = XForm4f::Identity();
    auto tree = std::make_unique<FEMTree>(4096);

    // 2. Conflicting depth settings.
    if (Depth.set && Width.value > 0) {
        std::fprintf(stderr, "[WARNING] Both --%s and --%s set, ignoring --%s\n", Depth.name, Width.name, Width.name);
        // The change is written into the Width parameter itself, not a local copy.
        Width.value = 0;
    }

    // 3. Samples, and the input as an in-memory stream.
    auto samples = std::make_unique<std::vector<Sample>>();
    auto sampleData = std::make_unique<std::vector<MultiPointStreamData>>();
    XForm4f iXForm;
    {
        // normals[i] is read for every cloud index, so normals must be at least as long as cloud,
        // which computeMesh_cuttingEdge checks.
        std::vector<PointPair> pairs(cloud.size());
        for (size_t i = 0; i < cloud.size(); i++) {
            pairs[i].first = Point3f({cloud[i].x, cloud[i].y, cloud[i].z});
            pairs[i].second.normal() = Point3f({normals[i].x, normals[i].y, normals[i].z});
        }
        // The stream is given a pointer into pairs, so pairs lives for the whole block in which
        // the streams are used.
        MemoryStream memoryStream(pairs.size(), pairs.data());

        // 4. Bounding cube.
        {
            TransformedStream stream(pointTransform(xForm), memoryStream);
            auto box = [&](Point3f& min, Point3f& max) {
                Point3f p;
                MultiPointStreamData d;
                bool first = true;
                // The first point sets both corners and later ones only widen them: (1,5,2) then
                // (3,0,2) give min (1,0,2) and max (3,5,2). xForm is still the identity here, so
                // this is the box in input coordinates.
                while (stream.nextPoint(p, d)) {
                    for (int k = 0; k < 3; k++) {
                        if (first || p[k] < min[k]) min[k] = p[k];
                        if (first || p[k] > max[k]) max[k] = p[k];
                    }
                    first = false;
                }
                stream.reset();
            };
            // Width > 0 takes precedence and uses Scale (1 when unset) with Depth; otherwise Scale
            // > 0 alone sets the cube; with neither, xForm stays the identity. Left-multiplying
            // applies the new map after the current one.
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
        // Inserts each transformed point down to Depth, calling sampleWeight on it first, which
        // may rescale its normal before it is stored in sampleData.
        FEMTreeInitializer<3, float>::Initialize(*tree->spaceRoot, stream, Depth.value, *samples, *sampleData, true,
                                                 tree->nodeAllocator.get(), tree->nodeInitializer(), sampleWeight);
        // 6. Inverse transform. 7. The streams and the copy go out of scope here.
        iXForm = xForm.inverse();
    }

    // 8. Density depth.
    int kernelDepth = KernelDepth.set ? KernelDepth.value : Depth.value - 2;
    // KernelDepth defaults to two levels above Depth (Depth 8 gives 6); an explicit value deeper
    // than Depth is lowered to Depth.
    if (kernelDepth > Depth.value) {
        std::fprintf(stderr, "[WARNING] %s can't be greater than %s: %d <= %d\n", KernelDepth.name, Depth.name,
                     kernelDepth, Depth.value);
        kernelDepth = Depth.value;
    }

    // 9. Renumber. 10. Density. 11. Normal field. 12. Negate it.
    tree->renumberNodes();
    std::unique_ptr<DensityEstimator> density =
        tree->setDensityEstimator(*samples, kernelDepth, SamplesPerNode.value, 1);
    // Filled through the reference by setNormalField and used to scale the screening weight.
    float pointWeightSum = 0;
    // The bias is zero unless ConfidenceBias > 0; then it is a scaled log of its argument, so an
    // argument of 1 still gives 0.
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
    // Nothing later in this function reads sampleData, so it is kept only when DataX > 0 and
    // colors or normals are requested.
    if (DataX.value <= 0 || (!Colors.set && !Normals.set)) sampleData.reset();

    // 14. Trim and grade for the multigrid. 15. Constraints.
    tree->finalizeForMultigrid(FullDepth.value, HasNormalDataFunctor(*normalField), normalField.get(), density.get());
    DenseNodeData<float> constraints = tree->initDenseNodeData();

    // 16. Divergence of the (negated) normal field. 17. Release the field.
    {
        FEMIntegrator::Constraint<5, 1, 7, 0, 3> F;
        F.weights[0][4][0] = F.weights[1][2][0] = F.weights[2][1][0] = 1.0;
        tree->_addFEMConstraints(F, *normalField, constraints.data(), Depth.value);
    }
    normalField.reset();

    // 18. Screening: pull the function towards 0.5 at the samples.
    std::unique_ptr<ApproximatePointInterpolationInfo> interpolation;
    // Screening runs only with PointWeight > 0; exact interpolation is refused with a logic_error
    // before any interpolation data is built.
    if (PointWeight.value > 0) {
        if (ExactInterpolation.set)
            throw std::logic_error("Poisson reconstruction: exact interpolation is not supported");
        // PointWeight 2 (as computeMesh_cuttingEdge sets) and a weight sum of 150 give 300, used
        // both as the dual constraint weight and as the system weight.
        const float w = PointWeight.value * pointWeightSum;
        ConstraintDual constraintDual{0.5f, w};
        interpolation = std::make_unique<ApproximatePointInterpolationInfo>(
            tree->_densifyInterpolationInfoAndSetDualConstraints(*samples, constraintDual, 1), true, constraintDual,
            SystemDual{w});
        tree->addInterpolationConstraints(constraints, Depth.value, *interpolation);
    }

    // 19. Solve.
    FEMTree::SolverInfo solverInfo;
    solverInfo.iters = Iters.value;
    solverInfo.cgAccuracy = CGSolverAccuracy.value;
    solverInfo.verbose = Verbose.set;
    solverInfo.showResidual = ShowResidual.set;
    // solveSystem throws a logic_error unless this is 0.
    solverInfo.baseDepth = BaseDepth.value;
    solverInfo.baseVCycles = BaseVCycles.value;
    FEMIntegrator::System<5, 1> F({0.0, 1.0});
    ImplicitSurface surface;
    surface.solution = tree->solveSystem(F, constraints, Depth.value, solverInfo, interpolation.get());
    interpolation.reset();
    constraints = DenseNodeData<float>();

    // 20. Iso-value: the weighted mean of the solution at the merged samples, one slot per
    // sample and summed in index order so that it does not depend on the thread count.
    {
        const int threads = omp_get_max_threads();
        // One evaluator slot per possible thread; each iteration uses the slot of its own thread
        // number.
        _MultiThreadedEvaluator evaluator(*tree, surface.solution, threads);
        const int n = static_cast<int>(samples->size());
        std::vector<double> valueSums(n, 0.0), weightSums(n, 0.0);
#pragma omp parallel for schedule(static)
        for (int j = 0; j < n; j++) {
            const Sample& s = (*samples)[j];
            const float w = s.sample.weight;
            if (w > 0) {
                weightSums[j] += w;
                // The sample holds a weighted position sum, so dividing by its weight gives the
                // mean position: sum (2,4,6) with weight 2 gives (1,2,3).
                const Point3f p = s.sample.weightedSum / w;
                valueSums[j] += w * evaluator.pointValue(p, omp_get_thread_num(), s.node);
            }
        }
        double valueSum = 0, weightSum = 0;
        for (int j = 0; j < n; j++) {
            valueSum += valueSums[j];
            weightSum += weightSums[j];
        }
        // If no sample has positive weight, both sums are 0 and the iso-value is NaN.
        surface.isoValue = static_cast<float>(valueSum / weightSum);
    }
    samples.reset();
    surface.tree = std::move(tree);
    surface.xForm = xForm;
    surface.inverseXForm = iXForm;
    return surface;
}

float ImplicitSurface::value(const cv::Point3f& p) const {
    // Built on the first call and reused; being mutable it can be created inside this const
    // method, with one slot, so every call uses slot 0.
    if (!evaluator_) evaluator_ = std::make_unique<_MultiThreadedEvaluator>(*tree, solution, 1);
    return evaluator_->pointValue(applyAffine(xForm, Point3f({p.x, p.y, p.z})), 0, nullptr);
}

void ReadMeshStore(CoredMeshData& mesh, const XForm4f& inverseXForm, std::vector<cv::Point3f>* vertices,
                   std::vector<std::vector<size_t>>* polygons) {
    mesh.resetIterator();
    const int polygonCount = mesh.polygonCount();
    const int inCore = static_cast<int>(mesh.inCorePoints.size());
    const int outOfCore = mesh.outOfCorePointCount();
    if (vertices) {
        vertices->resize(static_cast<size_t>(inCore) + outOfCore);
        auto put = [&](size_t k, const Point3f& p) {
            Point3f q = applyAffine(inverseXForm, p);
            (*vertices)[k] = cv::Point3f(q[0], q[1], q[2]);
        };
        for (int k = 0; k < inCore; k++) put(k, mesh.inCorePoints[k].point);
        PlyVertexWithData v;
        // Stops early if the store yields fewer out-of-core points than it counted; those slots
        // keep cv::Point3f's default value.
        for (int k = 0; k < outOfCore && mesh.nextOutOfCorePoint(v); k++) put(static_cast<size_t>(inCore) + k, v.point);
    }
    if (polygons) {
        polygons->clear();
        polygons->resize(polygonCount);
        std::vector<CoredVertexIndex> polygon;
        for (int p = 0; p < polygonCount; p++) {
            mesh.nextPolygon(polygon);
            std::vector<size_t>& out = (*polygons)[p];
            out.resize(polygon.size());
            for (size_t k = 0; k < polygon.size(); k++)
                out[k] = static_cast<size_t>(polygon[k].inCore ? polygon[k].index : inCore + polygon[k].index);
        }
    }
}

void ExtractMesh(std::vector<cv::Point3f>* vertices, std::vector<std::vector<size_t>>* polygons, const FEMTree& tree,
                 const DenseNodeData<float>& solution, float isoValue, const XForm4f& inverseXForm) {
    CoredVectorMeshData mesh;
    // The output vertex keeps only the position.
    const IsoSurfaceExtractor::VertexFiller filler = [](PlyVertexWithData& v, const Point3f& p, float, float) {
        v.point = p;
    };
    IsoSurfaceExtractor::Extract(tree, nullptr, solution, isoValue, mesh, filler, !LinearFit.set, !NonManifold.set,
                                 PolygonMesh.set, false);
    ReadMeshStore(mesh, inverseXForm, vertices, polygons);
}

int Execute(const std::vector<cv::Point3f>& cloud, const std::vector<cv::Point3f>& normals,
            std::vector<cv::Point3f>* vertices, std::vector<std::vector<size_t>>* polygons) {
    ImplicitSurface surface = ReconstructImplicit(cloud, normals);
    ExtractMesh(vertices, polygons, *surface.tree, surface.solution, surface.isoValue, surface.inverseXForm);
    return 1;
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
        // extent turns true once any point differs from the first, so a single point or
        // all-identical points are rejected below.
        if (p != cloud[0]) extent = true;
    }
    if (!extent) throw std::invalid_argument("computeMesh_cuttingEdge: all points coincide");

    // Read before anything changes; on exit this OpenCV count, not the previous OpenMP count, is
    // what gets set.
    const int openCVThreads = cv::getNumThreads();
    if (threads >= 1) omp_set_num_threads(threads);
    // Written into the shared parameter, so it remains 2 after this call returns.
    poisson::PointWeight.value = 2.0f;
    // The thread count is handed back to OpenCV's on every path out.
    struct RestoreThreads {
        int threads, openCVThreads;
        ~RestoreThreads() {
            // Runs on normal return and when Execute throws; with threads < 1 nothing was changed,
            // so nothing is set back.
            if (threads >= 1) omp_set_num_threads(openCVThreads);
        }
    } restore{threads, openCVThreads};
    poisson::Execute(cloud, normals, vertices, polygons);
}

}  // namespace vantor
