// The keyframe-selection policies, chosen by name, on a scripted policy context: one table of
// cases, each answering none, the live frame or an entry of the recent-frames list.

#include "ScriptedPolicyContext.h"
#include "TrackerConfigFixtures.h"

#include "tracking/dense/config/TrackerOptionWords.h"
#include "tracking/dense/policies/PolicySelection.h"

#include "base/options/OptionErrors.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace policytest;
namespace names = bv::policynames;

// Rows hold a symbolic answer because the table is built before a context exists. expectedHandle
// turns the answer into a handle of the context that the row's test has created and scripted.
enum class Answer { None, Live, FirstRecent, LastRecent };

struct KeyframeCase {
    const char* label;
    const char* policy;
    // Runs after the starting state and the shared limits are set, so whatever it writes overrides
    // them.
    std::function<void(ScriptedPolicyContext&)> script;
    Answer expected;
};

// Failures name the case.
inline void PrintTo(const KeyframeCase& row, std::ostream* out) { *out << row.label; }

constexpr uint32_t kLatestIndex = 100;
constexpr double kLatestTime = 10.0;

// One keyframe (index 100, the reference), a live frame with 100 keypoints one frame later and
// three recent frames.
void startingState(ScriptedPolicyContext& c)
{
    c.keyframes.push_back(makeFrame(kLatestIndex, kLatestTime));
    // The reference points at the one keyframe in the map. Ratio rows set it to {0, 7}, an id no
    // keyframe here has, to act out a reference that has left the map.
    c.referenceId = c.keyframes.back().id;
    // Index 101 is one frame past the keyframe, below the gap of 10, so the interval policy stays
    // silent unless a row moves the index. The timestamp rows measure from 10.1 s: 10.109 is 0.009
    // s away and selects, while 10.089 and 10.111 are 0.011 s away on either side and do not.
    PolicyFrame live = makeFrame(kLatestIndex + 1, kLatestTime + 0.1);
    // With 100 keypoints a match count reads as a percentage: 50 matches are a share of 0.5.
    live.keypoints.assign(100, PolicyKeypoint{10.0f, 10.0f});
    c.setLive(live);
    // Each entry is its own allocation. Handles are compared by pointer, so the first and the last
    // recent frame stay distinguishable.
    for (uint32_t i = 0; i < 3; ++i)
        c.recent.push_back(std::make_shared<uint32_t>(90 + i));
}

// Changes the index alone. The time stays at 10.1 s and the handle is untouched, so Answer::Live
// still resolves to the same frame.
void liveIndex(ScriptedPolicyContext& c, uint32_t index) { c.live->id.index = index; }

// Call this after the row's script, because scripts may edit the lists it reads. A row expecting
// FirstRecent or LastRecent has to leave the recent list non-empty, since front and back are read
// without a check.
PolicyFrameHandle expectedHandle(const ScriptedPolicyContext& c, Answer answer)
{
    switch (answer) {
    case Answer::Live:
        return c.live->handle;
    case Answer::FirstRecent:
        return c.recent.front();
    case Answer::LastRecent:
        return c.recent.back();
    case Answer::None:
        break;
    }
    // None is a null handle, which is how a policy says that it selects nothing.
    return nullptr;
}

