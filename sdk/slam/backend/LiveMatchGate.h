#pragma once

// The reprojection gate that ends every search and refinement step of live tracking: each match
// of the live frame (or of one of its camera records) is tested against the current pose, and
// those whose landmark does not reproject near its keypoint or segment move to the rejected
// list; a match whose landmark has gone is dropped. Also the recording of the camera centres a
// matched line landmark is seen from. On the World's queue, without locks.

#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"

#include <array>
#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;
struct LiveFrameSlot;

// Entries of the per-level gate tables: the pyramid may have at most this many levels.
constexpr int32_t kMaxGateLevels = 16;

// Squared gates (pixels²) per pyramid level: single-camera and stereo.
struct ReprojectionGateTable {
    std::array<float, kMaxGateLevels> mono{};
    std::array<float, kMaxGateLevels> stereo{};
    int32_t levels = 0;
};

// G[i] = gate² × s^(2i) (s the pyramid scale factor) with levelScaledGates, else gate², for the
// single-camera and the stereo gate. A level count outside 1 to kMaxGateLevels throws
// std::invalid_argument: such a pyramid cannot be gated.
ReprojectionGateTable buildReprojectionGates(const SparseConfig& config);

// Tests each point match of the view (its keypoints, pose, intrinsics and feature grid) against
// the current pose: the landmark (found through World::findFrame and its point slot; a match
// without one is dropped) is carried into the view's camera; behind the camera (negative depth),
// projected outside the feature grid, or farther from its keypoint than the gate of the
// keypoint's level (the stereo gate for a stereo camera) rejects it: its outlier word becomes 1
// and it moves to `rejected`, which first loses what it held. Nothing happens while the view's
// pose has a NaN. A keypoint index outside the view's keypoints throws std::out_of_range.
void gatePointMatches(const SparseConfig& config, const World& world,
                      const Frame::ImageData& view, std::vector<FeatureMatch>& matches,
                      std::vector<FeatureMatch>& rejected);

// The slot's point lists for camera Frame::kFrameCamera, or camera record `camera`'s own lists
// (std::out_of_range for an index beyond the live frame's records). Nothing without a frame.
void gateLivePointMatches(const SparseConfig& config, const World& world, int32_t camera,
                          LiveFrameSlot& slot);

// The slot's line matches against the live frame's segments: the landmark's endpoints carried
// into the world by its host's pose must have a reprojection cost of at most
// lineReprojectionGate² (compared in single precision); others are flagged and move to the
// rejected line list, which first loses what it held; a match without its landmark is dropped.
// Nothing while the live pose has a NaN. A segment index outside the live frame's segments
// throws std::out_of_range.
void gateLineMatches(const SparseConfig& config, const World& world, LiveFrameSlot& slot);

// The gate of one step: the point gate for the camera, then, with linesEnabled, the line gate
// on the slot's lines. Nothing without a live frame.
void gateLiveMatches(const SparseConfig& config, World& world, int32_t camera);

// With lineRefinementEnabled and lineViewpointRecording: for every line match of the live slot
// whose landmark is in the map, the live camera centre joins the landmark's viewpoints when it
// lies at least 0.02 m from each of them and fewer than 15 are kept.
void recordLineViewpoints(const SparseConfig& config, World& world);

} // namespace slam
} // namespace bv
