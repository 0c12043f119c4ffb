// The avatar parameters: everything a caller of the head pipeline can choose for one
// avatar, their defaults per pipeline subtype, and the parameters JSON reader.
//
// The record is written by its constructor, the JSON reader and the front end, and is
// read-only once the pipeline starts (several threads then read it without locks).
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/pipeline_config.h"

// Constants of the cylinder-with-hat parametrisation in which the head network
// predicts its textures and geometry images. Nothing changes them after construction.
//
// The 256 x 256 geometry image holds hatRings x hatPointsPerRing hat samples followed
// by cylinderRings x cylinderPointsPerRing cylinder samples (65536 in all).
struct CylinderPipelineParameters {
    CylinderPipelineParameters();

    cv::Scalar neutralGray;                        // (127, 127, 127, 127); no stage reads it
    cv::Scalar neutralGrayOpaque;                  // (127, 127, 127, 255); no stage reads it
    int inputImageShortSide;                       // 960: shorter side of the photo after scaling
    int topSmoothRings;                            // 5: hat rings from the pole smoothed by the reconstruction
    int topSmoothIterations;                       // 300: Laplacian iterations for that region
    int extraOffset;                               // -50; no stage reads it
    int extraCount;                                // 2576; no stage reads it
    double extraScale;                             // 10.0; no stage reads it
    cv::Size roiImageSize;                         // 512 x 512: face region image given to the networks
    cv::Size cylinderWithHatTextureImageSize;      // 512 x 512: predicted textures and hair masks
    cv::Size cylinderWithHatGeometryImageSize;     // 256 x 256: predicted geometry images
    cv::Point3f parametrizationCenter;             // (0, -0.1, 0.05): centre of the cylinder axis and the hat
    int cylinderPointsPerRing;                     // 256
    int cylinderRings;                             // 206
    int hatPointsPerRing;                          // 256
    int hatRings;                                  // 50: a quarter circle of latitude from the top
    // Ring q (from 0) of the cylinder lies at y = cylinderBottomY +
    // (cylinderTopY - cylinderBottomY) * (q + 1) / cylinderRings.
    float cylinderBottomY;                         // -0.1: where the hat joins the cylinder
    float cylinderTopY;                            // 0.25: at the neck
    cv::Point2f referencePixel;                    // (128, 120): geometry-image pixel (column, row) of the reference point
    float simplificationWeightRadius;              // 0.1: falloff radius around the reference point
    int uvMappingPixels;                           // 64: vertical offset (texture pixels) of every UV row
    float uvMappingFraction;                       // 0.1875: horizontal offset and seam band, as a fraction of the width
};

// Everything a caller of the head pipeline can choose for one avatar. Colours are
// (blue, green, red, 0); a colour with NaN components means "measure it" or "skip the
// step". Sizes are width x height in pixels; 0 x 0 keeps the natural size.
class HeadPipelineParameters {
public:
    // Reads the parameters file at `path` with initParams(path, true); when that fails
    // (empty path included) the defaults of "bust/static" apply. Never throws for a bad
    // or missing file.
    explicit HeadPipelineParameters(const std::string& path);
    // The same from a stream.
    explicit HeadPipelineParameters(std::istream& in);

    // Writes `subtype` and the default of every field that has one. Leaves
    // cylinderPipelineParameters, the three name lists and every shapeModifications
    // entry other than the one subtype 8 sets untouched.
    void initDefaultParams(HeadPipelineSubtype subtype);

