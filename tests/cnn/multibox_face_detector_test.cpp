// The multi-box face detector: padding of the photo, decoding of crafted raw outputs,
// the weighted suppression, and whole runs on networks with known outputs, with the
// channel-blocked and the planar kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cnn/multibox_face_detector.h"
#include "compute/gemm_kernels.h"
#include "compute/tensor_kernels.h"
#include "runner_fixture.h"
#include "runner_networks.h"

namespace {

using namespace cnn_test;
using vantor::MBDetection;
using vantor::MultiBoxFaceDetector;
using vantor_test::failsWithCheck;

constexpr int kAnchors = vantor::kMultiBoxAnchors;

// Selects the planar (SSE) kernels for the object's lifetime when `planar` is set.
class KernelChoice {
public:
    // The three globals are captured before anything is swapped, so the destructor can put back
    // the process-wide kernel choice. Only GEMM_KERNELF is reassigned here. Without the restore, a
    // later test would inherit the planar kernels.
    explicit KernelChoice(bool planar) : avx(AVX), kernel(GEMM_KERNEL), kernelf(GEMM_KERNELF) {
        if (planar) GEMM_KERNELF = select_gemm_kernels_for(0, GEMM_KERNEL);
    }
    // In the tests below this runs at the end of each loop pass, so the planar choice never
    // outlives its pass.
    ~KernelChoice() {
        AVX = avx;
        GEMM_KERNEL = kernel;
        GEMM_KERNELF = kernelf;
    }

private:
    int avx;
    gemm_kernel_t kernel, kernelf;
};

class DetectorTest : public RunnerTest {
protected:
    // Writes the detector's network (all heads zero unless given) and builds a detector.
    std::unique_ptr<MultiBoxFaceDetector> detector(float scoreClip, float minScore, float nms, float minBox,
                                                   const NetBuilder* net = nullptr) {
        // The detector reads its network from this path when it is constructed, so the file has to
        // be written before make_unique below.
        if (!net) {
            const NetBuilder zero = multiboxNetwork({}, {}, {}, {});
            put("face_analysis/blazeFace16.bin", zero.bytes());
        } else {
            put("face_analysis/blazeFace16.bin", net->bytes());
        }
        // The two null pointers and the four numbers are passed as they stand, in the order score
        // clip, minimum score, suppression threshold, minimum box side.
        return std::make_unique<MultiBoxFaceDetector>(nullptr, nullptr, scoreClip, minScore, nms, minBox);
    }
    void SetUp() override {
        RunnerTest::SetUp();
        // put writes into this subdirectory. SetUp only creates the directory, so the network file
        // itself is absent until a test writes it, which the constructor test relies on.
        std::filesystem::create_directories(dir.file("face_analysis"));
    }
};

// Keypoint k lies at (x1 + k, y2 - k). Two detections made here with the same box therefore share
// keypoints, and merging them leaves the keypoints unchanged unless a test edits them.
MBDetection box(float score, float x1, float y1, float x2, float y2) {
    MBDetection d{};
    d.score = score;
    d.box[0] = x1;
    d.box[1] = y1;
    d.box[2] = x2;
    d.box[3] = y2;
    for (int k = 0; k < 6; ++k) {
        d.keypoints[2 * k] = x1 + k;
        d.keypoints[2 * k + 1] = y2 - k;
    }
    return d;
}

// The list is cleared first, so it holds exactly the given detections in their order. append(1)
// returns the new slot to write into.
void fill(vantor::fvec<MBDetection>& list, const std::vector<MBDetection>& values) {
    list.clear();
    for (const MBDetection& d : values) *list.append(1) = d;
}

TEST_F(DetectorTest, PreparedImageIsTheCentredSquareAt128) {
    auto det = detector(50, 0.5f, 0.3f, 0.12f);
    struct Case {
        int rows, cols;
        float offsetX, offsetY, side;
    };
    // A 640 x 480 photo gets 80 blank rows above and below; the integer division
    // drops the odd pixel.
    const Case cases[] = {{480, 640, 0, 80, 640}, {640, 480, 80, 0, 640}, {480, 641, 0, 80, 641}, {64, 64, 0, 0, 64}};
    // In the 641-wide case, (641 - 480) / 2 = 80 rows of padding and the side is the longer 641.
    // The 64 x 64 photo is already square, so both offsets are 0.
    for (const Case& c : cases) {
        cv::Mat image(c.rows, c.cols, CV_8UC3, cv::Scalar(200, 100, 50));
        // Starting at -1 means an offset or side the call leaves unwritten fails the checks
        // instead of passing as 0.
        float ox = -1, oy = -1, side = -1;
        const cv::Mat input = det->prepare_image(image, ox, oy, side);
        EXPECT_EQ(ox, c.offsetX);
        EXPECT_EQ(oy, c.offsetY);
        EXPECT_EQ(side, c.side);
        ASSERT_EQ(input.type(), CV_8UC3);
        ASSERT_EQ(input.size(), cv::Size(128, 128));
        // The padding is black, the photo's centre keeps its colour.
        EXPECT_EQ(input.at<cv::Vec3b>(64, 64), cv::Vec3b(200, 100, 50));
        // The padding band covers offset / side of the 128 rows, 80 / 640 * 128 = 16 rows, so rows
        // 0 and 127 lie inside it.
        if (c.offsetY > 0) {
            EXPECT_EQ(input.at<cv::Vec3b>(0, 64), cv::Vec3b(0, 0, 0));
            EXPECT_EQ(input.at<cv::Vec3b>(127, 64), cv::Vec3b(0, 0, 0));
        }
        if (c.offsetX > 0) {
            EXPECT_EQ(input.at<cv::Vec3b>(64, 0), cv::Vec3b(0, 0, 0));
        }
    }
}

// Fine anchors come two per cell of the 16 x 16 grid (indices 0 to 511), coarse ones six per cell
// of the 8 x 8 grid from 512. So index 518 = 512 + 6 * 1 is coarse cell (1, 0), with centre 1.5 /
// 8.
TEST(MultiBoxAnchors, FollowTheTwoGrids) {
    struct Case {
        int index;
        float x, y;
    };
    const Case cases[] = {{0, 0.5f / 16, 0.5f / 16},   {1, 0.5f / 16, 0.5f / 16},  {2, 1.5f / 16, 0.5f / 16},
                          {511, 15.5f / 16, 15.5f / 16}, {512, 0.5f / 8, 0.5f / 8}, {517, 0.5f / 8, 0.5f / 8},
                          {518, 1.5f / 8, 0.5f / 8},    {895, 7.5f / 8, 7.5f / 8}};
    for (const Case& c : cases) {
        const float* a = vantor::multibox_anchor(c.index);
        EXPECT_FLOAT_EQ(a[0], c.x) << c.index;
        EXPECT_FLOAT_EQ(a[1], c.y) << c.index;
        // Width and height are 1, so regression values are scaled only by the 128-pixel input.
        EXPECT_EQ(a[2], 1.0f);
        EXPECT_EQ(a[3], 1.0f);
    }
}

// Raw outputs with every anchor far below any threshold.
struct RawOutputs {
    // A raw score of -1000 gives a sigmoid of about 0, under any minimum score, so only anchors a
    // test sets can pass.
    std::vector<float> scores = std::vector<float>(kAnchors, -1000.0f);
    // Each anchor has sixteen values: centre shift x and y, width, height, then x and y of six
    // keypoints, all in 128ths of the input.
    std::vector<float> regressions = std::vector<float>(kAnchors * 16, 0.0f);
    float* r(int anchor) { return regressions.data() + anchor * 16; }
};

TEST_F(DetectorTest, DecodedCentreMapsToTheMiddleOfA640x480Photo) {
    auto det = detector(50, 0.5f, 0.3f, 0.12f);
    RawOutputs raw;
    // Cell (3, 3) of the 8 x 8 grid has its centre at 0.4375; +8/128 moves it to 0.5.
    const int anchor = 512 + 6 * (3 * 8 + 3);
    raw.scores[anchor] = 3.0f;
    float* r = raw.r(anchor);
    // A centre shift of 8 / 128 = 0.0625 moves 0.4375 to 0.5. In the photo that is 0.5 * 640 = 320
    // across and 0.5 * 640 - 80 = 240 down.
    r[0] = r[1] = 8;
    r[2] = r[3] = 32;  // 0.25 wide and high
    for (int k = 0; k < 6; ++k) {
        // Keypoint k is shifted by (8 + 2k) / 128 across, so keypoint 5 lands at 0.4375 + 18 / 128
        // = 0.578125, which times 640 gives 370.
        r[4 + 2 * k] = 8 + 2.0f * k;
        r[5 + 2 * k] = 8;
    }
    vantor::fvec<MBDetection> out;
    // The offsets 0 and 80 and the side 640 are what prepare_image gives a 640 x 480 photo.
    // Decoding scales by the side, subtracts the offsets and returns how many detections it wrote.
    ASSERT_EQ(det->decode(raw.scores.data(), raw.regressions.data(), 0, 80, 640, out), 1);
    const MBDetection& d = out[0];
    EXPECT_FLOAT_EQ(d.score, 1.0f / (1.0f + std::exp(-3.0f)));
    EXPECT_FLOAT_EQ(d.box[0], 240);  // 0.375*640
    EXPECT_FLOAT_EQ(d.box[1], 160);  // 0.375*640 - 80
    EXPECT_FLOAT_EQ(d.box[2], 400);
    EXPECT_FLOAT_EQ(d.box[3], 320);
    EXPECT_FLOAT_EQ(d.keypoints[0], 320);
    EXPECT_FLOAT_EQ(d.keypoints[1], 240);
    EXPECT_FLOAT_EQ(d.keypoints[10], 320 + 10 * 5);  // keypoint 5: +10/128 of 640
    EXPECT_FLOAT_EQ(d.keypoints[11], 240);
}

// A raw score is clipped to scoreClip before the sigmoid, and sigmoid(0) = 0.5 meets a minimum of
// 0.5. A width of 32 / 128 gives area 0.0625, above 0.12^2 = 0.0144. A width of 12 / 128 gives
// 0.0088, below it. A width of 160 / 128 gives 1.5625, above 1.5.
TEST_F(DetectorTest, DecodingThresholdsClipAndBoxTests) {
    struct Case {
        const char* label;
        float scoreClip, minScore;
        float rawScore;
        float r2, r3;  // width and height in 128ths
        int expected;
        float confidence;
    };
    const float half = 0.5f;
    const float clipped = 1.0f / (1.0f + std::exp(-2.0f));
    const Case cases[] = {
        {"confidence equal to the minimum passes", 50, half, 0.0f, 32, 32, 1, half},
        {"confidence just below the minimum fails", 50, half, -1e-4f, 32, 32, 0, 0},
        {"a raw score of 1000 counts as the clip", 2, 0.5f, 1000.0f, 32, 32, 1, clipped},
        {"a raw score of 2 gives the same", 2, 0.5f, 2.0f, 32, 32, 1, clipped},
        {"negative width alone: negative area, removed", 50, half, 1, -32, 32, 0, 0},
        {"negative width and height: kept, corners ordered", 50, half, 1, -32, -32, 1, 0},
        {"area below minBoxSize^2 removed", 50, half, 1, 12, 12, 0, 0},
        {"area above 1.5 removed", 50, half, 1, 160, 160, 0, 0},
    };
    for (const Case& c : cases) {
        auto det = detector(c.scoreClip, c.minScore, 0.3f, 0.12f);
        RawOutputs raw;
        const int anchor = 512 + 6 * 27;  // cell (3, 3) of the coarse grid, centre 0.4375
        raw.scores[anchor] = c.rawScore;
        raw.r(anchor)[2] = c.r2;
        raw.r(anchor)[3] = c.r3;
        vantor::fvec<MBDetection> out;
        // With offsets 0 and side 1 the decoded coordinates stay in the network's 0 to 1 units, so
        // the box tests compare directly against the minimum side and 1.5.
        ASSERT_EQ(det->decode(raw.scores.data(), raw.regressions.data(), 0, 0, 1, out), c.expected) << c.label;
        if (c.expected == 0) continue;
        // The case with both extents negative leaves its confidence at 0, which skips the score
        // check.
        if (c.confidence > 0) {
            EXPECT_FLOAT_EQ(out[0].score, c.confidence) << c.label;
        }
        EXPECT_LT(out[0].box[0], out[0].box[2]) << c.label;
        EXPECT_LT(out[0].box[1], out[0].box[3]) << c.label;
        // Half of |r2| / 128 lies either side of the centre 0.4375, so x1 is 0.4375 - 0.125 for
        // widths 32 and -32 alike.
        EXPECT_FLOAT_EQ(out[0].box[0], 0.4375f - std::fabs(c.r2) / 256) << c.label;
    }
}

TEST_F(DetectorTest, DecodedDetectionsComeSortedAndMerged) {
    auto det = detector(50, 0.5f, 0.3f, 0.12f);
    RawOutputs raw;
    // Two anchors of one cell with the same box merge; a third far away stays alone
    // and, with the highest score, comes first.
    const int a = 512 + 6 * 27, b = a + 1, far = 512 + 6 * 63;
    // Anchor b = a + 1 is the second coarse slot of the same cell, so a and b decode to the same
    // box (IoU 1) and merge. far is cell (7, 7), centre 7.5 / 8, with no overlap.
    raw.scores[a] = 1.0f;
    raw.scores[b] = 2.0f;
    raw.scores[far] = 4.0f;
    for (int i : {a, b, far}) raw.r(i)[2] = raw.r(i)[3] = 32;
    vantor::fvec<MBDetection> out;
    ASSERT_EQ(det->decode(raw.scores.data(), raw.regressions.data(), 0, 0, 1, out), 2);
    auto sigmoid = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    EXPECT_FLOAT_EQ(out[0].score, sigmoid(4.0f));
    EXPECT_FLOAT_EQ(out[0].box[0], 7.5f / 8 - 0.125f);
    // The merged score is the plain mean of the members' scores, not a score-weighted one.
    EXPECT_FLOAT_EQ(out[1].score, (sigmoid(2.0f) + sigmoid(1.0f)) / 2);
    EXPECT_FLOAT_EQ(out[1].box[0], 0.4375f - 0.125f);
}

TEST(WeightedNMS, MergesByScoreWeightedMeans) {
    struct Case {
        const char* label;
        std::vector<MBDetection> input;
        float threshold;
        std::vector<MBDetection> expected;
    };
    const MBDetection unit = box(0.9f, 0, 0, 1, 1);
    const Case cases[] = {
        {"identical boxes 0.9 and 0.7 give one of score 0.8", {unit, box(0.7f, 0, 0, 1, 1)}, 0.3f,
         {box(0.8f, 0, 0, 1, 1)}},
        // I = 0.5, union = 1 + 0.5 - 0.5: IoU exactly 0.5
        {"IoU equal to the threshold stays apart", {unit, box(0.7f, 0, 0, 1, 0.5f)}, 0.5f,
         {unit, box(0.7f, 0, 0, 1, 0.5f)}},
        {"IoU above the threshold merges", {box(0.75f, 0, 0, 1, 1), box(0.25f, 0, 0, 1, 0.5f)}, 0.49f,
         {box(0.5f, 0, 0, 1, 0.875f)}},
        {"a later seed gathers what the first left", {unit, box(0.8f, 5, 5, 6, 6), box(0.6f, 5, 5, 6, 6)}, 0.3f,
         {unit, box(0.7f, 5, 5, 6, 6)}},
        {"a seed of zero area stands alone", {box(0.9f, 1, 1, 1, 1), box(0.8f, 1, 1, 1, 1)}, 0.3f,
         {box(0.9f, 1, 1, 1, 1), box(0.8f, 1, 1, 1, 1)}},
        {"a threshold of 1 merges nothing", {unit, box(0.7f, 0, 0, 1, 1)}, 1.0f, {unit, box(0.7f, 0, 0, 1, 1)}},
        {"an empty list stays empty", {}, 0.3f, {}},
    };
    for (const Case& c : cases) {
        vantor::fvec<MBDetection> list;
        fill(list, c.input);
        // The call returns the new count and also shrinks the list to it, with the survivors in
        // the expected order.
        ASSERT_EQ(MultiBoxFaceDetector::WeightedNMS(list, c.threshold), static_cast<int>(c.expected.size())) << c.label;
        ASSERT_EQ(list.size, c.expected.size()) << c.label;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NEAR(list[i].score, c.expected[i].score, 1e-6) << c.label;
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(list[i].box[k], c.expected[i].box[k], 1e-6) << c.label;
        }
    }
    // Merged keypoints are the weighted means too.
    vantor::fvec<MBDetection> list;
    MBDetection a = unit, b = box(0.3f, 0, 0, 1, 1);
    a.keypoints[0] = 2;
    b.keypoints[0] = 5;
    fill(list, {a, b});
    ASSERT_EQ(MultiBoxFaceDetector::WeightedNMS(list, 0.3f), 1);
    // (0.9 * 2 + 0.3 * 5) / 1.2 = 2.75: each member's keypoint is weighted by its score.
    EXPECT_NEAR(list[0].keypoints[0], (0.9f * 2 + 0.3f * 5) / 1.2f, 1e-6);
}

