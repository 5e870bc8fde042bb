/*
 * Tests the multi-tracker at three levels: the switch policies alone, the trackers that
 * buildMultiTracker assembles from a JSON configuration, and the limit on nested configurations.
 * Policies are run on a State filled by hand with trackers whose status the test sets. For the
 * builder, a factory callback stands in for the engine: it makes the sub-trackers and records what
 * it was asked for, which shows the build order and that bad input fails before anything is built.
 * Runs are compared as strings with one letter per frame, R, S or T for the active tracker.
 */
#include "tracking/dense/config/MultiTrackerBuilder.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/config/TrackerOptionWords.h"
#include "TrackerConfigFixtures.h"

#include "base/options/OptionErrors.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtrack/ReplayTracker.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using bv::MultiTracker;
using bv::Tracker;
using kvjson::Json;
using configtest::expectOptionError;
using configtest::thrownMessage;
namespace key = bv::trackeropt;
namespace words = bv::trackerwords;

// A tracker whose status the test sets.
class StatusTracker : public Tracker
{
public:
    int32_t status = -1;
    int32_t lastStatus() override { return status; }
};

// One step of a policy run: the statuses before the policy is asked (reference, secondary,
// tertiary).
struct Step {
    // Status 4 everywhere by default, so count-based policies can run on steps without any values.
    int32_t r = 4, s = 4, t = 4;
};

struct PolicyCase {
    const char* name;
    // A callable that gets the state and returns the tracker to use next.
    MultiTracker::Selector policy;
    bool withTertiary;
    std::vector<Step> steps;
    const char* expected; // the tracker chosen after frames 1, 2, ...
};

// Runs a policy the way the multi-tracker asks it, without switch locking.
std::string runPolicy(const PolicyCase& c)
{
    StatusTracker reference, secondary, tertiary;
    MultiTracker::State state;
    state.reference = &reference;
    state.secondary = &secondary;
    // Without a tertiary the pointer is null, so a policy has to cope with two trackers although
    // the step still carries a third status.
    state.tertiary = c.withTertiary ? &tertiary : nullptr;
    state.active = &reference;
    std::string sequence;
    for (const Step& step : c.steps) {
        reference.status = step.r;
        secondary.status = step.s;
        tertiary.status = step.t;
        // Raised before the policy is asked, so the first frame is seen with count 1. That is why
        // threshold 0 already gives S on the first frame.
        ++state.frameCount;
        // The choice is written back, so the next call starts from it, as a toggling policy needs.
        state.active = c.policy(state);
        sequence += state.active == &reference ? 'R' : state.active == &secondary ? 'S' : 'T';
    }
    return sequence;
}

std::vector<Step> frames(size_t count) { return std::vector<Step>(count); }

TEST(MultiTrackerPolicies, ChoicesTable)
{
    // The secondary is expected exactly in the frames where the reference is at 3, and the
    // reference again as soon as it is back at 4.
    const std::vector<Step> referenceDrop = {{4}, {3}, {3}, {4}, {4}};
    // While the reference is at 0, the tertiary is chosen at 5 and the secondary once the tertiary
    // falls to 2. With all at 0 the reference is taken, and in the last step it is chosen at 1
    // although both others are at 4.
    const std::vector<Step> threeWay = {{0, 2, 5}, {0, 4, 5}, {0, 4, 2}, {0, 0, 0}, {1, 4, 4}};
    // Threshold 3 keeps the reference for counts 1 to 3 and switches at 4. The listed frames 2 and
    // 5 each toggle, giving R, SSS, RR. Period 2 toggles at counts 2, 4 and 6, giving R, SS, RR,
    // S.
    const PolicyCase cases[] = {
        {"threshold 0", bv::frameThresholdPolicy(0), false, frames(3), "SSS"},
        {"threshold 3", bv::frameThresholdPolicy(3), false, frames(6), "RRRSSS"},
        {"negative threshold", bv::frameThresholdPolicy(-1), false, frames(4), "RRRR"},
        {"listed 2 and 5", bv::listedFramesPolicy({2, 5}), false, frames(6), "RSSSRR"},
        {"periodic 2", bv::periodicTogglePolicy(2), false, frames(6), "RSSRRS"},
        {"periodic 1", bv::periodicTogglePolicy(1), false, frames(3), "SRS"},
        {"reference status", bv::referenceStatusPolicy(), false, referenceDrop, "RSSRR"},
        {"three trackers", bv::threeTrackerStatusPolicy(), true, threeWay, "TTSRR"},
        {"three-tracker policy with two", bv::threeTrackerStatusPolicy(), false,
         {{0, 2}, {0, 0}, {0, 4}}, "SRS"},
        {"reference only", bv::referenceOnlyPolicy(), true, {{0, 4, 4}, {-1, 4, 4}}, "RR"},
    };
    for (const PolicyCase& c : cases)
        EXPECT_EQ(runPolicy(c), c.expected) << c.name;
}

