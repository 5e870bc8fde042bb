#pragma once

// The options of forest training (the relocaliser's training options): how many trees, how they
// are grown, which split features are drawn and how the leaves' votes become modes. The defaults
// are the member initialisers; the engine overwrites every field but the two threshold ranges.

#include "reloc/forest/SplitFeature.h"

#include <cstdint>
#include <limits>

namespace bv::reloc {

struct TrainingOptions {
    int32_t trainingMethod = 0;       // 0: keyframe training, 1: online training
    int32_t treeCount = 5;
    int32_t maxFramesPerTree = 500;   // each tree trains on a random subset of at most this many
    int32_t splitCriterion = 0;       // 0: lowest size-weighted spread, 1: most balanced split
    int32_t maxTreeDepth = 16;        // a node with no depth budget left becomes a leaf
    int32_t samplesPerFrame = 5000;
    float minDepth = 0.3f;            // metres, exclusive
    float maxDepth = 6.0f;            // metres, exclusive
    int32_t featureKind = ColorPairNormalized;
    int32_t featurePoolSize = 1000;   // online training's feature pool
    int32_t candidateFeaturesPerNode = 10;
    float colorOffsetSpread = 130.0f; // pixel times metre; the offsets' sigma is this / 3.3
    float depthOffsetSpread = 30.0f;
    float colorThresholdRange = 0.2f; // image thresholds are drawn from -range to +range
    float depthThresholdRange = std::numeric_limits<float>::quiet_NaN();
    float modeKernelSigma = 0.1f;     // metres
    int32_t modeSeekingStarts = 10;
    int32_t modeSeekingMaxRounds = 100;
    float modeSeekingStop = 0.0001f;
    int32_t maxLeafSamples = 500;     // the first this many of a leaf's samples seek its modes
    int32_t modesPerLeaf = 1;
};

// The spread of an offset distribution is three and a third of its standard deviation.
constexpr double kOffsetSpreadPerSigma = 3.3;

// The generation distributions of the options: offsets N(0, spread / 3.3), thresholds uniform in
// [-range, range], channels 0 to 2.
inline SplitFeatureDistributions splitFeatureDistributions(const TrainingOptions& options)
{
    SplitFeatureDistributions d;
    d.depthOffsetMean = 0.0f;
    d.depthOffsetSigma = static_cast<float>(options.depthOffsetSpread / kOffsetSpreadPerSigma);
    d.depthThresholdLow = -options.depthThresholdRange;
    d.depthThresholdHigh = options.depthThresholdRange;
    d.channelLow = 0;
    d.channelHigh = 2;
    d.imageOffsetMean = 0.0f;
    d.imageOffsetSigma = static_cast<float>(options.colorOffsetSpread / kOffsetSpreadPerSigma);
    d.imageThresholdLow = -options.colorThresholdRange;
    d.imageThresholdHigh = options.colorThresholdRange;
    return d;
}

} // namespace bv::reloc
