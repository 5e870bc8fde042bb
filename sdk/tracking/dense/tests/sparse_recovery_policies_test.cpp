// The recovery-reference policies, chosen by code, and the motion check, on a scripted
// policy context.

#include "ScriptedPolicyContext.h"
#include "TrackerConfigFixtures.h"

#include "tracking/dense/policies/PolicySelection.h"
#include "tracking/dense/policies/RecoveryPolicies.h"
#include "tracking/dense/policies/ViewOverlap.h"

#include "base/options/OptionErrors.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace policytest;

struct RecoveryCase {
    const char* label;
    // A plain function pointer, so a row calls its policy directly. The lookup by code has its own
    // test further down.
    bv::PolicyFrameHandle (*policy)(const bv::SparsePolicyContext&);
    std::function<void(ScriptedPolicyContext&)> script;
    // A flag is enough here, as the expected answer is either the live frame's handle or null.
    bool selectsLive;
};

// Failures name the case.
inline void PrintTo(const RecoveryCase& row, std::ostream* out) { *out << row.label; }

constexpr uint32_t kReferenceIndex = 50;
constexpr double kLiveTime = 20.0;

// Recovering (status 3) from a reference at index 50 with one camera of mean intensity 96; the
// live frame (index 55, 20 s) has one camera of mean intensity 128, 30 point matches and 10 line
// matches. Limits: gap 15, 20 matches and a point share of 0.5, brightness change 0.25, 30
// degrees and 0.5 m.
void startingState(ScriptedPolicyContext& c)
{
    // Most rows rely on status 3. With status 1 the match policy selects the live frame whatever
    // the matches are, and the timestamp policy does not select.
    c.statusCode = 3;
    PolicyFrame reference = makeFrame(kReferenceIndex, 15.0);
    reference.cameras.push_back(vgaCamera());
    reference.cameras.back().meanIntensity = 96.0f;
    // Scripts reset this pointer to act out the time before a first reference exists. Several
    // policies then select the live frame, provided recovery is on.
    c.recoveryFrame = std::make_unique<PolicyFrame>(reference);
    PolicyFrame live = makeFrame(55, kLiveTime);
    live.cameras.push_back(vgaCamera());
    // 96 / 128 is 0.75, which binary floating point holds exactly. The row at the limit therefore
    // tests the comparison itself and not a rounding error.
    live.cameras.back().meanIntensity = 128.0f;
    c.setLive(live);
    c.addMatches(30);
    // The point share is points over points plus lines, here 30 / 40 = 0.75. With 30 lines it is
    // 30 / 60 = 0.5, which still passes; with 31 it is 30 / 61, about 0.492, and the live frame is
    // selected.
    c.lines = 10;
    SparsePolicySettings& s = c.config;
    // The live frame starts 5 frames after the reference. Index 65 makes the distance 15 and
    // selects, index 64 makes it 14 and does not.
    s.referenceFrameGap = 15;
    // The row with 19 matches also sets the lines to 0. The share is then 1, so the count is the
    // one reason left to select.
    s.minPointMatches = 20;
    s.minPointShare = 0.5f;
    s.brightnessChangeLimit = 0.25;
    s.motionAngleLimitDeg = 30.0;
    // The limit applies to the length of the translation, not to its components. The row with 0.3
    // and 0.41 stays below 0.5 on each axis, but its length is sqrt(0.09 + 0.1681), about 0.508.
    s.motionDistanceLimit = 0.5;
}

// Moves the live frame and leaves the reference where it is, so the pose given here sets the
// motion between the two. The row with an unset pose overwrites it with NaN afterwards: a turn of
// 31 degrees would otherwise select.
void move(ScriptedPolicyContext& c, const Pose3d& pose) { setPose(*c.live, pose); }