TEST(MultiTrackerPolicies, ListedFramesCompareTheLowWordOfTheCount)
{
    StatusTracker reference, secondary;
    MultiTracker::State state;
    state.reference = &reference;
    state.secondary = &secondary;
    state.active = &reference;
    // The low 32 bits of this count are 2, so list entry 2 matches although the full count is far
    // larger.
    state.frameCount = (uint64_t(1) << 32) + 2;
    EXPECT_EQ(bv::listedFramesPolicy({2})(state), &secondary);
    // The low word is all ones, which reads as -1 when taken as a signed 32-bit number, so entry
    // -1 matches.
    state.frameCount = uint64_t(0xFFFFFFFF);
    EXPECT_EQ(bv::listedFramesPolicy({-1})(state), &secondary);
}

// Builds replay trackers from nested configurations {"trackerKind": "replay", "statuses": [..]}
// and records the kinds in build order.
struct ReplayFactory {
    // Names in build order, with the shared flag and the arguments of the same call at the same
    // index in the other two lists.
    std::vector<std::string> built;
    std::vector<bool> hadShared;
    std::vector<bv::TrackerBuildArgs> received;

    bv::TrackerBuildFunction callable()
    {
        // The function captures this, so the factory must outlive each use of it and must not be
        // moved meanwhile.
        return [this](const Json&, const Json& options, const bv::TrackerBuildArgs& args) {
            const Json& kind = options[key::kTrackerKind];
            // A missing kind is reported before anything is recorded, so a failed call leaves no
            // trace in the lists.
            if (kind.isNull())
                bv::throwOptionMissingValue(key::kTrackerKind);
            built.push_back(options["name"].stringValue());
            hadShared.push_back(args.shared != nullptr);
            received.push_back(args);
            kvtest::ReplayScript script;
            // The statuses in the configuration become the script that the replay tracker plays
            // back; an absent list gives an empty script.
            for (const Json& status : options["statuses"].arrayItems())
                script.statuses.push_back(status.intValue());
            return std::unique_ptr<Tracker>(
                std::make_unique<kvtest::ReplayTracker>(kvtest::movingFixture(), script));
        };
    }
};

// The name is only there for the test: the factory records it to show which sub-tracker was built
// when.
Json subTracker(const char* name, std::vector<int> statuses = {})
{
    Json::array list;
    for (int s : statuses)
        list.push_back(Json(s));
    return Json(Json::object{{key::kTrackerKind, Json("replay")},
                             {"name", Json(name)},
                             {"statuses", Json(list)}});
}

// The completed configuration of a multi-tracker with the given members replaced.
Json multiConfiguration(const std::map<std::string, Json>& members)
{
    // A copy of the default options, so the changes below stay local to this configuration.
    Json::object all = bv::defaultTrackerOptionsJson().objectItems();
    all[key::kTrackerKind] = Json(words::kMultiTrackerKind);
    all[key::kMultiReference] = subTracker("reference");
    all[key::kMultiSecondary] = subTracker("secondary");
    // Applied last, so a test can replace the policy and also the two sub-trackers set just above.
    for (const auto& member : members)
        all[member.first] = member.second;
    return Json(all);
}

