// The head network stage on network files that fit the head runner's schedule, and its
// remote path against stand-in curl and python programs.
#include "stages/head_inference.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../cnn/runner_networks.h"
#include "resources/resource_manager.h"
#include "sanitizer_build.h"
#include "test_support.h"

#ifdef VANTOR_TEST_UNDER_ASAN
// The code-14 test limits the address space and expects the runner's own failure path,
// so allocations that cannot be mapped must fail as with the plain allocator.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

#ifdef VANTOR_TEST_UNDER_TSAN
// ThreadSanitizer's allocator also aborts on an allocation it cannot map unless told
// to return null, as above.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using namespace cnn_test;
using vantor_test::failsWithCheck;

// Plane value for headNetwork, so the expected pixels show the extremes. For example, the bald
// texture's red plane at kBig and blue plane at -kBig give 255 and 0, while its green plane at 0
// gives the middle value 127.
constexpr float kBig = 60.0f;  // tanh(+-60) is exactly +-1

// The six images the stage writes through its reference arguments, kept in the order run() passes
// them on.
struct Outputs {
    cv::Mat hairTexture, fullGeometry, baldTexture, baldGeometry, hairMask, haircutMask;

    // Every output a distinct 1 x 1 matrix, to see that a failure leaves them alone.
    static Outputs marked() {
        // Each matrix gets its own 32-bit buffer holding 100 + i, so hairTexture holds 100 and
        // haircutMask 105; a copy made by plain assignment shares these buffers.
        Outputs o;
        cv::Mat* all[] = {&o.hairTexture, &o.fullGeometry, &o.baldTexture, &o.baldGeometry, &o.hairMask, &o.haircutMask};
        for (int i = 0; i < 6; ++i) *all[i] = cv::Mat(1, 1, CV_32SC1, cv::Scalar(100 + i));
        return o;
    }
    // A matrix counts as untouched only if it still points at the buffer `before` points at and
    // that buffer still holds 100 + i. The pointer test catches a matrix replaced by a new one;
    // the value test catches a write into the shared buffer, which `before` would see too.
    bool stillMarked(const Outputs& before) const {
        const cv::Mat* now[] = {&hairTexture, &fullGeometry, &baldTexture, &baldGeometry, &hairMask, &haircutMask};
        const cv::Mat* was[] = {&before.hairTexture, &before.fullGeometry, &before.baldTexture,
                                &before.baldGeometry, &before.hairMask, &before.haircutMask};
        for (int i = 0; i < 6; ++i)
            if (now[i]->data != was[i]->data || now[i]->at<int>(0, 0) != 100 + i) return false;
        return true;
    }
};

// Unpacks the Outputs into the stage's argument list and returns its code: 0 on success here, 14
// when the runner cannot get its work buffers.
int run(const cv::Mat& face, const cv::Scalar& colour, bool rotation, Outputs& o, const cv::Size& geometrySize,
        const std::string& folder, const std::string& server) {
    return vantor::runHeadPipelineInference(face, colour, rotation, o.hairTexture, o.fullGeometry, o.baldTexture,
                                            o.baldGeometry, o.hairMask, o.haircutMask, geometrySize, folder, server);
}

// absdiff gives the per-channel distance, and reshape(1) turns a multi-channel image into one
// channel so minMaxLoc accepts it. The largest distance must be at most 1e-6, so an 8-bit pixel
// one step off fails.
bool allPixels(const cv::Mat& m, const cv::Scalar& value) {
    cv::Mat diff;
    cv::absdiff(m, value, diff);
    double mx = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &mx);
    return mx <= 1e-6;
}

// Each test gets a temporary resource root with a deep_learning folder, registered as the global
// resource manager, so the stage's lookups of names such as "deep_learning/net.bin" read what
// put() wrote. TearDown drops the registration before the fixture's manager is destroyed.
class HeadInferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.file("deep_learning"));
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
    }
    void TearDown() override { vantor::ResourceManager::initializeResourceManager(nullptr); }
    void put(const std::string& name, const std::string& bytes) { writeFile(dir.file(name), bytes); }

    vantor_test::TempDir dir;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
};