    // The parameters JSON reader. The subtype always comes from the file (empty or
    // unknown names give "bust/static"); with applyDefaults that subtype's defaults are
    // applied before the file's other keys. Lists are appended to, never cleared.
    // False, with the record unchanged, for an empty path, a null stream, a file that is
    // not a regular one or cannot be opened (checkRegularFile, utils/file_system.h: a
    // FIFO or a device is never opened), or invalid JSON; false, keeping the changes already made, when reading stops
    // on an error. Names that would leave their base folder (absolute, or with a ".."
    // component) are refused with an ERROR line and skipped. So is every value of the
    // wrong JSON type ("Wrong type of field: <key path>, expected type: <form> (found
    // <what>)"), which leaves its field as it was: a name list ("model_info" and
    // "additional_textures" too) or a shape-modification weight (loadNameLists,
    // loadWeights), a text or switch at the top, an "avatar_modifications" that is no
    // object, and a switch, colour, size or count inside it (a count must be above 0).
    // When every watermark name of the file is refused or of the wrong type and the
    // list stays empty, withWatermarks is cleared: the default watermark is stamped only
    // when no name was given.
    bool initParams(const std::string& path, bool applyDefaults);
    bool initParams(std::istream* in, bool applyDefaults);

    CylinderPipelineParameters cylinderPipelineParameters;
    HeadPipelineSubtype subtype = BUST_STATIC;

    // Requests for "model.json".
    bool modelInfoGender = false;
    bool modelInfoRace = false;
    bool modelInfoAge = false;
    bool modelInfoHairColor = false;
    bool modelInfoPredictHaircut = false;
    bool modelInfoSkinColor = false;
    bool modelInfoEyeScleraColor = false;
    bool modelInfoEyeIrisColor = false;
    bool modelInfoFacialLandmarks68 = false;

    // Avatar modifications.
    bool removeSmile = false;
    bool removeGlasses = false;
    bool removeStubble = false;
    bool enhanceLighting = false;              // relight the portrait before the head network
    bool curvedBottom = false;                 // curved neck at the bottom of the bust
    bool slightlyCartoonishTexture = false;
    bool parametricEyesTexture = false;        // first scheme; default true for "uma2/male" and "uma2/female"
    bool addGlare = false;                     // first scheme only
    bool addEyelidShadow = false;              // first scheme only
    bool parametricEyesTextureV2 = false;      // second scheme

    cv::Scalar eyeScleraColor;
    cv::Scalar eyeIrisColor;
    cv::Scalar hairColor;                      // given to the head network instead of the measured colour
    cv::Scalar teethColor;                     // painted into the teeth area

    cv::Size textureSize;                      // final texture size; 0 x 0 keeps it (at most 4096 x 4096)
    cv::Size generatedHaircutTextureSize;      // at most 4096 x 4096
    size_t generatedHaircutFacesCount = 5000;  // faces of the simplified generated haircut

    bool allowModifyNeck = true;               // negative regularisation weights of the fitted mesh become 0
    bool allowModifyVertices = true;           // handed to the skeleton decomposition of "uma2"
    bool withWatermarks = false;
    std::vector<std::string> watermarks;       // empty with withWatermarks: the default watermark

    // Extra texture maps.
    bool lipsMask = false;                     // "lips_mask.png"
    bool metallicMap = false;                  // "metallic_map.jpg"
    bool roughnessMap = false;                 // "roughness_map.jpg"
    bool normalMap = false;                    // made by the mesh reconstruction

    // Haircut names below "haircuts" (may hold sub-folders); "base/generated" asks for
    // the generated haircut.
    std::vector<std::string> haircuts;
    std::vector<std::string> blendshapes;      // blendshape set names to create
    // Shape name (a resource path below "shape_modifications") to blend weight.
    std::map<std::string, float> shapeModifications;

    MeshFormat outputMeshFormat = MESH_FORMAT_PLY;  // glb for "corvale/corvale_unified"
    // 0: write the files only; 1: write the files and fill the in-memory result when
    // the caller passes one; 2: fill the in-memory result only, touch no files.
    int outputMode = 1;
    bool encryptOutputFiles = false;
    bool saveHaircutMeshes = false;
    size_t reconstructionFacesCount = 45000;   // faces of the simplified reconstructed head
    bool cutAndCapBottom = true;               // cut the reconstruction at its bottom and cap the hole
    bool addSkeleton = false;                  // compute the skeleton and write it as glTF
    bool saveLodTexture = true;                // "model.jpg" in the level-of-detail folder (not for fbx)
    float yRotationThreshold = 14.0f;          // degrees of head yaw above which the rotation network is used
};
