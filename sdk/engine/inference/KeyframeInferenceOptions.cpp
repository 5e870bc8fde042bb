/*
 * Each member of the options object is offered to a chain of readers, which store what they
 * recognise in the options struct. The pair of modes is checked once, after the last member, so
 * neither mode depends on which came first. The struct is filled even when the pair is then
 * refused.
 */
#include "engine/inference/KeyframeInferenceOptions.h"

#include "base/options/JsonOptions.h"
#include "base/options/TextTable.h"

#include <map>
#include <string>
#include <utility>

namespace bv {

namespace {

enum : int {
    kTaskModeKey = 1342,
    kResultModeKey = 1343,
    kHintsName = 1344,
    kMaskName = 1345,
    kSegmentLabelsName = 1346,
    kSegmentationName = 1347,
    kTaskSettingsKey = 1382,
    kScoreKey = 1387,
};

// A mode member: its text through the three names of its table. Unknown texts keep the mode.
bool readModeMember(const std::string& name, const kvjson::Json& value, int key,
                    const int (&names)[3], int32_t& mode)
{
    // False hands the member to the next reader in the chain; true ends the search, even when the
    // value was unusable.
    if (name != textTableEntry(key))
        return false;
    if (!value.isString())
        return true;
    // The position in names is the mode number: a match with names[2] sets mode 2. Reordering a
    // table changes the modes.
    for (int32_t i = 0; i < 3; ++i)
        if (value.stringValue() == textTableEntry(names[i]))
            mode = i;
    return true;
}

// Task 2 may feed result 2 or 0, but task 2 with result 1 is refused.
bool runnablePair(int32_t task, int32_t result)
{
    return (task == 0 && result == 0) || (task == 1 && result == 1) ||
           (task == 2 && result == 2) || (task == 2 && result == 0);
}

} // namespace

bool readKeyframeInferenceOptions(const kvjson::Json& options, KeyframeInferenceOptions& out)
{
    // The two tables differ only in their third entry.
    static const int taskNames[3] = {kHintsName, kMaskName, kSegmentationName};
    static const int resultNames[3] = {kHintsName, kMaskName, kSegmentLabelsName};
    if (options.isObject()) {
        const std::map<std::string, float*> floats{{textTableEntry(kScoreKey), &out.score}};
        const std::map<std::string, kvjson::Json*> objects{
            {textTableEntry(kTaskSettingsKey), &out.taskSettings}};
        // The object's members come in increasing name order.
        for (const auto& member : options.objectItems()) {
            const std::string& name = member.first;
            const kvjson::Json& value = member.second;
            (void)(readOptionMember(name, value, floats) ||
                   readOptionMember(name, value, objects) ||
                   readModeMember(name, value, kTaskModeKey, taskNames, out.taskMode) ||
                   readModeMember(name, value, kResultModeKey, resultNames, out.resultMode));
        }
    }
    return runnablePair(out.taskMode, out.resultMode);
}

} // namespace bv
