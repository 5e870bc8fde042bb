#pragma once

// The configuration of the model keyframe tracker: the engine's record holds these defaults
// before its options are applied. The tracker keeps a copy that only its quality-mode and
// tracking-mode setters change (applyModelQualityPreset).

#include "tracking/dense/photometric/PhotometricKeyframe.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace bv {

struct ModelKeyframeTrackerConfig {
    // Copied into every frame the tracker sets up; keepPixelListA also switches on the footprint
    // mask of the finest level's frame term.
    PhotometricKeyframeOptions keyframeOptions;
    float sampleFraction = 0.2f; // of the model term's reference pixels
    int32_t minSamples = 3000;
    int32_t weightingMode = 0;   // depth weighting of the model term (0-5, IcpAligner)
    float maxDepth = 3.5f;       // metres, far limit of the model term
    bool useDistortion = true;
    bool useOrientationPrior = false;
    bool useGravityDirectionPrior = false;
    float gravityDirectionSigma = 0.1f; // degrees
    float minUpdate = 1e-4f;            // an update below ends its level
    float convergedUpdate = 2e-4f;      // the frame converged when its last update is below
    std::vector<int32_t> iterationsPerLevel{3, 5, 10}; // finest first; its size is the level count
    float maxRotationDeg = 5.0f;
    bool useModelPhotometric = true;
    int32_t goodDepthCount = 1000; // model-term correspondences of a good match
    int32_t minDepthCount = 200;   // below: the model is lost
    float f2fWeightDepthGood = 1.0f;
    float f2fWeightDepthWeak = 2.0f;
    float f2fWeightDepthGoodAnchored = 0.01f;
    float f2fWeightDepthWeakAnchored = 0.1f;
    float minModelDepth = NAN;  // metres; a model view nearer on average is too close; NaN: off
    float borderFraction = 0.15f; // border excluded when counting inner correspondences
    int32_t anchorWindow = 80;
    float sampleFractionOverride = NAN; // replaces the preset fractions when a number
    float sampleFractionScale = 1.0f;
    float sampleFractionMode0Normal = 0.3f;
    float sampleFractionMode1Normal = 0.18f;
    float sampleFractionMode0Accurate = 0.8f;
    float sampleFractionMode1Accurate = 0.8f;
    float fractionQuality1 = 0.1f;
    float intensityMargin = 0.0f; // grey levels
};

// Overwrites the fields the preset of (quality mode, tracking mode) sets: the same table as the
// dense depth tracker's (keepFraction and sampleFraction, convergedUpdate, minUpdate,
// minSamples, iterationsPerLevel, undistortDepth). Other quality modes change nothing.
void applyModelQualityPreset(ModelKeyframeTrackerConfig& config, int32_t qualityMode,
                             int32_t trackingMode);

} // namespace bv
