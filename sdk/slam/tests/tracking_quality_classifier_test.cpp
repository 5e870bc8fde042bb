// The tracker's quality level and its text from a frame's inlier counts, smoothed by a vote.

#include "slam/records/SparseConfig.h"
#include "slam/tracker/TrackingQualityClassifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tracking_quality_test {

bv::FrameTrackingResult frameResult(int32_t featureKinds, int32_t points, int32_t lines,
                                    int32_t status = 2)
{
    bv::FrameTrackingResult result;
    result.summary.featureKinds = featureKinds;
    result.summary.trackingStatus = status;
    result.pointInliers = points;
    result.lineInliers = lines;
    return result;
}

struct LevelCase {
    int32_t high, approximate, lineHigh;
    int32_t featureKinds, points, lines;
    int32_t expected;
    std::string text;
};

TEST(TrackingQualityClassifier, SingleFrameLevelsAndTexts)
{
    const std::vector<LevelCase> cases = {
        {50, -1, 10, 1, 49, 0, 2, "unstable (49 point inliers > 50)"},
        {50, -1, 10, 1, 50, 0, 4, "high (50 point inliers > 50)"},
        {50, -1, 10, 3, 20, 99, 2, "unstable (20 point inliers > 50)"},
        {50, 20, 10, 1, 30, 0, 3, "approximate (30 point inliers > 20 and point inliers < 50 )"},
        {50, 20, 10, 1, 19, 0, 2, "unstable (19 point inliers > 50)"},
        {50, -1, 10, 2, 0, 10, 4, "high (10 line inliers > 10)"},
        {50, -1, 10, 2, 99, 9, 2, "unstable (9 line inliers > 10)"},
        // No known feature mode: not tracked, no text.
        {50, -1, 10, 0, 99, 99, -1, ""},
        {50, -1, 10, 4, 99, 99, -1, ""},
    };
    for (const LevelCase& c : cases) {
        bv::SparseConfig config;
        config.option1037 = c.high;
        config.option1038 = c.approximate;
        config.option1039 = c.lineHigh;
        bv::TrackingQualityClassifier classifier(config);
        EXPECT_EQ(classifier.classify(frameResult(c.featureKinds, c.points, c.lines), true), c.expected)
            << c.text;
        EXPECT_EQ(classifier.text(), c.text);
    }
}

// A frame predicted at the previous frame's pose (no motion prior) is high only when its solve
// against the reference keyframe kept half of the matches it was given, or twice the high count,
// or its pose solve compared the measured depths of the high count of its inliers; otherwise it
// takes the level its inliers would have below high.
struct UnpredictedCase {
    bool predictedAtPreviousPose;
    int32_t points, referenceMatches, approximate;
    bool held;
    int32_t expected;
    std::string text;
    int32_t depthCheckedInliers = 0;
};

TEST(TrackingQualityClassifier, FramesWithoutAMotionPriorNeedTheReferenceSolve)
{
    const std::vector<UnpredictedCase> cases = {
        {true, 60, 130, -1, false, 2, "unstable (60 of 130 reference matches held, no motion prior)"},
        {true, 60, 130, 20, false, 3, "approximate (60 of 130 reference matches held, no motion prior)"},
        {true, 99, 400, -1, false, 2, "unstable (99 of 400 reference matches held, no motion prior)"},
        // Half of the matches held, or twice the high count of inliers.
        {true, 65, 130, -1, true, 4, "high (65 point inliers > 50)"},
        {true, 100, 400, -1, true, 4, "high (100 point inliers > 50)"},
        // A motion prior predicted the frame.
        {false, 60, 400, -1, true, 4, "high (60 point inliers > 50)"},
        // No reference matches recorded (fewer than the inliers).
        {true, 60, 0, -1, true, 4, "high (60 point inliers > 50)"},
        {true, 60, 59, -1, true, 4, "high (60 point inliers > 50)"},
        // Below high in any case: the usual text.
        {true, 40, 400, -1, false, 2, "unstable (40 point inliers > 50)"},
        {true, 40, 400, 20, false, 3, "approximate (40 point inliers > 20 and point inliers < 50 )"},
        // The solve compared the measured depths of the high count of inliers: the depths held
        // the pose; one fewer does not.
        {true, 60, 130, -1, true, 4, "high (60 point inliers > 50)", 50},
        {true, 99, 400, -1, true, 4, "high (99 point inliers > 50)", 99},
        {true, 60, 130, -1, false, 2, "unstable (60 of 130 reference matches held, no motion prior)", 49},
        // Depth does not lift a frame below the high count.
        {true, 40, 400, -1, false, 2, "unstable (40 point inliers > 50)", 40},
    };
    for (const UnpredictedCase& c : cases) {
        bv::SparseConfig config;
        config.option1038 = c.approximate;
        bv::TrackingQualityClassifier classifier(config);
        bv::FrameTrackingResult result = frameResult(1, c.points, 0);
        result.predictedAtPreviousPose = c.predictedAtPreviousPose;
        result.referenceMatches = c.referenceMatches;
        result.depthCheckedInliers = c.depthCheckedInliers;
        EXPECT_EQ(classifier.poseCheckedByDepth(result), c.depthCheckedInliers >= 50) << c.text;
        EXPECT_EQ(classifier.heldByReferenceSolve(result), c.held) << c.text;
        EXPECT_EQ(classifier.classify(result, true), c.expected) << c.text;
        EXPECT_EQ(classifier.text(), c.text);
    }
}

