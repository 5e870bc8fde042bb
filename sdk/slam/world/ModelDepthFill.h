#pragma once

// Keypoint depths from the dense model: the renderer of the dense model publishes the latest
// depth image it drew with the model pose it drew it from, and the frame preparation carries that
// image into the live frame's view and gives each keypoint still without a depth the model's
// depth under it. The renderer publishes from its own thread; the fill runs on the World's queue.

#include "base/geometry/Pose3.h"
#include "frames/images/DepthImage.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace bv {
namespace slam {

class Frame;
class World;
struct KeypointSet;

// The depth window (metres, along the live camera's axis) of the model points carried into the
// live view; nearer and farther points give no depth.
constexpr float kModelDepthNear = 0.3f;
constexpr float kModelDepthFar = 4.0f;

class ModelDepthSource
{
public:
    // The renderer's side: the depth image it drew (millimetres, NaN where empty; its recorded
    // intrinsics are the camera it drew through) and the model pose it drew from (world from that
    // camera). Either may be published alone; each has its own lock.
    void publishImage(std::shared_ptr<const DepthImage> image);
    void publishPose(const Pose3f& pose);

    // The latest published image (null before the first) and pose (NaN before the first).
    std::shared_ptr<const DepthImage> latestImage() const;
    Pose3f latestPose() const;

    // Keypoint depths the frame preparation has taken from the model so far (any thread reads).
    uint64_t filledDepths() const { return m_filled.load(std::memory_order_relaxed); }
    void addFilledDepths(uint64_t count) { m_filled.fetch_add(count, std::memory_order_relaxed); }

    // The fill's working images, touched only on the World's queue.
    DepthImage working;
    DepthImage reprojected;

private:
    mutable std::mutex m_imageMutex;
    mutable std::mutex m_poseMutex;
    std::shared_ptr<const DepthImage> m_image;
    Pose3f m_pose;
    std::atomic<uint64_t> m_filled{0};
};

// Gives every keypoint of `keypoints` (a set of the World's live frame) whose depth is NaN the
// depth of the World's model under it: the model's latest image, reprojected into the live
// camera (the live frame's intrinsics and pose) within [kModelDepthNear, kModelDepthFar], read at
// the keypoint's truncated pixel, in metres. A depth list shorter than the keypoints is grown with
// NaN first. Nothing changes without a live frame, a model source or a published image, when the
// live pose or the model rotation holds a NaN, or when the live intrinsics have no size. Returns
// the depths filled, which the source also counts.
size_t fillKeypointDepthsFromModel(World& world, KeypointSet& keypoints);
// The same for the keypoints of `live`'s own camera while the frame is being assembled (before
// it is the World's live frame): its intrinsics, and its pose when it has one; a frame not posed
// yet is taken to be where the model was drawn (the renderer draws where it expects the next
// camera), so the model's image is read as it is.
size_t fillAssembledKeypointDepthsFromModel(World& world, const Frame& live, KeypointSet& keypoints);

} // namespace slam
} // namespace bv
