/*
 * Checks how bv::applyCommonTrackerOptions turns a JSON option set into set-up calls on a
 * bv::Tracker. A recording subclass notes the overridden calls as text, so comparing two lists of
 * strings covers which calls are made, their arguments and their order. Option sets start from the
 * catalogue's defaults and change just the members a case names. Failing options go the same way,
 * and the number of recorded calls then shows how far the set-up got. A plain bv::Tracker is set
 * up as well, and its getters show the resulting state.
 */
#include "tracking/dense/variants/setup/CommonTrackerSetup.h"

#include "base/Exception.h"
#include "base/options/OptionErrors.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/config/TrackerOptionWords.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using kvjson::Json;
namespace key = bv::trackeropt;
namespace words = bv::trackerwords;

// Records every set-up call in order, as "name(arguments)".
class RecordingTracker : public bv::Tracker
{
public:
    std::vector<std::string> calls;

    void configure(bool prediction, bool velocity, int32_t imuMode, bool imuDisabled,
                   bool imuAvailable) override
    {
        // The text keeps the parameter order: configure(0,1,1,0,1) is prediction off, velocity on,
        // mode 1, inertial input not disabled, and available.
        calls.push_back("configure(" + flags({prediction, velocity}) + ","
                        + std::to_string(imuMode) + "," + flags({imuDisabled, imuAvailable}) + ")");
    }
    // The recorded name is the option's, not the setter's: mode A carries the quality mode and
    // mode B the tracking mode, and the tests expect B to be called first.
    void setOptionModeA(int32_t mode) override
    {
        calls.push_back("quality(" + std::to_string(mode) + ")");
    }
    void setOptionModeB(int32_t mode) override
    {
        calls.push_back("tracking(" + std::to_string(mode) + ")");
    }
    void setOptionFlagA(bool value) override
    {
        calls.push_back("modelDepthOnly(" + flags({value}) + ")");
    }
    void setOptionFlagD(bool value) override { calls.push_back("async(" + flags({value}) + ")"); }
    void setSynchronousImuIntake(bool value) override
    {
        calls.push_back("sync(" + flags({value}) + ")");
    }
    void setRenderOptionFlag(bool value) override
    {
        calls.push_back("render(" + flags({value}) + ")");
    }

private:
    static std::string flags(std::initializer_list<bool> values)
    {
        // The comma goes in front of a value once text holds something, so {true, false} gives
        // "1,0" and a single flag gives no comma.
        std::string text;
        for (bool v : values)
            text += (text.empty() ? "" : ",") + std::string(v ? "1" : "0");
        return text;
    }
};

// The catalogue's defaults with members replaced, or removed for a null value.
Json configuration(const std::map<std::string, Json>& members = {})
{
    // A copy of the defaults, so one case's changes do not reach the next. Json() in a case table
    // therefore means that the key is absent, not that it is present with a null value.
    Json::object all = bv::defaultTrackerOptionsJson().objectItems();
    for (const auto& member : members) {
        if (member.second.isNull())
            all.erase(member.first);
        else
            all[member.first] = member.second;
    }
    return Json(all);
}

// The tracker comes in by reference so that the caller can still count the calls made before the
// throw. Only bv::exception is caught; any other type leaves the helper and fails the test.
std::string thrownMessage(RecordingTracker& tracker, const Json& options, bool imuDisabled,
                          bool imuAvailable)
{
    try {
        bv::applyCommonTrackerOptions(tracker, options, imuDisabled, imuAvailable);
    } catch (const bv::exception& e) {
        return e.what();
    }
    // Without a throw the message is empty, and the caller's search for the quoted key then fails.
    return std::string();
}

