/*
 * Builds the driver's stream records from a request using plain value functions that keep no state
 * between calls. planFrameStreams does the main work: it lays down preset or fallback overrides
 * first, then writes modes, formats and rates over them, and sets ok only after the last check. A
 * plan that returns early therefore carries a partly filled config and must be judged by ok. The
 * IMU entries and the infrared auto-exposure record are built separately and do not depend on the
 * plan.
 */
#include "capture/live/LiveStreamConfiguration.h"

#include "driver/control/DriverState.h"

#include <cmath>

namespace KV {

namespace {

// Driver components of the overrides.
constexpr int32_t kInfraredPair = 3;
constexpr int32_t kDepthEngine = 4;
// Driver frame formats.
constexpr int32_t kInfraredFormat = 2;
constexpr int32_t kDepthFormatStandard = 3;
constexpr int32_t kDepthFormatStereoVisible = 0;
// Depth modes of the driver.
constexpr int32_t kDepthModeFull = 1;
constexpr int32_t kDepthModeVga = 2;
// The infrared-only record's camera settings.
constexpr float kInfraredOnlyExposure = 0.014486f;
constexpr float kInfraredOnlyGain = 8.0f;

// Indexed directly by depth range mode, so the row order is part of the contract. Mode 2, for
// example, gives "Medium": exposure 0.01 s, analog gain 6, disparity range {15, 143}, matching
// window {15, 11}, noIb 1, hybrid 0.
const DepthRangePreset kPresets[8] = {
    {"VeryShort", 0.01f, 2.0f, true, {90, 143}, true, {15, 11}, 0, 0},
    {"Short", 0.008f, 2.0f, true, {60, 143}, true, {15, 11}, 0, 0},
    {"Medium", 0.01f, 6.0f, true, {15, 143}, true, {15, 11}, 1, 0},
    {"Long", 0.033f, 8.0f, true, {0, 143}, true, {15, 11}, 1, 0},
    {"VeryLong", 0.033f, 8.0f, false, {0, 0}, true, {15, 11}, 1, 1},
    {"Hybrid", 0.01f, 4.0f, false, {0, 0}, false, {0, 0}, 0, 1},
    {"BodyScanning", 0.008f, 4.0f, true, {83, 143}, true, {15, 11}, 0, 0},
    {"Default", 0.014486f, 8.0f, true, {0, 143}, true, {15, 11}, 1, 0},
};

void addOverride(KCFrameStreamingConfig& config, int32_t component, int32_t feature, float a)
{
    // A full list ignores the new entry, so overrideCount never passes kMaxStreamOverrides.
    if (config.overrideCount >= kMaxStreamOverrides)
        return;
    KCStreamOverride& o = config.overrides[config.overrideCount++];
    o.component = component;
    o.feature = feature;
    o.numValues = 1;
    o.values[0] = a;
    o.values[1] = 0;
}

void addOverride(KCFrameStreamingConfig& config, int32_t component, int32_t feature, const float (&v)[2])
{
    addOverride(config, component, feature, v[0]);
    KCStreamOverride& o = config.overrides[config.overrideCount - 1];
    o.numValues = 2;
    o.values[1] = v[1];
}

// Appends three infrared overrides, then up to two for the depth engine: mode 5 ends with three
// entries, mode 4 with four, mode 0 with five. A missing range adds no entry at all instead of
// sending zeros.
void fillPreset(KCFrameStreamingConfig& config, const DepthRangePreset& preset)
{
    addOverride(config, kInfraredPair, KCCameraFeature_Exposure, preset.infraredExposure);
    addOverride(config, kInfraredPair, KCCameraFeature_AnalogGain, preset.infraredAnalogGain);
    addOverride(config, kInfraredPair, KCCameraFeature_DigitalGain, 1.0f);
    if (preset.hasDisparityRange)
        addOverride(config, kDepthEngine, KCCameraFeature_DisparityRange, preset.disparityRange);
    if (preset.hasMatchingWindow)
        addOverride(config, kDepthEngine, KCCameraFeature_MatchingWindow, preset.matchingWindow);
    config.noIb = preset.noIb;
    config.hybrid = preset.hybrid;
}

} // namespace

const DepthRangePreset* depthRangePreset(int mode)
{
    return mode >= 0 && mode <= 7 ? &kPresets[mode] : nullptr;
}

// Only NaN is replaced; zero and negative rates pass through unchanged.
float liveFrameRate(float rate) { return std::isnan(rate) ? kLiveFallbackFrameRate : rate; }

int32_t infraredCameraSelection(bool infraredOn, bool left, bool right)
{
    if (!infraredOn)
        return 3;
    // Tested before left, so infrared with both sides switched off also gives 1.
    if (!right)
        return 1;
    return left ? 3 : 2;
}

uint32_t chooseVisibleFormat(const std::vector<uint32_t>& formats, bool* known)
{
    uint32_t chosen = 0;
    // No break, so a later match replaces an earlier one: {6, 8} gives 8 and {8, 6} gives 6.
    for (uint32_t format : formats)
        if (format == 6 || format == 8)
            chosen = format;
    if (known)
        *known = chosen != 0;
    return chosen;
}

LiveStreamPlan planFrameStreams(const LiveStreamRequest& r)
{
    LiveStreamPlan plan;
    KCFrameStreamingConfig& c = plan.config;
    if (r.depth) {
        if (r.depthRangeMode == -1) {
            plan.error = "Kelvora Core invalid depth range mode";
            return plan;
        }
        if (const DepthRangePreset* preset = depthRangePreset(r.depthRangeMode)) {
            fillPreset(c, *preset);
            // Mode 7 has its overrides filled in but leaves presetApplied false, so the block
            // below may still replace the config and ibOff still decides noIb.
            if (r.depthRangeMode != 7) {
                plan.presetApplied = true;
                plan.presetName = preset->name;
            }
        }
    }
    if (!plan.presetApplied) {
        if (r.stereoVisibleModel || (r.visible && !r.depth && !r.infrared)) {
            // Starting from a fresh record drops the overrides mode 7 may have added for a
            // stereo-visible model. Modes 0 to 6 do not get here and keep theirs.
            c = KCFrameStreamingConfig{};
            c.noIb = 1;
        } else if (r.infrared && !r.visible && !r.depth) {
            c = KCFrameStreamingConfig{};
            c.noIb = 1;
            addOverride(c, kInfraredPair, KCCameraFeature_Exposure, kInfraredOnlyExposure);
            addOverride(c, kInfraredPair, KCCameraFeature_AnalogGain, kInfraredOnlyGain);
            addOverride(c, kInfraredPair, KCCameraFeature_DigitalGain, 1.0f);
        }
    }

    c.irFrameRate = liveFrameRate(r.infraredFrameRate);
    // An active infrared stream accepts resolution 0 only. This return and the later ones leave ok
    // false with an empty error, so the caller has no line to log.
    if (r.infrared && r.infraredResolution != 0)
        return plan;
    c.irMode = r.infrared ? 1 : 0;
    c.irFormat = kInfraredFormat;
    c.irCameraSelection = infraredCameraSelection(r.infrared, r.infraredLeft, r.infraredRight);
    c.depthFrameRate = liveFrameRate(r.depthFrameRate);
    if (r.depth) {
        if (r.depthResolution == 0 || r.depthResolution == 1)
            c.depthMode = kDepthModeVga;
        else if (r.depthResolution == 2)
            c.depthMode = kDepthModeFull;
        else
            return plan;
    } else {
        c.depthMode = 0;
    }
    c.depthFormat = r.stereoVisibleModel ? kDepthFormatStereoVisible : kDepthFormatStandard;
    c.visibleFrameRate = liveFrameRate(r.visibleFrameRate);
    if (r.visible && r.visibleResolution != 0)
        return plan;
    c.visibleMode = r.visible ? 1 : 0;
    c.noDsr = 0;
    c.noFrameChunking = 1;
    // An applied preset keeps noIb from its table row; otherwise ibOff decides and overwrites the
    // value set above.
    if (!plan.presetApplied)
        c.noIb = r.ibOff ? 1 : 0;
    c.visibleFormat = int32_t(chooseVisibleFormat(r.visibleFormats, &plan.visibleFormatKnown));
    plan.ok = true;
    return plan;
}

uint32_t buildImuEntries(bool accelerometer, bool gyroscope, float accelerometerRate,
                         float gyroscopeRate, KCImuStreamEntry entries[2])
{
    // Entries are packed from the front: with the gyroscope alone, its entry is entries[0] and the
    // count is 1. Entries past the count are left untouched.
    uint32_t count = 0;
    if (accelerometer)
        entries[count++] = {0, 1, accelerometerRate};
    if (gyroscope)
        entries[count++] = {1, 3, gyroscopeRate};
    return count;
}

KCAutoExposureConfig infraredAutoExposureConfig(bool noIb)
{
    KCAutoExposureConfig config{};
    config.mode = 2;
    config.x = 320;
    config.y = 240;
    config.width = 640;
    config.height = 480;
    config.target = noIb ? 0.45f : 0.25f;
    config.lowPass = 1.0f;
    config.deadZone = 0.025f;
    config.maxChange = 0.75f;
    return config;
}

} // namespace KV
