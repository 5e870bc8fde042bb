/*
 * Stores, restores and converts a stereo disparity frame. readPayload fills primary, the codes
 * with their calibration, from tagged records, and serialize writes such records back. convert
 * goes through computeMillimeters, which decodes primary or a speckle-filtered copy held in
 * filtered, and then derives the shift image from the millimetres. Since the filter works on the
 * copy, primary keeps the received codes for serializing, cloning and later conversions.
 */
#include "frames/depth/DepthKinds.h"

#include "base/serialization/SerializationBuffer.h"
#include "frames/codecs/DepthCodecs.h"
#include "frames/images/DepthImage.h"

#include <xmmintrin.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Neighbours further apart than this (sixteenths of a pixel) belong to different regions.
constexpr int kSpeckleMaxDifference = 128;
constexpr int32_t kDefaultSpeckleFactor = 11;
// k0 and k1 of the model {6.5, 90, 0.078}, as the stereo shift image uses them.
constexpr float kStereoShiftK0 = 300000.0f;
constexpr float kStereoShiftK1 = 1134.8334f;
const ShiftModel kStereoShiftModel{6.5f, 90.0f, 0.078f};
constexpr uint16_t kMaxConfidence = 15;

// Record tags of the payload. serialize writes them in ascending order and readPayload asks for
// them in the same order, so a new record belongs at the matching place in both.
enum StereoTag : uint32_t {
    kDepthIntrinsicsTag = 1,
    kBlockTag = 2,
    kTimestampTag = 3,
    kReference2Tag = 4,
    kReference0Tag = 5,
    // Accepted by readPayload as an alternative to the split plane; serialize writes the split
    // form.
    kRawDisparityTag = 6,
    kSplitDisparityTag = 7,
    kLeftIntrinsicsTag = 8,
    kOffsetATag = 9,
    kExposureTag = 10,
    kRightIntrinsicsTag = 11,
    kOffsetBTag = 12,
    kSpeckleXTag = 13,
    kSpeckleYTag = 14,
    kExtra15Tag = 15,
    kExtra16Tag = 16,
    kLeftFocalTag = 17,
    kRightFocalTag = 18,
};

// Matches the 28 bytes of the block record: six floats and an int32 without padding. The
// calibration's block and blockValue are copied through it in both directions.
struct StereoBlock {
    float values[6];
    int32_t last;
};
static_assert(sizeof(StereoBlock) == 28, "the stereo block is 28 bytes");

// The shift scale of a millimetre value with the hardware reciprocal estimate, as four-wide.
void shiftsFromMillimetres(const float* mm, float* out, int32_t count)
{
    // Computes k1 − k0 / mm, so 1000 mm gives about 834.8. NaN millimetres stay NaN. The unaligned
    // loads and stores let a row start at any float.
    const __m128 k0 = _mm_set1_ps(kStereoShiftK0);
    const __m128 k1 = _mm_set1_ps(kStereoShiftK1);
    int32_t i = 0;
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(out + i, _mm_sub_ps(k1, _mm_mul_ps(k0, _mm_rcp_ps(_mm_loadu_ps(mm + i)))));
    for (; i < count; ++i) {
        // The last one to three values use the scalar form of the same estimate; an exact division
        // would give them slightly different results from the rest of the row.
        const float r = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(mm[i])));
        out[i] = kStereoShiftK1 - kStereoShiftK0 * r;
    }
}

} // namespace

uint64_t StereoDisparityDepthKind::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    const StereoCalibration& c = primary.calibration;
    StereoBlock block;
    std::memcpy(block.values, c.block, sizeof(block.values));
    block.last = c.blockValue;
    // The plane is encoded before anything is appended, because its size is needed for the
    // reservation and a failed encoding can then return 0 with the buffer untouched.
    ByteBuffer split;
    if (!encodeSplitDepth(reinterpret_cast<const uint16_t*>(primary.disparity.data()), primary.width,
                          primary.height, primary.stride, split))
        return 0;
    if (!buffer.reserve(start + serializedSize() + split.size()))
        return 0;
    const bool ok =
        appendKindRecord(buffer, kDepthIntrinsicsTag, &c.depthIntrinsics, 44) &&
        appendKindRecord(buffer, kBlockTag, &block, 28) &&
        appendKindRecord(buffer, kTimestampTag, &c.timestamp, 8) &&
        appendKindRecord(buffer, kReference2Tag, c.extrinsicsReference2, 28) &&
        appendKindRecord(buffer, kReference0Tag, c.extrinsicsReference0, 28) &&
        appendKindRecord(buffer, kSplitDisparityTag, split.data(), split.size()) &&
        appendKindRecord(buffer, kLeftIntrinsicsTag, &c.leftIntrinsics, 44) &&
        appendKindRecord(buffer, kOffsetATag, &c.disparityOffsetA, 4) &&
        appendKindRecord(buffer, kExposureTag, &c.exposureDuration, 8) &&
        appendKindRecord(buffer, kRightIntrinsicsTag, &c.rightIntrinsics, 44) &&
        appendKindRecord(buffer, kOffsetBTag, &c.disparityOffsetB, 4) &&
        appendKindRecord(buffer, kSpeckleXTag, &c.speckleSizeX, 4) &&
        appendKindRecord(buffer, kSpeckleYTag, &c.speckleSizeY, 4) &&
        appendKindRecord(buffer, kExtra15Tag, &c.extraValues[0], 4) &&
        appendKindRecord(buffer, kExtra16Tag, &c.extraValues[1], 4) &&
        appendKindRecord(buffer, kLeftFocalTag, &c.leftFocalOverride, 4) &&
        appendKindRecord(buffer, kRightFocalTag, &c.rightFocalOverride, 4);
    return ok ? buffer.position() - start : 0;
}

