/*
 * Implements two depth frame kinds: one stores device shift values as a compressed stream, the
 * other stores millimetre depth as a 16-bit PNG with an optional confidence plane. serialize
 * writes tagged records and readPayload takes them back in the same order, filling the raw image.
 * convert then produces a millimetre image and a shift image from it, with the ShiftModel linking
 * the two units. The metadata export hands out that same model, so its factor and offset have to
 * agree with those convert uses.
 */
#include "frames/depth/DepthKinds.h"

#include "base/serialization/SerializationBuffer.h"
#include "frames/codecs/DepthCodecs.h"
#include "frames/codecs/ImageCodec.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaND = std::numeric_limits<double>::quiet_NaN();
// Extra bytes of the compact and LiDAR payloads beyond their image.
constexpr uint64_t kRecordOverhead = 104;

// The values identify the records in a payload and do not give their order: the second time (3) is
// written before the extrinsics (2). Changing a value makes stored payloads unreadable.
enum KindTag : uint32_t {
    kIntrinsicsTag = 0,
    kTimestampTag = 1,
    kExtrinsicsTag = 2,
    kSecondTimeTag = 3,
    kModelTag = 4,
    kImageTag = 7,
    kConfidenceTag = 8,
};

std::vector<uint16_t> packedSamples(const RawDepthImage& raw)
{
    // The encoders take one run of width × height samples, so row padding is dropped here: row y
    // lands at y × width.
    std::vector<uint16_t> packed(size_t(raw.width) * size_t(raw.height));
    for (int32_t y = 0; y < raw.height; ++y)
        std::memcpy(packed.data() + size_t(y) * size_t(raw.width), raw.row(y), size_t(raw.width) * 2);
    return packed;
}

void setNaN(ShiftModel& model) { model = {kNaN, kNaN, kNaN}; }

void exportModelAndPose(DepthImageMetadata& m, const KV::Intrinsics& intrinsics,
                        const ShiftModel& model, const float extrinsics[7])
{
    const bool registered = isSameFrameExtrinsics(extrinsics);
    m.setReference(0, extrinsics, registered);
    m.intrinsics = intrinsics;
    m.shiftParameters = ShiftToDepthParameters::fromDeviceValues(
        model.cmosAndEmitterDistance, model.referencePlaneDistance, model.planePixelSize);
    m.shiftModel = model;
    // The same factor 1 and offset 0 go into the ShiftConversion of both convert methods; a change
    // in one place alone would make the metadata disagree with the images.
    m.pixelSizeFactor = 1;
    m.depthOffset = 0;
}

// Width and height from the IHDR chunk of PNG bytes; false when they are not there.
bool pngSize(const uint8_t* bytes, uint64_t length, uint32_t& width, uint32_t& height)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // 24 bytes cover the 8-byte signature, the chunk length and type, and the two 4-byte sizes, so
    // the reads below stay within the payload.
    if (length < 24 || std::memcmp(bytes, signature, 8) != 0 || std::memcmp(bytes + 12, "IHDR", 4) != 0)
        return false;
    // PNG numbers are big-endian: the bytes 00 00 02 80 give 2 × 256 + 128 = 640.
    width = uint32_t(bytes[16]) << 24 | uint32_t(bytes[17]) << 16 | uint32_t(bytes[18]) << 8 | bytes[19];
    height = uint32_t(bytes[20]) << 24 | uint32_t(bytes[21]) << 16 | uint32_t(bytes[22]) << 8 | bytes[23];
    return true;
}

} // namespace

CompactShiftDepthKind::CompactShiftDepthKind()
    : timestamp(kNaND), secondTime(kNaND), model{kNaN, kNaN, kNaN}
{
    for (float& v : extrinsics)
        v = kNaN;
}

uint64_t CompactShiftDepthKind::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    const std::vector<uint16_t> packed = packedSamples(raw);
    std::vector<uint8_t> stream(packed.size() * 2 + 1);
    const int32_t n = encodeShiftValues(packed.data(), uint32_t(packed.size()), stream.data(),
                                        stream.size());
    if (!buffer.reserve(start + serializedSize()))
        return 0;
    const bool ok = appendKindRecord(buffer, kIntrinsicsTag, &intrinsics, 44) &&
                    appendKindRecord(buffer, kTimestampTag, &timestamp, 8) &&
                    appendKindRecord(buffer, kSecondTimeTag, &secondTime, 8) &&
                    appendKindRecord(buffer, kExtrinsicsTag, extrinsics, 28) &&
                    appendKindRecord(buffer, kModelTag, &model, 12) &&
                    appendKindRecord(buffer, kImageTag, stream.data(), uint64_t(n));
    return ok ? buffer.position() - start : 0;
}

uint64_t CompactShiftDepthKind::serializedSize() const
{
    // An estimate for reserving memory, based on the uncompressed image. The count of bytes
    // written is what serialize returns.
    return uint64_t(raw.height) * uint64_t(raw.stride) + kRecordOverhead;
}

void CompactShiftDepthKind::exportMetadata(DepthImageMetadata& m) const
{
    exportModelAndPose(m, intrinsics, model, extrinsics);
}

