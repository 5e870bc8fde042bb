#pragma once

// The payload of a depth frame, shared by every handle of the frame: the depth metadata, the depth
// kind holding the raw depth, and the two float images derived from it on first use (millimetres,
// and depth on the shift scale of the pattern-projection model). A frame is filled by one thread
// and then shared read-mostly; first requests for derived images on a shared frame are serialised
// by a per-frame lock. The revision counts changes of the images so that per-handle caches can
// tell when they are stale.

#include "base/serialization/StreamSerializable.h"
#include "frames/depth/DepthImageMetadata.h"
#include "frames/depth/DepthKind.h"
#include "frames/images/DepthImage.h"

#include <KV/Matrix4.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class DepthFrameData : public bv::StreamSerializable
{
public:
    DepthImageMetadata metadata;
    std::unique_ptr<DepthKind> kind;
    DepthImage shiftImage;
    DepthImage millimeterImage;
    // The image came from a payload record and is written back by writeTo.
    bool hasStoredShiftImage = false;
    bool hasStoredMillimeterImage = false;

    DepthFrameData() = default;
    // A deep copy: the copy owns its own images and depth kind.
    void copyFrom(const DepthFrameData& other);

    // Runs the kind's conversion in the given mode (always); false without a kind.
    bool ensureMillimeters(int mode);
    // The first request: converts (mode 0) when the image is still empty, under the frame's lock;
    // false when it stays empty.
    bool prepareMillimeters();
    bool prepareShiftImage();
    // Runs the costly correction when the metadata allows it; true when it ran.
    bool applyExpensiveCorrection();

    // Metadata to its defaults, both images emptied, the kind reset; the stored flags stay.
    void reset();
    void clearImages();
    void setKindAndMetadata(std::unique_ptr<DepthKind> kind, const DepthImageMetadata& metadata);
    // No kind; the metadata copied; both images sized to the given images' recorded size with
    // their metadata and conversion, pixels left for the caller.
    void prepareFromImages(const DepthImageMetadata& metadata, const DepthImage& millimetres,
                           const DepthImage& shifts);

    // Re-projects the millimetre depth into target so that every row is seen from the camera
    // orientation its row transform maps it to (one per row of the millimetre image, rotations
    // only). False, target untouched, when the frame has no millimetre image, the transforms do
    // not fit it or hold NaN, target is this frame, or the last row's transform moves the optical
    // axis by less than thresholdPixels (no correction needed). Otherwise target is reset to this
    // frame's metadata and image sizes without a depth kind, its millimetre image holds the
    // re-projected depth (NaN where nothing landed) and its shift image is derived from that.
    bool reprojectRows(const std::vector<Pose3f>& rowTransforms, DepthFrameData& target,
                       float thresholdPixels);

    // The shift image from the millimetre image: s = k0/(z − offset) − k1 with the millimetre
    // image's conversion, kept when 0 < s < 2047, NaN elsewhere.
    void computeShiftImage();
    // Half resolution: intrinsics halved in the pyramid convention, the kind halved, computed
    // images decimated.
    void downsampleHalf(DepthFrameData& destination);
    // The depth re-projected into the reference camera at index (target intrinsics rescaled to
    // this frame's width): the destination is registered to that reference.
    void registerDepthMetadata(DepthFrameData& destination, const KV::Intrinsics& target,
                               int referenceIndex);
    // A shift frame (source 2) from a millimetre image; the reference at index (255: none) gets
    // the extrinsics, registered when they are all zero.
    void buildShiftFromMillimeters(const DepthImage& millimetres, bool withShiftValues,
                                   int referenceIndex, const float extrinsics[7]);
    void buildRegisteredShiftFromMillimeters(const DepthImage& millimetres, int referenceIndex,
                                             bool withShiftValues);
    void resetToShiftFrame(int32_t width, int32_t height, double timestamp);
    void resetToBlankShiftFrame(double timestamp);
    // Both images resampled to other intrinsics (nearest source pixel through both lens models).
    void resampleToIntrinsics(DepthFrameData& destination, const KV::Intrinsics& target);

    // Of the recorded intrinsics without distortion, near 0.1 and far 20.
    KV::Matrix4 glProjectionMatrix() const;
    bool hasMidExposureTimestamp() const;
    // Moves the frame's times (its timestamp, the recorded one and the depth kind's) by seconds.
    void shiftTime(double seconds);

    // Changes whenever the pixels of the images change through this payload.
    uint64_t revision() const { return m_revision.load(); }
    // Callers that write the images directly report it here.
    void markChanged() { ++m_revision; }

    // The recorded depth payload: metadata records, the kind's payload, stored images and the
    // reference list. readFrom takes every record up to the end of the packet; a payload that
    // contradicts itself is refused (0) before anything changes.
    uint64_t writeTo(bv::SerializationBuffer& buffer) const override;
    uint64_t readFrom(const ByteBuffer& packet, uint64_t offset) override;

private:
    bool prepareLocked(bool shift);

    std::atomic<uint64_t> m_revision{0};
    // Set once both derived images exist; first requests that find it clear take the lock.
    std::atomic<bool> m_derivedReady{false};
    mutable std::mutex m_derivedMutex;
};

// A new, empty depth frame payload held by shared ownership.
std::shared_ptr<DepthFrameData> makeDepthFrameData();
