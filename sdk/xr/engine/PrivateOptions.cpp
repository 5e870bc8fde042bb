/*
 * Lets a settings file override six engine flags: the file is parsed, its private object looked
 * up, and each key present is written through the matching target pointer.
 */
#include "xr/engine/PrivateOptions.h"

#include "base/Paths.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/settings/SettingsFile.h"

#include <json/Json.h>

#include <fstream>
#include <utility>

namespace PE {

bool readPrivateOptions(const std::string& path, const PrivateOptionTargets& targets)
{
    if (path.empty() || !std::ifstream(path))
        return false;
    std::string error;
    const kvjson::Json document = kvjson::Json::parse(bv::readWholeFile(path), error);
    if (!document.isObject() || !document.hasMember(kPrivateOptionsMember))
        return false;
    const kvjson::Json& options = document[kPrivateOptionsMember];
    // Present but null is an error, unlike an absent member, which returned false above.
    if (options.isNull())
        bv::throwOptionMissingValue(kPrivateOptionsMember);

    // The order of this table matters when a null member throws: flags earlier in it are already
    // written, later ones are untouched.
    const std::pair<const char*, bool*> members[] = {
        {kPrivateFlag1Key, targets.privateFlag1},   {kPrivateFlag2Key, targets.privateFlag2},
        {kSetupFlag1Key, targets.firstSetupFlag},   {kSetupFlag7Key, targets.seventhSetupFlag},
        {kPrivateFlag3Key, targets.privateFlag3},   {kSetupFlag12Key, targets.setupFlag12},
    };
    for (const auto& [key, flag] : members)
        if (options.hasMember(key))
            *flag = bv::requireBoolOption(options, key);
    // Also true when none of the six keys was present.
    return true;
}

bool loadPrivateOptionsFromJson(const PrivateOptionTargets& targets)
{
    return readPrivateOptions(kv::capture::settingsFilePath(), targets);
}

} // namespace PE
