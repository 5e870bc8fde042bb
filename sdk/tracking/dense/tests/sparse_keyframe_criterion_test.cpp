// The per-camera keyframe criterion through the criteria keyframe policy, one case per rule, and
// the criterion record's two tests as a table of counts.

#include "ScriptedPolicyContext.h"

#include "tracking/dense/policies/KeyframeCriterion.h"
#include "tracking/dense/policies/KeyframePolicies.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

using namespace policytest;

// The script edits a context already filled by startingState; selects tells whether the policy
// must answer with the live frame or with null.
struct CriterionCase {
    const char* label;
    std::function<void(ScriptedPolicyContext&)> script;
    bool selects;
};

// Failures name the case.
inline void PrintTo(const CriterionCase& row, std::ostream* out) { *out << row.label; }

// The scripts compute their indices and times from these values, so a change here moves the
// starting state and the cases together.
constexpr uint32_t kLatestIndex = 100;
constexpr double kLatestTime = 10.0;
constexpr int32_t kMatched = 80;

// Five keyframes, the latest at index 100 and 10 s; a live colour camera one frame and 50 ms
// later with 100 keypoints at 1 m, 80 of them matched and observed five times each. With the
// thresholds below nothing triggers a keyframe (no timeout, no frame gap, enough well-observed
// matches, depth share 0.8), while the main test itself holds (80 x 2 > 80).
void startingState(ScriptedPolicyContext& c)
{
    // Gives indices 96 to 100 at 9.6 to 10.0 s, in rising order, so back() is the latest keyframe.
    for (uint32_t i = 0; i < 5; ++i)
        c.keyframes.push_back(makeFrame(kLatestIndex - 4 + i, kLatestTime - 0.4 + 0.1 * i));
    // The reference must be a keyframe that is in the map, since a missing one triggers a keyframe
    // by itself.
    c.referenceId = c.keyframes.back().id;
    c.covisible = 4;
    PolicyFrame live = makeFrame(kLatestIndex + 1, kLatestTime + 0.05);
    PolicyCamera camera = vgaCamera();
    camera.keypoints.assign(100, PolicyKeypoint{10.0f, 10.0f});
    camera.keypointDepths.assign(100, 1.0f);
    camera.detectedKeypoints = 100;
    live.keypoints = camera.keypoints;
    live.cameras.push_back(camera);
    // From here on the scripts change the live frame through c.live.
    c.setLive(live);
    c.addMatches(kMatched);
    c.pointObservations[0].assign(kMatched, 5);

    SparsePolicySettings& s = c.config;
    // Both intervals are 1 s while the live frame is only 0.05 s past the latest keyframe. Scripts
    // that need an elapsed interval either move the time or lower the interval to 0.04.
    s.colourKeyframeInterval = 1.0;
    s.depthKeyframeInterval = 1.0;
    s.minFramesBetweenKeyframes = 20;
    s.maxFeatureDepth = 10.0;
    s.pointSection = KeyframeCriterionSection{20, 100, 0.25f, 0.25f, 0.25f,
                                              2.0f, 2.0f, 2.0f, 0.5f, 0.9f};
}

// The live frame 0.1 s past the colour interval.
void timedOut(ScriptedPolicyContext& c) { c.live->midExposureTime = kLatestTime + 1.1; }

