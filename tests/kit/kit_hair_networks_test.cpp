// The kit's hair segmentation and relighting networks, run through the program's own
// crop, runners and hair colour code on the sample portrait and on plain images.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "attributes/hair_color.h"
#include "attributes/hair_segmentation.h"
#include "attributes/relighting.h"
#include "cnn/hair_runners.h"
#include "cnn/relighting_runner.h"
#include "core/filenames.h"
#include "face/canonical_landmarks.h"
#include "hair_networks.h"
#include "kit_tree.h"
#include "kit_writer.h"
#include "networks.h"
#include "resources/resource_manager.h"
#include "stages/hair_mask_processing.h"
#include "test_support.h"

namespace {

const std::string kSegmentation = "hair_resources/hair_segmentation/network/model.bin";
const std::string kRelighting = "relighting/net_small_qntz.bin";

// The hair networks of a full kit and the crop layout, in a temporary folder installed
// as the resource root.
class KitHairNetworks : public ::testing::Test {
protected:
    KitHairNetworks() {
        kit::KitContents contents;
        contents.full = true;
        kit::KitWriter writer(dir.path());
        kit::writeHairNetworks(writer, contents);
        writer.text("hair_resources/hair_segmentation/canonic_landmarks.csv", kit::layoutText(512, true));
        vantor::ResourceManager::initializeResourceManager(&manager);
    }
    ~KitHairNetworks() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    vantor_test::TempDir dir;
    vantor::ResourceManagerFilesystem manager{dir.path(), nullptr};
};

cv::Mat samplePortrait() {
    const cv::Mat photo = cv::imread(VANTOR_SAMPLE_PORTRAIT, cv::IMREAD_COLOR);
    EXPECT_FALSE(photo.empty()) << VANTOR_SAMPLE_PORTRAIT;
    return photo;
}

// 68 landmarks of the sample portrait: the canonical layout placed by the similarity
// that takes its eye centres and mouth centre onto those marked by hand on the photo.
std::vector<cv::Point2f> sampleLandmarks() {
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(512, 512));
    auto mean = [&](int first, int last) {
        cv::Point2f sum(0, 0);
        for (int i = first; i <= last; ++i) sum += cv::Point2f(layout.at<float>(i, 0), layout.at<float>(i, 1));
        return sum / static_cast<float>(last - first + 1);
    };
    const std::vector<cv::Point2f> from = {mean(36, 41), mean(42, 47), mean(48, 67)};
    const std::vector<cv::Point2f> to = {{202.5f, 102.0f}, {246.0f, 104.0f}, {222.5f, 144.0f}};
    const cv::Mat T = cv::estimateAffinePartial2D(from, to);
    std::vector<cv::Point2f> points;
    for (int i = 0; i < layout.rows; ++i) points.emplace_back(layout.at<float>(i, 0), layout.at<float>(i, 1));
    std::vector<cv::Point2f> landmarks;
    cv::transform(points, landmarks, T);
    return landmarks;
}

TEST_F(KitHairNetworks, SegmentsTheBrownHairOfTheSamplePortrait) {
    const cv::Mat photo = samplePortrait();
    const std::vector<cv::Point2f> landmarks = sampleLandmarks();
    vantor::HairSegmenterCNN segmenter;
    cv::Mat crop, mask;
    segmenter.segment(photo, landmarks, crop, mask, cv::Ptr<cv::Mat>(), false);
    ASSERT_EQ(mask.size(), cv::Size(256, 256));
    const int confident = cv::countNonZero(mask > 250);
    EXPECT_GE(confident, 20);
    // Hair, not the face, the collar or the background: nothing confident on the face
    // and below the chin of the layout.
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(100, 90, 56, 166)) > 250), 0);

    // The program's own hair colour: brown, and darker than the skin.
    const cv::Scalar colour = vantor::computeHairColor(photo, landmarks, nullptr, nullptr);
    const double b = colour[0], g = colour[1], r = colour[2];
    EXPECT_LT(b, g) << colour;
    EXPECT_LT(g, r) << colour;
    EXPECT_LT(0.299 * r + 0.587 * g + 0.114 * b, 140.0) << colour;
    EXPECT_GT(b, 0.0) << colour;  // a valid colour, not "not found"
}

