// The steps of avatar finishing, each on the run's state. Internal to the driver:
// finishAvatar calls them in order; tests call them one by one.
#pragma once

#include "core/pipeline_config.h"

namespace vantor {

struct HeadPipelineRun;
struct LipsLandmarkDetectors;

// Avatar finishing with the given detectors for the lips mask's rendering (the
// resource-loaded ones in finishAvatar).
void finishAvatar(HeadPipelineRun& run, const LipsLandmarkDetectors& lipsDetectors);

// Which decomposition a fitted head gets: the skeleton for the requested uma2 subtypes,
// blendshape coefficients for the resolved tindra ones, none otherwise.
enum class Decomposition { None, Skeleton, Coefficients };
Decomposition decompositionFor(HeadPipelineSubtype requested, HeadPipelineSubtype resolved);

// Runs the decomposition that decompositionFor names ("coeffs" of the model information
// for the coefficients, "bones.bin" in the output folder for the skeleton); WARNING
// "There is no decomposition for this subtype" when none.
void decomposeFittedHead(HeadPipelineRun& run);

// Recolours the eyes of the head texture with the first or the second parametric scheme.
void recolorAvatarEyes(HeadPipelineRun& run);

// Creates every requested blendshape set into run.blendshapes. A set whose name would
// leave "blendshapes" is skipped with an ERROR line; a set whose "vertices.ply" is
// missing or damaged, or whose creation throws, is skipped with ERROR "Can't create
// blendshapes set from folder: ", its folder and the cause.
void createBlendshapeSets(HeadPipelineRun& run);

// The lips mask as the head's extra texture "lips_mask.png". A missing or damaged
// template mask, or a failure of the computation, leaves the mask out with the ERROR
// line "The lips mask is left out (<cause>)".
void addLipsMask(HeadPipelineRun& run, const LipsLandmarkDetectors& detectors);

// Joins the generated haircut's thread and fits the haircut to the head; a failure of
// either drops the generated haircut with ERROR "Unsuspected error generated haircut
// processing!".
void joinGeneratedHaircut(HeadPipelineRun& run);

}  // namespace vantor