const RecoveryCase kCases[] = {
    // Rules shared by the interval, match, coverage, motion and brightness policies.
    {"interval: recovery off", bv::intervalReferencePolicy,
     [](ScriptedPolicyContext& c) { c.recoveryOn = false; c.recoveryFrame.reset(); }, false},
    {"interval: no reference yet", bv::intervalReferencePolicy,
     [](ScriptedPolicyContext& c) { c.recoveryFrame.reset(); }, true},
    {"match: tracking", bv::matchReferencePolicy, [](ScriptedPolicyContext& c) { c.statusCode = 1; }, true},
    {"coverage: no reference yet", bv::coverageReferencePolicy,
     [](ScriptedPolicyContext& c) { c.recoveryFrame.reset(); }, true},
    {"coverage: recovering keeps the reference", bv::coverageReferencePolicy, [](ScriptedPolicyContext&) {},
     false},
    {"brightness: recovery off", bv::brightnessReferencePolicy,
     [](ScriptedPolicyContext& c) { c.recoveryOn = false; c.statusCode = 1; }, false},

    {"interval: 15 frames after the reference", bv::intervalReferencePolicy,
     [](ScriptedPolicyContext& c) { c.live->id.index = 65; }, true},
    {"interval: 14 frames after the reference", bv::intervalReferencePolicy,
     [](ScriptedPolicyContext& c) { c.live->id.index = 64; }, false},

    {"match: enough points with a large share", bv::matchReferencePolicy, [](ScriptedPolicyContext&) {},
     false},
    {"match: too few point matches", bv::matchReferencePolicy,
     [](ScriptedPolicyContext& c) { c.matches.resize(19); c.lines = 0; }, true},
    {"match: point share below the minimum", bv::matchReferencePolicy,
     [](ScriptedPolicyContext& c) { c.lines = 31; }, true},
    {"match: point share at the minimum", bv::matchReferencePolicy,
     [](ScriptedPolicyContext& c) { c.lines = 30; }, false},
    {"match: other status codes answer none", bv::matchReferencePolicy,
     [](ScriptedPolicyContext& c) { c.statusCode = 2; c.matches.clear(); }, false},

    {"motion: small motion", bv::motionReferencePolicy,
     [](ScriptedPolicyContext& c) { move(c, turnedPose(10.0, 0, 1, 0, 0.1)); }, false},
    {"motion: angle beyond the limit", bv::motionReferencePolicy,
     [](ScriptedPolicyContext& c) { move(c, turnedPose(31.0, 1, 0, 0)); }, true},
    {"motion: distance beyond the limit", bv::motionReferencePolicy,
     [](ScriptedPolicyContext& c) { move(c, turnedPose(0.0, 1, 0, 0, 0.3, 0.0, 0.41)); }, true},
    {"motion: live pose unset", bv::motionReferencePolicy,
     [](ScriptedPolicyContext& c) { move(c, turnedPose(31.0, 1, 0, 0)); c.live->pose.setNaN(); },
     false},
    {"motion: overlap test off", bv::motionReferencePolicy,
     [](ScriptedPolicyContext& c) { move(c, turnedPose(20.0, 0, 1, 0)); }, false},
    {"motion: overlap below 0.75", bv::motionReferencePolicy,
     [](ScriptedPolicyContext& c) {
         // The row above makes the same turn with this test off and selects nothing, because 20
         // degrees is within the limit of 30. The answer here thus comes from the overlap.
         c.config.motionOverlapTest = true;
         move(c, turnedPose(20.0, 0, 1, 0));
     },
     true},
    {"motion: overlap above 0.75", bv::motionReferencePolicy,
     [](ScriptedPolicyContext& c) {
         c.config.motionOverlapTest = true;
         // Half the turn of the row above. With the intrinsics used in the ViewOverlap test about
         // 528 of 640 columns stay in view, a share near 0.83, against 0.675 at 20 degrees.
         move(c, turnedPose(10.0, 0, 1, 0));
     },
     false},

    // |1 - 96 / 128| = 0.25 exactly.
    {"brightness: change at the limit", bv::brightnessReferencePolicy, [](ScriptedPolicyContext&) {}, true},
    {"brightness: change below the limit", bv::brightnessReferencePolicy,
     [](ScriptedPolicyContext& c) { c.config.brightnessChangeLimit = 0.2500001; }, false},
    {"brightness: skipped first camera, second compared", bv::brightnessReferencePolicy,
     [](ScriptedPolicyContext& c) {
         // The first camera keeps its intensity of 128, which would reach the limit and select if
         // it were still compared. The second has the reference's 96, so its change is 0.
         c.live->cameras.front().skip = true;
         c.live->cameras.push_back(vgaCamera());
         c.live->cameras.back().meanIntensity = 96.0f;
     },
     false},
    {"brightness: live frame without cameras", bv::brightnessReferencePolicy,
     [](ScriptedPolicyContext& c) { c.live->cameras.clear(); }, false},

    {"timestamp: no reference yet", bv::timestampReferencePolicy,
     [](ScriptedPolicyContext& c) { c.recoveryFrame.reset(); }, true},
    {"timestamp: 0.009 s from a forced time", bv::timestampReferencePolicy,
     [](ScriptedPolicyContext& c) { c.config.forcedReferenceTimestamps = {kLiveTime - 0.009}; },
     true},
    {"timestamp: 0.011 s from a forced time", bv::timestampReferencePolicy,
     [](ScriptedPolicyContext& c) { c.config.forcedReferenceTimestamps = {kLiveTime + 0.011}; },
     false},
    {"timestamp: tracking does not select", bv::timestampReferencePolicy,
     [](ScriptedPolicyContext& c) { c.statusCode = 1; }, false},

    {"first match: first non-empty member", bv::firstMatchReferencePolicy,
     [](ScriptedPolicyContext& c) {
         // At 65 the interval policy selects. The empty member is passed over and the coverage
         // policy declines while recovering, so the live frame must come from the third member.
         c.live->id.index = 65;
         c.config.recoveryPolicyMembers = {bv::RecoveryPolicy(),
                                           bv::RecoveryPolicy(bv::coverageReferencePolicy),
                                           bv::RecoveryPolicy(bv::intervalReferencePolicy)};
     },
     true},
    {"first match: every member answers none", bv::firstMatchReferencePolicy,
     [](ScriptedPolicyContext& c) {
         c.config.recoveryPolicyMembers = {bv::RecoveryPolicy(bv::coverageReferencePolicy)};
     },
     false},
    {"first match: recovery off", bv::firstMatchReferencePolicy,
     [](ScriptedPolicyContext& c) {
         c.recoveryOn = false;
         // This member selects on every call. A null answer can therefore come only from the
         // composite looking at the recovery switch before it asks its members.
         c.config.recoveryPolicyMembers = {[](const bv::SparsePolicyContext& context) {
             return context.liveFrame()->handle;
         }};
     },
     false},
};

