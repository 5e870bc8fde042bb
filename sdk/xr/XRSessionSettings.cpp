#include <KV/XRRecords.h>

#include "base/Log.h"
#include "base/Paths.h"
#include "base/options/OptionErrors.h"
#include "base/settings/SettingsFile.h"

#include <string>

namespace KV {

namespace {

constexpr const char* kSettingsTag = "XRSession";
constexpr const char* kTrackingModeKey = "tracking_mode";

// The settings file's members; false, after the warning, for a text that does not parse.
bool loadMembers(const std::string& path, kvjson::Json::object& members)
{
    std::string error;
    if (kv::capture::parseStoredSettings(path, members, error))
        return true;
    bv::logMessage(bv::kLogWarning, kSettingsTag, "Error parsing json settings file: %s, msg: %s", path.c_str(),
                   error.c_str());
    return false;
}

} // namespace

void XRSessionSettings::persistXRSessionSettings() const
{
    const std::string path = kv::capture::settingsFilePath();
    // The capture session's settings live in the same file: a text that does not parse is left
    // for the user to mend rather than replaced by the tracking mode alone.
    kvjson::Json::object members;
    if (!loadMembers(path, members))
        return;
    members[kTrackingModeKey] = kvjson::Json(trackingMode);
    kv::capture::replaceStoredSettings(path, members);
}

void XRSessionSettings::readSavedXRSessionSettings()
{
    const std::string path = kv::capture::settingsFilePath();
    if (!bv::fileIsReadable(path)) {
        bv::logMessage(bv::kLogWarning, kSettingsTag, "Error opening json settings file: %s", path.c_str());
        return;
    }
    bv::logMessage(bv::kLogInfo, kSettingsTag, "Loading persistant XRSession settings from %s", path.c_str());
    kvjson::Json::object members;
    if (!loadMembers(path, members))
        return;
    int32_t mode = 0;
    const auto found = members.find(kTrackingModeKey);
    if (found != members.end()) {
        if (found->second.isNull())
            bv::throwOptionMissingValue(kTrackingModeKey);
        mode = found->second.isNumber() ? found->second.intValue() : 0;
    }
    if (mode < 0 || mode > 2) {
        bv::logMessage(bv::kLogWarning, kSettingsTag,
                       "Error Tracking Mode settings and will revert it to default value: %d", 0);
        mode = 0;
    }
    trackingMode = mode;
    bv::logMessage(bv::kLogInfo, kSettingsTag, "Finished loading XRSession persistant settings.");
}

} // namespace KV
