// Screened Poisson surface reconstruction: the only entry of the module.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

// Reconstructs a triangle mesh from oriented points (positions `cloud`, one normal per
// position in `normals`; normals need not be unit length, zero-length ones are dropped).
// `vertices` is overwritten and `polygons` cleared and refilled, in the coordinates of
// `cloud`. `threads` >= 1 sets the OpenMP thread count for the run and afterwards sets it to
// OpenCV's thread count; values < 1 leave it alone.
//
// Refused (thrown before anything changes): differing sizes (check layer, "cloud.size() ==
// normals.size()"), an empty cloud, a non-finite coordinate or normal component, and
// points that all coincide (std::invalid_argument).
void computeMesh_cuttingEdge(const std::vector<cv::Point3f>& cloud, const std::vector<cv::Point3f>& normals,
                             std::vector<cv::Point3f>* vertices, std::vector<std::vector<size_t>>* polygons,
                             int threads);

}  // namespace vantor

#include <memory>

#include "poisson/evaluation.h"
#include "poisson/fem_tree.h"
#include "poisson/geometry.h"
#include "poisson/mesh_store.h"

namespace poisson {

// The solved implicit function of one run: above the iso-value inside the surface, below
// it outside.
struct ImplicitSurface {
    std::unique_ptr<FEMTree> tree;
    DenseNodeData<float> solution;
    float isoValue = 0;
    XForm4f xForm;         // input coordinates to the unit cube
    XForm4f inverseXForm;  // and back

    // Value of the function at a point given in input coordinates (one thread).
    float value(const cv::Point3f& p) const;

private:
    mutable std::unique_ptr<_MultiThreadedEvaluator> evaluator_;
};

// The driver up to the iso-value: transform, tree, density and normal field, constraints,
// solve and the weighted mean of the solution at the samples.
ImplicitSurface ReconstructImplicit(const std::vector<cv::Point3f>& cloud, const std::vector<cv::Point3f>& normals);

// Copies a filled mesh store into the caller's arrays: vertices (in-core, then out-of-core)
// mapped back by the affine inverse transform; polygons cleared and refilled, an
// out-of-core index i becoming (in-core count + i). Either output may be null.
void ReadMeshStore(CoredMeshData& mesh, const XForm4f& inverseXForm, std::vector<cv::Point3f>* vertices,
                   std::vector<std::vector<size_t>>* polygons);

// The reconstruction driver: runs the stages in order and fills the two outputs. Assumes
// equally long, validated inputs. Returns 1.
int Execute(const std::vector<cv::Point3f>& cloud, const std::vector<cv::Point3f>& normals,
            std::vector<cv::Point3f>* vertices, std::vector<std::vector<size_t>>* polygons);

}  // namespace poisson
