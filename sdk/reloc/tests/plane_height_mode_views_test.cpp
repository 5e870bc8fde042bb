// The debug views of the brute-force, sampled-patch and vote-histogram modes on the room's floor:
// each under its window label and at its size, none below its verbosity.

#include "reloc/planes/BruteForceHeightMatcher.h"
#include "reloc/planes/ColorSamplingViews.h"
#include "reloc/planes/PlaneHeightMatcher.h"
#include "reloc/planes/ReferencePatchViews.h"

#include "PlaneHeightRoom.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace bv::planes;
using Size = std::pair<int, int>;

constexpr int kViewFrames = 30;
constexpr int W = planetest::kWidth, H = planetest::kHeight;

class PlaneHeightModeViews : public planetest::RecordedViews
{
protected:
    void runFrames(int32_t mode)
    {
        PlaneHeightMatcher::Config config;
        config.mode = mode;
        config.debugImages = true;
        PlaneHeightMatcher matcher(config);
        for (int k = 0; k < kViewFrames; ++k)
            matcher.processFrame(planetest::plainRoomFrames()[size_t(k)], planetest::framePose(k), CameraImage());
    }

    // The label of the first reference's views.
    static std::string firstReference(const char* label)
    {
        return bracketedLabel(label, int64_t(planetest::frameTime(0) * 1000.0));
    }
};

} // namespace

TEST_F(PlaneHeightModeViews, BruteForce)
{
    bv::VisualLogger::instance().setVerbosity(1);
    runFrames(PlaneHeightMatcher::BruteForce);
    EXPECT_EQ(recorder.shown.size(), 2u);
    EXPECT_EQ(recorder.shown[bruteForceViewLabel::kPlanes], Size(W, H));
    EXPECT_EQ(recorder.shown[bruteForceViewLabel::kSearch], Size(250, 200));

    bv::VisualLogger::instance().setVerbosity(2);
    runFrames(PlaneHeightMatcher::BruteForce);
    EXPECT_EQ(recorder.shown[bruteForceViewLabel::kInliers], Size(W, H));
    EXPECT_EQ(recorder.shown[bruteForceViewLabel::kGlobalHistogram], Size(400, 200));
    EXPECT_EQ(recorder.shown[bruteForceViewLabel::kFrameHistogram], Size(400, 200));
    EXPECT_EQ(recorder.shown[bruteForceViewLabel::kInlierStd], Size(W, H));
    EXPECT_EQ(recorder.shown[bruteForceViewLabel::kPlaneStd], Size(20, 200));
}

TEST_F(PlaneHeightModeViews, SampledPatches)
{
    runFrames(PlaneHeightMatcher::ReferenceSampling);
    EXPECT_TRUE(recorder.shown.empty());
    bv::VisualLogger::instance().setVerbosity(2);
    runFrames(PlaneHeightMatcher::ReferenceSampling);
    const std::string key = std::to_string(int64_t(planetest::frameTime(0) * 1000.0));
    EXPECT_EQ(recorder.shown[planeViewLabel::kSamplingPoints + key], Size(W, H));
    EXPECT_EQ(recorder.shown[firstReference(patchViewLabel::kPossibleMatches)], Size(2 * W, H));
    EXPECT_EQ(recorder.shown[firstReference(planeViewLabel::kCandidateMatches)], Size(2 * W, H));
    EXPECT_EQ(recorder.shown[firstReference(planeViewLabel::kMatchingCosts)], Size(250, 200));
    EXPECT_EQ(recorder.shown[planeViewLabel::kHistogramCounts], Size(400, 200));
    EXPECT_EQ(recorder.shown[planeViewLabel::kHistogramWeights], Size(400, 200));
}

TEST_F(PlaneHeightModeViews, VoteHistograms)
{
    runFrames(PlaneHeightMatcher::ReferenceHistograms);
    EXPECT_TRUE(recorder.shown.empty());
    bv::VisualLogger::instance().setVerbosity(2);
    runFrames(PlaneHeightMatcher::ReferenceHistograms);
    EXPECT_EQ(recorder.shown[firstReference(patchViewLabel::kHorizontalPlanes)], Size(2 * W, H));
    EXPECT_EQ(recorder.shown[firstReference(planeViewLabel::kMatchingCosts)], Size(250, 200));
    EXPECT_EQ(recorder.shown[patchViewLabel::kGlobalHistogram], Size(400, 200));
    EXPECT_EQ(recorder.shown[firstReference(patchViewLabel::kInlierSamples)], Size(W, H));
    const std::string converged = std::string(patchViewLabel::kConvergedPrefix) +
                                  std::to_string(int64_t(planetest::frameTime(0) * 1000.0)) +
                                  patchViewLabel::kConvergedSuffix;
    EXPECT_EQ(converged, "Converged Ref[10000] Samples in Current ");
    EXPECT_EQ(recorder.shown[converged], Size(W, H));
}
