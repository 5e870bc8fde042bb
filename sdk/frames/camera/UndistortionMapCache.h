#pragma once

// Per-pixel undistortion maps, kept in one process-wide cache keyed by the intrinsics (least
// recently used out), and the unprojection of depth images into point images. A map is built
// once per intrinsics set and then only read (its rays are added once, under the cache lock,
// before it is handed out with rays), so users read it without a lock.

#include <KV/Intrinsics.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class DepthImage;

struct UndistortionMap {
    KV::Intrinsics intrinsics;
    // k1, k2, p1, p2, k3 all exactly 0: the position tables stay empty, pixel centres serve.
    bool noDistortion = false;
    // Per pixel (x, y): the undistorted position of its centre and where distortion moves it.
    std::vector<float> undistortedPositions;
    std::vector<float> distortedPositions;
    // Per pixel (x, y, 1): the normalised viewing ray of its centre; empty until asked for.
    std::vector<float> rays;

    void build(const KV::Intrinsics& intrinsics);
    void buildRays();
};

class UndistortionMapCache
{
public:
    static constexpr size_t kCapacity = 15;
    // Two intrinsics sets closer than this in every parameter share a map.
    static constexpr float kTolerance = 1e-7f;

    static UndistortionMapCache& instance();

    // The map of these intrinsics, built on a miss; with rays when withRays is set.
    std::shared_ptr<const UndistortionMap> mapFor(const KV::Intrinsics& intrinsics,
                                                  bool withRays);
    size_t size() const;
    // Drops every map; maps handed out stay valid with their holders.
    void clear();

private:
    struct Entry {
        std::shared_ptr<UndistortionMap> map;
        double lastUse;
        uint64_t useOrder; // breaks ties of lastUse within the clock's resolution
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    uint64_t m_uses = 0;

    UndistortionMapCache() { m_entries.reserve(kCapacity); }
};

// A point image: three floats (X, Y, Z) a pixel, row-major, width × height.
struct PointImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> xyz;

    // Sizes it when the size differs (points kept otherwise).
    void resize(int32_t width, int32_t height);
    float* at(int32_t x, int32_t y) { return xyz.data() + (int64_t(y) * width + x) * 3; }
};

// One pixel of a sparse unprojection: index = y × width + x.
struct PixelIndex {
    int16_t x;
    int16_t y;
    int32_t index;
};

namespace bv {

// Pinhole unprojection (distortion ignored): point = ((x − cx')·g/fx, (y − cy')·g/fy, g) with
// g = scale·depth and c' = c − 0.5. With a pixel list only those pixels are written (indices
// outside the image are skipped); points elsewhere keep their values.
void unprojectDepthToPoints(const DepthImage& depth, const KV::Intrinsics& intrinsics,
                            PointImage& points, float scale,
                            const std::vector<PixelIndex>& pixels);
// The same from millimetres to metres.
void unprojectDepthMillimetersToPoints(const DepthImage& depth, const KV::Intrinsics& intrinsics,
                                       PointImage& points, const std::vector<PixelIndex>& pixels);

} // namespace bv
