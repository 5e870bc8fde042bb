// The live colour camera's exposure gain: one table of models and the gain at the renderer's
// reference exposure.

#include "render/mixedreality/ExposureGainSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The table's expected gains are worked out at this exposure, so changing it means recomputing
// each enabled row whose gain is not 1.
constexpr float kReference = 30.0f;

// The second reference and strength default to 0 and the scale to 255, so rows that leave them out
// describe a model with one factor.
ExposureGainModel model(int32_t mode, float r1, float s1, float r2 = 0.0f, float s2 = 0.0f, float scale = 255.0f)
{
    ExposureGainModel m;
    m.mode = mode;
    m.firstReference = r1;
    m.firstStrength = s1;
    m.secondReference = r2;
    m.secondStrength = s2;
    m.scale = scale;
    return m;
}

TEST(ExposureGainSettingsTest, GainAtTheReferenceExposure)
{
    struct Case {
        const char* name;
        ExposureGainModel model;
        bool enabled;
        float gain;
    };
    // With exposure 30, ratio above the reference gives (30 / 20 − 1) · 0.5 + 1 = 1.25. Below it
    // the ratio is turned over and the result inverted: 60 / 30 = 2 gives 1 / 1.5. Power gives (30
    // / 15)² = 4 and linear (30 − 10) · 0.1 + 1 = 3. A strength of −2 would make the linear gain
    // −39, which falls back to 1.
    const Case cases[] = {
        {"disabled", model(1, 20.0f, 0.5f), false, 1.0f},
        {"no model", ExposureGainModel(), true, 1.0f},
        {"ratio above the reference", model(1, 20.0f, 0.5f), true, 1.25f},
        {"ratio below the reference", model(1, 60.0f, 0.5f), true, 1.0f / 1.5f},
        {"power", model(2, 15.0f, 2.0f), true, 4.0f},
        {"linear", model(0, 10.0f, 0.1f), true, 3.0f},
        {"unknown mode", model(7, 20.0f, 0.5f), true, 1.0f},
        {"ratio with a second reference", model(1, 20.0f, 0.5f, 40.0f, 3.0f), true, 1.25f},
        {"power with a second reference", model(2, 15.0f, 2.0f, 10.0f, 0.5f), true, 4.0f},
        {"linear gain below zero counts as none", model(0, 10.0f, -2.0f), true, 1.0f},
        {"ratio against a zero reference", model(1, 0.0f, 0.5f), true, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::ExposureGainSettings settings;
        settings.enabled = c.enabled;
        settings.assign(c.model);
        EXPECT_EQ(settings.enabled, c.enabled); // assign leaves the switch alone
        EXPECT_NEAR(settings.gain(kReference), c.gain, 1e-4f);
    }
}

TEST(ExposureGainSettingsTest, DisabledGainIsExactlyOne)
{
    bv::ExposureGainSettings settings;
    // The switch is not touched before the first check, so this also pins that fresh settings
    // start disabled.
    settings.assign(model(2, 15.0f, 2.0f));
    EXPECT_EQ(settings.gain(kReference), 1.0f);
    settings.enabled = true;
    EXPECT_EQ(settings.gain(kReference), 4.0f);
}

TEST(ExposureGainSettingsTest, StrengthsReadOnlyInTheKnownModes)
{
    struct Case {
        int32_t mode;
        bool known;
    };
    const Case cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {7, false}, {-1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        bv::ExposureGainSettings settings;
        settings.assign(model(c.mode, 20.0f, 0.5f, 40.0f, 3.0f));
        if (c.known) {
            EXPECT_EQ(settings.firstStrength(), 0.5f);
            EXPECT_EQ(settings.secondStrength(), 3.0f);
        } else {
            // NaN compares unequal even to itself, so an equality check could not be used here.
            EXPECT_TRUE(std::isnan(settings.firstStrength()));
            EXPECT_TRUE(std::isnan(settings.secondStrength()));
        }
    }
}

TEST(ExposureGainSettingsTest, CombinedGainMultipliesBothFactors)
{
    bv::ExposureGainSettings settings;
    settings.enabled = true;
    settings.assign(model(1, 20.0f, 0.5f, 10.0f, 2.0f));
    // First factor 1.25; second (20 / 10 − 1) · 2 + 1 = 3.
    EXPECT_NEAR(settings.combinedGain(30.0f, 20.0f), 3.75f, 1e-5f);
    settings.assign(model(0, 20.0f, 0.5f, 10.0f, 2.0f));
    // (30 − 20) · 0.5 + 1 = 6; the second reference and strength are set but leave the result
    // unchanged.
    EXPECT_NEAR(settings.combinedGain(30.0f, 20.0f), 6.0f, 1e-5f); // linear: the first factor only
}

TEST(ExposureGainSettingsTest, LinearDenominatorHasAFloor)
{
    bv::ExposureGainSettings settings;
    // The numerator is (30 − 10) · 0.1 + 1 = 3 in both checks. Floats near 3e8 lie 32 apart, so
    // the first check needs a tolerance relative to its value.
    settings.assign(model(0, 10.0f, 0.1f));
    // Against a reference of 0 the denominator (0 − 10) · 0.1 + 1 is 0: it becomes 1e-8.
    EXPECT_NEAR(bv::exposureGainFactor(settings, 30.0f, 0.0f, 0.1f), 3.0f / 1e-8f, 3.0f / 1e-8f * 1e-5f);
    // Here the denominator is (20 − 10) · 0.1 + 1 = 2, well above the floor, and the factor is 3 /
    // 2.
    EXPECT_NEAR(bv::exposureGainFactor(settings, 30.0f, 20.0f, 0.1f), 1.5f, 1e-6f);
}

TEST(ExposureGainSettingsTest, IntensityScaleIsWhiteOverTheScale)
{
    struct Case {
        float scale;
        float intensity;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 255 / 127.5 = 2 and 255 / 510 = 0.5. Zero, negative and NaN scales fall back to 1; NaN has
    // its own row because it fails every ordered comparison, so a test for scale <= 0 alone would
    // let it through.
    const Case cases[] = {{127.5f, 2.0f}, {255.0f, 1.0f}, {510.0f, 0.5f}, {0.0f, 1.0f}, {-3.0f, 1.0f}, {nan, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        bv::ExposureGainSettings settings;
        settings.assign(model(1, 20.0f, 0.5f, 0.0f, 0.0f, c.scale));
        EXPECT_FLOAT_EQ(settings.intensityScale(), c.intensity);
    }
}

} // namespace
