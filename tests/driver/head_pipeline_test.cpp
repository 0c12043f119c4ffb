#include "driver/head_pipeline.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "dnn/dnn_manager.h"
#include "face_networks.h"
#include "io/model_io.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using vantor_test::TempDir;

// A resources folder whose face detector never reports a face.
struct FacelessResources {
    TempDir dir;
    face_test::ResourceFolder resources{dir.path()};

    FacelessResources() {
        const std::string folder = dir.file("face_analysis");
        fs::create_directories(folder);
        const auto file = [&](const std::string& name) { return folder + "/" + name; };
        face_test::writeConstantDetector({{0, 1, 0.0f, 0.4f, 0.4f, 0.6f, 0.6f}}, file("facenet.bin"));
        face_test::writeConstantStage0(std::vector<float>(136, 0.0f), file("danv2_stage1r.bin"));
        face_test::writeMeanShape(face_test::headLayout(96), file("danv2_mean_shape1.csv"));
        face_test::writeText(file("danv2_config1.json"), face_test::config(96));
        face_test::writeZeroStage1(file("danv2_stage2r.bin"));
        face_test::writeMeanShape(face_test::headLayout(64), file("danv2_mean_shape2.csv"));
        face_test::writeText(file("danv2_config2.json"), face_test::config(64));
    }
};

struct PipelineRun {
    int code = -1;
    std::vector<float> progress;
    std::string log;
};

PipelineRun runPipeline(const vantor::InputImageData& input, const HeadPipelineParameters& params,
                const std::string& outputFolder, const std::function<void()>& beforeFirstFile = nullptr) {
    PipelineRun run;
    const std::unique_ptr<vantor::DnnManager> manager(vantor::createDnnManager());
    run.log = vantor_test::captureStderr([&] {
        run.code = vantor::runHeadPipelineApp(*manager, input, params, outputFolder, "",
                                              [&run](float f) { run.progress.push_back(f); }, nullptr,
                                              beforeFirstFile);
    });
    return run;
}

TEST(HeadPipeline, UnreadablePhotoGives13RightAfterTheFirstProgress) {
    TempDir out;
    const HeadPipelineParameters params{std::string()};
    vantor::InputImageData missing;
    missing.imageFilename = out.file("no-photo.jpg");
    PipelineRun run = runPipeline(missing, params, out.file("avatar"));
    EXPECT_EQ(run.code, 13);
    EXPECT_EQ(run.progress, std::vector<float>{0.f});
    EXPECT_TRUE(vantor_test::hasLogLine(run.log, 'E', "Empty image: " + missing.imageFilename)) << run.log;
    EXPECT_FALSE(fs::exists(out.file("avatar")));

    vantor::InputImageData wide;
    wide.wideImageFilename = L"photo.jpg";
    run = runPipeline(wide, params, out.file("avatar"));
    EXPECT_EQ(run.code, 13);
    EXPECT_EQ(run.progress, std::vector<float>{0.f});
    EXPECT_TRUE(vantor_test::hasLogLine(run.log, 'E', "Wide-characters names are allowed only on Windows platform."))
        << run.log;
}

// A photo without a face: 26 after 0, 0.01 and 0.02; the output folder is created
// (with its parents) unless the output mode is 2, and nothing is written into it (the
// caller's hook for the first file is not called). The photo inside the output folder
// is read first and left where it is. One ERROR line names the photo as it was given,
// not at all when it was handed over in memory, and tells how it was searched (the
// sizes for this 200 x 300 photo); no check fails.
TEST(HeadPipeline, PhotoWithoutAFaceGives26) {
    FacelessResources resources;
    const std::string noFace =
        "no usable face (no face was found; the photo was searched upright, turned a quarter turn each way and upside "
        "down, for faces from about 10 x 15 pixels, 5 % of its width and height, up to its whole size)";
    for (const int mode : {1, 2}) {
        for (const bool named : {true, false}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << (named ? ", file" : ", in memory"));
            TempDir out;
            const std::string photoPath = out.file("photo.png");
            const cv::Mat photo(300, 200, CV_8UC3, cv::Scalar(90, 120, 150));
            ASSERT_TRUE(cv::imwrite(photoPath, photo));
            HeadPipelineParameters params{std::string()};
            params.outputMode = mode;
            vantor::InputImageData input;
            if (named) {
                input.imageFilename = photoPath;
            } else {
                input.image = photo.clone();
            }
            const std::string folder = out.file("a/b/avatar");
            int hookCalls = 0;
            const PipelineRun run = runPipeline(input, params, folder, [&] { ++hookCalls; });
            EXPECT_EQ(run.code, 26);
            EXPECT_EQ(run.progress, (std::vector<float>{0.f, 0.01f, 0.02f}));
            const std::string line = named ? "Face stage failed on the photo " + photoPath + ": " + noFace
                                           : "Face stage failed on the photo: " + noFace;
            EXPECT_TRUE(vantor_test::hasLogLine(run.log, 'E', line)) << run.log;
            EXPECT_EQ(run.log.find("Check failed"), std::string::npos) << run.log;
            EXPECT_FALSE(vantor_test::hasLogLine(run.log, 'F', "")) << run.log;
            EXPECT_EQ(hookCalls, 0);
            EXPECT_EQ(fs::is_directory(folder), mode != 2);
            if (mode != 2) {
                EXPECT_TRUE(fs::is_empty(folder));
            }
            EXPECT_TRUE(fs::exists(photoPath));
        }
    }
}

