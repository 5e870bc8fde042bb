/*
 * Checks the path from a tracker's JSON options to a pose-filter wrapper: the options are read
 * into a plain record, and the wrapper is then built around an inner tracker with that record and
 * a factory of fakes. Tests start from the full set of defaults and change just the members under
 * test, so a failure points at those keys. Refusals are checked through the thrown message, which
 * has to fit the expected error and the key of the option.
 */
#include "tracking/dense/config/PoseFilterWrapperBuilder.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"
#include "TrackerConfigFixtures.h"

#include "base/options/OptionErrors.h"
#include "kvtrack/ReplayTracker.h"
#include "kvtrack/WrapperFakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

namespace {

using bv::TrackerWrapperOptions;
using kvjson::Json;
using configtest::expectOptionError;
using configtest::thrownMessage;
namespace key = bv::trackeropt;

// The catalogue's defaults with the given members replaced (or removed, for a null value).
Json configuration(const std::map<std::string, Json>& members)
{
    // Works on a copy of the defaults, so one case cannot leak into the next. A null value is the
    // signal to erase, which means that this helper can produce an absent member but not one that
    // is present and null.
    Json::object all = bv::defaultTrackerOptionsJson().objectItems();
    for (const auto& member : members) {
        if (member.second.isNull())
            all.erase(member.first);
        else
            all[member.first] = member.second;
    }
    return Json(all);
}

// Pins the whole record when a single switch is on, so a changed default or a switch that also
// touches another field shows up here.
TEST(PoseFilterWrapperBuilder, RecordOfTheSmootherSwitchAlone)
{
    const TrackerWrapperOptions o =
        bv::readTrackerWrapperOptions(configuration({{key::kInertialSmoother, Json(true)}}));
    EXPECT_FALSE(o.useOrientationHold);
    EXPECT_TRUE(o.useInertialSmoother);
    EXPECT_FALSE(o.rgbdDenseInner);
    EXPECT_FALSE(o.estimateFloorHeight);
    EXPECT_FALSE(o.smoothGravityAlignment);
    EXPECT_FALSE(o.usePostTrackingFilter);
    EXPECT_FALSE(o.holdUsesHistoryRotation);
    EXPECT_FALSE(o.answerDuringWarmUp);
    EXPECT_EQ(o.noiseScale, 1.0f);
    // NaN stands for "not set" in the impact fields and the extrinsics sigma. It compares unequal
    // even to itself, so isnan is needed in place of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(o.impactThreshold));
    EXPECT_TRUE(std::isnan(o.impactNoiseScale));
    EXPECT_TRUE(std::isnan(o.impactDecaySeconds));
    EXPECT_EQ(o.warmUpMeasurements, 15);
    EXPECT_FALSE(o.estimateExtrinsicsOnline);
    EXPECT_TRUE(std::isnan(o.extrinsicsSigma));
    EXPECT_FALSE(o.useVelocityMeasurement);
    // This is 0.2 rounded to float and widened to double. Comparing with the double literal 0.2
    // would fail.
    EXPECT_EQ(o.previousPoseSigma, 0.20000000298023224);
    EXPECT_FALSE(o.predictThroughGaps);
    EXPECT_TRUE(o.noiseOverrides.empty());
}

// The flags set here are false by default, apart from the smoother's, which the preceding test
// also sets; reading true therefore shows that the key arrived at its field.
TEST(PoseFilterWrapperBuilder, EachOptionReachesItsField)
{
    const struct {
        const char* key;
        Json value;
        // Exact comparison works for the float fields because 2.5, 4, 0.5 and 12 have exact float
        // values. The 0.1 of the extrinsics sigma has none, so that check also shows the value is
        // kept in double: through float it would come back as 0.10000000149. The last case shows
        // that the text for NaN is accepted in mixed case.
        std::function<bool(const TrackerWrapperOptions&)> check;
    } cases[] = {
        {key::kInertialSmoother, Json(true), [](auto& o) { return o.useInertialSmoother; }},
        {key::kUseRgbdDenseTracker, Json(true), [](auto& o) { return o.rgbdDenseInner; }},
        {key::kUprightAnchorFloor, Json(true), [](auto& o) { return o.estimateFloorHeight; }},
        {key::kUprightAlignGravity, Json(true), [](auto& o) { return o.smoothGravityAlignment; }},
        {key::kPostFilterEnabled, Json(true), [](auto& o) { return o.usePostTrackingFilter; }},
        {key::kPostFilterAnswerDuringWarmUp, Json(true),
         [](auto& o) { return o.answerDuringWarmUp; }},
        {key::kPostFilterNoiseScale, Json(2.5), [](auto& o) { return o.noiseScale == 2.5f; }},
        {key::kPostFilterImpactNoiseScale, Json(4.0),
         [](auto& o) { return o.impactNoiseScale == 4.0f; }},
        {key::kPostFilterImpactDecaySeconds, Json(0.5),
         [](auto& o) { return o.impactDecaySeconds == 0.5f; }},
        {key::kPostFilterImpactThreshold, Json(12.0),
         [](auto& o) { return o.impactThreshold == 12.0f; }},
        {key::kPostFilterEstimateExtrinsics, Json(true),
         [](auto& o) { return o.estimateExtrinsicsOnline; }},
        {key::kPostFilterExtrinsicsSigma, Json(0.1),
         [](auto& o) { return o.extrinsicsSigma == 0.1; }},
        {key::kPostFilterVelocityMeasurement, Json(true),
         [](auto& o) { return o.useVelocityMeasurement; }},
        {key::kPostFilterPreviousPoseSigma, Json(0.5),
         [](auto& o) { return o.previousPoseSigma == 0.5; }},
        {key::kPostFilterPredictThroughGaps, Json(true),
         [](auto& o) { return o.predictThroughGaps; }},
        {key::kPostFilterNoiseScale, Json("nAn"), [](auto& o) { return std::isnan(o.noiseScale); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_TRUE(c.check(bv::readTrackerWrapperOptions(configuration({{c.key, c.value}}))));
    }
}

TEST(PoseFilterWrapperBuilder, NoiseOverrideArrays)
{
    // Numbers and the text "NaN" may be mixed in one list. The NaN entry keeps its place instead
    // of being skipped, so positions in the list still match positions in the record.
    const TrackerWrapperOptions o = bv::readTrackerWrapperOptions(configuration(
        {{key::kPostFilterNoiseOverrides, Json(Json::array{Json(1), Json("NaN"), Json(2.5)})}}));
    ASSERT_EQ(o.noiseOverrides.size(), 3u);
    EXPECT_EQ(o.noiseOverrides[0], 1.0f);
    EXPECT_TRUE(std::isnan(o.noiseOverrides[1]));
    EXPECT_EQ(o.noiseOverrides[2], 2.5f);

    // One unreadable element refuses the whole read, even after a good one, and the message
    // carries both the key and the offending text "none".
    expectOptionError(thrownMessage([] {
                          bv::readTrackerWrapperOptions(configuration(
                              {{key::kPostFilterNoiseOverrides,
                                Json(Json::array{Json(1), Json("none")})}}));
                      }),
                      bv::kOptionInvalidValueException, key::kPostFilterNoiseOverrides, "none");
}

TEST(PoseFilterWrapperBuilder, ReadErrors)
{
    // Json() in members makes configuration erase the key. The reader then throws instead of
    // falling back to a default, so defaults have to be merged in before reading.
    const struct {
        const char* name;
        std::map<std::string, Json> members;
        const char* error;
        const char* key;
    } cases[] = {
        {"missing flag", {{key::kPostFilterEnabled, Json()}}, bv::kOptionMissingValueException,
         key::kPostFilterEnabled},
        {"missing float", {{key::kPostFilterImpactThreshold, Json()}},
         bv::kOptionMissingValueException, key::kPostFilterImpactThreshold},
        {"missing override list", {{key::kPostFilterNoiseOverrides, Json()}},
         bv::kOptionMissingValueException, key::kPostFilterNoiseOverrides},
        {"word for a float", {{key::kPostFilterNoiseScale, Json("loud")}},
         bv::kOptionInvalidValueException, key::kPostFilterNoiseScale},
        {"word for the double", {{key::kPostFilterExtrinsicsSigma, Json("wide")}},
         bv::kOptionInvalidValueException, key::kPostFilterExtrinsicsSigma},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text of the bad value is not checked here, only the kind of error and the key, which
        // lets missing and malformed members share one table.
        expectOptionError(
            thrownMessage([&] { bv::readTrackerWrapperOptions(configuration(c.members)); }),
            c.error, c.key);
    }
}

TEST(PoseFilterWrapperBuilder, WrapsTheInnerTrackerWithTheRecordAndFactory)
{
    // Declared before the wrapper and so destroyed after it, which keeps the factory alive for as
    // long as the wrapper exists.
    wrappertest::FakeFactory fakes;
    auto inner = std::make_unique<kvtest::ReplayTracker>(kvtest::movingFixture(),
                                                         kvtest::ReplayScript());
    // Taken before the move, since inner is null afterwards. The wrapper owns the tracker from
    // then on; this pointer only serves to compare identity.
    bv::Tracker* innerPointer = inner.get();
    const Json options = configuration({{key::kPostFilterEnabled, Json(true)},
                                        {key::kPostFilterNoiseScale, Json(3.0)}});
    auto wrapper = bv::wrapWithPoseFilter(std::move(inner), options, fakes.record());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->innerTracker(), innerPointer);
    EXPECT_TRUE(wrapper->options().usePostTrackingFilter);
    EXPECT_EQ(wrapper->options().noiseScale, 3.0f);
    // Not set by the configuration above: the value is the same 15 as in the record test.
    EXPECT_EQ(wrapper->options().warmUpMeasurements, 15);
}

// The same three entries are read without complaint in NoiseOverrideArrays. The length is refused
// only when the wrapper is built, and the error still names the option, so a user can find the
// setting at fault.
TEST(PoseFilterWrapperBuilder, ShortOverrideListIsRefusedWithTheOptionsName)
{
    wrappertest::FakeFactory fakes;
    const Json options = configuration(
        {{key::kPostFilterEnabled, Json(true)},
         {key::kPostFilterNoiseOverrides, Json(Json::array{Json(1), Json("NaN"), Json(2.5)})}});
    expectOptionError(thrownMessage([&] {
                          // The tracker is created inside the lambda because the call takes
                          // ownership of it, and the throw leaves nothing to hand back.
                          bv::wrapWithPoseFilter(std::make_unique<kvtest::ReplayTracker>(
                                                     kvtest::movingFixture(),
                                                     kvtest::ReplayScript()),
                                                 options, fakes.record());
                      }),
                      bv::kOptionInvalidValueException, key::kPostFilterNoiseOverrides);
}

} // namespace
