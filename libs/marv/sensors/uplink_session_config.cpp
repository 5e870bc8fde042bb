/*
 * Translates a session configuration index into the port, colour mode and resolution that the
 * grabber works with. It starts from depth-only values and overrides them, so an unknown index
 * needs no error path.
 */
#include "uplink_session_config.h"

namespace marv {

namespace {

// The grabber's colour modes.
constexpr int kNoColor = 0;
constexpr int kContinuousColor = 1;
constexpr int kSporadicColor = 2;
constexpr int kOnDemandColor = 3;

constexpr int kUplinkPort = 6666;

} // namespace

ntk::UplinkGrabberSettings uplinkSessionSettingsForConfig(int config)
{
    ntk::UplinkGrabberSettings settings;
    settings.port = kUplinkPort;
    settings.colorMode = kNoColor;
    settings.highResolution = false;
    // Each pair of cases shares a colour mode and differs only in resolution, which is set
    // separately below: 4 gives mode 1 with high resolution, 3 gives mode 1 without.
    switch (config) {
    case SessionConfig_SporadicColor:
    case SessionConfig_SporadicHighResColor:
        settings.colorMode = kSporadicColor;
        break;
    case SessionConfig_ContinuousColor:
    case SessionConfig_ContinuousHighResColor:
        settings.colorMode = kContinuousColor;
        break;
    case SessionConfig_OnDemandColor:
    case SessionConfig_OnDemandHighResColor:
        settings.colorMode = kOnDemandColor;
        break;
    default: // depth-only, and anything unknown
        break;
    }
    settings.highResolution = config == SessionConfig_SporadicHighResColor
        || config == SessionConfig_ContinuousHighResColor || config == SessionConfig_OnDemandHighResColor;
    return settings;
}

} // namespace marv
