/*
 * Checks vantor::trackFace, which picks from the candidates the box whose overlap ratio with the
 * previous box is largest. On ties it keeps the first candidate, and a ratio equal to the minimum
 * is accepted. It reports the chosen candidate's score only when both score pointers are given,
 * and it resets the box to empty, and the score to 0, when nothing qualifies.
 */
#include <gtest/gtest.h>

#include "attributes/face_tracking.h"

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
    // (5, 0) and (0, 5) both overlap 50 / 150, so the first is kept. A minimum of 0.4 exceeds that
    // 1/3, so nothing is found.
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
        // The scores are 0.1, 0.2 and 0.3 by position, so the expected score tells which candidate
        // won.
        for (size_t i = 0; i < c.candidates.size(); ++i) scores.push_back(0.1f * (i + 1));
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
    // Without the scores vector, the score stays at -1.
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
    EXPECT_EQ(out, cv::Rect(0, 0, 0, 0));
}

}  // namespace
