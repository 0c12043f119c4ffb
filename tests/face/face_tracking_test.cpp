/*
 * Checks vantor::trackFace. It picks the candidate box with the highest intersection over union
 * against the previous box, as long as that overlap is at least the minimum. It writes the chosen
 * box to the output and returns whether one was found. Each test fills the outputs with sentinel
 * values first, so it can see what gets written: a failed search zeroes the box, and the score is
 * copied from the parallel scores vector only when both score pointers are given. Ties go to the
 * earliest candidate, and boxes whose union area is zero are logged as errors and skipped.
 */
#include <gtest/gtest.h>

#include "face/face_tracking.h"
#include "test_support.h"

namespace {

struct TrackCase {
    const char* name;
    std::vector<cv::Rect> candidates;
    float minimumOverlap;
    bool found;
    cv::Rect expected;
    float expectedScore;
};

TEST(TrackFace, PicksTheLargestOverlapAboveTheMinimum) {
    const cv::Rect previous(0, 0, 10, 10);
    const std::vector<TrackCase> cases = {
        // IoU 40 / 160 (6 to the right) against 50 / 150 (5 to the right).
        {"largest wins", {{6, 0, 10, 10}, {5, 0, 10, 10}, {50, 50, 10, 10}}, 0.2f, true, {5, 0, 10, 10}, 0.2f},
        {"first among equals", {{5, 0, 10, 10}, {0, 5, 10, 10}}, 0.2f, true, {5, 0, 10, 10}, 0.1f},
        {"overlap equal to the minimum passes", {{5, 0, 10, 10}}, 50.0f / 150.0f, true, {5, 0, 10, 10}, 0.1f},
        {"below the minimum", {{5, 0, 10, 10}}, 0.4f, false, {0, 0, 0, 0}, 0.0f},
        {"no candidates", {}, 0.0f, false, {0, 0, 0, 0}, 0.0f},
    };
    for (const TrackCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> scores;
        // Score i is 0.1 (i + 1), so the returned score names the chosen index: 0.2 means the
        // second candidate won.
        for (size_t i = 0; i < c.candidates.size(); ++i) scores.push_back(0.1f * (i + 1));
        // Non-zero sentinel, so the zero box expected in failing cases proves the output is reset
        // rather than left untouched.
        cv::Rect out(1, 2, 3, 4);
        float score = -1.0f;
        EXPECT_EQ(vantor::trackFace(previous, c.candidates, out, &scores, &score, c.minimumOverlap), c.found);
        EXPECT_EQ(out, c.expected);
        EXPECT_FLOAT_EQ(score, c.expectedScore);
    }
}

TEST(TrackFace, ScoreIsWrittenOnlyWithBothPointers) {
    const std::vector<cv::Rect> candidates = {{0, 0, 10, 10}};
    cv::Rect out;
    float score = -1.0f;
    // Without a scores vector, the score pointer alone is not written, and the box is still
    // chosen.
    EXPECT_TRUE(vantor::trackFace({0, 0, 10, 10}, candidates, out, nullptr, &score, 0.5f));
    EXPECT_EQ(score, -1.0f);
    EXPECT_TRUE(vantor::trackFace({0, 0, 10, 10}, candidates, out, nullptr, nullptr, 0.5f));
    EXPECT_EQ(out, cv::Rect(0, 0, 10, 10));
}

TEST(TrackFace, EmptyBoxesAreSkipped) {
    // Both areas zero: the union is too small, so nothing is found even with minimum 0.
    const std::vector<cv::Rect> candidates = {{0, 0, 0, 0}};
    cv::Rect out(1, 1, 1, 1);
    EXPECT_FALSE(vantor::trackFace({0, 0, 0, 0}, candidates, out, nullptr, nullptr, 0.0f));
    // The box is reset to zeros even though the only candidate was skipped.
    EXPECT_EQ(out, cv::Rect(0, 0, 0, 0));
}

TEST(TrackFace, OverlapsAreIntersectionOverUnion) {
    // IoUs 5000 / 15000 = 0.333 and 8100 / 11900 = 0.681.
    const std::vector<cv::Rect> candidates = {{50, 0, 100, 100}, {10, 10, 100, 100}};
    const std::vector<float> scores = {0.9f, 0.4f};
    cv::Rect out;
    float score = -1.0f;
    // The first candidate has the higher detection score (0.9) but only 0.333 overlap, so picking
    // the second shows ranking uses overlap alone.
    EXPECT_TRUE(vantor::trackFace({0, 0, 100, 100}, candidates, out, &scores, &score, 0.68f));
    EXPECT_EQ(out, candidates[1]);
    EXPECT_FLOAT_EQ(score, 0.4f);
    // The best overlap, 0.681, is below 0.7, so nothing qualifies and both box and score become
    // zero.
    EXPECT_FALSE(vantor::trackFace({0, 0, 100, 100}, candidates, out, &scores, &score, 0.7f));
    EXPECT_EQ(out, cv::Rect(0, 0, 0, 0));
    EXPECT_EQ(score, 0.0f);
}

TEST(TrackFace, MinimumZeroTakesTheFirstUsableCandidateWithoutOverlap) {
    const cv::Rect previous(0, 0, 10, 10);
    cv::Rect out;
    // The second candidate only touches the right edge at x = 10, so both candidates have overlap
    // 0 and both pass minimum 0; the first one is returned.
    EXPECT_TRUE(vantor::trackFace(previous, {{100, 100, 10, 10}, {10, 0, 10, 10}}, out, nullptr, nullptr, 0.0f));
    EXPECT_EQ(out, cv::Rect(100, 100, 10, 10));
    // A degenerate box ahead of it is reported and passed over.
    const std::string log = vantor_test::captureStderr([&] {
        EXPECT_TRUE(vantor::trackFace({0, 0, 0, 0}, {{5, 5, 0, 0}, {100, 100, 10, 10}}, out, nullptr, nullptr, 0.0f));
    });
    EXPECT_EQ(out, cv::Rect(100, 100, 10, 10));
    // The skipped box is reported at error level with its zero union area.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "union area is too small: 0"));
}

}  // namespace
