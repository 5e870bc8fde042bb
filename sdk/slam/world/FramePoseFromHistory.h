#pragma once

// A stereo frame's (or camera record's) pose looked up in the World's pose history at the time of
// its image, in place of the tracker's estimate, with the depths of its stereo-matched keypoints.
// Runs on the World's queue.

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FrameImageData;

// Rotation and translation modes of the history query: past the newest record the rotation
// turns on at the newest gyroscope rate and the translation moves at the last two poses' velocity.
constexpr int kHistoryRotationMode = 2;
constexpr int kHistoryTranslationMode = 2;

// The camera pose at the mid-exposure time of the image from world.poseHistory: it becomes the
// frame's pose (Frame::setPose, its body being its camera) or the record's camera pose and its
// inverse. False, with the pose untouched, without a history, before its first pose or for an
// answer with a NaN. Either way the stereo-matched keypoints then get their triangulated depths
// (triangulateStereoFrame).
bool predictFramePoseFromHistory(const SparseConfig& config, World& world, Frame& frame);
bool predictFramePoseFromHistory(const SparseConfig& config, World& world,
                                 FrameImageData& record);

} // namespace slam
} // namespace bv