// The ratio rows show that both limits must be undercut strictly. With 50 matches and a count
// limit of 60 the count is low enough, but 50 / 100 equals the limit 0.5, so nothing is selected.
// With 40 matches and a ratio limit of 0.9 the share is low enough, but the count equals 40. In
// the row for few tracked matches the 40 rejected ones must stay out, as 70 would pass both
// limits.
const KeyframeCase kCases[] = {
    // The policy that never selects.
    {"never selects on an empty map", names::kNever,
     [](ScriptedPolicyContext& c) { c.keyframes.clear(); }, Answer::None},

    // Ratio policy: limits 0.5 of the keypoints and 40 matches.
    {"ratio: no keypoints", names::kRatio,
     [](ScriptedPolicyContext& c) { c.live->keypoints.clear(); }, Answer::None},
    {"ratio: reference keyframe left the map", names::kRatio,
     [](ScriptedPolicyContext& c) { c.referenceId = {0, 7}; c.addMatches(90); }, Answer::Live},
    {"ratio: few tracked matches", names::kRatio,
     [](ScriptedPolicyContext& c) { c.addMatches(30); c.addMatches(40, true); }, Answer::Live},
    {"ratio: share at the limit", names::kRatio,
     [](ScriptedPolicyContext& c) { c.config.trackedCountLimit = 60; c.addMatches(50); },
     Answer::None},
    {"ratio: count at the limit", names::kRatio,
     [](ScriptedPolicyContext& c) { c.config.trackedRatioLimit = 0.9f; c.addMatches(40); },
     Answer::None},
    {"ratio: keyframing off", names::kRatio,
     [](ScriptedPolicyContext& c) { c.keyframing = false; c.referenceId = {0, 7}; },
     Answer::None},

    // Interval policy, gap 10 after the keyframe at 100.
    {"interval: frame 110 is due", names::kInterval,
     [](ScriptedPolicyContext& c) { liveIndex(c, 110); }, Answer::Live},
    {"interval: frame 109 is not", names::kInterval,
     [](ScriptedPolicyContext& c) { liveIndex(c, 109); }, Answer::None},
    {"interval: empty map", names::kInterval,
     [](ScriptedPolicyContext& c) { c.keyframes.clear(); }, Answer::Live},
    {"interval: keyframing off", names::kInterval,
     [](ScriptedPolicyContext& c) { c.keyframing = false; liveIndex(c, 200); }, Answer::None},

    // Window policy; the reference keyframe has 100 observations.
    {"window: no recent frames", names::kWindow,
     [](ScriptedPolicyContext& c) { c.recent.clear(); c.keyframes.clear(); }, Answer::None},
    {"window: empty map takes the first recent frame", names::kWindow,
     [](ScriptedPolicyContext& c) { c.keyframes.clear(); }, Answer::FirstRecent},
    {"window: four frames after the keyframe", names::kWindow,
     [](ScriptedPolicyContext& c) { liveIndex(c, 104); c.addMatches(20); }, Answer::None},
    {"window: matches dropped to 90 percent", names::kWindow,
     [](ScriptedPolicyContext& c) { liveIndex(c, 105); c.addMatches(90); }, Answer::LastRecent},
    {"window: matches above 90 percent", names::kWindow,
     [](ScriptedPolicyContext& c) { liveIndex(c, 129); c.addMatches(91); }, Answer::None},
    {"window: thirty frames after the keyframe", names::kWindow,
     [](ScriptedPolicyContext& c) { liveIndex(c, 130); c.addMatches(95); }, Answer::LastRecent},
    {"window: 14 matches are too few", names::kWindow,
     [](ScriptedPolicyContext& c) { liveIndex(c, 130); c.addMatches(14); }, Answer::None},
    {"window: rejected matches do not count", names::kWindow,
     [](ScriptedPolicyContext& c) { liveIndex(c, 130); c.addMatches(14); c.addMatches(5, true); },
     Answer::None},
    {"window: match-count mode 1 counts every match", names::kWindow,
     [](ScriptedPolicyContext& c) {
         // The same 14 accepted and 5 rejected matches answer none in the row above. Counting all
         // of them gives 19, which is enough, so this setting alone makes the difference.
         c.config.windowMatchCountMode = 1;
         liveIndex(c, 130);
         c.addMatches(14);
         c.addMatches(5, true);
     },
     Answer::LastRecent},

    // Timestamp policy; the live frame is at 10.1 s.
    {"timestamp: 0.009 s from a forced time", names::kTimestamp,
     [](ScriptedPolicyContext& c) { c.config.forcedKeyframeTimestamps = {3.0, 10.109}; },
     Answer::Live},
    {"timestamp: 0.011 s from a forced time", names::kTimestamp,
     [](ScriptedPolicyContext& c) { c.config.forcedKeyframeTimestamps = {10.089, 10.111}; },
     Answer::None},
    {"timestamp: no forced times", names::kTimestamp, [](ScriptedPolicyContext&) {},
     Answer::None},
    {"timestamp: empty map", names::kTimestamp,
     [](ScriptedPolicyContext& c) { c.keyframes.clear(); }, Answer::Live},

    // First-match composite: empty members are skipped, the first answer wins.
    {"first match: first non-empty member", names::kFirstMatch,
     [](ScriptedPolicyContext& c) {
         // On an empty map the window policy answers the first recent frame and the interval
         // policy the live frame. Expecting the first recent frame therefore also checks the order
         // of the members.
         c.keyframes.clear();
         c.config.keyframePolicyMembers = {bv::KeyframePolicy(),
                                           bv::keyframePolicyByName(names::kNever, "k"),
                                           bv::keyframePolicyByName(names::kWindow, "k"),
                                           bv::keyframePolicyByName(names::kInterval, "k")};
     },
     Answer::FirstRecent},
    {"first match: every member answers none", names::kFirstMatch,
     [](ScriptedPolicyContext& c) {
         // The live frame is at 101 and the interval policy needs 110, so both members decline and
         // the composite has nothing to pass on.
         c.config.keyframePolicyMembers = {bv::keyframePolicyByName(names::kNever, "k"),
                                           bv::keyframePolicyByName(names::kInterval, "k")};
     },
     Answer::None},
    {"first match: no members", names::kFirstMatch, [](ScriptedPolicyContext&) {},
     Answer::None},
};

class KeyframePolicyTable : public ::testing::TestWithParam<KeyframeCase> {};

TEST_P(KeyframePolicyTable, AnswersAsScripted)
{
    const KeyframeCase& row = GetParam();
    ScriptedPolicyContext context;
    startingState(context);
    context.config.trackedRatioLimit = 0.5f;
    context.config.trackedCountLimit = 40;
    context.config.keyframeFrameGap = 10;
    // With 100 observations, 90 matches are exactly the 90 percent at which the window policy
    // selects, and 91 are just above it.
    context.referenceObservations = 100;
    // The script comes after the limits above so that a row can replace them, as the one raising
    // trackedCountLimit to 60 does.
    row.script(context);

    const bv::KeyframePolicy policy = bv::keyframePolicyByName(row.policy, "keyframePolicy");
    EXPECT_EQ(policy(context), expectedHandle(context, row.expected)) << row.label;
}

// ValuesIn takes the length from the array, so a new row becomes a test by itself. The generated
// test names carry the row's index, and inserting a row in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, KeyframePolicyTable, ::testing::ValuesIn(kCases));

TEST(KeyframePolicySelection, EveryConfigurationWordNamesAPolicy)
{
    // Ties the configuration words to the lookup: a word added to the list without a policy behind
    // it fails here.
    for (const auto& entry : bv::trackerwords::kSparseKeyframePolicyWords)
        EXPECT_TRUE(static_cast<bool>(bv::keyframePolicyByName(entry.word, "k"))) << entry.word;
}

TEST(KeyframePolicySelection, UnknownNameRaisesNamingKeyAndName)
{
    // The second argument is the option key. It has to come back in the message beside the
    // rejected name, so that a user can find the faulty setting.
    const std::string message = configtest::thrownMessage(
        [] { bv::keyframePolicyByName("sometimes", "keyframePolicy"); });
    configtest::expectOptionError(message, bv::kOptionInvalidValueException, "keyframePolicy",
                                  "sometimes");
}

} // namespace