// Zero weights: every anchor of a head gets its slot's bias. Coarse slot 0 passes with
// a box of exactly one cell (16/128 of anchor width 1), keypoint k shifted by (k, -k)
// 128ths; fine slot 1 passes with a box of area 4, which the box test removes.
NetBuilder cellBoxesNetwork() {
    // There are two fine and six coarse slots per cell, each with sixteen regression values, so
    // slot s's regressions start at 16 * s.
    std::vector<float> fine(2, -100.0f), coarse(6, -100.0f), fineReg(32, 0.0f), coarseReg(96, 0.0f);
    fine[1] = 100;
    coarse[0] = 100;
    // 256 / 128 = 2 per side gives area 4, above the 1.5 limit, so the fine slot that passes the
    // score test is then removed.
    fineReg[16 + 2] = fineReg[16 + 3] = 256;
    // 16 / 128 = 0.125 is one coarse cell's width, so neighbouring boxes touch but do not overlap
    // and nothing merges.
    coarseReg[2] = coarseReg[3] = 16;
    for (int k = 0; k < 6; ++k) {
        coarseReg[static_cast<size_t>(4 + 2 * k)] = static_cast<float>(k);
        coarseReg[static_cast<size_t>(5 + 2 * k)] = static_cast<float>(-k);
    }
    return multiboxNetwork(fine, coarse, fineReg, coarseReg);
}

