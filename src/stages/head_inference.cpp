/*
 * Runs the head prediction network, either in this process or through a remote model service, and
 * turns its raw results into the images the head pipeline uses. runHeadPipelineInference fills a
 * RawOutputs in one of two ways. Locally it calls mxnet_predict_head inside a single-thread scope.
 * Remotely, predictRemotely writes the face region, posts it with curl, decodes the answer with a
 * python script and reads back one texture and four float matrices, checking their sizes. Both
 * paths then share the same steps: hair mask processing, multiplier regularisation, and building a
 * colour hair texture from multiplier times hair colour. loadHeadPipelineInferenceData reads
 * previously saved results from a folder instead.
 */
#include "stages/head_inference.h"

#include <chrono>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "utils/output_file.h"
#include "utils/single_thread_scope.h"
#include "cnn/head_prediction_runner.h"
#include "core/check.h"

// The extra macro level expands OpenCV's type macros before CHECK stringises them.
#define STAGE_CHECK(condition) CHECK(condition)
#include "core/filenames.h"
#include "io/text_files.h"
#include "resources/resource_manager.h"
#include "stages/hair_mask_processing.h"
#include "texture/smooth_map_solves.h"
#include "utils/path_join.h"
#include "utils/run_program.h"

namespace vantor {
namespace {

// Returned when the local network run reports -1; nothing has been assigned to the outputs at that
// point.
constexpr int kNetworkFailure = 14;
// Scale handed to processPredictedHair when deriving the haircut mask.
constexpr float kHairMaskScale = 1.05f;

// Elapsed steady-clock time in seconds, used only for the timing log entries.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes `values` times `factor` as an 8-bit image (saturated).
void writeScaled(const std::string& path, const cv::Mat& values, double factor) {
    // convertTo multiplies by `factor` and saturates to 0..255. A 0..1 mask with factor 255 spans
    // the full byte range, e.g. 0.4 becomes 102. Multipliers with 127.5 reach 255 at 2.0.
    cv::Mat bytes;
    values.convertTo(bytes, CV_8U, factor);
    writeImageAtomically(path, bytes);
}

// Unprocessed results of either inference path; every field is filled before the post-processing
// reads it.
struct RawOutputs {
    cv::Mat baldTexture, baldGeometry, fullGeometry, blendingMask, hairMultipliers;
};

// The remote model service: posts the face region with curl and decodes the answer
// with the decoding script. Every file goes to `outputFolder`.
void predictRemotely(const cv::Mat& faceRegion, const cv::Size& geometrySize, const std::string& outputFolder,
                     const std::string& serverAddress, RawOutputs& raw) {
    LOG(INFO) << "using mxnet server for inference";
    const std::string inputPath = outputFolder + "/input_roi.jpg";
    // Quality 100 keeps JPEG loss on the posted face region at its lowest.
    writeImageAtomically(inputPath, faceRegion, {cv::IMWRITE_JPEG_QUALITY, 100});

    const std::string predictionPath = outputFolder + "/prediction.json";
    auto start = std::chrono::steady_clock::now();
    // curl's response body goes into prediction.json through runProgram's output path. A non-zero
    // exit fails the CHECK below and throws, so the caller's outputs are never touched.
    int status = runProgram({"curl", "-X", "POST", serverAddress + "/head_pipeline_model/predict", "-F",
                             "data=@" + inputPath},
                            predictionPath);
    LOG(INFO) << "curl time: " << secondsSince(start) << "s";
    CHECK_EQ(status, 0);

    start = std::chrono::steady_clock::now();
    const std::string baldTexturePath = outputFolder + "/predicted_texture_bald.jpg";
    const std::string baldGeometryPath = outputFolder + "/predicted_geometry_bald.csv";
    const std::string maskPath = outputFolder + "/predicted_blending_mask.csv";
    const std::string multipliersPath = outputFolder + "/predicted_hair_multipliers.csv";
    const std::string fullGeometryPath = outputFolder + "/predicted_geometry_full.csv";
    // The decoding script lives under the resource root, not in the output folder.
    const std::string script = pathJoin(ResourceManager::getInstance()->getRootPath(),
                                        filenames::deepLearingResourcesFolder, "decode_head_response.py");
    // The script reads prediction.json and writes the five result files in the argument order
    // given; no output file is captured for it.
    status = runProgram({"python", script, predictionPath, baldTexturePath, baldGeometryPath, maskPath,
                         multipliersPath, fullGeometryPath},
                        std::string());
    LOG(INFO) << "decoding time: " << secondsSince(start) << "s";
    CHECK_EQ(status, 0);

    // What the service sent back is outside input: the texture must be the face
    // region's, and the readers take exactly the sizes asked for.
    raw.baldTexture = cv::imread(baldTexturePath, cv::IMREAD_COLOR);
    // A missing or unreadable file gives an empty 0x0 image, which also fails this size check.
    CHECK(raw.baldTexture.size() == faceRegion.size())
        << "The decoded bald texture " << baldTexturePath << " has the size " << raw.baldTexture.size()
        << " instead of " << faceRegion.size();
    const cv::Size textureSize = raw.baldTexture.size();
    // Geometry CSVs are read at `geometrySize` and reshaped to one channel with that many rows.
    // Mask and multipliers use the texture's size, so all texture-space matrices line up pixel for
    // pixel.
    raw.baldGeometry = loadFloatMatFromCSV(baldGeometryPath, geometrySize).reshape(1, geometrySize.height);
    raw.blendingMask = loadFloatMatFromCSV(maskPath, textureSize).reshape(1, textureSize.height);
    raw.hairMultipliers = loadFloatMatFromCSV(multipliersPath, textureSize).reshape(1, textureSize.height);
    raw.fullGeometry = loadFloatMatFromCSV(fullGeometryPath, geometrySize).reshape(1, geometrySize.height);

    // Visualisation files only; nothing in this stage reads them back.
    writeScaled(outputFolder + "/viz_blending_mask.png", raw.blendingMask, 255.0);
    writeScaled(outputFolder + "/viz_hair_multipliers.png", raw.hairMultipliers, 127.5);
    writeScaled(outputFolder + "/viz_full_geometry.png", raw.fullGeometry, 255.0);
    writeScaled(outputFolder + "/viz_bald_geometry.png", raw.baldGeometry, 255.0);
}

}  // namespace

int runHeadPipelineInference(const cv::Mat& faceRegion, const cv::Scalar& hairColor, bool useRotationNetwork,
                             cv::Mat& predictedHairTexture, cv::Mat& predictedFullGeometry,
                             cv::Mat& predictedBaldTexture, cv::Mat& predictedBaldGeometry,
                             cv::Mat& predictedHairMask, cv::Mat& predictedHairMaskForHaircut,
                             const cv::Size& geometrySize, const std::string& outputFolder,
                             const std::string& serverAddress) {
    LOG(INFO) << "mxnet server: " << serverAddress;
    RawOutputs raw;
    // An empty address selects local inference; any other value selects the service.
    if (serverAddress.empty()) {
        LOG(INFO) << "using offline CPU inference";
        int result = 0;
        {
            // The scope keeps OpenCV at one thread only for the network call; the braces end it
            // before post-processing starts.
            SingleThreadScope singleThread;
            const std::string network = pathJoin(filenames::deepLearingResourcesFolder,
                                                 useRotationNetwork ? "net_rotations.bin" : "net.bin");
            result = mxnet_predict_head(network, faceRegion, raw.baldTexture, raw.baldGeometry, raw.fullGeometry,
                                        raw.blendingMask, raw.hairMultipliers, nullptr);
        }
        // Only -1 is treated as failure; returning here, before any assignment, leaves the outputs
        // as they were.
        if (result == -1) return kNetworkFailure;
    } else {
        predictRemotely(faceRegion, geometrySize, outputFolder, serverAddress, raw);
    }

    // A deep copy, so the haircut mask has its own buffer rather than sharing the blending mask's
    // data.
    cv::Mat haircutMask = raw.blendingMask.clone();
    processPredictedHair(raw.blendingMask, raw.hairMultipliers, haircutMask, useRotationNetwork, kHairMaskScale);
    // Runs after processPredictedHair, so the hair texture below is built from processed and
    // regularised multipliers.
    regularizeHairMultipliers(raw.hairMultipliers);
    const cv::Mat& predictedHairMultipliersRaw = raw.hairMultipliers;
    // The loop below reads rows as float, so any other type is rejected here.
    STAGE_CHECK(predictedHairMultipliersRaw.type() == CV_32FC1);

    cv::Mat hairTexture(predictedHairMultipliersRaw.rows, predictedHairMultipliersRaw.cols, CV_8UC3);
    for (int i = 0; i < hairTexture.rows; ++i) {
        const float* k = predictedHairMultipliersRaw.ptr<float>(i);
        cv::Vec3b* out = hairTexture.ptr<cv::Vec3b>(i);
        for (int j = 0; j < hairTexture.cols; ++j)
            for (int c = 0; c < 3; ++c) out[j][c] = cv::saturate_cast<uchar>(static_cast<double>(k[j]) * hairColor[c]);
    }
    cv::Mat baldTexture;
    // Scale 1 and offset 0: only the depth becomes 8 bits, with out-of-range values saturated; the
    // channel count is kept.
    raw.baldTexture.convertTo(baldTexture, CV_8U, 1.0, 0.0);

    // Assigned only after every step succeeded. cv::Mat assignment shares buffers with these
    // locals rather than copying them.
    predictedHairTexture = hairTexture;
    predictedBaldTexture = baldTexture;
    predictedHairMask = raw.blendingMask;
    predictedHairMaskForHaircut = haircutMask;
    predictedFullGeometry = raw.fullGeometry;
    predictedBaldGeometry = raw.baldGeometry;
    return 0;
}

void loadHeadPipelineInferenceData(const std::string& folder, cv::Mat& fullTexture, cv::Mat& fullGeometry,
                                   cv::Mat& baldTexture, cv::Mat& baldGeometry, cv::Mat& hairMask) {
    // IMREAD_UNCHANGED keeps channel count and bit depth as stored in the file.
    fullTexture = cv::imread(pathJoin(folder, "full.png"), cv::IMREAD_UNCHANGED);
    baldTexture = cv::imread(pathJoin(folder, "bald.png"), cv::IMREAD_UNCHANGED);
    hairMask = cv::imread(pathJoin(folder, "hairmask.png"), cv::IMREAD_UNCHANGED);
    // Each geometry matrix takes its size from the texture it belongs to, so the textures must be
    // read first.
    fullGeometry = loadFloatMatFromCSV(pathJoin(folder, "full.csv"), fullTexture.size());
    baldGeometry = loadFloatMatFromCSV(pathJoin(folder, "bald.csv"), baldTexture.size());
}

}  // namespace vantor
