#pragma once

// The user's uplink choices (their setting texts are in marv/settings/uplink_setting_names.h) and
// the grabber settings a session configuration stands for.

#include <uplink/uplink_server.h>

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

// Colour mode and resolution of a configuration, always on port 6666. A configuration outside
// 0..6 streams like depth-only.
ntk::UplinkGrabberSettings uplinkSessionSettingsForConfig(int config);

} // namespace marv