// Textures and masks returned by the stage take this 512 x 512 size; geometries take the size
// passed as geometrySize.
const cv::Mat kFace(512, 512, CV_8UC3, cv::Scalar(10, 200, 90));

TEST_F(HeadInferenceTest, OfflineNetworkGivesTheSixImages) {
    // Planes: bald texture red 1, green 0, blue -1; multiplier p3 0 (1); mask p4 +1 (1);
    // bald geometry p5 0 (0.5); full geometry 0.5 + 1 * (0 + 0.003).
    put("deep_learning/net.bin", headNetwork(12, {kBig, 0, -kBig, 0, kBig, 0, -kBig}));
    // Starting from a known count lets the check after the run show that the stage put OpenCV's
    // thread count back.
    const int threadsBefore = 3;
    cv::setNumThreads(threadsBefore);
    vantor_test::VerboseLog verbose;
    Outputs o;
    int rc = -1;
    // After multiplier 1, the colour's 300.4 saturates to 255, 127.5 rounds to the even 128 and -5
    // saturates to 0, giving the hair colour checked below. An empty server address sends the
    // stage down the offline CPU path, as the logged lines show.
    const std::string log = vantor_test::captureStderr(
        [&] { rc = run(kFace, cv::Scalar(300.4, 127.5, -5, 77), false, o, cv::Size(256, 256), "unused", ""); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(cv::getNumThreads(), threadsBefore);
    // The server line is logged even when the address is empty.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "mxnet server: ")) << log;
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "using offline CPU inference")) << log;

    struct Expected {
        const cv::Mat* image;
        int type;
        cv::Size size;
    };
    // Textures are 8-bit three-channel at the face's size, masks single floats at that size, and
    // both geometries single floats at the requested 256 x 256.
    const Expected expected[] = {{&o.hairTexture, CV_8UC3, {512, 512}}, {&o.fullGeometry, CV_32FC1, {256, 256}},
                                 {&o.baldTexture, CV_8UC3, {512, 512}}, {&o.baldGeometry, CV_32FC1, {256, 256}},
                                 {&o.hairMask, CV_32FC1, {512, 512}},   {&o.haircutMask, CV_32FC1, {512, 512}}};
    for (const Expected& e : expected) {
        EXPECT_EQ(e.image->type(), e.type);
        EXPECT_EQ(e.image->size(), e.size);
    }
    // Hair colour times multiplier 1, saturated and rounded to even; the last row has
    // no hair (mask and multiplier 0) and is black.
    EXPECT_TRUE(allPixels(o.hairTexture.rowRange(0, 511), cv::Scalar(255, 128, 0)));
    EXPECT_TRUE(allPixels(o.hairTexture.row(511), cv::Scalar(0, 0, 0)));
    // Bald planes -1, 0 and +1 for blue, green and red map to 0, 127 and 255.
    EXPECT_TRUE(allPixels(o.baldTexture, cv::Scalar(0, 127, 255)));
    EXPECT_TRUE(allPixels(o.baldGeometry, cv::Scalar(0.5)));
    EXPECT_TRUE(allPixels(o.fullGeometry, cv::Scalar(0.503)));
    EXPECT_TRUE(allPixels(o.hairMask.rowRange(0, 511), cv::Scalar(1)));
    EXPECT_TRUE(allPixels(o.hairMask.row(511), cv::Scalar(0)));
    // The comparison marks each pixel where the two masks differ; none means the non-rotation path
    // returns the hair mask as the haircut mask.
    EXPECT_EQ(cv::countNonZero(o.haircutMask != o.hairMask), 0);
}

