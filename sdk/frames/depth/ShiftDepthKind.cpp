/*
 * Holds one frame of raw 16-bit shift values with its sensor record, and turns it into millimetre
 * and shift images. readPayload decodes a recorded stream into raw and serialize encodes raw
 * again. convert packs the pixels and hands them to the pooled tables that the sensor record
 * selects, so record and pixels have to match when it runs. A raw value of 0 means no depth
 * throughout, which is how blank frames and holes are made.
 */
#include "frames/depth/DepthKinds.h"

#include "base/serialization/SerializationBuffer.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/codecs/DepthCodecs.h"
#include "frames/depth/ShiftTablePool.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The generator of the test pattern: state·214013 + 2531011, top 15 bits.
struct PatternGenerator {
    // The fixed start makes each pattern repeatable. The first step gives state 2531011, whose
    // bits from 16 up are 38. Unsigned wrap-around is part of the generator.
    uint32_t state = 0;
    uint32_t next()
    {
        state = state * 214013u + 2531011u;
        return (state >> 16) & 0x7FFFu;
    }
};

} // namespace

uint64_t ShiftDepthKind::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t count = uint64_t(raw.width) * uint64_t(raw.height);
    if (!buffer.reserve(buffer.position() + 4 * count))
        return 0;
    std::vector<uint16_t> packed(count);
    // Copied row by row so that the encoder gets width × height values without any gap from the
    // row stride.
    for (int32_t y = 0; y < raw.height; ++y)
        std::memcpy(packed.data() + size_t(y) * size_t(raw.width), raw.row(y), size_t(raw.width) * 2);
    std::vector<uint8_t> stream(2 * count + 1);
    const int32_t length = encodeShiftValues(packed.data(), uint32_t(count), stream.data(),
                                             stream.size());
    // A length of zero or below counts as failure, just like a write that does not succeed; the
    // caller sees 0 for both.
    if (length <= 0 || !buffer.writeBack(stream.data(), uint64_t(length), 0))
        return 0;
    return uint64_t(length);
}

// The bytes held by raw, stride included, not the length of the encoded stream, which is known
// only once serialize has run.
uint64_t ShiftDepthKind::serializedSize() const { return uint64_t(raw.height) * uint64_t(raw.stride); }

void ShiftDepthKind::fillTestPattern(const DepthImageMetadata& record)
{
    const KV::Intrinsics& in = record.recordedIntrinsics;
    if (in.width != raw.width || in.height != raw.height) {
        if (!raw.allocate(in.width, in.height))
            return;
        sensorRecord = DepthImageMetadata();
    }
    copyLeadingBlock(sensorRecord, record);
    // Values lie between 400 and 1069; the first generated number, 38, makes the first pixel 438.
    PatternGenerator generator;
    for (int32_t y = 0; y < raw.height; ++y)
        for (int32_t x = 0; x < raw.width; ++x)
            raw.row(y)[x] = uint16_t(generator.next() % 670 + 400);
    // Must come before the holes are placed, because the generator's output is taken modulo width
    // and height.
    if (raw.width <= 0 || raw.height <= 0)
        return;
    // At most 100 pixels become holes, since the same position can be drawn more than once.
    for (int i = 0; i < 100; ++i) {
        const int32_t column = int32_t(generator.next() % uint32_t(raw.width));
        const int32_t row = int32_t(generator.next() % uint32_t(raw.height));
        raw.row(row)[column] = 0;
    }
}

void ShiftDepthKind::resetBlank(const DepthImageMetadata& record)
{
    if (!raw.allocate(record.recordedIntrinsics.width, record.recordedIntrinsics.height))
        return;
    // Reached only after the allocation succeeded, so a failure leaves the old record in place.
    copyLeadingBlock(sensorRecord, record);
    raw.fill(0);
}

void ShiftDepthKind::exportMetadata(DepthImageMetadata& metadata) const
{
    metadata.syncRecordedFields(sensorRecord);
}

std::unique_ptr<DepthKind> ShiftDepthKind::clone() const
{
    auto copy = std::make_unique<ShiftDepthKind>();
    copy->sensorRecord = sensorRecord;
    copy->raw.copyFrom(raw);
    return copy;
}

std::unique_ptr<DepthKind> ShiftDepthKind::cloneInvalid() const
{
    auto copy = std::make_unique<ShiftDepthKind>();
    copy->sensorRecord = sensorRecord;
    // The clone is returned even when its image cannot be allocated; it then carries the record
    // alone.
    if (copy->raw.allocate(raw.width, raw.height))
        copy->raw.fill(0);
    return copy;
}

std::unique_ptr<DepthKind> ShiftDepthKind::cloneHalfResolution() const
{
    auto copy = std::make_unique<ShiftDepthKind>();
    halveDepth16(raw, copy->raw);
    copy->sensorRecord.intrinsics = halfResolutionIntrinsics(sensorRecord.intrinsics);
    return copy;
}

void ShiftDepthKind::reset()
{
    raw.clear();
    sensorRecord = DepthImageMetadata();
}

void ShiftDepthKind::shiftTime(double seconds) { sensorRecord.timestamp += seconds; }