std::unique_ptr<DepthKind> CompactShiftDepthKind::clone() const
{
    auto copy = std::make_unique<CompactShiftDepthKind>();
    copy->timestamp = timestamp;
    copy->secondTime = secondTime;
    copy->model = model;
    std::memcpy(copy->extrinsics, extrinsics, sizeof(extrinsics));
    copy->intrinsics = intrinsics;
    copy->raw.copyFrom(raw);
    return copy;
}

std::unique_ptr<DepthKind> CompactShiftDepthKind::cloneInvalid() const
{
    auto copy = clone();
    // Zero is what convert reads as no measurement, so the copy keeps its model, times and
    // intrinsics but gives NaN for the whole millimetre image.
    static_cast<CompactShiftDepthKind&>(*copy).raw.fill(0);
    return copy;
}

std::unique_ptr<DepthKind> CompactShiftDepthKind::cloneHalfResolution() const
{
    auto copy = std::make_unique<CompactShiftDepthKind>();
    copy->model = model;
    halveDepth16(raw, copy->raw);
    return copy;
}

void CompactShiftDepthKind::reset() { *this = CompactShiftDepthKind(); }

void CompactShiftDepthKind::convert(const DepthImageMetadata& metadata, DepthImage& millimetres,
                                    DepthImage& shifts, int)
{
    millimetres.allocate(raw.width, raw.height);
    shifts.allocate(raw.width, raw.height);
    const ShiftConversion c(model, 1, 0);
    for (int32_t y = 0; y < raw.height; ++y) {
        const uint16_t* in = raw.row(y);
        float* mm = millimetres.row(y);
        float* sh = shifts.row(y);
        for (int32_t x = 0; x < raw.width; ++x) {
            // 2047, the top of the 11-bit range, counts as no depth too. The shift image keeps the
            // number as read, so a sample of 2047 becomes NaN in millimetres and 2047.0 in shifts.
            const uint16_t s = in[x];
            // Values past the 11-bit range come only from damaged streams: no depth.
            mm[x] = (s == 0 || s >= 2047) ? kNaN : float(c.depthOfShift(s));
            sh[x] = float(s);
        }
    }
    millimetres.setConversion(metadata, model, 1, 0, nullptr);
    shifts.setConversion(metadata, model, 1, 0, nullptr);
}

// Returns how far it read, not whether it succeeded. Records taken before a missing one stay
// stored in the members, and raw is then left as it was.
uint64_t CompactShiftDepthKind::readPayload(const DepthImageMetadata&, const uint8_t* bytes,
                                            uint64_t length)
{
    KindRecordCursor in(bytes, length);
    if (!in.takeValue(kIntrinsicsTag, intrinsics) || !in.takeValue(kTimestampTag, timestamp) ||
        !in.takeValue(kSecondTimeTag, secondTime) || !in.takeValue(kExtrinsicsTag, extrinsics) ||
        !in.takeValue(kModelTag, model))
        return in.position();
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
    if (in.take(kImageTag, payload, size)) {
        const int32_t w = intrinsics.width, h = intrinsics.height;
        // A width or height of zero or less gives 0, which skips the image. The limit on the count
        // is tested before allocate, so damaged intrinsics cannot ask for an enormous image.
        const uint64_t count = w > 0 && h > 0 ? uint64_t(w) * uint64_t(h) : 0;
        // An empty stream is a frame without shift values; a stream too short for the frame
        // is damaged.
        if (count > 0 && count <= kMaxRawDepthPixels && (size == 0 || count <= maxShiftValuesIn(size)) &&
            raw.allocate(w, h))
            decodeShiftValues(payload, size, reinterpret_cast<uint16_t*>(raw.pixels.data()),
                              uint32_t(count));
    }
    return in.position();
}

namespace bv {

AppleLiDARRawDepth::AppleLiDARRawDepth() : timestamp(kNaND), secondTime(kNaND)
{
    setNaN(model);
}

uint64_t AppleLiDARRawDepth::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    const std::vector<uint16_t> packed = packedSamples(raw);
    ByteBuffer png;
    // The PNG is encoded before the buffer is touched, so a failure here returns 0 with nothing
    // written.
    if (!encodeGray16Png(reinterpret_cast<const uint8_t*>(packed.data()), packed.size() * 2,
                         raw.width, raw.height, png))
        return 0;
    ByteBuffer confidence;
    // The packer gets one run of width × height samples, so the plane must match the intrinsics
    // and have no row padding. Otherwise the confidence record is written empty, which readPayload
    // takes as no plane.
    if (confidencePlane && confidencePlane->width == intrinsics.width &&
        confidencePlane->height == intrinsics.height && confidencePlane->stride == confidencePlane->width)
        confidence = packTwoBitSamples(confidencePlane->pixels.data(),
                                       uint64_t(confidencePlane->width) * uint64_t(confidencePlane->height));
    if (!buffer.reserve(start + serializedSize() + png.size()))
        return 0;
    const bool ok = appendKindRecord(buffer, kIntrinsicsTag, &intrinsics, 44) &&
                    appendKindRecord(buffer, kTimestampTag, &timestamp, 8) &&
                    appendKindRecord(buffer, kSecondTimeTag, &secondTime, 8) &&
                    appendKindRecord(buffer, kModelTag, &model, 12) &&
                    appendKindRecord(buffer, kImageTag, png.data(), png.size()) &&
                    appendKindRecord(buffer, kConfidenceTag, confidence.data(), confidence.size());
    return ok ? buffer.position() - start : 0;
}

