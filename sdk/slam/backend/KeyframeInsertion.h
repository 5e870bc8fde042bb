#pragma once

// The insertion of a keyframe candidate into the map: the IMU interval ending at the keyframe is
// closed, the keyframe becomes the World's last keyframe and enters the map and the recent-keyframe
// list, its reference pose is kept, the tracked frames up to it leave for the release queue, its
// unmatched features with a measured depth become landmarks, the slot's matches become
// observations, the covisibility trees are seeded and a fast-moving keyframe is marked. Called by
// the keyframe insertion stage, the per-frame step and the map start, on the World's queue.

#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
struct SparseConfig;

namespace slam {
class World;
struct LiveFrameSlot;

// The counter of inserted keyframes (counted with alwaysCountKeyframes or this flag text).
constexpr const char* kInsertedKeyframeCounter = "keyframes_inserted";
// The nearest free keypoints that always become landmarks once the map holds several keyframes.
constexpr size_t kNearestKeyframePointsKept = 100;
// A reference pose belongs to the keyframe when their times differ by less than this (seconds).
constexpr double kKeyframeReferencePoseTolerance = 0.001;
// Fast motion: a linear velocity component above 1 m/s or an angular one above 60 degrees/s.
constexpr double kFastLinearVelocity = 1.0;
constexpr double kFastAngularVelocityDeg = 60.0;
// The pixel radius around a segment endpoint within which map points give its depth.
constexpr float kLineEndpointDepthRadius = 10.0f;
// IMU samples older than this before the first keyframe of a chain are dropped (seconds).
constexpr double kChainStartSampleWindow = 0.1;

// The mid-exposure time of the frame's colour timing (seconds).
double frameMidExposureTime(const Frame& frame);

void insertKeyframe(const SparseConfig& config, World& world,
                    const std::shared_ptr<LiveFrameSlot>& candidate);
// Closes the keyframe's IMU chain (the chain of its session, made when missing) at the keyframe:
// the chain's first keyframe starts it; otherwise the late samples go to the intervals before,
// a new interval from the chain's newest keyframe to this one takes the buffered samples and the
// poses of the recent tracked frames between the two, and the buffer drops what it no longer needs.
void closeImuIntervalAtKeyframe(const SparseConfig& config, World& world, const FrameId& keyframe,
                                double keyframeTime);
// Keeps the recent tracked slots newer than the candidate; the older ones are destroyed on the
// World's release queue.
void releaseTrackedFramesUpTo(const SparseConfig& config, LiveFrameSlot& candidate, World& world);
// Point landmarks from the record's (or the frame's own) free keypoints with a measured depth:
// keypoints claimed by list A (and B with useSecondMatchLists) are not free. The keyframe the
// chains start with takes every such keypoint while it is the only keyframe, and its 100 nearest
// plus those within newPointDepthLimit later (or always, with depthLimitForFirstKeyframe); any
// other keyframe only those within the limit, read from the configuration on each call. Each
// landmark is counted, put on probation and observed by the keyframe. Returns how many were
// made; 0 when the keyframe is not in the map or the camera is monocular. A match naming a
// keypoint outside the set throws std::out_of_range.
int32_t createPointsFromDepth(const SparseConfig& config, World& world,
                              const Frame::ImageData& record, int32_t mode,
                              const std::vector<FeatureMatch>& listA,
                              const std::vector<FeatureMatch>& listB);
int32_t createPointsFromFrameDepth(const SparseConfig& config, World& world, const Frame& frame,
                                   int32_t mode, const std::vector<FeatureMatch>& listA,
                                   const std::vector<FeatureMatch>& listB);
// The line counterpart: free segments with two endpoint depths become line landmarks (not for
// monocular cameras, nor stereo ones unless linesForStereoCameras).
void createLinesFromDepth(const SparseConfig& config, World& world, const Frame::ImageData& record,
                          const std::vector<FeatureMatch>& listC,
                          const std::vector<FeatureMatch>& listD);
void createLinesFromFrameDepth(const SparseConfig& config, World& world, const Frame& frame,
                               const std::vector<FeatureMatch>& listC,
                               const std::vector<FeatureMatch>& listD);
// Line landmarks for the segments no match or observation names yet, their endpoint depths the
// median camera depth of the map points observed within 10 pixels of each endpoint (both needed).
void createLinesFromPointDepth(const SparseConfig& config, World& world,
                               const Frame::ImageData& record,
                               const std::vector<FeatureMatch>& listA,
                               const std::vector<FeatureMatch>& listB,
                               const std::vector<FeatureMatch>& listC,
                               const std::vector<FeatureMatch>& listD);
void createLinesFromFramePointDepth(const SparseConfig& config, World& world, const Frame& frame,
                                    const std::vector<FeatureMatch>& listA,
                                    const std::vector<FeatureMatch>& listB,
                                    const std::vector<FeatureMatch>& listC,
                                    const std::vector<FeatureMatch>& listD);
// The slot's non-provisional matches of existing landmarks become observations of the map; each
// point landmark's descriptor and normal follow.
void registerSlotObservations(const SparseConfig& config, World& world, LiveFrameSlot& slot);

} // namespace slam
} // namespace bv