TEST(TrackingQualityClassifier, LostAndUnjudgedFrames)
{
    bv::SparseConfig config;
    config.option1040 = 2;
    bv::TrackingQualityClassifier classifier(config);
    EXPECT_EQ(classifier.level(), -1);
    // A lost frame votes unstable.
    EXPECT_EQ(classifier.classify(frameResult(1, 500, 0, 3), true), -1);
    EXPECT_EQ(classifier.level(), -1);
    EXPECT_TRUE(classifier.text().empty());
    // Unjudged (no motion prior checked the pose, no inlier holds it): unstable, no vote.
    EXPECT_EQ(classifier.classify(frameResult(1, 0, 0), false), 2);
    EXPECT_EQ(classifier.level(), 2);
    EXPECT_EQ(classifier.text(), "unstable (0 point inliers > 50)");
    EXPECT_EQ(classifier.classify(frameResult(2, 0, 0), false), 2);
    EXPECT_EQ(classifier.text(), "unstable (0 line inliers > 10)");
    // One high vote against the lost frame's unstable one: high wins over zero approximate votes.
    EXPECT_EQ(classifier.classify(frameResult(1, 60, 0), true), 4);
    // The window of two now holds the high vote and this unstable one.
    EXPECT_EQ(classifier.classify(frameResult(1, 10, 0), true), 4);
    // The text keeps this frame's counts whatever the vote says.
    EXPECT_EQ(classifier.text(), "high (10 point inliers > 50)");
    EXPECT_EQ(classifier.classify(frameResult(1, 10, 0), true), 2);
    EXPECT_EQ(classifier.level(), 2);
}

TEST(TrackingQualityClassifier, VoteWindow)
{
    bv::SparseConfig config;
    config.option1040 = 3;
    bv::TrackingQualityClassifier classifier(config);
    std::vector<int32_t> smoothed;
    for (int32_t level : {4, 2, 2, 2})
        smoothed.push_back(classifier.push(level));
    EXPECT_EQ(smoothed, (std::vector<int32_t>{4, 4, 4, 2}));
    // Approximate votes beat unstable ones only while no high vote outnumbers them.
    for (int32_t level : {3, 3})
        classifier.push(level);
    EXPECT_EQ(classifier.push(3), 3);
    EXPECT_EQ(classifier.push(4), 3); // one high against two approximate
    EXPECT_EQ(classifier.push(4), 4);
}

TEST(TrackingQualityClassifier, WindowLengthBelowOneCountsAsOne)
{
    for (int32_t length : {0, -5}) {
        bv::SparseConfig config;
        config.option1040 = length;
        bv::TrackingQualityClassifier classifier(config);
        EXPECT_EQ(classifier.windowLength(), 1);
        EXPECT_EQ(classifier.push(4), 4);
        EXPECT_EQ(classifier.push(2), 2);
        EXPECT_EQ(classifier.push(3), 3);
    }
}

TEST(TrackingQualityClassifier, ThresholdsAreReadOnEveryFrame)
{
    bv::SparseConfig config;
    bv::TrackingQualityClassifier classifier(config);
    EXPECT_EQ(classifier.classify(frameResult(1, 40, 0), true), 2);
    config.option1037 = 40;
    EXPECT_EQ(classifier.classify(frameResult(1, 40, 0), true), 4);
    EXPECT_EQ(classifier.text(), "high (40 point inliers > 40)");
}

} // namespace tracking_quality_test