uint64_t StereoDisparityDepthKind::serializedSize() const
{
    // An estimate from the plane's dimensions alone, without encoding it: 640 × 480 codes have a
    // stride of 1280 and give 614400 · 3 / 2 + 392 = 921992 bytes.
    return uint64_t(primary.height) * uint64_t(primary.stride) * 3 / 2 + 392;
}

void StereoDisparityDepthKind::exportMetadata(DepthImageMetadata& metadata) const
{
    const StereoCalibration& c = primary.calibration;
    StereoFrameRecord record{};
    record.timestamp = c.timestamp;
    record.exposureDuration = c.exposureDuration;
    record.depthIntrinsics = c.depthIntrinsics;
    // The reference 0 extrinsics go first and the reference 2 ones second, the reverse of their
    // order in the payload. Each is seven floats, 28 bytes.
    std::memcpy(record.firstExtrinsics, c.extrinsicsReference0, 28);
    std::memcpy(record.secondExtrinsics, c.extrinsicsReference2, 28);
    metadata.setFromStereoFrame(record);
}

std::unique_ptr<DepthKind> StereoDisparityDepthKind::clone() const
{
    auto copy = std::make_unique<StereoDisparityDepthKind>();
    copy->primary.copyFrom(primary);
    copy->filtered.copyFrom(filtered);
    return copy;
}

std::unique_ptr<DepthKind> StereoDisparityDepthKind::cloneInvalid() const
{
    auto copy = std::make_unique<StereoDisparityDepthKind>();
    // The copy keeps the calibration and size, but its codes have an integer part of 255, which
    // the table decodes to NaN at every threshold. If the allocation fails the plane is left
    // unfilled.
    copy->primary.calibration = primary.calibration;
    if (copy->primary.allocate(primary.width, primary.height))
        for (int32_t y = 0; y < copy->primary.height; ++y)
            std::fill(copy->primary.row(y), copy->primary.row(y) + copy->primary.width,
                      kInvalidDisparity);
    return copy;
}

std::unique_ptr<DepthKind> StereoDisparityDepthKind::cloneHalfResolution() const
{
    auto copy = std::make_unique<StereoDisparityDepthKind>();
    const KV::Intrinsics& in = primary.calibration.depthIntrinsics;
    // Intrinsics that are not valid are not halved; the copy then keeps its default ones.
    if (in.isValid())
        copy->primary.calibration.depthIntrinsics = halfResolutionIntrinsics(in);
    halveDepth16(primary, copy->primary);
    return copy;
}

void StereoDisparityDepthKind::reset()
{
    // filtered may keep old codes, since computeMillimeters overwrites it before reading it.
    primary = DisparityRecord();
}

void StereoDisparityDepthKind::shiftTime(double seconds) { primary.calibration.timestamp += seconds; }

void StereoDisparityDepthKind::setConfidenceThreshold(uint16_t threshold)
{
    // Confidence is a four-bit value, so a threshold of 16 or more would drop every pixel; such a
    // request is ignored and the previous threshold stays.
    if (threshold <= kMaxConfidence)
        confidenceThreshold = threshold;
}

void StereoDisparityDepthKind::computeMillimeters(const DepthImageMetadata& metadata,
                                                  DepthImage& millimetres, bool filter,
                                                  bool useFocalOverrides, uint16_t threshold)
{
    DisparityTable& table = DisparityTable::forThread(threshold);
    // Sized before the triangulation, which writes only the area that both images share.
    millimetres.allocate(primary.width, primary.height);
    const DisparityRecord* source = &primary;
    const WidthFactors factors = widthFactors(primary.width);
    // The NaN test also guards the conversion to int below, which is undefined for NaN. Widths up
    // to 160 have NaN factors and skip the filter.
    if (filter && !std::isnan(factors.speckleScale)) {
        filtered.copyFrom(primary);
        // The region limit follows the image width: sizes of 11 and 11 give 121 pixels at width
        // 640, 30 at 320 and 484 at 1280.
        const int maxSpeckle = int(float(primary.calibration.speckleSizeX) * factors.speckleScale *
                                   float(primary.calibration.speckleSizeY));
        // The filter sees raw codes, so low-confidence pixels still count towards a region's size;
        // the threshold takes effect later, at the table lookup. The table passed here only lends
        // its scratch vectors.
        filterSpeckles(filtered, maxSpeckle, kSpeckleMaxDifference, table);
        source = &filtered;
    }
    disparityToDepth(*source, millimetres, table, useFocalOverrides);
    millimetres.setConversion(metadata, kStereoShiftModel, 1, 0, nullptr);
}