std::string activeSequence(MultiTracker& multi, int count)
{
    std::string sequence;
    for (int frame = 1; frame <= count; ++frame) {
        // Frames are 0.05 apart in time and increasing, starting at 100.05.
        auto depth = kvtest::replayDepthFrame(100.0 + 0.05 * frame);
        Pose3f pose;
        multi.trackFrames(depth.get(), nullptr, pose);
        // Read after the frame was tracked, so the letter shows the tracker that is active once
        // that frame's switch decision is made.
        const Tracker* active = multi.state().active;
        sequence += active == multi.referenceTracker()   ? 'R'
                    : active == multi.secondaryTracker() ? 'S'
                                                         : 'T';
    }
    return sequence;
}

TEST(MultiTrackerBuilder, PoliciesDriveTheBuiltMultiTracker)
{
    // Both keys are present for all policies; each reads its own. The number 3 serves as the
    // threshold and also as the period.
    const Json engine(Json::object{{bv::kMultiTrackerSwitchFrameKey, Json(3)},
                                   {bv::kMultiTrackerSwitchFramesKey,
                                    Json(Json::array{Json(2), Json(5)})}});
    const struct {
        const char* policy;
        const char* expected;
        bool locked;
    } cases[] = {
        {words::kPolicyFrameThreshold, "RRRSSS", true},
        {words::kPolicyListedFrames, "RSSSRR", false},
        {words::kPolicyPeriodicToggle, "RRSSSR", false},
        {words::kPolicyReferenceOnly, "RRRRRR", false},
    };
    // Period 3 toggles at frames 3 and 6: RR, SSS, R. Only the frame threshold ends the run
    // locked; the listed and periodic policies have to switch back later, which a lock would
    // prevent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        ReplayFactory factory;
        auto multi = bv::buildMultiTracker(
            engine, multiConfiguration({{key::kMultiSwitchPolicy, Json(c.policy)}}), {},
            factory.callable());
        EXPECT_EQ(activeSequence(*multi, 6), c.expected);
        EXPECT_EQ(multi->state().switchLocked, c.locked);
    }
}

TEST(MultiTrackerBuilder, ReferenceStatusSwitchesOnTheReferencesStatus)
{
    ReplayFactory factory;
    auto multi = bv::buildMultiTracker(
        Json(Json::object{}),
        multiConfiguration({{key::kMultiSwitchPolicy, Json(words::kPolicyReferenceStatus)},
                            {key::kMultiReference, subTracker("reference", {4, 3})}}),
        {}, factory.callable());
    // The reference is scripted to report 4 and then 3, so the secondary takes over in the second
    // frame.
    EXPECT_EQ(activeSequence(*multi, 3), "RSS");
}

