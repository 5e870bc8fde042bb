// The live source's stream records: depth presets with their overrides in order, the records
// without a preset, the visible format choice, the rates and the auto-exposure set-up.

#include "capture/live/LiveStreamConfiguration.h"
#include "driver/control/DriverState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// One override of a stream record, cut down to its first two values so that a test can compare it
// field by field; count keeps the record's own number of values.
struct Override {
    int32_t component, feature;
    uint64_t count;
    float a, b;
};

// Reads the first overrideCount entries and keeps their order, because the tests check overrides
// by position. A single-valued override gets 0 for b, so its second slot is never read.
std::vector<Override> overridesOf(const KCFrameStreamingConfig& c)
{
    std::vector<Override> out;
    for (int i = 0; i < c.overrideCount; ++i)
        out.push_back({c.overrides[i].component, c.overrides[i].feature, c.overrides[i].numValues,
                       c.overrides[i].values[0], c.overrides[i].numValues > 1 ? c.overrides[i].values[1] : 0});
    return out;
}

// Builds a depth request whose resolution indices are all accepted, so a test can spoil one field
// and know that the failure comes from that field. Infrared and visible keep their default
// switches.
KV::LiveStreamRequest depthRequest(int mode)
{
    KV::LiveStreamRequest r;
    r.depth = true;
    r.depthResolution = 1;
    r.depthRangeMode = mode;
    r.infraredResolution = 0;
    r.visibleResolution = 0;
    r.visibleFormats = {6};
    return r;
}

} // namespace

