#pragma once

// Mapping between fisheye pixels and the pixels of an ideal pinhole camera, the cached fisheye
// remap tables that resample a fisheye image into a pinhole image, and the serialised fisheye
// record.

#include "base/serialization/Serializable.h"
#include "frames/camera/FisheyeIntrinsics.h"
#include "frames/camera/RemapTables.h"

#include <KV/Intrinsics.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct PixelPosition {
    float x, y;
};

// The fisheye position that shows the ray of pinhole pixel p.
PixelPosition fisheyePixelFromPinholePixel(PixelPosition p, const FisheyeIntrinsics& f,
                                           const KV::Intrinsics& pinhole);
// The normalised ray (x, y, 1) of a fisheye pixel; the model is inverted by ten fixed-point
// iterations. Only x and y are returned.
PixelPosition unprojectFisheyePixel(PixelPosition p, const FisheyeIntrinsics& f);
// The pinhole pixel of a fisheye pixel's ray.
PixelPosition fisheyePixelToPinholePixel(PixelPosition p, const FisheyeIntrinsics& f,
                                         const KV::Intrinsics& pinhole);

// A cache entry: maps over the fisheye image's size. forward: for each target pixel the fisheye
// position to sample; inverse: for each fisheye pixel its target position; fixedPoint: the
// forward map as fixed-point bilinear (or, with nearestRow, horizontal-only) weights.
struct FisheyeRemap {
    FisheyeIntrinsics fisheye;
    KV::Intrinsics pinhole;
    Homography homography; // all NaN without one
    bool nearestRow = false;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<PixelPosition> forward;
    std::vector<PixelPosition> inverse;
    std::vector<FixedPointEntry> fixedPoint;

    bool matches(const FisheyeIntrinsics& f, const KV::Intrinsics& p,
                 const std::optional<Homography>& h, bool nearestRow) const;
};

std::shared_ptr<FisheyeRemap> buildFisheyeRemap(const FisheyeIntrinsics& f,
                                                const KV::Intrinsics& pinhole,
                                                const std::optional<Homography>& h,
                                                bool nearestRow);

class FisheyeRemapCache
{
public:
    std::shared_ptr<const FisheyeRemap> findOrCreate(const FisheyeIntrinsics& f,
                                                     const KV::Intrinsics& pinhole,
                                                     const std::optional<Homography>& h,
                                                     bool nearestRow);
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<FisheyeRemap>> m_entries;
};

FisheyeRemapCache& fisheyeRemapCache();

// Applies the fixed-point part of a fisheye remap to an 8-bit fisheye plane.
void applyFisheyeRemap8(const FisheyeRemap& remap, const uint8_t* source, int64_t sourceRowBytes,
                        uint8_t* target, int64_t targetRowBytes);

// The fisheye record as ten tagged records (tags 0 to 9: fx, fy, cx, cy, k1..k4, width, height;
// four bytes each, 120 bytes in all).
class SerializableFisheyeIntrinsics : public bv::Serializable
{
public:
    FisheyeIntrinsics value;

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    // Reads records in order until one is missing, out of order or short; the fields after that
    // keep their values. Returns the bytes consumed.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override { return kSerializedSize; }

    static constexpr uint64_t kSerializedSize = 120;
};