TEST_F(DetectorTest, RunFindsOneBoxPerCoarseCellInPhotoPixels) {
    const NetBuilder net = cellBoxesNetwork();
    for (const bool planar : {false, true}) {
        KernelChoice kernels(planar);
        SCOPED_TRACE(planar ? "planar kernels" : "selected kernels");
        auto det = detector(50, 0.5f, 0.3f, 0.12f, &net);
        // A 640 x 480 photo gives side 640 and 80 padding rows. One coarse cell is 640 / 8 = 80
        // photo pixels, and the top row of cells lies in the padding, at y from -80 to 0.
        cv::Mat image(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
        vantor::fvec<MBDetection> found;
        *found.append(1) = box(1, 2, 3, 4, 5);  // replaced by the run
        // Each of the 64 coarse cells gives one box, since the fine boxes fail the area test and
        // touching coarse boxes have IoU 0.
        ASSERT_EQ(det->run(image, found), 64);
        ASSERT_EQ(found.size, 64u);
        std::vector<bool> seen(64, false);
        for (uint64_t i = 0; i < found.size; ++i) {
            const MBDetection& d = found[i];
            // sigmoid(100) under the clip of 50 rounds to exactly 1.0f, and the mean of ones stays
            // 1.
            EXPECT_EQ(d.score, 1.0f);
            // cell (cx, cy) spans 80 pixels from (80 cx, 80 cy - 80) in the photo
            const int cx = static_cast<int>(std::lround(d.box[0] / 80)), cy = static_cast<int>(std::lround(d.box[1] / 80)) + 1;
            ASSERT_TRUE(cx >= 0 && cx < 8 && cy >= 0 && cy < 8) << d.box[0] << ", " << d.box[1];
            EXPECT_FALSE(seen[static_cast<size_t>(cy * 8 + cx)]);
            seen[static_cast<size_t>(cy * 8 + cx)] = true;
            EXPECT_FLOAT_EQ(d.box[0], 80.0f * cx);
            EXPECT_FLOAT_EQ(d.box[1], 80.0f * cy - 80);
            EXPECT_FLOAT_EQ(d.box[2], 80.0f * cx + 80);
            EXPECT_FLOAT_EQ(d.box[3], 80.0f * cy);
            for (int k = 0; k < 6; ++k) {
                // Keypoint k sits at the cell centre 80 cx + 40 plus k / 128 * 640 = 5k pixels.
                EXPECT_FLOAT_EQ(d.keypoints[2 * k], 80.0f * cx + 40 + 5 * k);
                EXPECT_FLOAT_EQ(d.keypoints[2 * k + 1], 80.0f * cy + 40 - 5 * k - 80);
            }
        }
        // a second run replaces, not appends
        EXPECT_EQ(det->run(image, found), 64);
        EXPECT_EQ(found.size, 64u);
    }
}

TEST_F(DetectorTest, BlockedAndPlanarKernelsFindTheSameFaces) {
    // (Without the blocked kernels both runs are planar and agree trivially.)
    // Random weights carry the photo to the scores; coarse slot 0 is the only one that
    // can pass, with boxes smaller than a cell, so no two detections merge.
    NetBuilder net = cellBoxesNetwork();
    randomiseWeights(net, 11, 0.3f, 0.3f);
    auto zeroWeights = [&](int layer) {
        Record& r = net.layers[static_cast<size_t>(layer)];
        r.setFloatWeights(std::vector<float>(static_cast<size_t>(r.weightCount()), 0.0f));
    };
    // With zero weights, these three layers output their biases alone. That leaves layer 34, the
    // coarse score head, as the only part that depends on the photo.
    for (int layer : {33, 35, 36}) zeroWeights(layer);
    Record& coarse = net.layers[34];
    std::vector<float> w(static_cast<size_t>(coarse.weightCount()), 0.0f);
    const std::vector<float> row = randomValues(static_cast<size_t>(coarse.in_c), 5, -0.3f, 0.3f);
    std::copy(row.begin(), row.end(), w.begin());  // slot 0 only
    coarse.setFloatWeights(w);
    // A bias of -100 keeps slots 1 to 5 far below the minimum whatever the weights add.
    coarse.bias = {0.7f, -100, -100, -100, -100, -100};  // about half the cells pass
    net.layers[33].bias = {-100, -100};
    std::vector<float> coarseReg(96, 0.0f);
    // 14 / 128 is less than a cell's 16 / 128, so boxes from different cells never overlap. Their
    // area, about 0.012, would fail a minimum side of 0.12 (0.0144), hence the 0.05 below.
    coarseReg[2] = coarseReg[3] = 14;
    net.layers[36].bias = coarseReg;
    cv::Mat image(300, 200, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));

    // results[0] holds the pass with the selected kernels and results[1] the planar pass, indexed
    // by the bool.
    std::vector<std::vector<float>> results[2];
    for (const bool planar : {false, true}) {
        KernelChoice kernels(planar);
        auto det = detector(50, 0.5f, 0.3f, 0.05f, &net);
        vantor::fvec<MBDetection> found;
        det->run(image, found);
        for (uint64_t i = 0; i < found.size; ++i)
            results[planar].push_back({found[i].box[0], found[i].box[1], found[i].score});
        // note: merging rescales even a lone detection's corners by s*(1/s), so sort by
        // whole pixels
        std::sort(results[planar].begin(), results[planar].end(),
                  [](const std::vector<float>& a, const std::vector<float>& b) {
                      // The keys are rounded to whole pixels so that small float differences
                      // between kernels cannot reorder one list against the other.
                      return std::make_pair(std::lround(a[0]), std::lround(a[1])) <
                             std::make_pair(std::lround(b[0]), std::lround(b[1]));
                  });
    }
    ASSERT_FALSE(results[0].empty());
    // Fewer than all 64 cells passing shows the slot-0 score varies with the random photo and not
    // only with the bias.
    ASSERT_LT(results[0].size(), 64u) << "the scores should depend on the photo";
    ASSERT_EQ(results[0].size(), results[1].size());
    // Corners and scores must agree to within 1e-3 between the two kernel choices.
    for (size_t i = 0; i < results[0].size(); ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(results[0][i][k], results[1][i][k], 1e-3) << i;
}

TEST_F(DetectorTest, ConstructorFailsTheResourceCheckAndForeignNetworks) {
    // No network file has been written yet in this test, so the constructor's resource check fails
    // first.
    EXPECT_TRUE(failsWithCheck([] { MultiBoxFaceDetector d(nullptr, nullptr, 50, 0.5f, 0.3f, 0.12f); },
                               "networkResource->good() face_analysis/blazeFace16.bin"));
    NetBuilder wrong = multiboxNetwork({}, {}, {}, {});
    // Copying the fine score head, which gives 2 planes of 16 x 16, into position 34 gives the
    // coarse score head the wrong shape, and the constructor names that layer.
    wrong.layers[34] = wrong.layers[33];  // a coarse score head on the fine grid
    put("face_analysis/blazeFace16.bin", wrong.bytes());
    EXPECT_TRUE(failsWithCheck([] { MultiBoxFaceDetector d(nullptr, nullptr, 50, 0.5f, 0.3f, 0.12f); },
                               "Head layer 34 gives 2 planes of 16x16"));
    // Dropping the last layer makes the file fail the layer-count check instead.
    wrong.layers.pop_back();
    put("face_analysis/blazeFace16.bin", wrong.bytes());
    EXPECT_TRUE(failsWithCheck([] { MultiBoxFaceDetector d(nullptr, nullptr, 50, 0.5f, 0.3f, 0.12f); },
                               "does not have the detector's layer count"));
}

}  // namespace