TEST_F(HeadInferenceTest, RotationFlagPicksTheRotationNetworkAndTheRotationMaskProcessing) {
    // Only the rotation network exists; its mask 0.5 expands to 0.525, binarises to all
    // hair, and the rebuilt and smoothed mask is 1 except the cleared last row.
    put("deep_learning/net_rotations.bin", headNetwork(12, {0, 0, 0, 0, 0, 0, 0}));
    Outputs o;
    // Success shows the stage read net_rotations.bin, since net.bin is never written in this test.
    ASSERT_EQ(run(kFace, cv::Scalar(100, 100, 100), true, o, cv::Size(256, 256), "unused", ""), 0);
    EXPECT_TRUE(allPixels(o.hairMask.rowRange(0, 511), cv::Scalar(1)));
    EXPECT_TRUE(allPixels(o.hairMask.row(511), cv::Scalar(0)));
    // This haircut mask comes from the rotation mask processing; only its first 511 rows are
    // checked.
    EXPECT_TRUE(allPixels(o.haircutMask.rowRange(0, 511), cv::Scalar(1)));
    // multiplier 1 * 0.5 / 0.525 times 100
    EXPECT_TRUE(allPixels(o.hairTexture, cv::Scalar(95, 95, 95)));
}

// A missing network must throw before any output or the thread count changes. The outputs are
// checked against their marks, and the count against the 2 set here.
TEST_F(HeadInferenceTest, MissingNetworkThrowsWithOutputsAndThreadCountKept) {
    cv::setNumThreads(2);
    Outputs o = Outputs::marked();
    const Outputs before = o;
    EXPECT_TRUE(vantor_test::failsPlainly(
        [&] { run(kFace, cv::Scalar(1, 1, 1), false, o, cv::Size(256, 256), "unused", ""); },
        "resource 'deep_learning/net.bin' is missing"));
    EXPECT_TRUE(o.stillMarked(before));
    EXPECT_EQ(cv::getNumThreads(), 2);
}

// Ends the child with 0 when the stage gave 14, left every output alone and put the
// thread count back.
void headStageWithoutMemory() {
    // A known thread count and marked outputs let the child see afterwards that the stage restored
    // the one and never replaced the others.
    cv::setNumThreads(3);
    Outputs o = Outputs::marked();
    const Outputs before = o;
    // Enough to read the network, too little for the runner's work buffers.
    vantor_test::limitAddressSpace(size_t{200} << 20);
    // Runs under the address-space limit, which then applies to every allocation the stage makes.
    const int rc = run(kFace, cv::Scalar(1, 1, 1), false, o, cv::Size(256, 256), "unused", "");
    // _exit ends the child at once, without atexit handlers or static destructors running under
    // the limit. The verdict travels only in the status: 0 when all three conditions hold,
    // otherwise 1.
    _exit(rc == 14 && o.stillMarked(before) && cv::getNumThreads() == 3 ? 0 : 1);
}

TEST_F(HeadInferenceTest, NetworkWithoutWorkBuffersGivesCode14) {
    // The threadsafe style starts the test binary again for the death test, so the address-space
    // limit and thread change stay in that child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    put("deep_learning/net.bin", headNetwork(12, std::vector<float>(7, 0.0f)));
    // Passes only if the child exits with 0 and its stderr holds the runner's allocation message.
    EXPECT_EXIT(headStageWithoutMemory(), ::testing::ExitedWithCode(0), "Unable to allocate memory");
}

// The remote path against stand-in programs found first on the search path: "curl"
// records its arguments and answers "{}" (or fails with `curlStatus`); "python" records
// its arguments and writes the five result files from prepared ones.
class RemoteInferenceTest : public HeadInferenceTest {
protected:
    void SetUp() override {
        HeadInferenceTest::SetUp();
        std::filesystem::create_directories(dir.file("bin"));
        std::filesystem::create_directories(dir.file("out"));
        std::filesystem::create_directories(dir.file("prepared"));
        savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir.file("bin") + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        HeadInferenceTest::TearDown();
    }
    // Writes a /bin/sh script and sets mode 0755 so the program search can run it.
    void script(const std::string& name, const std::string& body) {
        const std::string path = dir.file("bin/" + name);
        writeFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }
    void standIns(int curlStatus, const cv::Size& textureSize) {
        script("curl", "printf '%s\\n' \"$@\" > " + dir.file("curl.args") + "\necho '{}'\nexit " +
                           std::to_string(curlStatus) + "\n");
        const std::string p = dir.file("prepared");
        script("python", "printf '%s\\n' \"$@\" > " + dir.file("python.args") + "\ncp " + p + "/bald.jpg \"$3\"\ncp " +
                             p + "/geometry.csv \"$4\"\ncp " + p + "/mask.csv \"$5\"\ncp " + p +
                             "/multipliers.csv \"$6\"\ncp " + p + "/full.csv \"$7\"\n");
        // The caller picks the texture size so one case can decode a texture that does not fit the
        // face. Geometries are 4 x 4 to match the remote tests' geometrySize; mask and multipliers
        // are 16 x 16 to match their face.
        cv::imwrite(p + "/bald.jpg", cv::Mat(textureSize, CV_8UC3, cv::Scalar(40, 80, 120)));
        writeFile(p + "/geometry.csv", numbers(4 * 4, "0.25"));
        writeFile(p + "/full.csv", numbers(4 * 4, "0.75"));
        writeFile(p + "/mask.csv", numbers(16 * 16, "1"));
        writeFile(p + "/multipliers.csv", numbers(16 * 16, "0.5"));
    }
    // Joins count copies with spaces and ends each run of 16 with a newline, so 16 * 16 values
    // form 16 lines and the 16 geometry values a single line.
    static std::string numbers(int count, const std::string& value) {
        std::string s;
        for (int i = 0; i < count; ++i) s += value + (i % 16 == 15 ? "\n" : " ");
        return s;
    }
    // A missing file gives an empty list, so a program that never ran fails the comparison.
    std::vector<std::string> lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::string savedPath;
};