class RecoveryPolicyTable : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryPolicyTable, AnswersAsScripted)
{
    const RecoveryCase& row = GetParam();
    ScriptedPolicyContext context;
    startingState(context);
    row.script(context);
    // The live handle is read after the script has run, so a row that expects it must leave a live
    // frame in the context.
    EXPECT_EQ(row.policy(context), row.selectsLive ? context.live->handle : nullptr) << row.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoveryPolicyTable, ::testing::ValuesIn(kCases));

TEST(RecoveryPolicySelection, CodesFollowTheListAndZeroChoosesNone)
{
    ScriptedPolicyContext context;
    startingState(context);
    // Zero is a valid choice that yields an empty policy, unlike an unknown code, which raises.
    // Callers have to test the result before calling it.
    EXPECT_FALSE(static_cast<bool>(bv::recoveryPolicyByCode(0, "k")));
    context.live->id.index = 65;  // only the interval policy selects
    EXPECT_EQ(bv::recoveryPolicyByCode(1, "k")(context), context.live->handle);
    // The starting state gives the other policies no reason to select, so a null answer shows that
    // neither the interval nor the brightness policy sits at these codes.
    for (int32_t code = 2; code <= 4; ++code)
        EXPECT_EQ(bv::recoveryPolicyByCode(code, "k")(context), nullptr) << code;
    // The intensities of 96 and 128 put the brightness change exactly at its limit, which already
    // selects.
    EXPECT_EQ(bv::recoveryPolicyByCode(5, "k")(context), context.live->handle);  // brightness
    EXPECT_EQ(bv::recoveryPolicyByCode(6, "k")(context), nullptr);
}

