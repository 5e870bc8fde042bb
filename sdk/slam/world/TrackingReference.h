#pragma once

// The reference frame that the next live frames are tracked against (patch tracking over image
// pyramids): the reference frame's slot, one entry per camera with its image and a lazily built
// remapped copy, the patch half-size ("search-window radius") and sample count ("area") of every
// pyramid level, the set of the reference's tracked keypoints and, as a PatchTrackingReference,
// the patch candidates that the patch tracking aligns in live images. The World holds the current one; the frame preparation replaces
// it on the World's queue and a background tracking job keeps its own handle to the one it uses.
//
// Camera index 17765 names the primary camera: entry 0. An index outside the entries (or 17765
// without entries) throws std::out_of_range ("invalid vector<T> subscript") and changes nothing.

#include "slam/records/PatchTrackingReference.h"
#include "slam/world/LiveFrameSlot.h"

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

class CameraImage;

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;

// A tracked keypoint of the reference: the observing frame's index and the match's location word
// (camera index low, keypoint index high).
struct TrackedKeypoint {
    uint64_t frameIndex = 0;
    uint64_t location = 0;

    bool operator==(const TrackedKeypoint& other) const
    {
        return frameIndex == other.frameIndex && location == other.location;
    }
};

struct TrackedKeypointHash {
    size_t operator()(const TrackedKeypoint& key) const
    {
        return static_cast<size_t>(cantorPairing(key.frameIndex, key.location));
    }
};

class TrackingReference : public PatchTrackingReference
{
public:
    // Search-window modes: 0 to 3 one radius on every level, 4 the radius grows with the level's
    // scale.
    static constexpr int32_t kLastFixedWindowMode = 3;
    static constexpr int32_t kScaledWindowMode = 4;
    // State word of a match whose keypoint the reference tracks.
    static constexpr int32_t kTrackedState = 1;

    struct CameraEntry {
        std::shared_ptr<CameraImage> image;
        std::shared_ptr<CameraImage> remapped; // through the intensity table, made on request
        int32_t wordA = 0;
        int32_t wordB = 0;
    };

    // A record for the slot: its isTrackingReference flag is set; no cameras, windows or
    // tracked keypoints yet.
    explicit TrackingReference(std::shared_ptr<LiveFrameSlot> referenceSlot);

    // windowRadius and windowArea from searchWindowMode, searchWindowRadius and the primary
    // extractor's pyramid levels and scale factor; other modes leave both as they are. These are
    // the patch half-size and sample count of each level that the patch tracking uses.
    void setWindows(const SparseConfig& config);
    // The camera entries of the reference frame: one from its own image without camera records,
    // else one per record, filled for records with valid ids and intrinsics. Their remapped
    // images start empty: remappedImage builds each from its entry's own image.
    void setCameras(const std::shared_ptr<Frame>& frame);
    void clearCameras() { cameras.clear(); }
    // Adds every match of the slot's first list whose state word is kTrackedState.
    void addTrackedKeypoints();

    CameraImage* cameraImage(int32_t camera) const;
    std::shared_ptr<CameraImage> cameraImageShared(int32_t camera) const;
    // The entry's remapped image, built first (each pixel through table, the World's intensity
    // table) when it has none; a later call returns the same image whatever its table. Null when
    // the entry has no image. A pixel value past the table's end throws std::out_of_range.
    std::shared_ptr<CameraImage> remappedImage(int32_t camera, const std::vector<uint8_t>& table);
    // The entry's remapped image as it is (null when never built), and its replacement.
    CameraImage* cachedRemappedImage(int32_t camera) const;
    void setRemappedImage(int32_t camera, std::shared_ptr<CameraImage> image);

    std::shared_ptr<LiveFrameSlot> slot;
    std::vector<CameraEntry> cameras;
    std::unordered_set<TrackedKeypoint, TrackedKeypointHash> trackedKeypoints;
    std::vector<int32_t> windowRadius; // per pyramid level, pixels
    std::vector<int32_t> windowArea;   // (2 r + 1)² per level

private:
    const CameraEntry& entry(int32_t camera) const;
    CameraEntry& entry(int32_t camera);
};

} // namespace slam
} // namespace bv
