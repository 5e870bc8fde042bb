#pragma once

// The map maintenance bodies of the keyframe tasks, in the form the World's task list calls them
// (configuration and World pointer, and the keyframe the task was made for where the work needs
// it). Each tests its own configuration switches when it runs. A null World throws
// std::invalid_argument.

#include "slam/records/FrameId.h"

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// Culling of the recent point landmarks after `keyframe` (cullRecentPoints).
void cullKeyframePointFeatures(const SparseConfig& config, World* world, const FrameId& keyframe);
// Culling of the recent line landmarks (cullRecentLines).
void cullKeyframeLineFeatures(const SparseConfig& config, World* world);
// Landmark fusion between `keyframe` and its neighbour keyframes (fuseWithNeighbourKeyframes).
void maintainPointTracks(const SparseConfig& config, World* world, const FrameId& keyframe);
// Line association between `keyframe` and its neighbour keyframes
// (associateLinesWithNeighbourKeyframes).
void maintainLineTracks(const SparseConfig& config, World* world, const FrameId& keyframe);
// Culling of redundant keyframes around `keyframe` and the keyframe limit.
void cullRedundantKeyframes(const SparseConfig& config, World* world, const FrameId& keyframe);
// Retirement of aged fast-motion keyframes (retireAgedFastMotionKeyframes).
void retireOldFrames(const SparseConfig& config, World* world);

} // namespace slam
} // namespace bv