void StereoDisparityDepthKind::convert(const DepthImageMetadata& metadata, DepthImage& millimetres,
                                       DepthImage& shifts, int mode)
{
    computeMillimeters(metadata, millimetres, mode != kPlainConversion, false, confidenceThreshold);
    shifts.allocate(primary.width, primary.height);
    // Needs the finished millimetres, whose NaN pixels become NaN shifts.
    for (int32_t y = 0; y < primary.height; ++y)
        shiftsFromMillimetres(millimetres.row(y), shifts.row(y), primary.width);
    shifts.setConversion(metadata, kStereoShiftModel, 1, 0, nullptr);
}

void StereoDisparityDepthKind::copyRawFrom(const DepthKind& otherKind)
{
    // Another kind of depth is ignored and this object stays as it was.
    const auto* other = dynamic_cast<const StereoDisparityDepthKind*>(&otherKind);
    if (!other)
        return;
    primary.copyFrom(other->primary);
    filtered.copyFrom(other->filtered);
}

uint64_t StereoDisparityDepthKind::readPayload(const DepthImageMetadata&, const uint8_t* bytes,
                                               uint64_t length)
{
    KindRecordCursor in(bytes, length);
    StereoCalibration& c = primary.calibration;
    StereoBlock block;
    // The records up to the reference 0 extrinsics are required. Reading ends at the first one
    // that cannot be taken, returning the position reached and leaving the values already read in
    // place.
    if (!in.takeValue(kDepthIntrinsicsTag, c.depthIntrinsics))
        return in.position();
    if (!in.takeValue(kBlockTag, block))
        return in.position();
    std::memcpy(c.block, block.values, sizeof(block.values));
    c.blockValue = block.last;
    if (!in.takeValue(kTimestampTag, c.timestamp) ||
        !in.takeValue(kReference2Tag, c.extrinsicsReference2) ||
        !in.takeValue(kReference0Tag, c.extrinsicsReference0))
        return in.position();

    const int32_t w = c.depthIntrinsics.width, h = c.depthIntrinsics.height;
    // The signs are tested before the casts, which would turn a negative side into a huge unsigned
    // one. The pixel limit is checked before memory is requested for the plane.
    if (w < 0 || h < 0 || uint64_t(w) * uint64_t(h) > kMaxRawDepthPixels || !primary.allocate(w, h))
        return in.position();
    // An empty plane (a side of 0) has no pixel memory to clear or fill.
    if (!primary.disparity.empty())
        std::memset(primary.disparity.data(), 0, primary.disparity.size());
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
    if (in.take(kRawDisparityTag, payload, size)) {
        if (size == primary.disparity.size() && size > 0)
            std::memcpy(primary.disparity.data(), payload, size);
    } else if (in.take(kSplitDisparityTag, payload, size)) {
        decodeSplitDepth(payload, size, reinterpret_cast<uint16_t*>(primary.disparity.data()),
                         primary.disparity.size());
    }

    bool stop = false;
    // An absent record returns false and reading goes on with the next tag. A broken one sets
    // stop, after which later calls return false without reading, so the defaults below still
    // apply.
    auto optional = [&](uint32_t tag, auto& value) {
        if (stop)
            return false;
        if (in.takeValue(tag, value))
            return true;
        stop = in.nextRecordBroken();
        return false;
    };
    optional(kLeftIntrinsicsTag, c.leftIntrinsics);
    optional(kOffsetATag, c.disparityOffsetA);
    optional(kExposureTag, c.exposureDuration);
    optional(kRightIntrinsicsTag, c.rightIntrinsics);
    if (!optional(kOffsetBTag, c.disparityOffsetB))
        c.disparityOffsetB = 0;
    if (!optional(kSpeckleXTag, c.speckleSizeX))
        c.speckleSizeX = kDefaultSpeckleFactor;
    if (!optional(kSpeckleYTag, c.speckleSizeY))
        c.speckleSizeY = kDefaultSpeckleFactor;
    optional(kExtra15Tag, c.extraValues[0]);
    optional(kExtra16Tag, c.extraValues[1]);
    if (!optional(kLeftFocalTag, c.leftFocalOverride))
        c.leftFocalOverride = c.leftIntrinsics.fx;
    if (!optional(kRightFocalTag, c.rightFocalOverride))
        c.rightFocalOverride = c.rightIntrinsics.fx;
    return in.position();
}
