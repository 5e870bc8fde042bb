#pragma once

// Growing the regression forest from posed frames. Two methods:
//  - keyframe training: each tree samples pixels of a random subset of the stored keyframes and
//    evaluates candidate split features on their images while it grows; trees grow in parallel
//    on a temporary pool, each with a generator of its own, so the forest does not depend on the
//    worker count;
//  - online training: every inserted frame is sampled at once and each sample keeps one response
//    bit per feature of a fixed random pool; trees grow from those bits alone.
// Leaves hold the strongest modes of their samples' scene points (ModeSeeker).
//
// Bounds where the unbounded version would spin: a sample draw gives up after
// kMaxDrawsPerSample rejected pixels (the frame then contributes the samples found so far), a
// root that receives no sample and an online node that cannot be split become leaves without
// modes.

#include "reloc/forest/RegressionForest.h"
#include "reloc/forest/TrainingOptions.h"
#include "reloc/forest/TrainingSamples.h"

#include <cstdint>
#include <vector>

namespace bv::reloc {

// Rejected pixel draws after which sampling a frame gives up.
constexpr int kMaxDrawsPerSample = 10000;
// The pass in which the back end retrains a loaded forest: splits that still receive samples are
// kept, leaves refilled, branches that receive none dropped.
constexpr uint32_t kRetrainingPass = 2;

// The samples of one online-training frame.
using OnlineSampleSet = std::shared_ptr<OnlineSampleList>;

// Keyframe training: the tree list resized to treeCount, every tree grown on its own random
// subset of at most maxFramesPerTree keyframes. workerCount: the pool's workers (0 or less: one
// per hardware thread); the result is the same for any count.
void trainForestFromKeyframes(RegressionForest& forest, uint32_t trainingPass,
                              const TrainingOptions& options, const TrainingKeyframeList& keyframes,
                              ForestEngine& trainingEngine, int workerCount = 0);

// One tree from its keyframe subset: samplesPerFrame pixels of every keyframe with at least half
// of its depth in range, then growth from the root.
void trainTreeFromKeyframes(TreeNode& root, uint32_t trainingPass, const TrainingOptions& options,
                            const TrainingKeyframeList& subset, ForestEngine& treeEngine);

// Grows node from its samples with depthLeft levels left (Part of trainTreeFromKeyframes).
void growFromKeyframeSamples(TreeNode& node, uint32_t trainingPass, const TrainingOptions& options,
                             int32_t depthLeft, const TrainingKeyframeList& subset,
                             const KeyframeSampleList& samples, ForestEngine& engine,
                             const SplitFeatureDistributions& distributions);

// Online training: every tree grown from a random subset of the sample sets, on the calling
// thread with the one training generator.
void trainForestFromSampleSets(RegressionForest& forest, const TrainingOptions& options,
                               const std::vector<SplitFeature>& pool,
                               const std::vector<OnlineSampleSet>& sampleSets,
                               ForestEngine& trainingEngine);

void growFromResponseBits(TreeNode& node, const TrainingOptions& options, int32_t depthLeft,
                          const std::vector<SplitFeature>& pool, const OnlineSampleList& samples,
                          ForestEngine& engine);

// The leaf list of a node from the scene points of its first maxLeafSamples samples: the
// strongest mode first, then weaker ones, up to modesPerLeaf (at least one when any was found).
template <typename SampleList>
std::shared_ptr<std::vector<Mode>> leafModes(const TrainingOptions& options, const SampleList& samples);

// Shuffles (Fisher-Yates: for i = 1 .. n - 1, j uniform in 0 .. i, swap when different) and keeps
// at most `keep` entries.
template <typename T>
void shuffleAndTruncate(std::vector<T>& list, size_t keep, ForestEngine& engine)
{
    for (size_t i = 1; i < list.size(); ++i) {
        const size_t j = static_cast<size_t>(uniformInteger(engine, 0, static_cast<int64_t>(i)));
        if (i != j)
            std::swap(list[i], list[j]);
    }
    if (list.size() > keep)
        list.resize(keep);
}

// The share of depth pixels strictly between minDepth and maxDepth metres.
float depthInRangeFraction(const DepthImage& depth, float minDepth, float maxDepth);

// Draws samplesPerFrame online samples of a frame (pixels from the process-wide rand()), each
// with its response bit for every pool feature. Depth bounds in metres, exclusive.
OnlineSampleSet sampleOnlineFrame(const TrainingKeyframe& frame, const TrainingOptions& options,
                                  const std::vector<SplitFeature>& pool, float minDepth,
                                  float maxDepth);

} // namespace bv::reloc