// The mask is 255 * 1.3 * relu(rule + prior - 1): on plain images it follows the
// designed rule and prior pixel by pixel (the prior interpolated from its table).
TEST_F(KitHairNetworks, MaskIsTheColourRuleTimesThePrior) {
    struct Case {
        cv::Scalar bgr;
        const char* what;
    };
    for (const Case& c : {Case{{40, 70, 110}, "brown"}, Case{{20, 20, 25}, "black"}, Case{{170, 175, 180}, "grey"},
                          Case{{150, 170, 215}, "skin"}}) {
        SCOPED_TRACE(c.what);
        const cv::Mat image(256, 256, CV_8UC3, c.bgr);
        cv::Mat mask;
        vantor::mxnet_segment_haircut(kSegmentation, image, mask, true, nullptr);
        ASSERT_EQ(mask.type(), CV_32FC1);
        const float rule = kit::hairColourRule(static_cast<int>(c.bgr[0]), static_cast<int>(c.bgr[1]),
                                               static_cast<int>(c.bgr[2]));
        double worst = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                // Where the prior is flat over the interpolation window, it is exact.
                const float p = kit::hairPrior(x, y);
                bool flat = true;
                for (int dy = -12; dy <= 12 && flat; dy += 4)
                    for (int dx = -12; dx <= 12 && flat; dx += 4)
                        flat = kit::hairPrior(x + dx, y + dy) == p;
                if (!flat) continue;
                const float expected = 1.3f * std::max(0.0f, std::max(rule, 0.2f * rule) + p - 1.0f);
                worst = std::max(worst, static_cast<double>(std::abs(mask.at<float>(y, x) - expected)));
            }
        EXPECT_LT(worst, 1e-3);
    }
    // Brown hair above the head and at the sides is certain; the face, the chin and
    // the neck are never hair.
    const cv::Mat brown(256, 256, CV_8UC3, cv::Scalar(40, 70, 110));
    cv::Mat bytes;
    vantor::mxnet_segment_haircut(kSegmentation, brown, bytes, false, nullptr);
    for (const cv::Point& hair : {cv::Point(128, 20), cv::Point(70, 90), cv::Point(186, 90)})
        EXPECT_EQ(bytes.at<uchar>(hair), 255) << hair;
    for (const cv::Point& none : {cv::Point(128, 120), cv::Point(128, 170), cv::Point(128, 240), cv::Point(20, 240)})
        EXPECT_EQ(bytes.at<uchar>(none), 0) << none;
}

// The relit copy is the input within one byte: every grey level, and the sample's crop.
TEST_F(KitHairNetworks, RelightingIsTheIdentity) {
    cv::Mat ramp(256, 256, CV_8UC3);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) ramp.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<uchar>(x));
    cv::Mat crop;
    vantor::HairSegmenterCNN segmenter;
    cv::Mat mask;
    segmenter.segment(samplePortrait(), sampleLandmarks(), crop, mask, cv::Ptr<cv::Mat>(), false);
    for (const cv::Mat& image : {ramp, crop}) {
        cv::Mat relit;
        vantor::mxnet_relight_portrait(kRelighting, image, relit, nullptr);
        ASSERT_EQ(relit.size(), image.size());
        ASSERT_EQ(relit.type(), CV_8UC3);
        cv::Mat difference;
        cv::absdiff(relit, image, difference);
        double worst = 0;
        cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
        EXPECT_LE(worst, 1.0);
    }
    // Relighting the whole photo leaves it as it is, within one byte.
    const cv::Mat photo = samplePortrait();
    cv::Mat relit = photo.clone();
    vantor::relightPortrait(relit);
    cv::Mat difference;
    cv::absdiff(relit, photo, difference);
    double worst = 0;
    cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
    EXPECT_LE(worst, 1.0);
}

}  // namespace