// A subtype beyond the name table (possible only through the API) is refused before
// the photo is read, the folder made or any progress reported.
TEST(HeadPipeline, SubtypeOutsideTheTableIsRefused) {
    TempDir out;
    vantor::InputImageData input;
    input.image = cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(50));
    const std::unique_ptr<vantor::DnnManager> manager(vantor::createDnnManager());
    for (const int value : {15, 1000, -1}) {
        SCOPED_TRACE(value);
        HeadPipelineParameters params{std::string()};
        params.subtype = static_cast<HeadPipelineSubtype>(value);
        std::vector<float> progress;
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] {
                vantor::runHeadPipelineApp(*manager, input, params, out.file("avatar"), "",
                                           [&](float f) { progress.push_back(f); }, nullptr);
            },
            "Check failed: isHeadPipelineSubtype(params.subtype) invalid head pipeline subtype: " +
                std::to_string(value)));
        EXPECT_TRUE(progress.empty());
        EXPECT_FALSE(fs::exists(out.file("avatar")));
    }
}

// FBX files are written through the writer a host registers: asked for without it, the
// run is refused before the photo is read, the folder made or any progress reported,
// instead of failing at its first model file after all the work. Without files (output
// mode 2) no writer is needed.
TEST(HeadPipeline, FbxWithoutARegisteredWriterIsRefusedAtOnce) {
    tesmo::setFbxModelSaver(nullptr);
    FacelessResources resources;
    TempDir out;
    vantor::InputImageData input;
    input.image = cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(50));
    const std::unique_ptr<vantor::DnnManager> manager(vantor::createDnnManager());
    HeadPipelineParameters params{std::string()};
    params.outputMeshFormat = MESH_FORMAT_FBX;
    std::vector<float> progress;
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] {
            vantor::runHeadPipelineApp(*manager, input, params, out.file("avatar"), "",
                                       [&](float f) { progress.push_back(f); }, nullptr);
        },
        "Check failed: fbxWriterRegistered No FBX writer is registered: call vantor::registerFbxModelSaver() before "
        "asking the pipeline for fbx files"));
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(fs::exists(out.file("avatar")));

    // The same run without files goes on to the photo (which has no face here).
    params.outputMode = 2;
    const PipelineRun run = runPipeline(input, params, out.file("avatar"));
    EXPECT_EQ(run.code, vantor::kHeadPipelineFaceError) << run.log;

    // A registered writer lets the run start.
    tesmo::setFbxModelSaver([](const auto&...) {});
    params.outputMode = 1;
    EXPECT_EQ(runPipeline(input, params, out.file("avatar")).code, vantor::kHeadPipelineFaceError);
    EXPECT_TRUE(fs::is_directory(out.file("avatar")));
    tesmo::setFbxModelSaver(nullptr);
}

TEST(HeadPipeline, OutputFolderThatCannotBeMadeFailsTheCheck) {
    FacelessResources resources;
    TempDir out;
    const std::string blocker = out.file("file");
    ASSERT_TRUE(cv::imwrite(blocker + ".png", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0))));
    fs::rename(blocker + ".png", blocker);
    vantor::InputImageData input;
    input.image = cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(50));
    const HeadPipelineParameters params{std::string()};
    const std::unique_ptr<vantor::DnnManager> manager(vantor::createDnnManager());
    std::vector<float> progress;
    EXPECT_ANY_THROW(vantor::runHeadPipelineApp(*manager, input, params, blocker + "/avatar", "",
                                                [&](float f) { progress.push_back(f); }, nullptr));
    EXPECT_EQ(progress, std::vector<float>{0.f});
}

}  // namespace
