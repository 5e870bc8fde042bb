#pragma once

// The four raw depth encodings of the library (see DepthKind):
// - ShiftDepthKind: 11-bit shift values of the pattern-projection sensor, converted through the
//   shift-to-depth tables, the column correction or the expensive correction grid;
// - StereoDisparityDepthKind: 16-bit fixed-point disparities with a confidence, triangulated;
// - CompactShiftDepthKind: shift values of older recordings with their own intrinsics and model;
// - bv::AppleLiDARRawDepth: 16-bit millimetres with a 2-bit confidence plane.
// Raw 0 and 2047 (shift kinds), 0xFFF0 (stereo) and 0 (LiDAR) mean no depth.

#include "base/ByteBuffer.h"
#include "frames/depth/DepthKind.h"
#include "frames/depth/StereoDisparity.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <cstring>
#include <memory>

class CameraImage;

// Largest raw image a payload may declare (a 4096 × 4096 sensor).
constexpr uint64_t kMaxRawDepthPixels = uint64_t(4096) * 4096;

// A 16-bit raw image, rows stride bytes apart.
struct RawDepthImage {
    ByteBuffer pixels;
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;

    // Sizes to width × height (stride 2·width), contents undefined; false when allocation failed
    // or the size is outside 0 … kMaxRawDepthPixels.
    bool allocate(int32_t width, int32_t height);
    void copyFrom(const RawDepthImage& other);
    void clear();
    uint16_t* row(int32_t y) { return reinterpret_cast<uint16_t*>(pixels.data() + y * stride); }
    const uint16_t* row(int32_t y) const
    {
        return reinterpret_cast<const uint16_t*>(pixels.data() + y * stride);
    }
    void fill(uint16_t value);
};

// The 16-bit image at half width and half height into output (sized first): the top-left sample
// of each 2×2 block, so that no raw value is invented. The depth kinds' half-resolution copies
// use it; output is left empty when it cannot be sized. The disparity image's form halves its
// codes alike and leaves its calibration to the caller.
void halveDepth16(const RawDepthImage& input, RawDepthImage& output);
void halveDepth16(const DisparityRecord& input, DisparityRecord& output);

// Copies the leading block of the metadata (intrinsics through the three small fields).
void copyLeadingBlock(DepthImageMetadata& target, const DepthImageMetadata& source);

class ShiftDepthKind : public DepthKind
{
public:
    DepthImageMetadata sensorRecord; // only its leading block is used
    RawDepthImage raw;

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t serializedSize() const override;
    void fillTestPattern(const DepthImageMetadata& record) override;
    void resetBlank(const DepthImageMetadata& record) override;
    void exportMetadata(DepthImageMetadata& metadata) const override;
    std::unique_ptr<DepthKind> clone() const override;
    std::unique_ptr<DepthKind> cloneInvalid() const override;
    std::unique_ptr<DepthKind> cloneHalfResolution() const override;
    void reset() override;
    void shiftTime(double seconds) override;
    void convert(const DepthImageMetadata& metadata, DepthImage& millimetres, DepthImage& shifts,
                 int mode) override;
    void copyRawFrom(const DepthKind& other) override;
    uint64_t readPayload(const DepthImageMetadata& metadata, const uint8_t* bytes,
                         uint64_t length) override;
    bool isShiftKind() const override { return true; }
    bool hasRawImage() const override { return !raw.pixels.empty(); }
};

class StereoDisparityDepthKind : public DepthKind
{
public:
    static constexpr uint16_t kDefaultConfidenceThreshold = 7;

    DisparityRecord primary;
    DisparityRecord filtered;
    uint16_t confidenceThreshold = kDefaultConfidenceThreshold;

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t serializedSize() const override;
    void exportMetadata(DepthImageMetadata& metadata) const override;
    std::unique_ptr<DepthKind> clone() const override;
    std::unique_ptr<DepthKind> cloneInvalid() const override;
    std::unique_ptr<DepthKind> cloneHalfResolution() const override;
    void reset() override;
    void shiftTime(double seconds) override;
    void setConfidenceThreshold(uint16_t threshold) override;
    void convert(const DepthImageMetadata& metadata, DepthImage& millimetres, DepthImage& shifts,
                 int mode) override;
    void copyRawFrom(const DepthKind& other) override;
    uint64_t readPayload(const DepthImageMetadata& metadata, const uint8_t* bytes,
                         uint64_t length) override;
    bool hasRawImage() const override { return !primary.disparity.empty(); }

