/*
 * Sends levelled messages to the HUD window, looks up device ids by name, and passes parsed
 * dynamic options to a handler.
 */
#include "xr/engine/EngineHud.h"

#include "base/visual/VisualLogger.h"
#include "frames/session/CaptureSessionSample.h"

namespace PE {

void sendHudMessage(const std::string& key, const std::string& text, int level)
{
    // Levels outside 0 to 2, such as -1 or 7, need verbosity 3.
    const int needed = (level >= 0 && level <= 2) ? level : 3;
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    if (logger.verbosity() >= needed)
        logger.logValue(text, key, kEngineHudWindow);
}

KV::IMUDeviceId deviceTypeIdOfName(const char* name)
{
    return name ? bv::imuDeviceIdFromName(name) : KV::IMUDeviceIdUnknown;
}

bool setDynamicOptions(const char* text, const DynamicOptionsHandler& handler)
{
    if (!text || !handler)
        return false;
    std::string error;
    const kvjson::Json options = kvjson::Json::parse(text, error);
    // A parse failure and the literal text null both end here, before the handler runs.
    if (options.isNull())
        return false;
    return handler(options, true);
}

} // namespace PE
