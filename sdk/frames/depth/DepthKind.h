#pragma once

// The raw depth encoding of a depth frame together with the calibration needed to read it: shift
// values of pattern-projection sensors, stereo disparities, compact shift images of older
// recordings or LiDAR millimetres. A depth frame owns exactly one kind; the kind converts its raw
// image into the frame's millimetre and shift images, writes and reads its part of the recorded
// depth payload, copies itself and exports its calibration into the frame's metadata.

#include "base/serialization/Serializable.h"
#include "frames/depth/DepthImageMetadata.h"

#include <cstdint>
#include <memory>

class DepthImage;

class DepthKind : public bv::Serializable
{
public:
    // Modes of convert(): the plain conversion, the expensive correction with the coverage mask
    // and the expensive correction with the simple mask.
    static constexpr int kPlainConversion = 0;
    static constexpr int kExpensiveCorrection = 2;
    static constexpr int kExpensiveCorrectionSimpleMask = 3;

    ~DepthKind() override = default;

    // The kind's payload inside the depth-frame payload (appended; the bytes written).
    uint64_t serialize(bv::SerializationBuffer&) const override { return 0; }
    // Kinds are read through readPayload, which needs the frame's metadata: always 0.
    uint64_t deserialize(const ByteBuffer&, uint64_t) override { return 0; }
    // A capacity hint for serialize.
    uint64_t serializedSize() const override { return 0; }

    // Shift kind only: a fixed pseudo-random pattern of the record's size.
    virtual void fillTestPattern(const DepthImageMetadata&) {}
    // Shift kind only: the record's size and calibration, every raw value 0.
    virtual void resetBlank(const DepthImageMetadata&) {}
    // Writes the kind's calibration into the frame's metadata.
    virtual void exportMetadata(DepthImageMetadata&) const {}
    virtual std::unique_ptr<DepthKind> clone() const = 0;
    // Same size and calibration, every raw value "no depth".
    virtual std::unique_ptr<DepthKind> cloneInvalid() const { return clone(); }
    // Every second pixel of every second row.
    virtual std::unique_ptr<DepthKind> cloneHalfResolution() const { return clone(); }
    // Empties the raw image and returns the calibration to its unset state.
    virtual void reset() {}
    virtual void shiftTime(double) {}
    // Stereo kind only.
    virtual void setConfidenceThreshold(uint16_t) {}
    // Sizes both images to the kind's raw size, fills them (millimetres and the shift scale,
    // NaN where there is no depth) and stamps them with the metadata and the conversion used.
    virtual void convert(const DepthImageMetadata& metadata, DepthImage& millimetres,
                         DepthImage& shifts, int mode) = 0;
    virtual bool hasPayload() const { return true; }
    // Copies the raw image of another kind of the same class.
    virtual void copyRawFrom(const DepthKind&) {}
    // Parses the kind's payload (bytes of length) with the frame's metadata read so far; the
    // bytes consumed. A payload that contradicts itself reads nothing past the contradiction.
    virtual uint64_t readPayload(const DepthImageMetadata&, const uint8_t*, uint64_t) { return 0; }
    // Whether the payload goes under the shift tag (a bare shift stream) of the depth payload.
    virtual bool isShiftKind() const { return false; }
    // Whether the last readPayload left the kind with a usable raw image.
    virtual bool hasRawImage() const { return true; }
};
