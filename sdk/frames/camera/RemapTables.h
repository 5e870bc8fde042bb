#pragma once

// Undistortion remap tables: for each pixel of an ideal pinhole target image, where to sample a
// distorted source image of the same size. Tables are built once per configuration and kept in
// process-wide caches (each under its own mutex, built on first use); entries are read-only once
// built and are handed out by shared ownership, so a table replaced in a cache stays alive while
// another thread still applies it.

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// A 3x3 homography, column-major: element (row r, column c) is m[r + 3c].
using Homography = std::array<double, 9>;

// One target pixel of a float-weight table.
struct RemapEntry {
    int32_t index;      // byte offset of the top-left source sample
    int32_t indexBelow; // index + source row bytes
    float columnWeight; // fraction towards the right neighbour
    float rowWeight;    // fraction towards the row below
};

struct PlaneRemap {
    std::vector<RemapEntry> entries; // row-major target order
    int32_t width = 0;
    int32_t height = 0;
    int32_t rowBytes = -1;
};

// The float-weight table of a YCbCr 4:2:0 image: one for the luma plane and one for the half-size
// chroma plane. Source pixels are taken from the source's radial model (k1, k2, k3).
struct RemapTable {
    PlaneRemap luma;
    PlaneRemap chroma;
    KV::Intrinsics source;
    KV::Intrinsics target;
    int32_t lumaRowBytes = -1;
    int32_t chromaRowBytes = -1;
};

// Builds a table (exposed for tests and benchmarks; the cache is the normal way in).
std::shared_ptr<RemapTable> buildRemapTable(int32_t lumaRowBytes, int32_t chromaRowBytes,
                                            const KV::Intrinsics& source,
                                            const KV::Intrinsics& target);

// Resamples the planes; with a null chroma pointer only luma. Source and target planes have the
// table's size and row bytes. Four entries go at a time on SSE2 registers, with the scalar
// blend's operations in its order, so the bytes equal those of the plain form.
void applyRemapTable(const RemapTable& table, const uint8_t* sourceLuma,
                     const uint8_t* sourceChroma, uint8_t* targetLuma, uint8_t* targetChroma,
                     int32_t lumaRowBytes, int32_t chromaRowBytes);
// The plain form: entry by entry (the reference of the tests).
void applyRemapTableScalar(const RemapTable& table, const uint8_t* sourceLuma,
                           const uint8_t* sourceChroma, uint8_t* targetLuma, uint8_t* targetChroma,
                           int32_t lumaRowBytes, int32_t chromaRowBytes);

class RemapTableCache
{
public:
    // Most entries kept; the tenth is replaced by each further configuration.
    static constexpr size_t kCapacity = 10;

    std::shared_ptr<const RemapTable> findOrCreate(int32_t lumaRowBytes, int32_t chromaRowBytes,
                                                   const KV::Intrinsics& source,
                                                   const KV::Intrinsics& target);
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<RemapTable>> m_entries;
};

RemapTableCache& remapTableCache();

// One target pixel of a fixed-point table: the source pixel offset (column + width × row) of the
// top-left sample and four 9-bit weights (sum about 512).
struct FixedPointEntry {
    int32_t offset;
    uint16_t w00, w01, w10, w11;
};
static_assert(sizeof(FixedPointEntry) == 12, "a fixed-point entry is 12 bytes");

// The fixed-point table, with an optional homography applied on the target side. Source pixels
// are taken from the full Brown-Conrady model when k3, p1 or p2 is non-zero, else from k1, k2.
struct FixedPointRemap {
    KV::Intrinsics source;
    KV::Intrinsics target;
    Homography homography; // all NaN without one
    int32_t width = 0;
    int32_t height = 0;
    std::vector<FixedPointEntry> entries; // width × height, row-major
};

std::shared_ptr<FixedPointRemap> buildFixedPointRemap(const KV::Intrinsics& source,
                                                      const KV::Intrinsics& target,
                                                      const std::optional<Homography>& h);

// Applies fixed-point entries (one per target pixel, width × height, offsets in pixels of a
// width-wide source) to an 8-bit plane: (w00·p + w01·right + w10·below + w11·below-right) >> 9.
void applyFixedPointEntries8(const FixedPointEntry* entries, int32_t width, int32_t height,
                             const uint8_t* source, int64_t sourceRowBytes, uint8_t* target,
                             int64_t targetRowBytes);
// The same on a plane of interleaved two-byte pairs (chroma), each byte of a pair by itself.
void applyFixedPointEntriesPairs(const FixedPointEntry* entries, int32_t width, int32_t height,
                                 const uint8_t* source, int64_t sourceRowBytes, uint8_t* target,
                                 int64_t targetRowBytes);

class FixedPointRemapCache
{
public:
    std::shared_ptr<const FixedPointRemap> findOrCreate(const KV::Intrinsics& source,
                                                        const KV::Intrinsics& target,
                                                        const std::optional<Homography>& h);
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<FixedPointRemap>> m_entries;
};

FixedPointRemapCache& fixedPointRemapCache();

// (x', y') of (x, y) through H with perspective division, in double precision.
void applyHomographyToPixel(const Homography& h, float& x, float& y);
// The general 3x3 inverse.
Homography invertHomography(const Homography& h);
// Largest absolute difference of the nine values.
double homographyDistance(const Homography& a, const Homography& b);
Homography nanHomography();
