#pragma once

// Registration of a depth image into another camera: every source pixel is unprojected along
// its undistorted ray, moved into the target camera, projected with the target's full lens model
// and written through a z-buffer (the nearest surface wins), optionally splatted into the 2×2
// block above-left of where it lands so that a slightly denser target grid gets no holes.

#include "frames/depth/DepthImageMetadata.h"

#include <KV/Intrinsics.h>

#include <memory>
#include <mutex>
#include <vector>

class DepthImage;

// The undistorted normalised coordinates of every pixel centre of one intrinsics set (k1, k2
// only), built by the first projection that needs them.
struct RayTables {
    bool built = false;
    std::vector<float> xRays;
    std::vector<float> yRays;
    KV::Intrinsics key;
    KV::Intrinsics builtFor;
    // Serialises the building of the tables between projections.
    std::mutex buildMutex;

    // Builds the tables when they do not belong to key yet.
    void ensureBuilt();
};

class RayTablePool
{
public:
    static RayTablePool& instance();
    // The entry of these intrinsics (1e-7 tolerance, NaN equal to NaN), added without tables
    // when there is none. Entries live as long as the process.
    RayTables& tablesFor(const KV::Intrinsics& intrinsics);
    size_t size() const;

private:
    RayTablePool() { m_entries.reserve(2); }
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<RayTables>> m_entries;
};

// The conversion of the source millimetre image (its DepthImage::setConversion values), from
// which the shift of each written depth is computed.
struct DepthConversionParameters {
    ShiftModel model;
    int32_t pixelSizeFactor;
    float depthOffset;
};

// Projects the source millimetres (its size is that of the entry's intrinsics) into the target
// camera placed by extrinsics (tx, ty, tz, qx, qy, qz, qw: the target in the source frame, taken
// as the source-to-target transform) and fills both outputs (target width × height floats,
// rows packed): millimetres and shift values, NaN where nothing lands. Depths outside
// [0, 10000) mm are dropped.
void projectDepthIntoCamera(RayTables& entry, const DepthImage& sourceMillimetres,
                            const DepthConversionParameters& conversion,
                            const KV::Intrinsics& target, const float extrinsics[7],
                            std::vector<float>& outputMillimetres, std::vector<float>& outputShift,
                            bool splat);
