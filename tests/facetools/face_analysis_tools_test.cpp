/*
 * Exercises the face analysis helpers on small synthetic inputs. The tests cover the fixed model
 * frame and the 41-point central face line, loading parameters from text, running an outside
 * prediction script, dumping inputs and outputs to JSON, refining masks with GrabCut, segmenting a
 * face through a network manager, and searching for photo orientation. Files go into a TempDir.
 * One test changes the working directory, because the dump paths are relative to it.
 * ConstantManager replaces the network answer with a constant map, so the segmentation geometry
 * can be checked to the pixel. Failures of the helpers' internal checks are caught with
 * failsWithCheck and matched by message text.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "facetools/face_analysis_tools.h"
#include "test_support.h"

namespace {

using vantor_test::failsWithCheck;
using vantor_test::TempDir;

// Writes text with no trailing newline; the stream closes when out leaves scope, so the file is
// complete before the caller reads it.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

TEST(FaceAnalysisTools, ModelFrameAndCentralLine) {
    EXPECT_FLOAT_EQ(getModelScale(), 0.437607f);
    EXPECT_EQ(getModelRoi(), cv::Rect(114, 31, 64, 64));
    EXPECT_EQ(getModelSize(), cv::Size(284, 212));

    std::vector<cv::Point2f> points;
    // x = i and y = 100 + 2 i keep every point distinct, so an equality names exactly which
    // landmark landed where and midpoints are exact.
    for (int i = 0; i < 68; ++i) points.emplace_back(static_cast<float>(i), 100.0f + 2 * i);
    // Filled with one point first, so the size of 41 proves the output is replaced, not appended
    // to.
    std::vector<cv::Point2f> line{{1, 1}};
    getCentralLine(points, line);
    ASSERT_EQ(line.size(), 41u);
    // Some line entries copy single landmarks: entry 8 is point 8, and entries 14 to 17 are points
    // 27 to 30.
    EXPECT_EQ(line[8], points[8]);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(line[14 + k], points[27 + k]) << k;
    EXPECT_EQ(line[0], cv::Point2f(8, 116));  // midpoint of 0 and 16
    // Also filled first; getting 41 pairs back shows replacement, and entry 21 pairs landmarks 34
    // and 32.
    std::vector<std::pair<int, int>> pairs{{5, 5}};
    getCentralIndices(pairs);
    ASSERT_EQ(pairs.size(), 41u);
    EXPECT_EQ(pairs[21], std::make_pair(34, 32));
    // Dropping the last point leaves 67, which trips the size check.
    points.pop_back();
    EXPECT_TRUE(failsWithCheck([&] { getCentralLine(points, line); }, "Check failed: landmarks.size() == 68u "));
}

TEST(FaceAnalysisTools, LoadParameters) {
    TempDir dir;
    cv::Mat parameters;
    // Reading stops at the token x, so only 1, 2 and 3 arrive, as a 3 x 1 float column (cv::Size
    // is width first).
    writeText(dir.file("p.csv"), "1 2\n3 x 4");
    loadParameters(dir.file("p.csv"), parameters);
    ASSERT_EQ(parameters.size(), cv::Size(1, 3));
    ASSERT_EQ(parameters.type(), CV_32F);
    EXPECT_EQ(parameters.at<float>(0), 1.0f);
    EXPECT_EQ(parameters.at<float>(2), 3.0f);
    writeText(dir.file("none.csv"), "none");
    // A file holding no number yields an empty matrix, not an error.
    loadParameters(dir.file("none.csv"), parameters);
    EXPECT_TRUE(parameters.empty());
    // A file that cannot be opened fails a check rather than returning empty.
    EXPECT_TRUE(failsWithCheck([&] { loadParameters(dir.file("missing.csv"), parameters); },
                               "Check failed: fin.is_open() "));
}

TEST(FaceAnalysisTools, OutsideToolRunsWithoutShellAndIsChecked) {
    TempDir dir;
    // A work folder whose name a shell would split and run.
    const std::string work = dir.file("work; touch pwned");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("scripts").c_str(), 0755), 0);
    // The script records its network_file variable in a side file, exits 4 if input_image does not
    // exist, and writes two coefficients to out_file, so the test sees which values reached it.
    writeText(dir.file("scripts/predict.sh"),
              "printf '%s\\n' \"$network_file\" > \"$out_file.args\"\n"
              "[ -f \"$input_image\" ] || exit 4\n"
              "echo '0.5 -1.5' > \"$out_file\"\n");
    writeText(dir.file("scripts/fail.sh"), "exit 3\n");
    MorphableGeometryParams params;
    // Wider than the 4 x 7 image, so the image is padded to 10 x 4 with borderColor before it is
    // saved as input.png in the work folder.
    params.geometryRoiSize = cv::Size(10, 4);
    params.inputImageFilename = "input.png";
    params.scriptFolder = "scripts";
    params.scriptFilename = "predict.sh";
    params.networkFilename = "net.bin";
    params.borderColor = cv::Scalar(9, 8, 7);
    // The script is passed to sh; later steps swap in a failing script and then a program that
    // does not exist.
    params.commandName = "sh";

    const cv::Mat image(4, 7, CV_8UC3, cv::Scalar(100, 100, 100));
    cv::Mat parameters;
    // Parameters are read back from out_file, here 0.5 and -1.5.
    predictMorphableParameters(dir.path(), work, image, parameters, params, 0, 0, 0, cv::Mat());
    ASSERT_EQ(parameters.total(), 2u);
    EXPECT_EQ(parameters.at<float>(1), -1.5f);
    std::ifstream args(work + "/pca_coeffs.csv.args");
    std::string networkFile;
    std::getline(args, networkFile);
    // network_file is the first argument joined to networkFilename with a slash.
    EXPECT_EQ(networkFile, dir.path() + "/net.bin");
    // If the work path had been given to a shell, the text after the semicolon would have created
    // this file.
    EXPECT_FALSE(std::ifstream(dir.file("pwned")).good());
    // 3 columns short: 1 on the left, 2 on the right.
    const cv::Mat written = cv::imread(work + "/input.png");
    ASSERT_EQ(written.size(), cv::Size(10, 4));
    // Column 0 is border, columns 1 to 7 are the image, and columns 8 and 9 are border; PNG is
    // lossless, so exact colours can be compared.
    EXPECT_EQ(written.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 8, 7));
    EXPECT_EQ(written.at<cv::Vec3b>(0, 1), cv::Vec3b(100, 100, 100));
    EXPECT_EQ(written.at<cv::Vec3b>(0, 7), cv::Vec3b(100, 100, 100));
    EXPECT_EQ(written.at<cv::Vec3b>(0, 8), cv::Vec3b(9, 8, 7));

    // An 11-column image cannot fit the 10-column frame, so the size check fails.
    EXPECT_TRUE(failsWithCheck(
        [&] { predictMorphableParameters(dir.path(), work, cv::Mat(4, 11, CV_8UC3), parameters, params, 0, 0, 0, {}); },
        "Check failed: deepLearningRoiImage.size() == params.geometryRoiSize "));
    // fail.sh exits with status 3, which the status check reports.
    params.scriptFilename = "fail.sh";
    EXPECT_TRUE(failsWithCheck(
        [&] { predictMorphableParameters(dir.path(), work, image, parameters, params, 0, 0, 0, cv::Mat()); },
        "Check failed: status == 0 (3 vs. 0) "));
    // A program that cannot be started counts as exit status 127.
    params.commandName = "no-such-program-here";
    EXPECT_TRUE(failsWithCheck(
        [&] { predictMorphableParameters(dir.path(), work, image, parameters, params, 0, 0, 0, cv::Mat()); },
        "Check failed: status == 0 (127 vs. 0) "));
}

TEST(FaceAnalysisTools, SaveIODataWritesBothDumps) {
    TempDir dir;
    // Saved so the test can return to the starting directory.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    // saveIOData writes under input_data and output_data in the current directory, so the test
    // works inside its temporary folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const cv::Mat input = (cv::Mat_<float>(1, 3) << 1, 2, 3);
    const cv::Mat texture = (cv::Mat_<float>(2, 1) << 4, 5);
    const cv::Mat geometry = (cv::Mat_<float>(1, 1) << 6);
    // The dump name keeps only the last path component and drops only the final extension:
    // face.one.jpg becomes face.one.json in both folders.
    saveIOData(input, texture, geometry, "/photos/face.one.jpg");
    cv::FileStorage in("input_data/face.one.json", cv::FileStorage::READ);
    cv::FileStorage out("output_data/face.one.json", cv::FileStorage::READ);
    cv::Mat a, b, c;
    in["inputData"] >> a;
    out["outputData"]["predictedTextureRaw"] >> b;
    out["outputData"]["predictedGeometryRaw"] >> c;
    // A dump that cannot be written is an error, not a silent skip.
    writeText("output_data/blocked.json", "");
    // A directory named x.json stands where the dump for x.png would go, so opening it for writing
    // fails.
    ASSERT_EQ(mkdir("output_data/x.json", 0755), 0);
    const bool blockedFails = failsWithCheck([&] { saveIOData(input, texture, geometry, "x.png"); },
                                             "Check failed: fs.isOpened() ");
    // The directory is restored before the comparisons; all matrices were already read.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(cv::norm(a, input, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(b, texture, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(c, geometry, cv::NORM_INF), 0.0);
    EXPECT_TRUE(blockedFails);
}

TEST(FaceAnalysisTools, GrabCutRefinesAnUndersizedMask) {
    cv::Mat image(120, 120, CV_8UC3, cv::Scalar(30, 40, 20));
    cv::circle(image, {60, 60}, 30, cv::Scalar(60, 180, 230), cv::FILLED);
    cv::Mat truth(image.size(), CV_8U, cv::Scalar(0));
    cv::circle(truth, {60, 60}, 30, cv::Scalar(255), cv::FILLED);
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(0));
    // The seed mask has radius 24, six pixels inside the true circle of radius 30.
    cv::circle(mask, {60, 60}, 24, cv::Scalar(255), cv::FILLED);
    postProcessSegmentation(image, mask);
    ASSERT_EQ(mask.type(), CV_8U);
    const double wrong = cv::countNonZero(mask != truth);
    // The true area is about 2827 pixels (pi times 30 squared), so at most about 141 pixels may be
    // wrong.
    EXPECT_LT(wrong, 0.05 * cv::countNonZero(truth));
    // The refined mask holds only 0 and 255.
    EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0);
}

// A manager whose network answers with a constant map of the input's size (or empty).
class ConstantManager : public vantor::DnnManager {
public:
    // With empty set, the network answers with an empty mask.
    explicit ConstantManager(bool empty) : empty_(empty) {}
    using vantor::DnnManager::dnnPredict;
    void dnnPredict(const std::vector<cv::Mat>& inputs, const vantor::DnnConfig& config,
                    std::map<std::string, cv::Mat>& outputs) override {
        // Records the config so the test can check which model and server segmentFace asked for.
        model = config.modelName;
        server = config.serverAddress;
        // All ones at the input size, so the network marks every pixel it was given as face.
        outputs["mask"] = empty_ ? cv::Mat() : cv::Mat(inputs[0].size(), CV_32F, cv::Scalar(1.0f));
    }
    std::string model, server;

private:
    bool empty_;
};

TEST(FaceAnalysisTools, SegmentFaceMapsTheRegionBack) {
    // Landmarks on a circle of radius 20 about (30, 50): covariance 200 I, spread sqrt(200).
    std::vector<cv::Point2f> landmarks;
    for (int i = 0; i < 68; ++i) {
        const double t = 2 * M_PI * i / 68;
        landmarks.emplace_back(static_cast<float>(30 + 20 * std::cos(t)), static_cast<float>(50 + 20 * std::sin(t)));
    }
    SegmentationParams params;
    params.roiScale = 4.0f;  // D = round(4 sqrt(200)) = 57: reaches past the left edge
    params.networkInputSize = 32;
    params.serverAddress = "segment:1";
    // The masked output is scaled to 50 rows; its width follows the photo's 120 by 100 aspect,
    // giving 60.
    params.outputHeight = 50;
    params.backgroundColor = cv::Scalar(1, 2, 3);
    const cv::Mat photo(100, 120, CV_8UC3, cv::Scalar(200, 100, 50));
    ConstantManager manager(false);
    cv::Mat masked, faceMask;
    segmentFace(manager, photo, landmarks, masked, faceMask, params);
    EXPECT_EQ(manager.model, "segmentation");
    EXPECT_EQ(manager.server, "segment:1");
    ASSERT_EQ(faceMask.size(), photo.size());
    // The region: 57 x 57 from (30 - 28, 50 - 28) = (2, 22).
    cv::Mat expected(photo.size(), CV_8U, cv::Scalar(0));
    expected(cv::Rect(2, 22, 57, 57)).setTo(255);
    // With an all-ones network mask, the full-size face mask is exactly the 57 x 57 square.
    EXPECT_EQ(cv::countNonZero(faceMask != expected), 0);
    ASSERT_EQ(masked.size(), cv::Size(60, 50));
    // Output pixel (row 25, column 15) maps to photo (50, 30), inside the square, so the photo
    // colour shows.
    EXPECT_EQ(masked.at<cv::Vec3b>(25, 15), cv::Vec3b(200, 100, 50));
    // Column 50 maps to photo column 100, right of the square at columns 2 to 58, so it gets the
    // background colour.
    EXPECT_EQ(masked.at<cv::Vec3b>(25, 50), cv::Vec3b(1, 2, 3));
    // Row 2 maps to photo row 4, above the square's top row 22, so it gets the background colour.
    EXPECT_EQ(masked.at<cv::Vec3b>(2, 15), cv::Vec3b(1, 2, 3));

    ConstantManager empty(true);
    EXPECT_TRUE(failsWithCheck([&] { segmentFace(empty, photo, landmarks, masked, faceMask, params); },
                               "Check failed: !segmentationMask.empty() "));
    // The library's default manager throws std::out_of_range for this config instead of answering.
    std::unique_ptr<vantor::DnnManager> standard(vantor::createDnnManager());
    EXPECT_THROW(segmentFace(*standard, photo, landmarks, masked, faceMask, params), std::out_of_range);
}

TEST(FaceAnalysisTools, OrientationSearchWithoutFaceLeavesOutputs) {
    const cv::Mat blank(160, 120, CV_8UC3, cv::Scalar(128, 128, 128));
    DeviceOrientation orientation = DEVICE_ORIENTATION_FACE_UP;
    cv::Mat oriented(1, 1, CV_8U, cv::Scalar(7));
    cv::Rect face(1, 2, 3, 4);
    // Finding no face returns false and leaves all three outputs at their sentinel values.
    EXPECT_FALSE(findFacePhotoOrientation(blank, &orientation, &oriented, &face));
    EXPECT_EQ(orientation, DEVICE_ORIENTATION_FACE_UP);
    EXPECT_EQ(oriented.at<uchar>(0, 0), 7);
    EXPECT_EQ(face, cv::Rect(1, 2, 3, 4));
}

}  // namespace
