/*
 * Feeds small JSON objects to the reader of the keyframe inference options and checks the record
 * it fills and the flag it returns. Keys and mode names are fetched from the text table by number.
 * A pair of modes that cannot run gives false, while a score or settings of the wrong type raise
 * an exception.
 */
#include "engine/inference/KeyframeInferenceOptions.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"

#include <gtest/gtest.h>

namespace {

std::string key(int text) { return bv::textTableEntry(text); }

kvjson::Json modes(int taskName, int resultName)
{
    return kvjson::Json::object{{key(1342), key(taskName)}, {key(1343), key(resultName)}};
}

} // namespace

TEST(KeyframeInferenceOptions, RunnableModePairs)
{
    struct Case {
        int taskName, resultName;
        int32_t task, result;
        bool accepted;
    };
    // Task mode 2 runs with result mode 2 or 0; the other accepted pairs have equal modes. Note
    // that the names of mode 2 differ: entry 1347 for the task, 1346 for the result.
    const Case cases[] = {
        {1344, 1344, 0, 0, true},  {1345, 1345, 1, 1, true},  {1347, 1346, 2, 2, true},
        {1347, 1344, 2, 0, true},  {1344, 1345, 0, 1, false}, {1345, 1346, 1, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(key(c.taskName) + " / " + key(c.resultName));
        bv::KeyframeInferenceOptions options;
        EXPECT_EQ(bv::readKeyframeInferenceOptions(modes(c.taskName, c.resultName), options), c.accepted);
        // The modes are stored even when the pair is refused, so the record must not be used
        // without looking at the flag.
        EXPECT_EQ(options.taskMode, c.task);
        EXPECT_EQ(options.resultMode, c.result);
    }
}

TEST(KeyframeInferenceOptions, ReadsTheScoreAndSettingsAndIgnoresOtherMembers)
{
    const kvjson::Json settings = kvjson::Json::object{{"endpoint", "tcp://127.0.0.1:5555"}};
    const kvjson::Json json = kvjson::Json::object{
        {key(1342), key(1347)}, {key(1343), key(1344)}, {key(1387), 0.25},
        {key(1382), settings}, {"somethingElse", 3}};
    bv::KeyframeInferenceOptions options;
    EXPECT_TRUE(bv::readKeyframeInferenceOptions(json, options));
    EXPECT_EQ(options.taskMode, 2);
    EXPECT_EQ(options.resultMode, 0);
    EXPECT_FLOAT_EQ(options.score, 0.25f);
    EXPECT_EQ(options.taskSettings, settings);
    // Not an object: nothing read, the defaults make a runnable pair.
    bv::KeyframeInferenceOptions untouched;
    EXPECT_TRUE(bv::readKeyframeInferenceOptions(kvjson::Json(3), untouched));
}

TEST(KeyframeInferenceOptions, AModeNameOutsideItsTableKeepsTheMode)
{
    bv::KeyframeInferenceOptions options;
    // Set beforehand so that an overwritten mode would show. One member then holds an unknown name
    // and the other a number instead of a name.
    options.taskMode = 1;
    options.resultMode = 1;
    const kvjson::Json json =
        kvjson::Json::object{{key(1342), "noSuchTask"}, {key(1343), 2}};
    EXPECT_TRUE(bv::readKeyframeInferenceOptions(json, options));
    EXPECT_EQ(options.taskMode, 1);
    EXPECT_EQ(options.resultMode, 1);
}

TEST(KeyframeInferenceOptions, WrongValueTypesAreRefused)
{
    bv::KeyframeInferenceOptions options;
    const kvjson::Json badScore = kvjson::Json::object{{key(1387), "high"}};
    // Unlike an unknown mode, a wrong type here is not passed over.
    EXPECT_THROW(bv::readKeyframeInferenceOptions(badScore, options), bv::exception);
    const kvjson::Json badSettings = kvjson::Json::object{{key(1382), 4}};
    EXPECT_THROW(bv::readKeyframeInferenceOptions(badSettings, options), bv::exception);
}