// Runs each preset through planFrameStreams and checks the override list by index: exposure,
// analog gain, digital gain, then the disparity range and the matching window where the preset has
// them.
TEST(LiveStreamConfiguration, DepthPresetsWriteTheirOverridesInOrder)
{
    // An empty disparity or window list means that the override must be absent, not zero. Mode 7
    // writes overrides like the others yet reports no applied preset, so its noIb of 1 is not what
    // the record shows.
    const struct {
        int mode;
        float exposure, gain;
        std::vector<float> disparity, window;
        uint8_t noIb, hybrid;
        bool applied;
    } rows[] = {
        {0, 0.01f, 2.0f, {90, 143}, {15, 11}, 0, 0, true},
        {1, 0.008f, 2.0f, {60, 143}, {15, 11}, 0, 0, true},
        {2, 0.01f, 6.0f, {15, 143}, {15, 11}, 1, 0, true},
        {3, 0.033f, 8.0f, {0, 143}, {15, 11}, 1, 0, true},
        {4, 0.033f, 8.0f, {}, {15, 11}, 1, 1, true},
        {5, 0.01f, 4.0f, {}, {}, 0, 1, true},
        {6, 0.008f, 4.0f, {83, 143}, {15, 11}, 0, 0, true},
        {7, 0.014486f, 8.0f, {0, 143}, {15, 11}, 1, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        KV::LiveStreamRequest request = depthRequest(row.mode);
        request.ibOff = false; // the preset's own no-IB must show for applied presets
        const KV::LiveStreamPlan plan = KV::planFrameStreams(request);
        ASSERT_TRUE(plan.ok);
        EXPECT_EQ(plan.presetApplied, row.applied);
        const std::vector<Override> o = overridesOf(plan.config);
        // Mode 0 has both optional overrides and expects 5, mode 4 lacks the disparity range and
        // expects 4, mode 5 lacks both and expects 3. The size is asserted because the checks
        // below index into the list.
        size_t expected = 3 + (row.disparity.empty() ? 0 : 1) + (row.window.empty() ? 0 : 1);
        ASSERT_EQ(o.size(), expected);
        EXPECT_EQ(o[0].component, 3);
        EXPECT_EQ(o[0].feature, KCCameraFeature_Exposure);
        EXPECT_FLOAT_EQ(o[0].a, row.exposure);
        EXPECT_EQ(o[1].feature, KCCameraFeature_AnalogGain);
        EXPECT_FLOAT_EQ(o[1].a, row.gain);
        EXPECT_EQ(o[2].feature, KCCameraFeature_DigitalGain);
        EXPECT_FLOAT_EQ(o[2].a, 1.0f);
        // Position of the next optional override. It moves on only when a disparity range is
        // present, so for mode 4 the matching window is looked up at index 3 instead of 4.
        size_t next = 3;
        if (!row.disparity.empty()) {
            EXPECT_EQ(o[next].component, 4);
            EXPECT_EQ(o[next].feature, KCCameraFeature_DisparityRange);
            EXPECT_EQ(o[next].count, 2u);
            EXPECT_FLOAT_EQ(o[next].a, row.disparity[0]);
            EXPECT_FLOAT_EQ(o[next].b, row.disparity[1]);
            ++next;
        }
        if (!row.window.empty()) {
            EXPECT_EQ(o[next].feature, KCCameraFeature_MatchingWindow);
            EXPECT_FLOAT_EQ(o[next].a, row.window[0]);
            EXPECT_FLOAT_EQ(o[next].b, row.window[1]);
        }
        // Without an applied preset the no-IB switch is the setting's (off here).
        EXPECT_EQ(plan.config.noIb, row.applied ? row.noIb : 0);
        EXPECT_EQ(plan.config.hybrid, row.hybrid);
        // Resolution index 1 becomes depth mode 2; the index is mapped, not copied.
        EXPECT_EQ(plan.config.depthMode, 2);
        EXPECT_EQ(plan.config.depthFormat, 3);
        EXPECT_EQ(plan.config.noFrameChunking, 1);
        EXPECT_EQ(plan.config.noDsr, 0);
    }
}

TEST(LiveStreamConfiguration, RecordsWithoutAPreset)
{
    // Infrared only: the infrared-only record with its three overrides, no-IB from the setting.
    KV::LiveStreamRequest infrared;
    infrared.infrared = true;
    infrared.infraredResolution = 0;
    infrared.infraredRight = false;
    KV::LiveStreamPlan plan = KV::planFrameStreams(infrared);
    ASSERT_TRUE(plan.ok);
    std::vector<Override> o = overridesOf(plan.config);
    ASSERT_EQ(o.size(), 3u);
    // The same exposure and gains as depth mode 7, the other case in which no preset is applied.
    EXPECT_FLOAT_EQ(o[0].a, 0.014486f);
    EXPECT_FLOAT_EQ(o[1].a, 8.0f);
    EXPECT_FLOAT_EQ(o[2].a, 1.0f);
    EXPECT_EQ(plan.config.noIb, 1);
    EXPECT_EQ(plan.config.irMode, 1);
    EXPECT_EQ(plan.config.irFormat, 2);
    EXPECT_EQ(plan.config.irCameraSelection, 1);
    EXPECT_EQ(plan.config.depthMode, 0);
    // No visible formats were given, which leaves the format unknown but does not fail the plan.
    EXPECT_FALSE(plan.visibleFormatKnown);

    // Visible only: no overrides.
    KV::LiveStreamRequest visible;
    visible.visible = true;
    visible.visibleResolution = 0;
    visible.visibleFormats = {8};
    plan = KV::planFrameStreams(visible);
    ASSERT_TRUE(plan.ok);
    EXPECT_EQ(plan.config.overrideCount, 0);
    EXPECT_EQ(plan.config.visibleMode, 1);
    EXPECT_EQ(plan.config.visibleFormat, 8);
    EXPECT_EQ(plan.config.irMode, 0);
    // With infrared off the selection is still 3, not 0.
    EXPECT_EQ(plan.config.irCameraSelection, 3);
}

// A refused plan is recognised by ok alone: the negative range mode brings a message, while the
// bad depth resolution leaves error empty.
TEST(LiveStreamConfiguration, ConfigurationErrors)
{
    KV::LiveStreamPlan plan = KV::planFrameStreams(depthRequest(-1));
    EXPECT_FALSE(plan.ok);
    EXPECT_EQ(plan.error, "Kelvora Core invalid depth range mode");

    // Range mode 3 is valid, so the refusal can only come from the resolution index.
    KV::LiveStreamRequest badDepth = depthRequest(3);
    badDepth.depthResolution = 5;
    plan = KV::planFrameStreams(badDepth);
    EXPECT_FALSE(plan.ok);
    EXPECT_TRUE(plan.error.empty());

    KV::LiveStreamRequest badVisible = depthRequest(3);
    badVisible.visible = true;
    badVisible.visibleResolution = 1;
    EXPECT_FALSE(KV::planFrameStreams(badVisible).ok);

    KV::LiveStreamRequest badInfrared = depthRequest(3);
    badInfrared.infrared = true;
    badInfrared.infraredResolution = 2;
    EXPECT_FALSE(KV::planFrameStreams(badInfrared).ok);

    // A mode outside -1..7 leaves the record zero but is no error.
    plan = KV::planFrameStreams(depthRequest(9));
    // Mode 7 also reports no applied preset but still carries overrides; here the count of 0 tells
    // the two apart.
    EXPECT_TRUE(plan.ok);
    EXPECT_EQ(plan.config.overrideCount, 0);
    EXPECT_FALSE(plan.presetApplied);
}

TEST(LiveStreamConfiguration, FormatsRatesSelectionAndAutoExposure)
{
    // In these lists the last entry that is 6 or 8 wins, so order matters: {8, 6} gives 6, {6, 8}
    // gives 8, and the trailing 4 in {5, 8, 4} is passed over.
    EXPECT_EQ(KV::chooseVisibleFormat({8, 6}), 6u);
    EXPECT_EQ(KV::chooseVisibleFormat({6, 8}), 8u);
    EXPECT_EQ(KV::chooseVisibleFormat({5, 8, 4}), 8u);
    // Starts as true so that the check below proves the call wrote false for the empty list.
    bool known = true;
    EXPECT_EQ(KV::chooseVisibleFormat({}, &known), 0u);
    EXPECT_FALSE(known);

    KV::LiveStreamRequest r = depthRequest(2);
    // A NaN rate must not reach the record: both the depth and the visible rate come out as 45.
    r.depthFrameRate = NAN;
    r.visibleFrameRate = NAN;
    r.depthResolution = 2;
    const KV::LiveStreamPlan plan = KV::planFrameStreams(r);
    ASSERT_TRUE(plan.ok);
    EXPECT_FLOAT_EQ(plan.config.depthFrameRate, 45.0f);
    EXPECT_FLOAT_EQ(plan.config.visibleFrameRate, 45.0f);
    EXPECT_FLOAT_EQ(plan.config.irFrameRate, 30.0f);
    EXPECT_EQ(plan.config.depthMode, 1);

    // With the first argument true, the second adds 1 and the third adds 2, so both give 3. With
    // it false the result is 3 even though only the second is set, which would otherwise give 1.
    EXPECT_EQ(KV::infraredCameraSelection(true, true, true), 3);
    EXPECT_EQ(KV::infraredCameraSelection(true, false, true), 2);
    EXPECT_EQ(KV::infraredCameraSelection(true, true, false), 1);
    EXPECT_EQ(KV::infraredCameraSelection(false, true, false), 3);

    EXPECT_FLOAT_EQ(KV::infraredAutoExposureConfig(true).target, 0.45f);
    EXPECT_FLOAT_EQ(KV::infraredAutoExposureConfig(false).target, 0.25f);
    const KCAutoExposureConfig ae = KV::infraredAutoExposureConfig(true);
    EXPECT_EQ(ae.mode, 2u);
    EXPECT_EQ(ae.x, 320);
    EXPECT_EQ(ae.width, 640);
    EXPECT_FLOAT_EQ(ae.maxChange, 0.75f);

    // Room for both sensors; the return value says how many entries were filled.
    KCImuStreamEntry entries[2];
    ASSERT_EQ(KV::buildImuEntries(true, true, 1000, 1000, entries), 2u);
    EXPECT_EQ(entries[0].sensor, 0);
    EXPECT_EQ(entries[0].scaleIndex, 1);
    EXPECT_EQ(entries[1].sensor, 1);
    EXPECT_EQ(entries[1].scaleIndex, 3);
    EXPECT_FLOAT_EQ(entries[1].rate, 1000);
    // Entries are packed from the front: with the first sensor off, sensor 1 moves from index 1 to
    // index 0.
    ASSERT_EQ(KV::buildImuEntries(false, true, 100, 200, entries), 1u);
    EXPECT_EQ(entries[0].sensor, 1);
    EXPECT_EQ(KV::buildImuEntries(false, false, 100, 100, entries), 0u);
}