// Each row starts from a fresh starting state. As a timeout alone selects, a row that calls
// timedOut and still expects false owes the refusal to its other change. Rows without timedOut
// show triggers that work by themselves, or conditions that do not.
const CriterionCase kCases[] = {
    {"nothing triggers", [](ScriptedPolicyContext&) {}, false},
    {"timeout", timedOut, true},
    {"timeout while the main test fails",
     [](ScriptedPolicyContext& c) { timedOut(c); c.config.pointSection.factorLarge = 0.5f; },
     false},
    {"latest keyframe of another mapping run",
     [](ScriptedPolicyContext& c) { c.live->id.run = 1; }, true},
    {"frame gap reached", [](ScriptedPolicyContext& c) { c.live->id.index = kLatestIndex + 20; },
     true},
    {"frame gap while the background task is busy",
     [](ScriptedPolicyContext& c) { c.live->id.index = kLatestIndex + 20; c.busy = true; }, false},
    {"frame gap, busy task ignored",
     [](ScriptedPolicyContext& c) {
         // The gap is 120 - 100 = 20 frames, equal to minFramesBetweenKeyframes, so reaching the
         // limit is already enough.
         c.live->id.index = kLatestIndex + 20;
         c.busy = true;
         c.config.ignoreBackgroundTask = true;
     },
     true},
    {"well-observed matches outweigh the matches",
     [](ScriptedPolicyContext& c) { c.config.pointSection.wellObservedFactor = 1.1f; }, true},
    {"two observations are too few beside covisible keyframes",
     [](ScriptedPolicyContext& c) { timedOut(c); c.pointObservations[0].assign(kMatched, 2); },
     false},
    {"two observations suffice with two covisible keyframes",
     [](ScriptedPolicyContext& c) {
         // Only the covisible count differs from the row before: with 4 two observations are too
         // few, with 2 they are enough.
         timedOut(c);
         c.pointObservations[0].assign(kMatched, 2);
         c.covisible = 2;
     },
     true},
    {"one observation suffices on a one-keyframe map in lenient mode",
     [](ScriptedPolicyContext& c) {
         timedOut(c);
         // Keeps only the latest keyframe. It is also the reference, so the rule about a reference
         // that left the map stays out of play.
         c.keyframes.erase(c.keyframes.begin(), c.keyframes.end() - 1);
         c.config.observationCountMode = 2;
         c.pointObservations[0].assign(kMatched, 1);
     },
     true},
    {"one observation is too few without the lenient mode",
     [](ScriptedPolicyContext& c) {
         // The same one-keyframe map as in the row before, with observationCountMode left at its
         // default.
         timedOut(c);
         c.keyframes.erase(c.keyframes.begin(), c.keyframes.end() - 1);
         c.pointObservations[0].assign(kMatched, 1);
     },
     false},
    {"depth share below the limit",
     [](ScriptedPolicyContext& c) {
         // No timeout is set: the low share triggers the keyframe by itself while the main test
         // still holds.
         PolicyCamera& camera = c.live->cameras[0];
         camera.keypointDepths.assign(400, 1.0f);  // 80 of 400 depths matched: 0.2
     },
     true},
    {"depths beyond the maximum do not count",
     [](ScriptedPolicyContext& c) {
         c.live->cameras[0].keypointDepths.assign(400, 1.0f);
         c.config.maxFeatureDepth = 0.5;  // no valid depth: share 0
     },
     true},
    {"status 2 refuses", [](ScriptedPolicyContext& c) { timedOut(c); c.statusCode = 2; }, false},
    {"status 3 refuses by default", [](ScriptedPolicyContext& c) { timedOut(c); c.statusCode = 3; },
     false},
    {"status 3 allowed",
     [](ScriptedPolicyContext& c) {
         timedOut(c);
         c.statusCode = 3;
         c.config.criterionInRecoveryStatus = true;
     },
     true},
    {"status 3 with the recovery flag allowed",
     [](ScriptedPolicyContext& c) {
         // With the recovery flag set, criterionWithRecoveryFlag is the setting that lets status 3
         // through; criterionInRecoveryStatus is left at its default here.
         timedOut(c);
         c.statusCode = 3;
         c.recovery = true;
         c.config.criterionWithRecoveryFlag = true;
     },
     true},
    {"status 3 with the recovery flag not allowed",
     [](ScriptedPolicyContext& c) { timedOut(c); c.statusCode = 3; c.recovery = true; }, false},
    {"reference keyframe left the map",
     [](ScriptedPolicyContext& c) { c.referenceId = {0, 3}; }, true},
    {"proximity gate: 5 cm and 3 degrees from the latest of two keyframes",
     [](ScriptedPolicyContext& c) {
         timedOut(c);
         c.config.proximityGate = true;
         // Two keyframes are the fewest for which the gate applies; the same pose with a single
         // keyframe is selected further down.
         c.keyframes.erase(c.keyframes.begin(), c.keyframes.end() - 2);
         setPose(*c.live, turnedPose(3.0, 0, 0, 1, 0.05));
     },
     false},
    {"proximity gate: 5 degrees is far enough",
     [](ScriptedPolicyContext& c) {
         timedOut(c);
         c.config.proximityGate = true;
         // The distance stays at 5 cm, so the larger angle alone opens the gate.
         setPose(*c.live, turnedPose(5.5, 0, 0, 1, 0.05));
     },
     true},
    {"proximity gate off",
     [](ScriptedPolicyContext& c) {
         timedOut(c);
         // The pose the gate refuses above is accepted here, which shows that the gate and not the
         // pose rules it out.
         setPose(*c.live, turnedPose(3.0, 0, 0, 1, 0.05));
     },
     true},
    {"proximity gate needs two keyframes",
     [](ScriptedPolicyContext& c) {
         timedOut(c);
         c.config.proximityGate = true;
         c.keyframes.erase(c.keyframes.begin(), c.keyframes.end() - 1);
         setPose(*c.live, turnedPose(3.0, 0, 0, 1, 0.05));
     },
     true},
    {"first bias timeout overrides the criterion",
     [](ScriptedPolicyContext& c) {
         // A factor of 0.5 makes the main test fail, as 80 x 0.5 = 40 is not above 80. The live
         // frame is 0.05 s past the latest keyframe and so beyond the 0.04 s interval, which
         // selects regardless.
         c.config.pointSection.factorLarge = 0.5f;
         c.config.biasUnsetKeyframeInterval1 = 0.04;
         c.biasUnset = true;
     },
     true},
    {"first bias timeout needs an unset bias",
     [](ScriptedPolicyContext& c) { c.config.biasUnsetKeyframeInterval1 = 0.04; }, false},
    {"second bias timeout needs inertial level 2",
     [](ScriptedPolicyContext& c) {
         c.config.biasUnsetKeyframeInterval2 = 0.04;
         c.biasUnset = true;
         c.inertial = 1;
     },
     false},
    {"second bias timeout at inertial level 2",
     [](ScriptedPolicyContext& c) {
         // Differs from the row before only in the inertial level.
         c.config.biasUnsetKeyframeInterval2 = 0.04;
         c.biasUnset = true;
         c.inertial = 2;
     },
     true},
    {"depth camera uses the depth interval",
     [](ScriptedPolicyContext& c) {
         // The elapsed 0.05 s exceeds the depth interval of 0.04 s but not the colour interval of
         // 1 s, so the answer shows which of the two was used.
         c.live->cameras[0].kind = PolicyCamera::kDepthCameraKind;
         c.config.depthKeyframeInterval = 0.04;
     },
     true},
    {"every camera treated as a depth camera",
     [](ScriptedPolicyContext& c) {
         // The camera keeps its colour kind; the setting alone makes the depth interval apply.
         c.config.everyCameraIsDepthCamera = true;
         c.config.depthKeyframeInterval = 0.04;
     },
     true},
    {"depth camera ignores the depth share",
     [](ScriptedPolicyContext& c) {
         // A share of 80 / 400 = 0.2 triggers for a colour camera, as an earlier row shows, but
         // not for this kind.
         c.live->cameras[0].kind = PolicyCamera::kDepthCameraKind;
         c.live->cameras[0].keypointDepths.assign(400, 1.0f);
     },
     false},
    {"depth-camera test fails on many tracked matches",
     [](ScriptedPolicyContext& c) {
         // The same set-up as the depth interval row plus depthCameraCriterion, which alone turns
         // the answer into a refusal.
         c.live->cameras[0].kind = PolicyCamera::kDepthCameraKind;
         c.config.depthKeyframeInterval = 0.04;
         c.config.depthCameraCriterion = true;
     },
     false},
    {"skipped cameras are not tested",
     [](ScriptedPolicyContext& c) { timedOut(c); c.live->cameras[0].skip = true; }, false},
    {"a frame without cameras is tested as a whole",
     [](ScriptedPolicyContext& c) {
         timedOut(c);
         c.live->cameras.clear();
         // A frame without cameras is looked up under camera index -1, so its observation counts
         // have to be stored there.
         c.pointObservations[-1].assign(kMatched, 5);
     },
     true},
    {"keyframing off", [](ScriptedPolicyContext& c) { timedOut(c); c.keyframing = false; }, false},
};

