#include "tracking/dense/config/MultiTrackerBuilder.h"

#include "base/options/OptionErrors.h"
#include "base/options/JsonOptions.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionReaders.h"
#include "tracking/dense/config/TrackerOptionWords.h"

#include <cstring>
#include <string>

namespace bv {

using kvjson::Json;
namespace key = trackeropt;
namespace words = trackerwords;

namespace {

// Status codes from which a tracker counts as tracking, and as tracking well.
constexpr int32_t kTrackingStatus = 1;
constexpr int32_t kTrackingWellStatus = 4;
constexpr int32_t kNoTrackerStatus = -1;

Tracker* toggled(const MultiTracker::State& state)
{
    return state.active == state.reference ? state.secondary : state.reference;
}

// The frame list of the listed-frames policy: an array of numbers.
std::set<int32_t> readSwitchFrames(const Json& engineOptions)
{
    const Json& list = engineOptions[kMultiTrackerSwitchFramesKey];
    if (!list.isArray())
        throwOptionMissingValue(kMultiTrackerSwitchFramesKey);
    std::set<int32_t> frames;
    for (const Json& item : list.arrayItems()) {
        if (!item.isNumber())
            throwOptionInvalidValue(kMultiTrackerSwitchFramesKey, item.dump());
        frames.insert(item.intValue());
    }
    return frames;
}

int multiTrackerNesting(const Json& options, int limit);

// How deep the multi-trackers among the sub-tracker configurations of `options` nest (0 when
// none is one), and the member through which the deepest chain starts. The walk goes at most
// `limit` levels down and then counts one more, so a deeper chain costs no more to refuse.
int nestingBelow(const Json& options, const char*& deepestMember, int limit)
{
    int deepest = 0;
    deepestMember = nullptr;
    for (const char* member : {key::kMultiReference, key::kMultiSecondary, key::kMultiTertiary}) {
        const int depth = multiTrackerNesting(options[member], limit);
        if (depth > deepest) {
            deepest = depth;
            deepestMember = member;
        }
    }
    return deepest;
}

// How deep the multi-trackers nest from `options` down: 0 when it is no multi-tracker.
int multiTrackerNesting(const Json& options, int limit)
{
    const Json& kind = options[key::kTrackerKind];
    if (!options.isObject() || !kind.isString() || kind.stringValue() != words::kMultiTrackerKind)
        return 0;
    if (limit <= 0)
        return 1;
    const char* member = nullptr;
    return 1 + nestingBelow(options, member, limit - 1);
}

struct PolicyChoice {
    MultiTracker::Selector policy;
    bool lockAfterSwitch = false;
    bool referenceOnly = false;
};

PolicyChoice choosePolicy(const std::string& name, const Json& engineOptions)
{
    PolicyChoice choice;
    if (name == words::kPolicyFrameThreshold) {
        choice.policy =
            frameThresholdPolicy(requireIntOption(engineOptions, kMultiTrackerSwitchFrameKey));
        choice.lockAfterSwitch = true;
    } else if (name == words::kPolicyListedFrames) {
        choice.policy = listedFramesPolicy(readSwitchFrames(engineOptions));
    } else if (name == words::kPolicyPeriodicToggle) {
        const int32_t period = requireIntOption(engineOptions, kMultiTrackerSwitchFrameKey);
        if (period <= 0)
            throwOptionInvalidValue(kMultiTrackerSwitchFrameKey, std::to_string(period));
        choice.policy = periodicTogglePolicy(period);
    } else if (name == words::kPolicyReferenceStatus) {
        choice.policy = referenceStatusPolicy();
    } else if (name == words::kPolicyThreeTrackerStatus) {
        choice.policy = threeTrackerStatusPolicy();
    } else if (name == words::kPolicyReferenceOnly) {
        choice.policy = referenceOnlyPolicy();
        choice.referenceOnly = true;
    } else {
        throwOptionInvalidValue(key::kMultiSwitchPolicy, name);
    }
    return choice;
}

} // namespace

MultiTracker::Selector frameThresholdPolicy(int32_t n)
{
    const uint64_t threshold = static_cast<uint64_t>(static_cast<int64_t>(n));
    return [threshold](const MultiTracker::State& state) {
        return state.frameCount <= threshold ? state.reference : state.secondary;
    };
}

MultiTracker::Selector listedFramesPolicy(std::set<int32_t> frames)
{
    return [frames = std::move(frames)](const MultiTracker::State& state) {
        const auto low = static_cast<int32_t>(static_cast<uint32_t>(state.frameCount));
        return frames.count(low) != 0 ? toggled(state) : state.active;
    };
}

MultiTracker::Selector periodicTogglePolicy(int32_t period)
{
    const uint64_t divisor = static_cast<uint64_t>(static_cast<int64_t>(period));
    return [divisor](const MultiTracker::State& state) {
        if (divisor == 0)
            return state.active;
        return state.frameCount % divisor == 0 ? toggled(state) : state.active;
    };
}

MultiTracker::Selector referenceStatusPolicy()
{
    return [](const MultiTracker::State& state) {
        const bool referenceWell = state.reference->lastStatus() == kTrackingWellStatus;
        if (referenceWell && state.active == state.secondary)
            return state.reference;
        if (!referenceWell && state.active != state.secondary)
            return state.secondary;
        return state.active;
    };
}

MultiTracker::Selector threeTrackerStatusPolicy()
{
    return [](const MultiTracker::State& state) {
        // An absent tertiary counts as never tracking, so it is never chosen.
        auto tertiaryStatus = [&state] {
            return state.tertiary ? state.tertiary->lastStatus() : kNoTrackerStatus;
        };
        const int32_t r = state.reference->lastStatus();
        int32_t s = state.secondary->lastStatus();
        int32_t t = tertiaryStatus();
        if (r >= kTrackingStatus || !(s >= kTrackingStatus || t >= kTrackingStatus))
            return state.reference;
        s = state.secondary->lastStatus();
        t = tertiaryStatus();
        if (s >= kTrackingWellStatus && t < kTrackingWellStatus)
            return state.secondary;
        if (t >= kTrackingWellStatus && s < kTrackingWellStatus)
            return state.tertiary;
        if ((state.active == state.secondary && s >= kTrackingStatus)
            || (state.active == state.tertiary && t >= kTrackingStatus))
            return state.active;
        return s >= kTrackingStatus ? state.secondary : state.tertiary;
    };
}

MultiTracker::Selector referenceOnlyPolicy()
{
    return [](const MultiTracker::State& state) { return state.reference; };
}

std::unique_ptr<MultiTracker> buildMultiTracker(const Json& engineOptions,
                                                const Json& trackerOptions,
                                                const TrackerBuildArgs& args,
                                                const TrackerBuildFunction& factory)
{
    // Nested multi-trackers are counted before anything is built, this configuration included.
    const char* deepestMember = nullptr;
    const int nesting = 1 + nestingBelow(trackerOptions, deepestMember, kMaxMultiTrackerNesting);
    if (nesting > kMaxMultiTrackerNesting)
        throwOptionInvalidValue(deepestMember,
                                "multi-trackers nested more than " +
                                    std::to_string(kMaxMultiTrackerNesting) + " deep");
    const std::string policyName = requireStringOption(trackerOptions, key::kMultiSwitchPolicy);
    const bool crossFeeding = requireBoolOption(trackerOptions, key::kMultiCrossFeeding);
    PolicyChoice choice = choosePolicy(policyName, engineOptions);

    TrackerBuildArgs subArgs;
    subArgs.mesh = args.mesh;
    subArgs.renderer = args.renderer;
    subArgs.context = args.context;
    subArgs.data = args.data;
    auto build = [&](const char* member) {
        return factory(engineOptions, requireMember(trackerOptions, member), subArgs);
    };

    const Json& tertiaryOptions = trackerOptions[key::kMultiTertiary];
    std::unique_ptr<Tracker> tertiary;
    if (tertiaryOptions.isObject() && !tertiaryOptions.objectItems().empty())
        tertiary = build(key::kMultiTertiary);
    std::unique_ptr<Tracker> secondary = build(key::kMultiSecondary);
    std::unique_ptr<Tracker> reference = build(key::kMultiReference);
    return std::make_unique<MultiTracker>(std::move(reference), std::move(secondary),
                                          std::move(choice.policy), choice.lockAfterSwitch,
                                          crossFeeding, choice.referenceOnly, std::move(tertiary));
}

} // namespace bv
