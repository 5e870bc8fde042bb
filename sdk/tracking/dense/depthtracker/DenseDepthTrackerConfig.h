#pragma once

// The configuration of the dense depth tracker: the facade builds it with these defaults, the
// engine set-up fills it from its options. The tracker keeps a copy; the quality presets
// (applyQualityPreset) overwrite fields of that copy.

#include "tracking/dense/photometric/PhotometricKeyframe.h"
#include "tracking/dense/refinement/DepthRefinement.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace bv {

struct DenseDepthTrackerConfig {
    // Copied as a block into every keyframe the tracker sets up.
    PhotometricKeyframeOptions keyframeOptions;
    float depthSampleFraction = 0.2f;
    int32_t depthMinSamples = 3000;
    bool fixedTermScale = false;
    float frameWeightGood = 1.0f;
    float frameWeightPoor = 2.0f;
    float frameWeightGoodAnchoring = 0.01f;
    float frameWeightPoorAnchoring = 0.1f;
    float modelNearLimit = NAN; // metres; NaN switches the too-near test off
    float exposureChangeWeight = 0.001f;
    float reservedWeights[4] = {0.2f, 0.05f, 1.0f, 2.0f};
    int32_t anchorFrames = 80;
    bool useModelIntensity = true;
    bool speedScaledWeight = false;
    float maxDepth = 3.5f; // metres
    float minDepth = 0.3f; // metres
    bool lookupFlag = false;
    bool useDistortion = true;
    int32_t selector = 0;
    int32_t goodDepthCount = 1000;
    int32_t minDepthCount = 200;
    float outlierFraction = 0.15f;
    float depthNoiseScale = NAN;
    bool useOrientationPrior = false;
    bool useGravityDirectionPrior = false;
    float gravityDirectionSigma = 0.1f; // degrees
    float minUpdate = 1e-4f;
    float convergedUpdate = 0.0002f;
    float intensityMargin = 0.0f;
    std::vector<int32_t> iterationsPerLevel{3, 5, 10}; // entry k: level k, 0 finest
    float maxRotationJumpDeg = 5.0f;
    float presetFraction = NAN;
    float presetFractionScale = 1.0f;
    float fractionQuality0Mode0 = 0.3f;
    float fractionQuality0Mode1 = 0.18f;
    float fractionQuality2Mode0 = 0.8f;
    float fractionQuality2Mode1 = 0.8f;
    float fractionQuality1 = 0.1f;
    float minRefreshIntervalMs = 0.0f;
};

// Overwrites the fields that the preset of (quality mode, tracking mode) sets. Quality modes
// other than 0, 1 and 2 change nothing; quality 2 always turns depth undistortion on.
void applyQualityPreset(DenseDepthTrackerConfig& config, int32_t qualityMode,
                        int32_t trackingMode);

// The fields of the configuration that the refinement of a frame reads.
DepthRefinementConfig refinementConfigOf(const DenseDepthTrackerConfig& config);

} // namespace bv
