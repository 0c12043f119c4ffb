// Non-rigid ICP: deforms a template mesh onto a target mesh.
//
// transformTemplateToTargetFast alternates a sparse solve for per-vertex displacements
// (a membrane smoothness term against landmark and closest-point data terms) with a
// parallel matching step that finds, for every template vertex, the nearest target
// surface point and a confidence weight. Stiffness falls geometrically from 10 to
// 0.0005 and the match distance from `initialDistance` to 0.005 over the iterations, so
// the template first follows the landmarks almost rigidly and then clings ever closer
// to the target. The template should already be in the target's frame (similarity).
// Edge lengths in the weights are those of the rest template; lengths are in the
// meshes' units, the schedule's distances assume metres.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <utility>
#include <vector>

class ClosestPointFinder;

// Template vertex i's preset weight is its trust in matching: <= 0 means never matched
// (it only follows its neighbours) and every smoothness link touching it is 30 times
// stiffer. `landmarks` pairs (template position, target position); a landmark acts on
// every template vertex within 0.01 of its template position. The output holds the n
// deformed template vertices. There are iterationsCount + 1 solves and iterationsCount
// matching steps; iterationsCount 0 gives one solve with landmark and smoothness terms
// only. Checks: "templateVerticesPresetMatchesWeights.size() == verticesCount",
// "vertexIndex != neighborIndex", "solver.info() == Eigen::Success" (a template part that
// no landmark or match reaches makes the system singular) or the solver's other checks
// on a solution (sparse_ldlt.h), and "weight > 0.0f" when a
// vertex with a NaN preset weight gets matched. `verbose` logs progress at INFO level.
void transformTemplateToTargetFast(const std::vector<cv::Point3f>& templateVertices,
                                   const std::vector<float>& templateVerticesPresetMatchesWeights,
                                   const std::vector<std::vector<size_t>>& templateFaces,
                                   const std::vector<std::pair<cv::Point3f, cv::Point3f>>& landmarks,
                                   const std::vector<cv::Point3f>& targetVertices,
                                   const std::vector<std::vector<size_t>>& targetFaces,
                                   std::vector<cv::Point3f>& transformedVertices, size_t iterationsCount,
                                   float initialDistance, bool verbose);

// Dense variant with a 3 by 4 affine block per point (template vertices plus the
// landmarks' template positions), pulled towards the landmarks' initial similarity, on
// a fixed schedule of 41 solves (stiffness 10 down to 0.0005, match distance 0.1 down
// to 0.005, serial matching). A failed factorisation or a solution the solver refuses
// (sparse_ldlt.h) doubles the regularisation and retries the iteration; after 30
// doublings the solver's check ends the call, "solver.info() == Eigen::Success" for a
// factorisation (a point whose translation nothing constrains never factorises).
void transformTemplateToTarget(const std::vector<cv::Point3f>& templateVertices,
                               const std::vector<float>& templateVerticesPresetMatchesWeights,
                               const std::vector<std::vector<size_t>>& templateFaces,
                               const std::vector<std::pair<cv::Point3f, cv::Point3f>>& landmarks,
                               const std::vector<cv::Point3f>& targetVertices,
                               const std::vector<std::vector<size_t>>& targetFaces,
                               std::vector<cv::Point3f>& transformedVertices, bool verbose);

// Applies a split affine deformation field: for vertex k and coordinate c the
// displacement is T_c[4k] x + T_c[4k+1] y + T_c[4k+2] z + T_c[4k+3] over the flat
// elements of the single-channel float matrix T_c; coordinates without a matrix get 0.
// At most three matrices, each with at least 4 values per vertex (checked).
void applyTransforms(const std::vector<cv::Point3f>& vertices, const std::vector<cv::Mat>& transforms,
                     std::vector<cv::Point3f>& transformedVertices);

// The matching step of the non-rigid ICP, for a range of template vertices: a vertex
// with preset weight <= 0 is skipped (its entries are left as they are); otherwise its
// match is the closest target point c at distance d and its weight
//     cosine * matchWeight * (1 - d / distanceThreshold) * presetWeight
// when d < distanceThreshold and the cosine between the target face's unit normal and
// the template vertex normal is positive, else 0. Writes only its own range's entries.
class NicpMatchingBody : public cv::ParallelLoopBody {
public:
    NicpMatchingBody(std::vector<cv::Point3f>* matches, std::vector<float>* matchesWeights,
                     const std::vector<float>* templateVerticesPresetMatchesWeights,
                     const std::vector<cv::Point3f>* transformedVertices, const ClosestPointFinder* targetFinder,
                     const std::vector<cv::Point3f>* templateNormals, const std::vector<cv::Point3f>* targetFaceNormals,
                     const float* distanceThreshold, const float* matchWeight)
        : matches(matches),
          matchesWeights(matchesWeights),
          templateVerticesPresetMatchesWeights(templateVerticesPresetMatchesWeights),
          transformedVertices(transformedVertices),
          targetFinder(targetFinder),
          templateNormals(templateNormals),
          targetFaceNormals(targetFaceNormals),
          distanceThreshold(distanceThreshold),
          matchWeight(matchWeight) {}

    void operator()(const cv::Range& range) const override;

private:
    std::vector<cv::Point3f>* matches;
    std::vector<float>* matchesWeights;
    const std::vector<float>* templateVerticesPresetMatchesWeights;
    const std::vector<cv::Point3f>* transformedVertices;
    const ClosestPointFinder* targetFinder;
    const std::vector<cv::Point3f>* templateNormals;
    const std::vector<cv::Point3f>* targetFaceNormals;
    const float* distanceThreshold;
    const float* matchWeight;
};
