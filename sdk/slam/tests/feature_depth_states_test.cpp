// Depth states of the keypoints and lines of a frame and of its camera records.

#include "slam/records/Frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using bv::slam::DepthPair;
using bv::slam::FeatureMatch;
using bv::slam::Frame;
using bv::slam::FrameImageData;

using bv::slam::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keypoint depths: finite, NaN, infinite. Lines: both finite, one NaN, infinities of
// opposite sign, infinities of the same sign.
const std::vector<double> kKeypointDepths = {1.0, kNaN, kInf};
const std::vector<DepthPair> kLineDepths = {{1.0, 2.0}, {1.0, kNaN}, {kInf, -kInf}, {kInf, kInf}};

struct Case {
    int32_t cameraKind;
    std::vector<int32_t> keypointStates;
    std::vector<int32_t> lineStates;
};

const std::vector<Case> kCases = {
    {3, {0, 0, 0}, {0, 0, 0, 0}}, // no depth, whatever is stored
    {2, {1, 0, 1}, {0, 0, 0, 0}}, // stereo pair: lines never have depth
    {1, {2, 0, 2}, {2, 0, 0, 2}}, // another depth source
};

template <typename Record>
void checkRecord(Record& record, const char* what)
{
    record.detectedKeypoints.depths = kKeypointDepths;
    record.lineSegmentDepths = kLineDepths;
    for (const Case& c : kCases) {
        record.cameraKind = c.cameraKind;
        for (size_t i = 0; i < c.keypointStates.size(); ++i)
            EXPECT_EQ(record.pointDepthState(i), c.keypointStates[i])
                << what << " kind " << c.cameraKind << " keypoint " << i;
        for (size_t i = 0; i < c.lineStates.size(); ++i)
            EXPECT_EQ(record.lineDepthState(i), c.lineStates[i])
                << what << " kind " << c.cameraKind << " line " << i;
    }
    // A line or keypoint without stored depths (found before their depths) has none.
    record.lineSegments.resize(kLineDepths.size() + 1);
    record.detectedKeypoints.keypoints.resize(kKeypointDepths.size() + 1);
    record.cameraKind = 1;
    EXPECT_EQ(record.lineDepthState(kLineDepths.size()), FeatureMatch::kNoDepth) << what;
    EXPECT_EQ(record.pointDepthState(kKeypointDepths.size()), FeatureMatch::kNoDepth) << what;
    // An index past every line or keypoint raises where the depth would be read.
    const size_t pastLines = kLineDepths.size() + 1;
    const size_t pastKeypoints = kKeypointDepths.size() + 1;
    EXPECT_THROW(record.lineDepthState(pastLines), std::out_of_range) << what;
    EXPECT_THROW(record.pointDepthState(pastKeypoints), std::out_of_range) << what;
    record.cameraKind = 2;
    EXPECT_EQ(record.lineDepthState(pastLines), FeatureMatch::kNoDepth) << what;
    EXPECT_THROW(record.pointDepthState(pastKeypoints), std::out_of_range) << what;
    record.cameraKind = 3; // no depth: nothing is read
    EXPECT_EQ(record.lineDepthState(pastLines), FeatureMatch::kNoDepth) << what;
    EXPECT_EQ(record.pointDepthState(pastKeypoints), FeatureMatch::kNoDepth) << what;
}

TEST(FeatureDepthStates, KeypointsAndLinesOfFramesAndCameraRecords)
{
    Frame frame;
    checkRecord(frame, "frame");
    FrameImageData record;
    checkRecord(record, "camera record");
}

} // namespace
