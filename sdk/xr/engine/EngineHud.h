#pragma once

// The engine's head-up display and the small private-API helpers that need no engine core:
// messages on the HUD by level, device-type names, and parsing dynamic options.

#include <KV/CaptureSessionSample.h>

#include <json/Json.h>

#include <functional>
#include <string>

namespace PE {

// The HUD window; the visual-logging window sink compares window names against it.
inline constexpr const char* kEngineHudWindow = "PontraEngine HUD";

// Shows `text` under `key` in the HUD window when the visual logger's verbosity allows the
// level: level 0 needs a verbosity of at least 0, 1 at least 1, 2 at least 2, any other level at
// least 3.
void sendHudMessage(const std::string& key, const std::string& text, int level);

// The IMU device id of a device-type name ("kestrel", "heron", "osprey", "phone", "tablet",
// "headset" or "hmd", "controller"), compared after lower-casing; IMUDeviceIdUnknown (255) for
// any other name, an empty one or null.
KV::IMUDeviceId deviceTypeIdOfName(const char* name);

// The engine core's handler of dynamic options: the parsed value and the flag it is given.
using DynamicOptionsHandler = std::function<bool(const kvjson::Json& options, bool flag)>;

// Parses `text` (null counts as the JSON value null) and hands a non-null result to the handler
// with the flag true; its answer is the result. False for null, unparsable text or no handler.
bool setDynamicOptions(const char* text, const DynamicOptionsHandler& handler);

} // namespace PE
