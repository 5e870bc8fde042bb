#include "uplink_session_config.h"

namespace marv {

namespace {

const char* const kSessionConfigNames[SessionConfig_HowMany] = {
    "depth-only",       "sporadic-color",           "sporadic-high-res-color", "continuous-color",
    "continuous-high-res-color", "on-demand-color", "on-demand-high-res-color",
};

const char* const kColorGainModeNames[ColorGainMode_HowMany] = {"locked-on-record", "always-automatic"};

// The grabber's colour modes.
constexpr int kNoColor = 0;
constexpr int kContinuousColor = 1;
constexpr int kSporadicColor = 2;
constexpr int kOnDemandColor = 3;

constexpr int kUplinkPort = 6666;

} // namespace

std::string uplinkSessionConfigName(int config)
{
    return config >= 0 && config < SessionConfig_HowMany ? kSessionConfigNames[config] : "";
}

int uplinkSessionConfigFromName(const std::string& name)
{
    for (int i = 0; i < SessionConfig_HowMany; ++i)
        if (name == kSessionConfigNames[i])
            return i;
    return SessionConfig_Invalid;
}

std::string uplinkColorGainModeName(int mode)
{
    return mode >= 0 && mode < ColorGainMode_HowMany ? kColorGainModeNames[mode] : "";
}

int uplinkColorGainModeFromName(const std::string& name)
{
    for (int i = 0; i < ColorGainMode_HowMany; ++i)
        if (name == kColorGainModeNames[i])
            return i;
    return ColorGainMode_Invalid;
}

ntk::UplinkGrabberSettings uplinkSessionSettingsForConfig(int config)
{
    ntk::UplinkGrabberSettings settings;
    settings.port = kUplinkPort;
    settings.colorMode = kNoColor;
    settings.highResolution = false;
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
