/*
 * Holds what live frames are tracked against: images per camera, patch windows per pyramid level
 * and a set of tracked keypoints. Construction only marks the slot; setWindows, setCameras and
 * addTrackedKeypoints then fill their own parts independently. Image access goes through entry,
 * which maps the primary-camera index and checks the range, so setCameras has to run before images
 * are asked for. Remapped copies are built on first request and cached in the camera entry.
 */
#include "slam/world/TrackingReference.h"

#include "slam/records/Frame.h"
#include "slam/records/PatchAlignment.h"
#include "slam/records/SparseConfig.h"

#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr size_t kInitialBuckets = 8;
constexpr float kMaxLoadFactor = 1.0f;

// Samples in a square patch centred on a pixel: radius 3 gives 7 x 7 = 49.
int32_t windowAreaOf(int32_t radius) { return (2 * radius + 1) * (2 * radius + 1); }

} // namespace

TrackingReference::TrackingReference(std::shared_ptr<LiveFrameSlot> referenceSlot)
    : slot(std::move(referenceSlot))
{
    trackedKeypoints.max_load_factor(kMaxLoadFactor);
    trackedKeypoints.rehash(kInitialBuckets);
    if (slot)
        slot->isTrackingReference = true;
}

void TrackingReference::setWindows(const SparseConfig& config)
{
    const int32_t mode = config.searchWindowMode();
    const int32_t radius = config.searchWindowRadius();
    const int32_t levels = std::max(0, config.primaryExtractor.pyramidLevels);
    if (mode >= 0 && mode <= kLastFixedWindowMode) {
        windowRadius.assign(levels, radius);
        windowArea.assign(levels, windowAreaOf(radius));
        return;
    }
    if (mode != kScaledWindowMode)
        return;
    // Each level's radius comes from the unrounded factor, so rounding up does not accumulate.
    // Radius 3 with scale 1.5 gives 3, 4.5 and 6.75, stored as 3, 5 and 7, with areas 49, 121 and
    // 225.
    windowRadius.assign(levels, -1);
    windowArea.assign(levels, -1);
    float factor = 1.0f; // single precision, as the extractor scales its levels
    for (int32_t level = 0; level < levels; ++level) {
        if (level > 0)
            factor *= config.primaryExtractor.scaleFactor;
        windowRadius[level] = static_cast<int32_t>(std::ceil(static_cast<float>(radius) * factor));
        windowArea[level] = windowAreaOf(windowRadius[level]);
    }
}

void TrackingReference::setCameras(const std::shared_ptr<Frame>& frame)
{
    if (!frame)
        return;
    if (frame->cameras.empty()) {
        cameras.resize(1);
        cameras[0].image = frame->primaryImage;
        return;
    }
    // Entries are placed by the record's cameraIndex, not by its position in the list; a skipped
    // record leaves its entry unfilled by this call.
    cameras.resize(frame->cameras.size());
    for (const FrameImageData& record : frame->cameras) {
        const bool idsValid = record.frameId.isValid() && record.cameraIndex >= 0;
        if (!idsValid || !record.primaryIntrinsics.isValid())
            continue;
        if (static_cast<size_t>(record.cameraIndex) >= cameras.size())
            continue; // a record naming no entry has nowhere to go
        CameraEntry& target = cameras[static_cast<size_t>(record.cameraIndex)];
        target.image = record.primaryImage;
    }
}

void TrackingReference::addTrackedKeypoints()
{
    if (!slot)
        return;
    // The set drops repeats of the same frame index and location, and earlier keypoints stay, so
    // calling this again only adds.
    for (const FeatureMatch& match : slot->matchesA)
        if (match.provisional == kTrackedState)
            trackedKeypoints.insert(TrackedKeypoint{match.frameId.w1, match.location()});
}

const TrackingReference::CameraEntry& TrackingReference::entry(int32_t camera) const
{
    // The primary-camera index becomes 0 before the range check, so it too throws while there are
    // no entries.
    const size_t index = camera == FeatureRef::kFrameCamera ? 0 : static_cast<size_t>(camera);
    if (camera < 0 || index >= cameras.size())
        throw std::out_of_range("invalid vector<T> subscript");
    return cameras[index];
}

TrackingReference::CameraEntry& TrackingReference::entry(int32_t camera)
{
    // Shares the const overload's lookup and check; casting const away is legitimate because this
    // object is not const here.
    return const_cast<CameraEntry&>(static_cast<const TrackingReference*>(this)->entry(camera));
}

CameraImage* TrackingReference::cameraImage(int32_t camera) const
{
    // The raw pointer does not extend the image's life; a caller that outlasts the entry needs
    // cameraImageShared.
    return entry(camera).image.get();
}

std::shared_ptr<CameraImage> TrackingReference::cameraImageShared(int32_t camera) const
{
    return entry(camera).image;
}

std::shared_ptr<CameraImage> TrackingReference::remappedImage(int32_t camera,
                                                               const std::vector<uint8_t>& table)
{
    CameraEntry& target = entry(camera);
    const std::shared_ptr<CameraImage> source = target.image;
    // If the remapping throws, the cache stays null and a later call tries again. Once an image is
    // cached, the table is no longer consulted.
    if (!target.remapped && source)
        target.remapped = remapThroughTable(*source, table.data(), table.size());
    return target.remapped;
}

CameraImage* TrackingReference::cachedRemappedImage(int32_t camera) const
{
    return entry(camera).remapped.get();
}

void TrackingReference::setRemappedImage(int32_t camera, std::shared_ptr<CameraImage> image)
{
    // Storing null clears the cache, so the next remappedImage call builds a new copy from the
    // entry's image.
    entry(camera).remapped = std::move(image);
}

} // namespace slam
} // namespace bv
