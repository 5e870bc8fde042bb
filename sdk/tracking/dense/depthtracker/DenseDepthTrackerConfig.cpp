/*
 * Turns a quality mode and a tracking mode into concrete sampling, iteration and convergence
 * settings, and copies the refinement's share of the configuration into its own struct. The preset
 * writes into the configuration it is given, and fields that a branch does not assign keep the
 * value they had. Because the second step takes a copy, it has to run again after each preset, or
 * the refinement goes on with the old limits.
 */
#include "tracking/dense/depthtracker/DenseDepthTrackerConfig.h"

namespace bv {

namespace {

constexpr int32_t kQualityBalanced = 0;
constexpr int32_t kQualityFast = 1;
constexpr int32_t kQualityPrecise = 2;
constexpr float kFastDepthSampleFraction = 0.15f;
constexpr int32_t kMinSamplesPerGoodCount = 3;

// The preset fraction: the configured override when it is a number, scaled.
float presetFractionOf(const DenseDepthTrackerConfig& config, float fraction)
{
    // NaN means no override. The scale applies in both cases: with the defaults 0.3 gives 0.3 *
    // 1.0 = 0.3, while an override of 0.5 with scale 0.5 gives 0.25.
    const float base = std::isnan(config.presetFraction) ? fraction : config.presetFraction;
    return base * config.presetFractionScale;
}

void setFractions(DenseDepthTrackerConfig& config, float fraction)
{
    config.keyframeOptions.keepFraction = fraction;
    config.depthSampleFraction = fraction;
}

} // namespace

void applyQualityPreset(DenseDepthTrackerConfig& config, int32_t qualityMode,
                        int32_t trackingMode)
{
    // Follows the configured good count, so the default of 1000 gives 3000 samples.
    const int32_t minSamplesOfGoodCount = kMinSamplesPerGoodCount * config.goodDepthCount;
    switch (qualityMode) {
    case kQualityBalanced:
        if (trackingMode == 0) {
            setFractions(config, presetFractionOf(config, config.fractionQuality0Mode0));
            config.convergedUpdate = 0.0003f;
            config.iterationsPerLevel = {4, 5, 10};
        } else if (trackingMode == 1) {
            setFractions(config, presetFractionOf(config, config.fractionQuality0Mode1));
            config.convergedUpdate = 0.0002f;
            config.depthMinSamples = minSamplesOfGoodCount;
            config.iterationsPerLevel = {3, 5, 10};
        }
        break;
    case kQualityFast:
        // This mode bypasses presetFractionOf, so neither the override nor its scale has an effect
        // here, and the two fractions differ: 0.1 and 0.15 by default.
        config.keyframeOptions.keepFraction = config.fractionQuality1;
        config.depthSampleFraction = kFastDepthSampleFraction;
        config.convergedUpdate = 0.001f;
        config.depthMinSamples = minSamplesOfGoodCount;
        config.iterationsPerLevel = {1, 5, 5};
        break;
    case kQualityPrecise:
        if (trackingMode == 0 || trackingMode == 1) {
            const float fraction = trackingMode == 0 ? config.fractionQuality2Mode0
                                                     : config.fractionQuality2Mode1;
            setFractions(config, presetFractionOf(config, fraction));
            config.convergedUpdate = 0.0002f;
            config.minUpdate = 2e-5f;
            if (trackingMode == 0) {
                // Entry 0 is the finest level, so this allows 50 iterations there and 20 at the
                // coarsest.
                config.iterationsPerLevel = {50, 50, 20};
            } else {
                config.depthMinSamples = minSamplesOfGoodCount;
                config.iterationsPerLevel = {10, 20, 10};
            }
        }
        // Outside the tracking mode test, so it also applies when the tracking mode is neither 0
        // nor 1.
        config.keyframeOptions.undistortDepth = 1;
        break;
    default:
        break;
    }
}

// The depth sample fraction and minimum sample count are not passed on here; the keyframe options
// go across as a block, including the keep fraction a preset has just set.
DepthRefinementConfig refinementConfigOf(const DenseDepthTrackerConfig& config)
{
    DepthRefinementConfig out;
    out.keyframeOptions = config.keyframeOptions;
    out.fixedTermScale = config.fixedTermScale ? 1 : 0;
    out.frameWeightGood = config.frameWeightGood;
    out.frameWeightPoor = config.frameWeightPoor;
    out.frameWeightGoodAnchoring = config.frameWeightGoodAnchoring;
    out.frameWeightPoorAnchoring = config.frameWeightPoorAnchoring;
    out.modelNearLimit = config.modelNearLimit;
    out.exposureChangeWeight = config.exposureChangeWeight;
    out.anchorFrames = config.anchorFrames;
    out.speedScaledWeight = config.speedScaledWeight ? 1 : 0;
    out.maxDepth = config.maxDepth;
    out.minDepth = config.minDepth;
    out.useDistortion = config.useDistortion ? 1 : 0;
    out.goodDepthCount = config.goodDepthCount;
    out.minDepthCount = config.minDepthCount;
    out.outlierFraction = config.outlierFraction;
    out.depthNoiseScale = config.depthNoiseScale;
    out.useOrientationPrior = config.useOrientationPrior ? 1 : 0;
    out.useGravityDirectionPrior = config.useGravityDirectionPrior ? 1 : 0;
    out.gravityDirectionSigma = config.gravityDirectionSigma;
    out.minUpdate = config.minUpdate;
    out.convergedUpdate = config.convergedUpdate;
    out.intensityMargin = config.intensityMargin;
    out.iterationsPerLevel = config.iterationsPerLevel;
    return out;
}

} // namespace bv
