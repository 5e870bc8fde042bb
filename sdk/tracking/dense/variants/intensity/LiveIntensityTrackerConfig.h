#pragma once

// The configuration of the live intensity tracker: keyframe options, pyramid schedule, depth-term
// limits, the frame-term weights of the anchoring window and the quality presets' sample
// fractions. The engine fills it from its options; afterwards only the quality-mode and
// tracking-mode setters change it (applyLiveIntensityQualityPreset).

#include "tracking/dense/photometric/PhotometricKeyframe.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace bv {

struct LiveIntensityTrackerConfig {
    LiveIntensityTrackerConfig() { keyframeOptions.undistortDepth = 1; }

    // Copied into every keyframe; keepPixelListA also switches on the live footprint mask.
    PhotometricKeyframeOptions keyframeOptions;
    float sampleFraction = 0.2f; // of the model view's depth samples
    int32_t minSamples = 3000;
    float maxDepth = 3.5f; // metres, depth-term aligner
    float minDepth = 0.3f; // metres
    uint8_t depthTermInterpolate = 0;
    uint8_t depthTermUndistort = 0;
    int32_t depthTermRobustKind = 0;
    uint8_t useOrientationPrior = 0;
    uint8_t useGravityDirectionPrior = 0;
    float gravityDirectionSigma = 0.1f; // degrees
    float minUpdate = 1e-4f;            // an update below ends its level
    float convergedUpdate = 2e-4f;      // the frame converged below this
    std::vector<int32_t> iterationsPerLevel{3, 5, 10}; // finest first
    float maxRotationDeg = 5.0f;        // a larger frame-to-frame turn is a large rotation
    uint8_t useModelPhotometric = 1;
    uint8_t noEigenNormalisation = 0;
    int32_t goodDepthCount = 1000; // depth-term samples of a good match
    int32_t minDepthCount = 200;   // below: a bad match
    float f2fWeightDepthGood = 1.0f;
    float f2fWeightDepthWeak = 2.0f;
    float f2fWeightDepthGoodAnchored = 0.01f;
    float f2fWeightDepthWeakAnchored = 0.1f;
    float minModelDepth = NAN; // metres; a nearer model view is too close; NaN: off
    float f2fWeightModelWeakAnchored = 0.2f;
    float f2fWeightModelGoodAnchored = 0.05f;
    float f2fWeightModelGood = 1.0f;
    float f2fWeightModelWeak = 2.0f;
    float borderFraction = 0.15f;
    int32_t anchorWindow = 80; // frames
    float sampleFractionOverride = NAN;
    float sampleFractionScale = 1.0f;
    float sampleFractionMode0Normal = 0.3f;
    float sampleFractionMode1Normal = 0.18f;
    float sampleFractionMode0Accurate = 0.8f;
    float sampleFractionMode1Accurate = 0.8f;
    float fractionQuality1 = 0.1f; // kept with the options; quality mode 1 uses fixed fractions
    int32_t reservedMode = 0;      // carried with the settings; no tracking step reads it
    float intensityMargin = 0.0f;  // grey levels
};

// The preset of a quality mode (0 normal, 1 fast, 2 accurate) for a tracking mode (0 frame to
// frame, 1 against the model): keep and sample fractions, convergence limits, sample floor and
// iteration schedule. Other quality modes change nothing; quality mode 0 with another tracking
// mode changes nothing, quality mode 2 with one only switches depth undistortion on.
void applyLiveIntensityQualityPreset(LiveIntensityTrackerConfig& config, int32_t qualityMode,
                                     int32_t trackingMode);

} // namespace bv