class KeyframeCriterionTable : public ::testing::TestWithParam<CriterionCase> {};

TEST_P(KeyframeCriterionTable, SelectsAsScripted)
{
    const CriterionCase& row = GetParam();
    ScriptedPolicyContext context;
    startingState(context);
    // The script must run after startingState, because it edits the live frame and keyframes
    // created there.
    row.script(context);
    const bv::PolicyFrameHandle answer = bv::criteriaKeyframePolicy(context);
    // The policy answers with the handle of the live frame itself, or with null when no keyframe
    // is wanted.
    EXPECT_EQ(answer, row.selects ? context.live->handle : nullptr) << row.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyframeCriterionTable, ::testing::ValuesIn(kCases));

TEST(KeyframeCriterion, SecondCameraCanSelectAlone)
{
    ScriptedPolicyContext context;
    startingState(context);
    PolicyCamera depthCamera = vgaCamera(PolicyCamera::kDepthCameraKind);
    context.live->cameras.push_back(depthCamera);
    context.pointObservations[1].assign(kMatched, 5);
    // Only the depth camera's interval has passed, 0.05 s against 0.04 s, so the colour camera at
    // index 0 refuses and the one at index 1 selects. One agreeing camera is enough for the
    // policy.
    context.config.depthKeyframeInterval = 0.04;
    EXPECT_FALSE(bv::keyframeCriterion(context, 0));
    EXPECT_TRUE(bv::keyframeCriterion(context, 1));
    EXPECT_EQ(bv::criteriaKeyframePolicy(context), context.live->handle);
}

