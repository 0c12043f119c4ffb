// The head pipeline entry point: one photo in, one avatar out.
#pragma once

#include <functional>
#include <string>

#include "pipeline/avatar_data.h"
#include "pipeline/head_pipeline_parameters.h"

namespace vantor {

class DnnManager;

// Result codes of runHeadPipelineApp; every other failure leaves it as an exception.
constexpr int kHeadPipelineSuccess = 0;
constexpr int kHeadPipelineImageError = 13;    // empty or unreadable photo, or a wide-character path
constexpr int kHeadPipelineNetworkError = 14;  // the head network could not run
constexpr int kHeadPipelineFaceError = 26;     // no face or no landmarks found

// Runs the pipeline once: reads the photo, writes the avatar into `outputFolder` and/or
// `avatarData` as params.outputMode says, and reports progress (0..1) through
// `progressCallback` on the caller's thread. `serverAddress` is handed to the head
// network stage unchanged (empty: the local network). `dnnManager` is not used.
//
// note: the stages are not part of this build yet. Until they are, the run logs an
// ERROR line and returns kHeadPipelineNetworkError without touching the output folder,
// so no run ever reports success without an avatar.
int runHeadPipelineApp(DnnManager& dnnManager, const InputImageData& input, const HeadPipelineParameters& params,
                       const std::string& outputFolder, const std::string& serverAddress,
                       std::function<void(float)> progressCallback, AvatarData* avatarData);

// The same with the parameters read from the JSON file at `paramsFile`.
int runHeadPipelineApp(DnnManager& dnnManager, const InputImageData& input, const std::string& paramsFile,
                       const std::string& outputFolder, const std::string& serverAddress,
                       std::function<void(float)> progressCallback, AvatarData* avatarData);

}  // namespace vantor