TEST(MultiTrackerBuilder, SubTrackersAreBuiltTertiaryFirst)
{
    // The switch frame is needed because the default policy is the frame threshold, which fails
    // without it.
    const Json engine(Json::object{{bv::kMultiTrackerSwitchFrameKey, Json(3)}});
    // A tertiary that is an empty object, a number or a string counts as absent and is no error;
    // the other two are then built in the same order as before.
    const struct {
        const char* name;
        Json tertiary;
        std::vector<std::string> built;
    } cases[] = {
        {"empty object", Json(Json::object{}), {"secondary", "reference"}},
        {"number", Json(7), {"secondary", "reference"}},
        {"string", Json("tertiary"), {"secondary", "reference"}},
        {"configuration", subTracker("tertiary"), {"tertiary", "secondary", "reference"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayFactory factory;
        std::shared_ptr<void> shared = std::make_shared<int>(1);
        bv::TrackerBuildArgs args;
        // Set on purpose to check that the builder does not hand it down: sub-trackers must arrive
        // without a shared object.
        args.shared = shared;
        // Stand-ins: the builder only passes the scene objects on.
        int scene[3] = {};
        // Three different addresses, so a mix-up of mesh, renderer and context would show. They
        // are only compared here and must not be dereferenced.
        args.mesh = reinterpret_cast<const bv::BigMesh*>(&scene[0]);
        args.renderer = reinterpret_cast<bv::MeshRendererVboGLES2*>(&scene[1]);
        args.context = reinterpret_cast<bv::SceneMeshRenderer*>(&scene[2]);
        auto multi = bv::buildMultiTracker(
            engine, multiConfiguration({{key::kMultiTertiary, c.tertiary}}), args,
            factory.callable());
        EXPECT_EQ(factory.built, c.built);
        // The state has a tertiary exactly when the factory was called three times.
        EXPECT_EQ(multi->state().tertiary != nullptr, c.built.size() == 3);
        for (bool had : factory.hadShared)
            EXPECT_FALSE(had);
        // Every sub-tracker is built with the scene's mesh, renderer and context.
        for (const bv::TrackerBuildArgs& sub : factory.received) {
            EXPECT_EQ(sub.mesh, args.mesh);
            EXPECT_EQ(sub.renderer, args.renderer);
            EXPECT_EQ(sub.context, args.context);
        }
    }
}

TEST(MultiTrackerBuilder, Failures)
{
    const Json engine(Json::object{{bv::kMultiTrackerSwitchFrameKey, Json(3)}});
    const Json noEngine(Json::object{});

    // With the catalogue's defaults the nested configurations have no tracker kind.
    {
        ReplayFactory factory;
        // Only the outer kind is filled in, so the error about a missing kind has to come from a
        // nested configuration, through the factory.
        Json::object defaults = bv::defaultTrackerOptionsJson().objectItems();
        defaults[key::kTrackerKind] = Json(words::kMultiTrackerKind);
        expectOptionError(thrownMessage([&] {
                              bv::buildMultiTracker(engine, Json(defaults), {},
                                                    factory.callable());
                          }),
                          bv::kOptionMissingValueException, key::kTrackerKind);
    }
    // An unknown policy fails before any sub-tracker is built.
    {
        ReplayFactory factory;
        expectOptionError(thrownMessage([&] {
                              bv::buildMultiTracker(
                                  engine, multiConfiguration({{key::kMultiSwitchPolicy,
                                                               Json("coinFlip")}}),
                                  {}, factory.callable());
                          }),
                          bv::kOptionInvalidValueException, key::kMultiSwitchPolicy, "coinFlip");
        // Shows that the policy is resolved first; a typing error in its name costs no tracker
        // construction.
        EXPECT_TRUE(factory.built.empty());
    }
    // Rows without members use the default policy, the frame threshold. A switch frame given as
    // text counts as missing, not as invalid, whereas a period of 0 or below is present but
    // invalid.
    const struct {
        const char* name;
        Json engineOptions;
        std::map<std::string, Json> members;
        const char* error;
        const char* key;
    } cases[] = {
        {"threshold without switch frame", noEngine, {}, bv::kOptionMissingValueException,
         bv::kMultiTrackerSwitchFrameKey},
        {"threshold with a text switch frame",
         Json(Json::object{{bv::kMultiTrackerSwitchFrameKey, Json("3")}}), {},
         bv::kOptionMissingValueException, bv::kMultiTrackerSwitchFrameKey},
        {"listed frames without a list", engine,
         {{key::kMultiSwitchPolicy, Json(words::kPolicyListedFrames)}},
         bv::kOptionMissingValueException, bv::kMultiTrackerSwitchFramesKey},
        {"periodic with period 0", Json(Json::object{{bv::kMultiTrackerSwitchFrameKey, Json(0)}}),
         {{key::kMultiSwitchPolicy, Json(words::kPolicyPeriodicToggle)}},
         bv::kOptionInvalidValueException, bv::kMultiTrackerSwitchFrameKey},
        {"periodic with a negative period",
         Json(Json::object{{bv::kMultiTrackerSwitchFrameKey, Json(-2)}}),
         {{key::kMultiSwitchPolicy, Json(words::kPolicyPeriodicToggle)}},
         bv::kOptionInvalidValueException, bv::kMultiTrackerSwitchFrameKey},
        {"null secondary", engine, {{key::kMultiSecondary, Json()}},
         bv::kOptionMissingValueException, key::kMultiSecondary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayFactory factory;
        // A new factory per case; the message must name both the kind of error and the option key
        // that caused it.
        expectOptionError(thrownMessage([&] {
                              bv::buildMultiTracker(c.engineOptions,
                                                    multiConfiguration(c.members), {},
                                                    factory.callable());
                          }),
                          c.error, c.key);
    }
}

// A multi-tracker configuration `levels` deep: each level's reference is the next level, its
// secondary a plain tracker.
Json nestedConfiguration(int levels)
{
    // Starts from complete defaults at each level, so every level is a full multi-tracker
    // configuration by itself.
    Json::object all = bv::defaultTrackerOptionsJson().objectItems();
    all[key::kTrackerKind] = Json(words::kMultiTrackerKind);
    // This policy needs no engine options, so the nesting tests can pass an empty engine object
    // and still fail only because of depth.
    all[key::kMultiSwitchPolicy] = Json(words::kPolicyReferenceOnly);
    // The recursion ends at level 1, whose reference is a plain tracker like its secondary.
    all[key::kMultiReference] = levels > 1 ? nestedConfiguration(levels - 1)
                                           : Json(Json::object{{key::kTrackerKind, Json("plain")}});
    all[key::kMultiSecondary] = Json(Json::object{{key::kTrackerKind, Json("plain")}});
    return Json(all);
}

// Builds as an engine's factory does: a multi-tracker configuration through the builder, which
// calls back for its sub-trackers; anything else as a plain tracker. Counts what it builds.
struct RecursiveFactory {
    // Both counters belong to the factory and add up over all levels of one build.
    int plain = 0;
    int multi = 0;

    bv::TrackerBuildFunction callable()
    {
        return [this](const Json& engine, const Json& options, const bv::TrackerBuildArgs& args)
                   -> std::unique_ptr<bv::Tracker> {
            if (options[key::kTrackerKind].stringValue() == words::kMultiTrackerKind) {
                ++multi;
                // Calls the builder again with a new function bound to this same factory, so inner
                // levels are counted here too. The depth of this recursion follows the depth of
                // the configuration.
                return bv::buildMultiTracker(engine, options, args, callable());
            }
            ++plain;
            return std::make_unique<bv::Tracker>();
        };
    }
};

TEST(MultiTrackerNesting, NestingIsBoundedBeforeAnythingIsBuilt)
{
    const Json engine(Json::object{});
    {
        RecursiveFactory factory;
        auto multi = bv::buildMultiTracker(engine, nestedConfiguration(bv::kMaxMultiTrackerNesting),
                                           {}, factory.callable());
        ASSERT_TRUE(multi);
        // The test builds the outermost level directly, so the factory sees one multi-tracker
        // fewer than there are levels.
        EXPECT_EQ(factory.multi, bv::kMaxMultiTrackerNesting - 1);
        // One secondary per level plus the innermost reference. Three levels, for example, would
        // give 2 multi-trackers and 3 + 1 = 4 plain ones.
        EXPECT_EQ(factory.plain, bv::kMaxMultiTrackerNesting + 1);
    }
    // One level beyond the limit checks the exact boundary, 61 a chain far deeper than that.
    for (int levels : {bv::kMaxMultiTrackerNesting + 1, 61}) {
        SCOPED_TRACE(levels);
        RecursiveFactory factory;
        const std::string message = thrownMessage([&] {
            bv::buildMultiTracker(engine, nestedConfiguration(levels), {}, factory.callable());
        });
        // The chain runs through the references, so the error names the reference key.
        expectOptionError(message, bv::kOptionInvalidValueException, key::kMultiReference);
        EXPECT_NE(message.find("nested more than " + std::to_string(bv::kMaxMultiTrackerNesting)),
                  std::string::npos)
            << message;
        // Building starts at the sub-trackers, so a zero count means the depth was checked before
        // the first factory call.
        EXPECT_EQ(factory.multi + factory.plain, 0);
    }
    // A deep chain through the tertiary is found as well.
    Json::object outer = nestedConfiguration(1).objectItems();
    // The outer level adds one to a chain that is just allowed by itself, so the total is one too
    // many. Its reference and secondary are plain, which leaves the tertiary as the only cause,
    // and the error names that key.
    outer[key::kMultiTertiary] = nestedConfiguration(bv::kMaxMultiTrackerNesting);
    RecursiveFactory factory;
    expectOptionError(thrownMessage([&] {
                          bv::buildMultiTracker(engine, Json(outer), {}, factory.callable());
                      }),
                      bv::kOptionInvalidValueException, key::kMultiTertiary);
    EXPECT_EQ(factory.multi + factory.plain, 0);
}

} // namespace