    // Millimetres of the primary (or, filtering, the speckle-filtered) disparities; widths whose
    // factors are not known give NaN depth without filtering.
    void computeMillimeters(const DepthImageMetadata& metadata, DepthImage& millimetres,
                            bool filter, bool useFocalOverrides, uint16_t threshold);
};

class CompactShiftDepthKind : public DepthKind
{
public:
    double timestamp;
    double secondTime;
    ShiftModel model;
    float extrinsics[7];
    KV::Intrinsics intrinsics;
    RawDepthImage raw;

    CompactShiftDepthKind();
    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t serializedSize() const override;
    void exportMetadata(DepthImageMetadata& metadata) const override;
    std::unique_ptr<DepthKind> clone() const override;
    std::unique_ptr<DepthKind> cloneInvalid() const override;
    std::unique_ptr<DepthKind> cloneHalfResolution() const override;
    void reset() override;
    void shiftTime(double seconds) override { timestamp += seconds; }
    void convert(const DepthImageMetadata& metadata, DepthImage& millimetres, DepthImage& shifts,
                 int mode) override;
    uint64_t readPayload(const DepthImageMetadata& metadata, const uint8_t* bytes,
                         uint64_t length) override;
    bool hasRawImage() const override { return !raw.pixels.empty(); }
};

namespace bv {

class AppleLiDARRawDepth : public DepthKind
{
public:
    double timestamp;
    double secondTime;
    ShiftModel model;
    KV::Intrinsics intrinsics;
    // Per-pixel confidence 0-3 (an 8-bit image of the intrinsics' size); may be null.
    std::shared_ptr<CameraImage> confidencePlane;
    RawDepthImage raw; // millimetres

    AppleLiDARRawDepth();
    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t serializedSize() const override;
    void exportMetadata(DepthImageMetadata& metadata) const override;
    std::unique_ptr<DepthKind> clone() const override;
    std::unique_ptr<DepthKind> cloneInvalid() const override;
    std::unique_ptr<DepthKind> cloneHalfResolution() const override;
    void reset() override;
    void shiftTime(double seconds) override { timestamp += seconds; }
    void convert(const DepthImageMetadata& metadata, DepthImage& millimetres, DepthImage& shifts,
                 int mode) override;
    uint64_t readPayload(const DepthImageMetadata& metadata, const uint8_t* bytes,
                         uint64_t length) override;
    bool hasRawImage() const override { return !raw.pixels.empty(); }
};

} // namespace bv

// The intrinsics of an image halved by taking every other pixel: size, focal lengths and
// centre halved, the centre moved by a quarter pixel to the kept pixels' grid. Invalid
// intrinsics give default (invalid) ones.
KV::Intrinsics halfResolutionIntrinsics(const KV::Intrinsics& in);

// A new kind for a depth source code: 0 and 2 shift, 1 stereo, 4 compact shift, 5 LiDAR; null
// for any other code.
std::unique_ptr<DepthKind> makeDepthKindForSource(uint8_t depthSource);

// Payload records of the kinds: {uint32 tag, uint32 length, bytes}. A cursor over a byte range
// that takes records in order and never reads outside the range.
class KindRecordCursor
{
public:
    KindRecordCursor(const uint8_t* bytes, uint64_t length) : m_bytes(bytes), m_length(length) {}
    // The next record when it has this tag and fits (the cursor then moves past it).
    bool take(uint32_t tag, const uint8_t*& payload, uint64_t& size);
    // Takes a record of exactly sizeof(T) bytes into value.
    template <typename T>
    bool takeValue(uint32_t tag, T& value);
    // Whether the next header fits but its content does not.
    bool nextRecordBroken() const;
    uint64_t position() const { return m_position; }

private:
    const uint8_t* m_bytes;
    uint64_t m_length;
    uint64_t m_position = 0;
};

template <typename T>
bool KindRecordCursor::takeValue(uint32_t tag, T& value)
{
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
    const uint64_t start = m_position;
    if (!take(tag, payload, size))
        return false;
    if (size != sizeof(T)) {
        m_position = start;
        return false;
    }
    std::memcpy(&value, payload, sizeof(T));
    return true;
}

// Appends one record.
bool appendKindRecord(bv::SerializationBuffer& buffer, uint32_t tag, const void* bytes,
                      uint64_t length);