TEST_F(RemoteInferenceTest, PostsTheFaceAndReadsTheDecodedFilesWithoutAShell) {
    standIns(0, cv::Size(16, 16));
    const cv::Mat face(16, 16, CV_8UC3, cv::Scalar(1, 2, 3));
    const std::string out = dir.file("out");
    // Shell syntax in the address stays one argument.
    const std::string server = "http://127.0.0.1:1; touch " + dir.file("pwned");
    Outputs o;
    ASSERT_EQ(run(face, cv::Scalar(200, 100, 50), false, o, cv::Size(4, 4), out, server), 0);

    // Had the address passed through a shell, the text after ';' would run as its own command and
    // create this file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
    // curl gets the whole address, shell syntax included, as one argument with the model path
    // appended. The face is sent as a form file written to the output folder.
    const std::vector<std::string> curlArgs = {"-X", "POST", server + "/head_pipeline_model/predict", "-F",
                                               "data=@" + out + "/input_roi.jpg"};
    EXPECT_EQ(lines(dir.file("curl.args")), curlArgs);
    const std::vector<std::string> pythonArgs = {
        dir.file("deep_learning/decode_head_response.py"), out + "/prediction.json",
        out + "/predicted_texture_bald.jpg", out + "/predicted_geometry_bald.csv",
        out + "/predicted_blending_mask.csv", out + "/predicted_hair_multipliers.csv",
        out + "/predicted_geometry_full.csv"};
    EXPECT_EQ(lines(dir.file("python.args")), pythonArgs);
    // curl's printed answer is stored as the file the decoder reads.
    EXPECT_EQ(lines(out + "/prediction.json"), std::vector<std::string>{"{}"});
    EXPECT_EQ(cv::imread(out + "/input_roi.jpg").size(), face.size());
    EXPECT_EQ(cv::imread(out + "/viz_hair_multipliers.png", cv::IMREAD_UNCHANGED).at<uchar>(0, 0), 64);  // 63.75
    EXPECT_EQ(cv::imread(out + "/viz_full_geometry.png", cv::IMREAD_UNCHANGED).size(), cv::Size(4, 4));

    // The geometries are the decoded CSV values as they are: 0.25 for bald and 0.75 for full.
    EXPECT_TRUE(allPixels(o.baldGeometry, cv::Scalar(0.25)));
    EXPECT_TRUE(allPixels(o.fullGeometry, cv::Scalar(0.75)));
    EXPECT_EQ(o.baldTexture.size(), face.size());
    EXPECT_EQ(o.baldTexture.type(), CV_8UC3);
    // Rows 0 to 14 only; the last row is left out, as the offline tests see it cleared.
    EXPECT_TRUE(allPixels(o.hairMask.rowRange(0, 15), cv::Scalar(1)));
    // Hair colour times multiplier 0.5: 200, 100 and 50 become 100, 50 and 25.
    EXPECT_TRUE(allPixels(o.hairTexture.row(0), cv::Scalar(100, 50, 25)));
}