TEST(CommonTrackerSetup, CallSequences)
{
    // The six calls that follow configure, in their required order, with the values the
    // catalogue's defaults lead to.
    const std::vector<std::string> defaultTail = {"tracking(1)", "quality(0)", "modelDepthOnly(0)",
                                                  "async(1)", "sync(1)", "render(0)"};
    // Valid words are taken from the word tables by index, and the index is also the mode number
    // expected in the call: kQualityModeWords[2] must arrive as quality(2).
    const struct {
        const char* name;
        std::map<std::string, Json> members;
        bool imuDisabled, imuAvailable;
        std::string configure;
        std::vector<std::string> tail;
    } cases[] = {
        {"defaults with inertial input", {}, false, true, "configure(1,0,0,0,1)", defaultTail},
        {"inertial rows", {{key::kMotionPrediction, Json(false)},
                           {key::kVelocityPrediction, Json(true)},
                           {key::kPoseHistoryMode, Json(words::kPoseHistoryModeWords[1].word)}},
         false, true, "configure(0,1,1,0,1)", defaultTail},
        // Without inertial input the inertial rows are not read, however wrong they are.
        {"IMU disabled", {{key::kMotionPrediction, Json()}, {key::kVelocityPrediction, Json()},
                          {key::kPoseHistoryMode, Json("sometimes")}},
         true, true, "configure(0,0,0,1,1)", defaultTail},
        {"IMU unavailable", {{key::kPoseHistoryMode, Json("sometimes")}}, false, false,
         "configure(0,0,0,0,0)", defaultTail},
        {"modes and flags", {{key::kTrackingMode, Json(words::kTrackingModeWords[0].word)},
                             {key::kQualityMode, Json(words::kQualityModeWords[2].word)},
                             {key::kModelDepthOnly, Json(true)},
                             {key::kAsynchronousReferenceUpdate, Json(false)},
                             {key::kSynchronousReferenceUpdate, Json(false)},
                             {key::kModelRenderOption, Json(true)}},
         false, true, "configure(1,0,0,0,1)",
         {"tracking(0)", "quality(2)", "modelDepthOnly(1)", "async(0)", "sync(0)", "render(1)"}},
        {"fast quality", {{key::kQualityMode, Json(words::kQualityModeWords[1].word)}}, false,
         true, "configure(1,0,0,0,1)",
         {"tracking(1)", "quality(1)", "modelDepthOnly(0)", "async(1)", "sync(1)", "render(0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTracker tracker;
        bv::applyCommonTrackerOptions(tracker, configuration(c.members), c.imuDisabled,
                                      c.imuAvailable);
        // Whole lists are compared, so configure has to come first and a repeated, extra or
        // missing call fails the case.
        std::vector<std::string> expected{c.configure};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(tracker.calls, expected);
    }
}

TEST(CommonTrackerSetup, ErrorsLeaveTheEarlierStepsApplied)
{
    // callsBefore follows from the order configure, tracking, quality, modelDepthOnly, async,
    // sync, render. A wrong quality word is met after configure and tracking, which gives 2; a
    // missing render flag is met after six calls. The pose-history word is needed for configure
    // itself, which gives 0. Changing the order of the set-up changes these counts.
    const struct {
        const char* name;
        std::map<std::string, Json> members;
        const char* error;
        const char* key;
        const char* word;
        size_t callsBefore;
    } cases[] = {
        {"pose-history word", {{key::kPoseHistoryMode, Json("sometimes")}},
         bv::kOptionInvalidValueException, key::kPoseHistoryMode, "sometimes", 0},
        {"tracking word", {{key::kTrackingMode, Json("Full")}}, bv::kOptionInvalidValueException,
         key::kTrackingMode, "Full", 1},
        {"quality word", {{key::kQualityMode, Json("best")}}, bv::kOptionInvalidValueException,
         key::kQualityMode, "best", 2},
        {"missing flag", {{key::kModelRenderOption, Json()}}, bv::kOptionMissingValueException,
         key::kModelRenderOption, "", 6},
        {"missing tracking mode", {{key::kTrackingMode, Json()}}, bv::kOptionMissingValueException,
         key::kTrackingMode, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTracker tracker;
        // Inertial input is enabled and available here, because otherwise the pose-history row
        // would not be read and the first case would not throw.
        const std::string message = thrownMessage(tracker, configuration(c.members), false, true);
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the error name.
        EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
        EXPECT_NE(message.find(std::string("`") + c.key + "'"), std::string::npos) << message;
        // The missing-value cases have no offending word to look for and leave it empty.
        if (c.word[0] != '\0') {
            EXPECT_NE(message.find(std::string("(") + c.word + ")"), std::string::npos) << message;
        }
        EXPECT_EQ(tracker.calls.size(), c.callsBefore);
    }
}

TEST(CommonTrackerSetup, RealBaseTakesTheInertialConfiguration)
{
    // The base class itself, not the recorder: this shows that the calls have their effect on the
    // tracker's state.
    bv::Tracker tracker;
    bv::applyCommonTrackerOptions(
        tracker,
        configuration({{key::kPoseHistoryMode, Json(words::kPoseHistoryModeWords[1].word)},
                       {key::kMotionPrediction, Json(false)}}),
        false, true);
    EXPECT_EQ(tracker.imuMode(), 1);
    EXPECT_NE(tracker.poseHistory(), nullptr);
    EXPECT_FALSE(tracker.motionPredictionEnabled());
    // Not among the replaced members, so this is the default tracking mode arriving through
    // setOptionModeB.
    EXPECT_EQ(tracker.optionModeB(), 1);

    // Disabled wins over available. Motion prediction ends up off although the defaults turn it
    // on, since the inertial rows are skipped, and with mode 0 there is no pose history.
    bv::Tracker withoutImu;
    bv::applyCommonTrackerOptions(withoutImu, configuration(), true, true);
    EXPECT_EQ(withoutImu.imuMode(), 0);
    EXPECT_EQ(withoutImu.poseHistory(), nullptr);
    EXPECT_FALSE(withoutImu.motionPredictionEnabled());
}

} // namespace
