#pragma once

// The user's uplink choices as the persistent settings store them ("uplink/session_config",
// "uplink/color_gain_mode") and the grabber settings a session configuration stands for.

#include <uplink/uplink_server.h>

#include <string>

namespace marv {

enum SessionConfig {
    SessionConfig_Invalid = -1,
    SessionConfig_DepthOnly = 0,
    SessionConfig_SporadicColor = 1,
    SessionConfig_SporadicHighResColor = 2,
    SessionConfig_ContinuousColor = 3,
    SessionConfig_ContinuousHighResColor = 4,
    SessionConfig_OnDemandColor = 5,
    SessionConfig_OnDemandHighResColor = 6,
    SessionConfig_HowMany = 7,
};

enum ColorGainMode {
    ColorGainMode_Invalid = -1,
    ColorGainMode_LockedOnRecord = 0,
    ColorGainMode_AlwaysAutomatic = 1,
    ColorGainMode_HowMany = 2,
};

// "depth-only", "sporadic-color", ... for 0..6; empty for any other index.
std::string uplinkSessionConfigName(int config);
// The index of an exact (case-sensitive) setting text; -1 for any other text.
int uplinkSessionConfigFromName(const std::string& name);
// "locked-on-record", "always-automatic" for 0..1; empty otherwise.
std::string uplinkColorGainModeName(int mode);
int uplinkColorGainModeFromName(const std::string& name);

// Colour mode and resolution of a configuration, always on port 6666. A configuration outside
// 0..6 streams like depth-only.
ntk::UplinkGrabberSettings uplinkSessionSettingsForConfig(int config);

} // namespace marv