TEST(RecoveryPolicySelection, UnknownCodeRaises)
{
    configtest::expectOptionError(
        configtest::thrownMessage([] { bv::recoveryPolicyByCode(8, "recoveryPolicy"); }),
        bv::kOptionInvalidValueException, "recoveryPolicy", "8");
    // A negative code needs its own check, since a test against the upper end alone would let it
    // through to the lookup.
    configtest::expectOptionError(
        configtest::thrownMessage([] { bv::recoveryPolicyByCode(-1, "recoveryPolicy"); }),
        bv::kOptionInvalidValueException, "recoveryPolicy", "-1");
}

TEST(ViewOverlap, FollowsTheTurnOfTheView)
{
    const bv::PolicyIntrinsics intrinsics{500.0, 500.0, 320.0, 240.0};
    const float noDepth = std::numeric_limits<float>::quiet_NaN();
    EXPECT_DOUBLE_EQ(bv::viewOverlap(intrinsics, 640, 480, Pose3f::identity(), noDepth), 1.0);
    // After a turn of 20 degrees about the vertical axis, a column stays inside while its ray's
    // angle plus 20 degrees stays below the edge's atan(320 / 500): the first 432 of 640 columns
    // (rows near the corners leave a little earlier).
    const double edge = std::atan(320.0 / 500.0) - 20.0 * M_PI / 180.0;
    // In numbers: atan(0.64) is about 32.6 degrees, less 20 leaves 12.6, whose tangent is about
    // 0.224. That gives 320 + 112 = 432 columns, or a share of 0.675.
    const double keptColumns = (320.0 + 500.0 * std::tan(edge)) / 640.0;
    const double turned =
        bv::viewOverlap(intrinsics, 640, 480, turnedPose(20.0, 0, 1, 0).toFloat(), noDepth);
    // The column count is an upper bound because it ignores the corners. The next check allows
    // them to cost at most 0.03, so the overlap has to lie between about 0.645 and 0.675.
    EXPECT_LT(turned, keptColumns);
    EXPECT_GT(turned, keptColumns - 0.03);
    // Half-turned away, nothing stays in front of the camera.
    EXPECT_DOUBLE_EQ(
        bv::viewOverlap(intrinsics, 640, 480, turnedPose(180.0, 0, 1, 0).toFloat(), noDepth), 0.0);
    // With a depth, a translation along the optical axis shrinks the view towards the centre.
    EXPECT_DOUBLE_EQ(bv::viewOverlap(intrinsics, 640, 480,
                                     turnedPose(0.0, 0, 1, 0, 0.0, 0.0, 1.0).toFloat(), 1.0f),
                     1.0);
    // An image without area must answer 0. Dividing by its pixel count would give NaN, which
    // compares equal to nothing and would fail here.
    EXPECT_DOUBLE_EQ(bv::viewOverlap(intrinsics, 0, 480, Pose3f::identity(), noDepth), 0.0);
}

TEST(ExceedsMotion, NeedsALiveFrameAndAReference)
{
    ScriptedPolicyContext context;
    startingState(context);
    // 45 degrees is beyond the limit of 30, so the first check holds. The pose stays turned for
    // the second one, where the missing reference alone changes the answer.
    move(context, turnedPose(45.0, 1, 0, 0));
    EXPECT_TRUE(bv::exceedsMotion(context));
    context.recoveryFrame.reset();
    EXPECT_FALSE(bv::exceedsMotion(context));
}

} // namespace
