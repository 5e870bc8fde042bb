/*
 * Hands the renderer's latest depth image and pose across threads and uses them to fill keypoint
 * depths that are still NaN. Each fill copies the image into a working buffer, reprojects it into
 * the live camera's view and samples that view under each keypoint. Both public fills run the same
 * routine and differ in which frame they pass and in whether an unposed frame is accepted. The two
 * buffers belong to the source and are reused between calls, so fills must not overlap.
 */
#include "slam/world/ModelDepthFill.h"

#include "slam/records/KeypointSet.h"
#include "slam/world/World.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace bv {
namespace slam {

namespace model_depth_fill {

constexpr float kMetresPerMillimetre = 0.001f;

// Looks at the first nine entries of m only; a NaN elsewhere in the pose does not count.
bool rotationHasNaN(const Pose3f& pose)
{
    for (int i = 0; i < 9; ++i)
        if (std::isnan(pose.m[i]))
            return true;
    return false;
}

// The working copy of the rendered image: resized (fresh metadata, NaN pixels) when its size
// differs, then the rendered pixels and metadata copied in row by row.
void copyRendered(const DepthImage& rendered, DepthImage& working)
{
    if (working.width != rendered.width || working.height != rendered.height) {
        working.resetTo(rendered.width, rendered.height);
        for (int32_t y = 0; y < working.height; ++y)
            std::fill(working.row(y), working.row(y) + working.width,
                      std::numeric_limits<float>::quiet_NaN());
    }
    for (int32_t y = 0; y < working.height; ++y)
        std::memcpy(working.row(y), rendered.row(y), size_t(working.width) * sizeof(float));
    working.metadata = rendered.metadata;
}

} // namespace model_depth_fill

using namespace model_depth_fill;

void ModelDepthSource::publishImage(std::shared_ptr<const DepthImage> image)
{
    // Only the pointer is swapped under the lock. A reader that already took the previous image
    // keeps it alive through its own reference.
    std::lock_guard<std::mutex> lock(m_imageMutex);
    m_image = std::move(image);
}

void ModelDepthSource::publishPose(const Pose3f& pose)
{
    std::lock_guard<std::mutex> lock(m_poseMutex);
    m_pose = pose;
}

std::shared_ptr<const DepthImage> ModelDepthSource::latestImage() const
{
    std::lock_guard<std::mutex> lock(m_imageMutex);
    return m_image;
}

Pose3f ModelDepthSource::latestPose() const
{
    std::lock_guard<std::mutex> lock(m_poseMutex);
    return m_pose;
}

namespace {

// The fill of the keypoints of `live`'s own camera. Without a live pose the camera is taken to
// be where the model was drawn when unposedAtModel is set; otherwise nothing is filled.
size_t fillFromModel(World& world, const Frame& live, KeypointSet& keypoints, bool unposedAtModel)
{
    if (!world.modelDepthSource)
        return 0;
    ModelDepthSource& source = *world.modelDepthSource;
    // Holding this pointer keeps the image valid for the whole fill, even if the renderer
    // publishes another one meanwhile.
    const std::shared_ptr<const DepthImage> rendered = source.latestImage();
    const Pose3f modelPose = source.latestPose();
    if (!rendered || rotationHasNaN(modelPose))
        return 0;
    const Pose3d liveFromWorld = live.worldFromBody().inversed();
    if (liveFromWorld.hasNaN() && !unposedAtModel)
        return 0;
    const KV::Intrinsics& camera = live.primaryIntrinsics;
    if (camera.width <= 0 || camera.height <= 0)
        return 0;

    // The published image is const and shared with other holders, so the reprojection runs from a
    // private copy.
    copyRendered(*rendered, source.working);
    DepthImage& view = source.reprojected;
    if (view.width != camera.width || view.height != camera.height)
        view.resetTo(camera.width, camera.height);
    // Set on every call, since the live intrinsics can change while the image size stays the same.
    view.metadata.recordedIntrinsics = camera;
    view.metadata.intrinsics = camera;
    // modelPose takes the model camera to the world and liveFromWorld takes the world to the live
    // camera, so the product goes straight from one camera to the other. A NaN live pose gets this
    // far only with unposedAtModel, and identity then treats both cameras as one.
    const Pose3f liveFromModel = liveFromWorld.hasNaN() ? Pose3f::identity() : liveFromWorld.toFloat() * modelPose;
    source.working.reprojectInto(view, liveFromModel, kModelDepthNear, kModelDepthFar);

    if (keypoints.depths.size() < keypoints.keypoints.size())
        keypoints.depths.resize(keypoints.keypoints.size(),
                                std::numeric_limits<double>::quiet_NaN());
    size_t filled = 0;
    for (size_t i = 0; i < keypoints.keypoints.size(); ++i) {
        // Depths that are already known are kept; the model only fills gaps.
        if (!std::isnan(keypoints.depths[i]))
            continue;
        // The truncated pixel must lie in the view (NaN positions never do).
        const float fx = keypoints.keypoints[i].x, fy = keypoints.keypoints[i].y;
        // The cast below truncates towards zero, so -0.5 reads pixel 0 and is accepted, while -1.0
        // is not. In a view 640 wide, 639.9 reads pixel 639 and 640.0 is refused.
        if (!(fx > -1.0f && fy > -1.0f && fx < float(view.width) && fy < float(view.height)))
            continue;
        const int32_t x = int32_t(fx), y = int32_t(fy);
        const float depth = *view.pixelAt(x, y);
        if (std::isnan(depth))
            continue;
        // The view holds millimetres and keypoint depths are metres: 1500 becomes 1.5.
        keypoints.depths[i] = double(depth * kMetresPerMillimetre);
        ++filled;
    }
    source.addFilledDepths(filled);
    return filled;
}

} // namespace

size_t fillKeypointDepthsFromModel(World& world, KeypointSet& keypoints)
{
    // A live slot can exist without a frame, so both are checked before the dereference.
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        return 0;
    return fillFromModel(world, *world.liveFrameSlot->frame, keypoints, false);
}

size_t fillAssembledKeypointDepthsFromModel(World& world, const Frame& live, KeypointSet& keypoints)
{
    return fillFromModel(world, live, keypoints, true);
}

} // namespace slam
} // namespace bv
