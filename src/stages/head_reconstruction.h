// The head surface from the head network's geometry image: a grid mesh over the
// cylinder-with-hat layout, optionally capped at the neck, rebuilt by Poisson
// reconstruction and reduced to a face budget, with the layout's UVs and the padded
// texture.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

struct CylinderPipelineParameters;

namespace vantor {

class Mesh;

// Builds `mesh` (normally empty) from `geometry` (CV_32FC1 radial distances, hat rows
// first, one column per sample around the head) and the predicted `texture` (8-bit,
// 3 or 4 channels):
// - one vertex per geometry sample, grid triangles wrapping around horizontally, an
//   apex vertex closing the top, and the top rows smoothed;
// - with `capAndReconstruct`, the neck opening is capped flat and the surface rebuilt
//   by Poisson reconstruction (2 threads) and welded;
// - when `targetFacesCount` is neither 0 nor at least the face count, the mesh is
//   simplified to it, keeping more detail near `weightsCenter`;
// - the layout's UVs and the padded texture (`fillTexture`); with `withNormalMap` the
//   additional texture "normal_map.png".
// `weightsCenter` receives the raw position of the layout's reference sample. When
// given, `capUvPoint` receives a texture position in the bottom fill band and
// `textureRegion` the predicted texture's place in the padded one. A failed cap
// throws ("Check failed: status ").
void reconstructMesh(const cv::Mat& texture, const cv::Mat& geometry, Mesh& mesh, cv::Point2d* capUvPoint,
                     cv::Rect* textureRegion, const CylinderPipelineParameters& parameters, bool fillWithMedian,
                     bool padTo1024, bool capAndReconstruct, size_t targetFacesCount, bool withNormalMap,
                     cv::Point3f& weightsCenter);

// One weight per vertex of `mesh`: `centerWeight` at `center`, falling linearly in the
// squared distance to `farWeight` at `radius` and staying there beyond.
void fillSimplificationWeights(const Mesh& mesh, std::vector<float>& weights, const cv::Point3f& center,
                               float centerWeight, float farWeight, float radius);

}  // namespace vantor
