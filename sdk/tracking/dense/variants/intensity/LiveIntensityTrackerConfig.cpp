/*
 * Overwrites the tuning fields of a LiveIntensityTrackerConfig in place, according to a pair of
 * quality mode and tracking mode. The sample fractions of quality modes 0 and 2 come from the
 * configuration itself, passed through its override and scale, while quality mode 1 uses
 * constants. A branch writes only the fields it names, so the rest keep whatever an earlier preset
 * or the engine put there.
 */
#include "tracking/dense/variants/intensity/LiveIntensityTrackerConfig.h"

namespace bv {

namespace {

// Quality mode 1's fixed fractions and convergence limit.
constexpr float kFastKeepFraction = 0.1f;
constexpr float kFastSampleFraction = 0.15f;
constexpr float kFastConvergedUpdate = 0.001f;
constexpr float kNormalMode0ConvergedUpdate = 3e-4f;
constexpr float kConvergedUpdate = 2e-4f;
constexpr float kAccurateMinUpdate = 2e-5f;
// The model view's sample floor in multiples of a good depth-term count.
constexpr int32_t kMinSamplesPerGoodCount = 3;

// An override that is not NaN replaces the preset's fraction, and the scale applies either way:
// 0.18 without override at scale 0.5 gives 0.09, an override of 0.4 gives 0.2.
float presetFraction(const LiveIntensityTrackerConfig& config, float fraction)
{
    const float chosen = std::isnan(config.sampleFractionOverride) ? fraction : config.sampleFractionOverride;
    return chosen * config.sampleFractionScale;
}

void setFractions(LiveIntensityTrackerConfig& config, float fraction)
{
    config.keyframeOptions.keepFraction = fraction;
    config.sampleFraction = fraction;
}

} // namespace

void applyLiveIntensityQualityPreset(LiveIntensityTrackerConfig& config, int32_t qualityMode,
                                     int32_t trackingMode)
{
    // With the default goodDepthCount of 1000 this is 3000 samples.
    const int32_t floorSamples = kMinSamplesPerGoodCount * config.goodDepthCount;
    switch (qualityMode) {
    case 0:
        if (trackingMode == 0) {
            setFractions(config, presetFraction(config, config.sampleFractionMode0Normal));
            config.convergedUpdate = kNormalMode0ConvergedUpdate;
            // Finest level first, so the coarsest gets 10 iterations. The length of this list is
            // also the pyramid's level count in ReferenceBuilder.
            config.iterationsPerLevel = {4, 5, 10};
        } else if (trackingMode == 1) {
            setFractions(config, presetFraction(config, config.sampleFractionMode1Normal));
            config.convergedUpdate = kConvergedUpdate;
            config.minSamples = floorSamples;
            config.iterationsPerLevel = {3, 5, 10};
        }
        break;
    case 1:
        // Set directly because the two fractions differ; override and scale have no effect here.
        config.keyframeOptions.keepFraction = kFastKeepFraction;
        config.sampleFraction = kFastSampleFraction;
        config.convergedUpdate = kFastConvergedUpdate;
        config.minSamples = floorSamples;
        config.iterationsPerLevel = {1, 5, 5};
        break;
    case 2:
        // Outside the tracking mode test, so it holds for every tracking mode.
        config.keyframeOptions.undistortDepth = 1;
        if (trackingMode == 0) {
            setFractions(config, presetFraction(config, config.sampleFractionMode0Accurate));
            config.convergedUpdate = kConvergedUpdate;
            config.minUpdate = kAccurateMinUpdate;
            config.iterationsPerLevel = {50, 50, 20};
        } else if (trackingMode == 1) {
            setFractions(config, presetFraction(config, config.sampleFractionMode1Accurate));
            config.convergedUpdate = kConvergedUpdate;
            config.minUpdate = kAccurateMinUpdate;
            config.minSamples = floorSamples;
            config.iterationsPerLevel = {10, 20, 10};
        }
        break;
    default:
        break;
    }
}

} // namespace bv
