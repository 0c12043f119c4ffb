// The state of one head pipeline run, shared by the driver's stage groups. Internal to
// the driver: runHeadPipelineApp makes one on its stack, hands it to each stage group
// in turn and drops it when it returns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/core.hpp>

#include "core/pipeline_config.h"
#include "core/pose_rt.h"
#include "mesh/mesh.h"
#include "pipeline/avatar_data.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "stages/generated_haircut.h"
#include "texture/additional_textures.h"
#include "texture/texture_repacker.h"

class DANV2Inference;
class FaceDetectorCNN;

namespace vantor {

// Set name -> blendshape name -> one offset per head vertex (displacement from the vertex).
using BlendshapeSets = std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>;

struct HeadPipelineRun {
    HeadPipelineRun(const HeadPipelineParameters& parameters, const std::string& outputFolder,
                    const std::string& inferenceServer, std::function<void(float)> progressCallback,
                    AvatarData* avatarData)
        : params(parameters),
          inferenceServer(inferenceServer),
          avatar(avatarData),
          writeFiles(parameters.outputMode != 2),
          fillAvatarData(avatarData != nullptr && parameters.outputMode != 0),
          progressCallback(std::move(progressCallback)),
          outputFolder_(outputFolder) {}
    HeadPipelineRun(const HeadPipelineRun&) = delete;
    HeadPipelineRun& operator=(const HeadPipelineRun&) = delete;

    void progress(float value) { progressCallback(value); }

    // The output folder, for a stage about to create a file or folder in it. The first
    // call runs beforeFirstFile (once), so that the caller can prepare the folder (the
    // command line empties it there) and a run that ends before its first file leaves
    // the folder as it was. Call it right before writing, never to only look at the path.
    const std::string& outputFolderForWriting() {
        if (!filesStarted_) {
            if (beforeFirstFile) beforeFirstFile();
            filesStarted_ = true;
        }
        return outputFolder_;
    }

    // The call.
    const HeadPipelineParameters& params;
    const std::string inferenceServer;
    AvatarData* const avatar;
    const bool writeFiles;      // outputMode is not 2
    const bool fillAvatarData;  // an AvatarData was given and outputMode is not 0
    const std::function<void(float)> progressCallback;  // on the caller's thread only
    std::function<void()> beforeFirstFile;               // see outputFolderForWriting; may be empty

    // Photo intake and face stage.
    cv::Size inputPhotoSize;              // the photo as given, before the working resize (empty: as `photo`)
    cv::Mat photo;                        // 8-bit BGR, shorter side 960, sRGB
    std::vector<cv::Point2f> landmarks;   // the 68 photo landmarks
    cv::Mat roi;                          // CV_8UC3, the network ROI
    cv::Mat outsidePhotoMask;             // CV_8UC1 in the ROI, only with enhance_lighting
    cv::Mat photoToRoi;                   // 2 x 3 similarity
    DANV2Inference* landmarkDetector = nullptr;  // owned by the driver, alive for the whole run
    FaceDetectorCNN* faceDetector = nullptr;
    Json::Value modelInfo;                // becomes "model.json" and AvatarData::info

    // Subtype.
    HeadPipelineSubtype subtype = BUST_STATIC;  // resolved ("tindra/auto" settled)
    std::string templateFolder;                  // "templates" joined with the subtype's name
    std::unique_ptr<HeadPipelineInternalParameters> internal;

    // Hair analysis and head prediction.
    std::vector<std::string> haircuts;    // working list, without the generated haircut
    bool generatedHaircutRequested = false;
    std::string generatedHaircutName;
    bool templateStage = false;           // fitTemplate, mergeWithTemplate or haircuts to place
    std::string predictedHaircutName;
    std::map<std::string, float> haircutScores;
    cv::Scalar hairColor;
    bool hairless = false;
    cv::Mat hairTexture, fullGeometry, baldTexture, baldGeometry, hairMask, haircutMask;
    cv::Mat texture, geometryImage;       // chosen for the reconstruction

    // Head reconstruction and bust finishing.
    Mesh head{std::string()};
    cv::Point2d reconstructionPoint;
    cv::Rect reconstructionRect;
    cv::Point3f reconstructionPoint3d;
    Mesh generatedHaircut{std::string()};
    bool eyeRecoloringWanted = false;
    bool skinColorWanted = false;
    cv::Scalar irisColor, scleraColor, skinColor;

    // Template stage and avatar finishing.
    Mesh fittedTemplate{std::string()};            // the fitted full template; kept on the merge path
    std::vector<cv::Point3f> templateVertices;     // the full template as stored (same order as the fit)
    // The fitted template's vertices right after the fit (fitting path, with the generated
    // haircut), or regularised in the viewing frame (merge path, for the levels of detail
    // and the skeleton); empty otherwise.
    std::vector<cv::Point3f> fittedTemplateVertices;
    std::vector<size_t> reindexation;              // per template vertex, its first coincident twin
    PoseRT viewingPose;                            // head frame -> viewing frame, when the head moved there
    TextureRepacker textureRepacker;               // the merge path's repacking; empty when none ran
    BlendshapeSets blendshapes;
    std::vector<std::string> producedHaircuts;
    // The template's extra textures, recoloured by the template stage, and the rig fitted to
    // the head ("bones.bin"; empty when none was fitted). Both are written with the outputs,
    // so that a stage failing before then leaves the output folder as it was.
    std::vector<RecoloredMap> templateMaps;
    std::string bonesFile;

private:
    const std::string outputFolder_;
    bool filesStarted_ = false;  // beforeFirstFile has run

public:
    // Declared last so that it is destroyed first: its destructor joins the haircut
    // thread before any of the images and meshes above that it uses go away, whichever
    // way the run ends.
    std::unique_ptr<GeneratedHaircutThread> haircutThread;
};

}  // namespace vantor