uint64_t AppleLiDARRawDepth::serializedSize() const
{
    return uint64_t(raw.height) * uint64_t(raw.stride) + kRecordOverhead;
}

void AppleLiDARRawDepth::exportMetadata(DepthImageMetadata& m) const
{
    // This kind stores no extrinsics, so the shared export gets seven zeros, and
    // isSameFrameExtrinsics decides from these whether the pose counts as registered.
    const float zero[7] = {0, 0, 0, 0, 0, 0, 0};
    exportModelAndPose(m, intrinsics, model, zero);
}

std::unique_ptr<DepthKind> AppleLiDARRawDepth::clone() const
{
    auto copy = std::make_unique<AppleLiDARRawDepth>();
    copy->timestamp = timestamp;
    copy->secondTime = secondTime;
    copy->model = model;
    copy->intrinsics = intrinsics;
    // The confidence plane is shared with the copy through its pointer, so changing its samples
    // through one would show in the other.
    copy->confidencePlane = confidencePlane;
    copy->raw.copyFrom(raw);
    return copy;
}

std::unique_ptr<DepthKind> AppleLiDARRawDepth::cloneInvalid() const
{
    auto copy = clone();
    static_cast<AppleLiDARRawDepth&>(*copy).raw.fill(0);
    return copy;
}

std::unique_ptr<DepthKind> AppleLiDARRawDepth::cloneHalfResolution() const
{
    auto copy = std::make_unique<AppleLiDARRawDepth>();
    copy->model = model;
    halveDepth16(raw, copy->raw);
    return copy;
}

void AppleLiDARRawDepth::reset() { *this = AppleLiDARRawDepth(); }

void AppleLiDARRawDepth::convert(const DepthImageMetadata& metadata, DepthImage& millimetres,
                                 DepthImage& shifts, int)
{
    millimetres.allocate(raw.width, raw.height);
    shifts.allocate(raw.width, raw.height);
    // The samples are already millimetres here, the reverse of the compact kind: 1500 goes
    // straight to 1500.0, and its shift is computed from the model.
    const ShiftConversion c(model, 1, 0);
    for (int32_t y = 0; y < raw.height; ++y) {
        const uint16_t* in = raw.row(y);
        float* mm = millimetres.row(y);
        float* sh = shifts.row(y);
        for (int32_t x = 0; x < raw.width; ++x) {
            // 0 is "no measurement": NaN in both images, not 0 mm and a shift of −∞.
            mm[x] = in[x] == 0 ? kNaN : float(in[x]);
            sh[x] = in[x] == 0 ? kNaN : float(c.shiftOfDepth(in[x]));
        }
    }
    millimetres.setConversion(metadata, model, 1, 0, nullptr);
    shifts.setConversion(metadata, model, 1, 0, nullptr);
}

uint64_t AppleLiDARRawDepth::readPayload(const DepthImageMetadata&, const uint8_t* bytes,
                                         uint64_t length)
{
    KindRecordCursor in(bytes, length);
    if (!in.takeValue(kIntrinsicsTag, intrinsics) || !in.takeValue(kTimestampTag, timestamp) ||
        !in.takeValue(kSecondTimeTag, secondTime) || !in.takeValue(kModelTag, model))
        return in.position();
    // Ends the read before the image and before the confidence plane, as both are sized by these
    // two numbers.
    const int32_t w = intrinsics.width, h = intrinsics.height;
    if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > kMaxRawDepthPixels)
        return in.position();
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
    uint32_t pw = 0, ph = 0;
    // The PNG's own size is checked against the intrinsics before anything is decoded.
    if (in.take(kImageTag, payload, size) && pngSize(payload, size, pw, ph) && pw == uint32_t(w) &&
        ph == uint32_t(h)) {
        int32_t dw = 0, dh = 0;
        ByteBuffer samples;
        // The decoder's own size and byte count are tested again because the copy reads w × h × 2
        // bytes: 98304 for a 256×192 frame.
        if (decodeGray16Png(payload, size, dw, dh, samples) && dw == w && dh == h &&
            samples.size() >= uint64_t(w) * uint64_t(h) * 2 && raw.allocate(w, h))
            std::memcpy(raw.pixels.data(), samples.data(), uint64_t(w) * uint64_t(h) * 2);
    }
    // Read even if the image was rejected. An empty record leaves the plane as it was.
    if (in.take(kConfidenceTag, payload, size) && size > 0)
        confidencePlane = unpackTwoBitSamples(payload, size, w, h);
    return in.position();
}

} // namespace bv
