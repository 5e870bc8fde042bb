/*
 * Reuses the dense depth tracker's quality presets for this tracker: the settings both have are
 * loaded into a temporary DenseDepthTrackerConfig, the preset runs on that, and its results are
 * copied back.
 */
#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTrackerConfig.h"

#include "tracking/dense/depthtracker/DenseDepthTrackerConfig.h"

namespace bv {

void applyModelQualityPreset(ModelKeyframeTrackerConfig& config, int32_t qualityMode,
                             int32_t trackingMode)
{
    // One preset table for both trackers: run the depth tracker's on the shared fields.
    DenseDepthTrackerConfig shared;
    // A field the preset leaves alone keeps its value only because it is loaded here before being
    // copied back below; a field on the second list alone would be overwritten with the depth
    // tracker's default.
    shared.keyframeOptions = config.keyframeOptions;
    shared.depthSampleFraction = config.sampleFraction;
    shared.depthMinSamples = config.minSamples;
    shared.goodDepthCount = config.goodDepthCount;
    shared.minUpdate = config.minUpdate;
    shared.convergedUpdate = config.convergedUpdate;
    shared.iterationsPerLevel = config.iterationsPerLevel;
    // The override, the scale and the fractions per mode are inputs only. They are not copied
    // back, so every later mode change starts from the same configured numbers.
    shared.presetFraction = config.sampleFractionOverride;
    shared.presetFractionScale = config.sampleFractionScale;
    shared.fractionQuality0Mode0 = config.sampleFractionMode0Normal;
    shared.fractionQuality0Mode1 = config.sampleFractionMode1Normal;
    shared.fractionQuality2Mode0 = config.sampleFractionMode0Accurate;
    shared.fractionQuality2Mode1 = config.sampleFractionMode1Accurate;
    // Quality mode 1 keeps a fixed fraction of 0.1 here (fractionQuality1 is not read).
    shared.fractionQuality1 = 0.1f;
    applyQualityPreset(shared, qualityMode, trackingMode);
    config.keyframeOptions = shared.keyframeOptions;
    config.sampleFraction = shared.depthSampleFraction;
    config.minSamples = shared.depthMinSamples;
    config.minUpdate = shared.minUpdate;
    config.convergedUpdate = shared.convergedUpdate;
    config.iterationsPerLevel = shared.iterationsPerLevel;
}

} // namespace bv