TEST_F(RemoteInferenceTest, FailedCommandOrBadAnswerThrowsAndKeepsTheOutputs) {
    struct Case {
        int curlStatus;
        cv::Size decodedTexture;
        const char* expected;
    };
    const Case cases[] = {
        {7, {16, 16}, "Check failed: status == 0 (7 vs. 0)"},
        {0, {17, 16}, "The decoded bald texture"},  // sizes come from the face region, not the answer
    };
    for (const Case& c : cases) {
        standIns(c.curlStatus, c.decodedTexture);
        Outputs o = Outputs::marked();
        const Outputs before = o;
        EXPECT_TRUE(failsWithCheck(
            [&] {
                run(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(9)), cv::Scalar(1, 1, 1), false, o, cv::Size(4, 4),
                    dir.file("out"), "http://127.0.0.1:1");
            },
            c.expected))
            << c.expected;
        EXPECT_TRUE(o.stillMarked(before));
    }
    // A decoder that is missing altogether is a failed status too.
    std::filesystem::remove(dir.file("bin/python"));
    setenv("PATH", dir.file("bin").c_str(), 1);
    Outputs o = Outputs::marked();
    EXPECT_TRUE(failsWithCheck(
        [&] {
            run(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(9)), cv::Scalar(1, 1, 1), false, o, cv::Size(4, 4),
                dir.file("out"), "http://127.0.0.1:1");
        },
        "Check failed: status == 0 (127 vs. 0)"));
}

// Images keep their depth and channels, four-channel 8-bit and a 16-bit mask. Each CSV geometry is
// read to its texture's size: 5 x 3 values for the full texture and 4 x 2 for the bald one.
TEST(LoadHeadPipelineInferenceDataTest, ReadsImagesUnchangedAndGeometriesOfTheirSizes) {
    vantor_test::TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir.file("full.png"), cv::Mat(3, 5, CV_8UC4, cv::Scalar(1, 2, 3, 4))));
    ASSERT_TRUE(cv::imwrite(dir.file("bald.png"), cv::Mat(2, 4, CV_8UC3, cv::Scalar(5, 6, 7))));
    ASSERT_TRUE(cv::imwrite(dir.file("hairmask.png"), cv::Mat(3, 5, CV_16UC1, cv::Scalar(1000))));
    writeFile(dir.file("full.csv"), "1 2 3 4 5\n6 7 8 9 10\n11 12 13 14 15\n");
    writeFile(dir.file("bald.csv"), "0.5 0.5 0.5 0.5 0.25 0.25 0.25 0.25");
    cv::Mat fullTexture, fullGeometry, baldTexture, baldGeometry, hairMask;
    vantor::loadHeadPipelineInferenceData(dir.path(), fullTexture, fullGeometry, baldTexture, baldGeometry, hairMask);
    EXPECT_EQ(fullTexture.type(), CV_8UC4);
    EXPECT_EQ(hairMask.type(), CV_16UC1);
    EXPECT_EQ(baldTexture.size(), cv::Size(4, 2));
    ASSERT_EQ(fullGeometry.size(), cv::Size(5, 3));
    // Values fill row by row, so the fifteenth value, 15, lands at row 2, column 4.
    EXPECT_EQ(fullGeometry.at<float>(2, 4), 15.0f);
    ASSERT_EQ(baldGeometry.size(), cv::Size(4, 2));
    // Row 1 starts at the fifth value, the first 0.25.
    EXPECT_EQ(baldGeometry.at<float>(1, 0), 0.25f);
    // A geometry file shorter than its texture fails the reader's check.
    writeFile(dir.file("bald.csv"), "0.5 0.5");
    // Two values cannot fill a 4 x 2 geometry, so reading stops early and the stream check fails.
    EXPECT_TRUE(failsWithCheck(
        [&] {
            vantor::loadHeadPipelineInferenceData(dir.path(), fullTexture, fullGeometry, baldTexture, baldGeometry,
                                                  hairMask);
        },
        "stream.good()"));
}

}  // namespace