// One row of counts for a single test of the record. The limits are strict, so rows come in pairs
// on either side of a limit.
struct RecordCase {
    const char* label;
    bool depthTest;
    // Five keyframes use the large-map factor, one uses the small-map factor: 26 x 2 = 52 exceeds
    // 50 matches.
    int32_t keyframeCount;
    // 20 matches equal the minimum and are still too few. From 101 on, the upper ratio threshold
    // applies.
    int32_t matches;
    // Ratios below the threshold select: 0.29 passes against 0.3, while 0.3 itself does not.
    float ratio;
    // The main test asks for count x factor above the matches: 101 x 0.5 = 50.5 exceeds 50, 100 x
    // 0.5 = 50 does not. The depth test uses 1.5 in the same way: 34 gives 51 and passes, 33 gives
    // 49.5 and fails.
    int32_t wellObserved;  // the depth test reads it as the tracked count
    // Replaces a smaller well-observed count, so 0 observed with a floor of 101 passes like 101
    // observed; -1 leaves the count as it is.
    int32_t floor;
    // Lets the main test, but not the depth test, accept a frame with too few matches if it has
    // enough features.
    bool countGate;
    // Must exceed twice the larger of the minimum and the floor: 41 is above 2 x 20, but 60 is not
    // above 2 x 30.
    int32_t featureCount;
    bool expected;
};

// Failures name the case.
inline void PrintTo(const RecordCase& row, std::ostream* out) { *out << row.label; }

// Section: 20 minimum matches, split at 100 (ratios 0.3 below, 0.6 above), factors 0.5 large,
// 2 small map, 0.8 depth, 1.5 depth criterion.
const RecordCase kRecordCases[] = {
    {"too few matches", false, 5, 20, 0.0f, 100, -1, false, 1000, false},
    {"count gate lets a well-featured frame through", false, 5, 20, 0.0f, 0, -1, true, 41, true},
    {"count gate needs more features than twice the floor", false, 5, 20, 0.0f, 0, 30, true, 60,
     false},
    {"tracked ratio below the lower threshold", false, 5, 50, 0.29f, 0, -1, false, 0, true},
    {"tracked ratio at the lower threshold", false, 5, 50, 0.3f, 0, -1, false, 0, false},
    {"many matches use the upper threshold", false, 5, 101, 0.5f, 0, -1, false, 0, true},
    {"well observed against the large-map factor", false, 5, 50, 0.9f, 101, -1, false, 0, true},
    {"well observed at the large-map factor", false, 5, 50, 0.9f, 100, -1, false, 0, false},
    {"small map factor", false, 1, 50, 0.9f, 26, -1, false, 0, true},
    {"floor stands in for fewer well-observed", false, 5, 50, 0.9f, 0, 101, false, 0, true},
    {"depth test: tracked against the depth factor", true, 5, 50, 0.0f, 34, -1, false, 0, true},
    {"depth test: too many tracked", true, 5, 50, 0.0f, 33, -1, false, 0, false},
    {"depth test: too few matches", true, 5, 20, 0.0f, 100, -1, true, 1000, false},
    {"depth test: small map factor", true, 1, 50, 0.0f, 26, -1, false, 0, true},
};

class CriterionRecordTable : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CriterionRecordTable, DecidesAsTheCountsSay)
{
    const RecordCase& row = GetParam();
    bv::KeyframeCriterionRecord record;
    record.section = KeyframeCriterionSection{20, 100, 0.3f, 0.6f, 0.25f,
                                              0.5f, 2.0f, 0.8f, 1.5f, 0.9f};
    record.keyframeCount = row.keyframeCount;
    record.matches = row.matches;
    record.ratio = row.ratio;
    record.wellObserved = row.wellObserved;
    // Both fields get the same number, so one column serves both tests: the main test reads
    // wellObserved, the depth test reads tracked.
    record.tracked = row.wellObserved;
    record.floor = row.floor;
    record.countGate = row.countGate;
    record.featureCount = row.featureCount;
    const bool answer = row.depthTest ? record.depthCameraTest() : record.mainTest();
    EXPECT_EQ(answer, row.expected) << row.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, CriterionRecordTable, ::testing::ValuesIn(kRecordCases));

} // namespace