void ShiftDepthKind::convert(const DepthImageMetadata& metadata, DepthImage& millimetres,
                             DepthImage& shifts, int mode)
{
    millimetres.allocate(raw.width, raw.height);
    shifts.allocate(raw.width, raw.height);
    const int32_t w = raw.width, h = raw.height;
    // With the flag off, offset and slope are 0, which makes the column term in the corrected
    // conversion vanish. The plain conversion picks another function instead, because a
    // whole-number table cannot look up a fractional shift.
    const bool columnCorrection = sensorRecord.shiftCorrectionFlags[1] != 0;
    const float offset = columnCorrection ? sensorRecord.shiftCorrection[0] : 0.0f;
    const float slope = columnCorrection ? sensorRecord.shiftCorrection[1] : 0.0f;
    std::vector<uint16_t> packed(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(packed.data() + size_t(y) * size_t(w), raw.row(y), size_t(w) * 2);
    auto* mm = reinterpret_cast<float*>(millimetres.pixels.data());
    auto* sh = reinterpret_cast<float*>(shifts.pixels.data());
    std::shared_ptr<CameraImage> mask;
    ShiftModel model;
    int32_t factor;
    float depthOffset;
    if (mode == kPlainConversion) {
        ShiftToDepthTableEntry& entry = ShiftToDepthTablePool::instance().tablesFor(sensorRecord, false);
        model = columnCorrection
                    ? convertShiftWithColumnCorrection(entry, packed.data(), w, h, offset, slope, mm, sh)
                    : convertShiftWithTable(entry, packed.data(), w, h, mm, sh);
        factor = entry.parameters.pixelSizeFactor;
        depthOffset = float(entry.parameters.depthOffset);
    } else if (mode == kExpensiveCorrection || mode == kExpensiveCorrectionSimpleMask) {
        // Asking for correction makes the pool build the correction grid on first use, which costs
        // far more than the plain tables.
        ShiftToDepthTableEntry& entry = ShiftToDepthTablePool::instance().tablesFor(sensorRecord, true);
        // One byte a pixel, filled by the conversion and shared by both images. In the other modes
        // the mask stays null.
        mask = std::make_shared<CameraImage>();
        mask->allocate8bit(w, h);
        model = convertShiftCorrected(entry, packed.data(), w, h, offset, slope, mm, sh,
                                      mask->pixels.data(), mode == kExpensiveCorrection);
        factor = entry.parameters.pixelSizeFactor;
        depthOffset = float(entry.parameters.depthOffset);
    } else {
        // Any other mode converts no pixels: the images are sized and given the parameters only.
        const ShiftToDepthTableEntry& entry =
            ShiftToDepthTablePool::instance().tablesFor(sensorRecord, false);
        model = entry.parameterShiftModel();
        factor = entry.parameters.pixelSizeFactor;
        depthOffset = float(entry.parameters.depthOffset);
    }
    // Set last, because the model is what the conversion returns. Both images get the same values,
    // so either one can be related to the other.
    millimetres.setConversion(metadata, model, factor, depthOffset, mask);
    shifts.setConversion(metadata, model, factor, depthOffset, mask);
}

void ShiftDepthKind::copyRawFrom(const DepthKind& otherKind)
{
    const auto* other = dynamic_cast<const ShiftDepthKind*>(&otherKind);
    if (!other)
        return;
    const KV::Intrinsics& in = other->sensorRecord.intrinsics;
    // The map is indexed by the width of the other frame's intrinsics, so these limit the area
    // along with both images.
    const int32_t w = std::min({in.width, raw.width, other->raw.width});
    const int32_t h = std::min({in.height, raw.height, other->raw.height});
    if (w <= 0 || h <= 0)
        return;
    const auto map = UndistortionMapCache::instance().mapFor(in, false);
    // Walks the pixels of this frame and looks up where each one lies in the distorted source, so
    // the result has no gaps from scattered writes.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            float sx = x + 0.5f, sy = y + 0.5f;
            if (!map->noDistortion) {
                const size_t k = (size_t(y) * size_t(in.width) + size_t(x)) * 2;
                sx = map->distortedPositions[k];
                sy = map->distortedPositions[k + 1];
            }
            // Written as a positive test so that a NaN position fails too; such a pixel keeps the
            // value it had.
            if (!(sx >= 0 && sy >= 0 && sx < float(other->raw.width) && sy < float(other->raw.height)))
                continue;
            // Takes the one pixel that contains the position: (10.7, 5.2) reads column 10, row 5.
            // Blending neighbours would mix real shifts with 0 and invent depths.
            raw.row(y)[x] = other->raw.row(int32_t(sy))[int32_t(sx)];
        }
}

uint64_t ShiftDepthKind::readPayload(const DepthImageMetadata& metadata, const uint8_t* bytes,
                                     uint64_t length)
{
    const int32_t w = metadata.recordedIntrinsics.width;
    const int32_t h = metadata.recordedIntrinsics.height;
    // Zero for a non-positive size. The limits on count are checked before raw.allocate is
    // reached, so an absurd size in the metadata claims no memory.
    const uint64_t count = w > 0 && h > 0 ? uint64_t(w) * uint64_t(h) : 0;
    // A stream that ends early decodes to zeros (no depth) for its missing samples, and so does
    // an empty one (a frame recorded without shift values); a stream too short to hold the
    // frame at all is damaged and sized for nothing.
    if (count == 0 || count > kMaxRawDepthPixels || (length > 0 && count > maxShiftValuesIn(length)) ||
        !raw.allocate(w, h)) {
        raw.clear();
        return 0;
    }
    decodeShiftValues(bytes, length, reinterpret_cast<uint16_t*>(raw.pixels.data()),
                      uint32_t(count));
    // The record changes only after the pixels are in place. An empty stream also gets here and
    // returns its length, 0, with raw allocated.
    copyLeadingBlock(sensorRecord, metadata);
    return length;
}
