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

// Runs the pipeline once: takes the photo (`input` is a sink: a photo moved in is
// released once its working copy is made), writes the avatar into `outputFolder` and/or
// `avatarData` as params.outputMode says, and reports progress (0..1) through
// `progressCallback` on the caller's thread. `serverAddress` is handed to the head
// network stage unchanged (empty: the local network). `dnnManager` is not used.
// `beforeFirstFile`, when given, is called once on the caller's thread right before the
// first file or folder is created in `outputFolder` (never when the run writes none),
// so that the caller can prepare the folder then; an exception it throws ends the run.
//
// The stages, in order: the photo intake (13), the output folder (created when missing,
// unless outputMode is 2), the resize to a shorter side of 960 and the conversion to
// sRGB, the face stage (26 when it fails, after the ERROR line "Face stage failed on the
// photo <input.imageFilename>: " and the cause, such as "no usable face (no face was
// found; ...)"; a WARNING line when the photo's face has fewer pixels than the networks
// take in), the subtype, the head prediction (14 when the head network cannot run), the
// head reconstruction, the template stage, the avatar's finishing and the outputs. Files
// already written stay when a later stage fails.
// A params.subtype outside the subtype table fails a check before anything is done, and
// so does a request for fbx files (params.outputMeshFormat fbx, outputMode not 2) when
// no FBX writer is registered: the host calls vantor::registerFbxModelSaver()
// (fbx/fbx_export.h) once before such a run ("No FBX writer is registered: call
// vantor::registerFbxModelSaver() before asking the pipeline for fbx files").
int runHeadPipelineApp(DnnManager& dnnManager, InputImageData input, const HeadPipelineParameters& params,
                       const std::string& outputFolder, const std::string& serverAddress,
                       std::function<void(float)> progressCallback, AvatarData* avatarData,
                       std::function<void()> beforeFirstFile = nullptr);

// The same with the parameters read from the JSON file at `paramsFile`.
int runHeadPipelineApp(DnnManager& dnnManager, InputImageData input, const std::string& paramsFile,
                       const std::string& outputFolder, const std::string& serverAddress,
                       std::function<void(float)> progressCallback, AvatarData* avatarData);

}  // namespace vantor
