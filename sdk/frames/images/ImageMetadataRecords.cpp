/*
 * Writes and reads an image's metadata as a run of tagged records in a fixed order that does not
 * follow the tag numbers. The reader walks the same order and tests only the next record at each
 * step, so moving a record in one function means moving it in the other. An absent optional record
 * leaves its field as it was. The pose and the fisheye model are nested: an outer record holds one
 * inner record for each four-byte value. SerializableImage uses both functions for the plain run
 * and takes over what was read only on success.
 */
#include "frames/images/ImageMetadataRecords.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

#include <cstring>

namespace {

constexpr const char* kNotJpegMessage =
    "only JPEG is supported when deserialzing in Windows, you are trying to use another mode ! "
    "Throwing an exception";

// Writes count four-byte values as inner records tagged 0, 1, ... inside one outer record.
bool writeInnerRecords(bv::SerializationBuffer& buffer, uint32_t tag, const void* values,
                       uint32_t count)
{
    // An inner record takes 12 bytes, an 8-byte header and a 4-byte value, so the 7 pose floats
    // give an outer length of 84 and the 10 fisheye values 120.
    const uint32_t header[2] = {tag, count * 12};
    if (!buffer.writeBack(header, 8, 0))
        return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(values);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t inner[2] = {i, 4};
        if (!buffer.writeBack(inner, 8, 0) || !buffer.writeBack(bytes + 4 * i, 4, 0))
            return false;
    }
    return true;
}

// Reads inner records 0, 1, ... of a present outer record, stopping at the first missing or short
// one. False when the outer record is damaged.
bool readInnerRecords(TaggedRecordReader& in, uint32_t tag, void* values, uint32_t count)
{
    // An absent outer record is a success, and values keeps its contents.
    if (!in.nextTagIs(tag))
        return true;
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!in.peekPayload(tag, payload, length))
        return false;
    uint8_t* out = static_cast<uint8_t*>(values);
    uint64_t position = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // position never passes length, because the check below bounds innerLength by what is
        // left, so this unsigned subtraction cannot wrap.
        if (length - position < 8)
            break;
        uint32_t innerTag, innerLength;
        std::memcpy(&innerTag, payload + position, 4);
        std::memcpy(&innerLength, payload + position + 4, 4);
        // A longer inner record is accepted: its first four bytes are used and position moves on
        // by its full length.
        if (innerTag != i || innerLength < 4 || innerLength > length - position - 8)
            break;
        std::memcpy(out + 4 * i, payload + position + 8, 4);
        position += 8 + innerLength;
    }
    // Skips the outer record as a whole, so inner records left unread do not disturb what follows.
    // Values copied before an early stop are kept.
    return in.skipRecord();
}

// An absent record counts as success and leaves value alone; false therefore means that a present
// record could not be read.
template <typename T>
bool readOptional(TaggedRecordReader& in, uint32_t tag, T& value)
{
    if (!in.nextTagIs(tag))
        return true;
    return in.readValue(tag, value);
}

} // namespace

// Each step runs only while the ones before it succeeded. Nothing here takes back records already
// written, so after a failure the caller must treat the buffer's tail as incomplete.
bool writeImageMetadataRun(bv::SerializationBuffer& buffer, const ImageMetadata& m,
                           const ByteBuffer* jpeg, bool colourExtras, uint32_t imageTag)
{
    const uint8_t shortReadout = m.shortReadout;
    bool ok = bv::writeRecordBlock(buffer, kImageReferenceWidthTag, &m.referenceWidth, 4) &&
              bv::writeRecordBlock(buffer, kImageReferenceHeightTag, &m.referenceHeight, 4) &&
              bv::writeRecordBlock(buffer, kImageCarriedFloatTag, &m.carriedFloat, 4) &&
              bv::writeRecordBlock(buffer, kImageShortReadoutTag, &shortReadout, 1) &&
              bv::writeRecordBlock(buffer, kImageModelIndexTag, &m.deviceModelIndex, 4) &&
              bv::writeRecordBlock(buffer, kImageCameraKindTag, &m.cameraKind, 1) &&
              bv::writeRecordBlock(buffer, kImageIntrinsicsTag, &m.intrinsics, 44) &&
              bv::writeRecordBlock(buffer, kImageCarriedWordTag, &m.carriedWord, 4) &&
              bv::writeRecordBlock(buffer, kImageTimestampTag, &m.timestamp, 8) &&
              bv::writeRecordBlock(buffer, kImageExposureTag, &m.exposureDuration, 8) &&
              bv::writeRecordBlock(buffer, kImageFrameValueTag, &m.frameValue, 8) &&
              bv::writeRecordBlock(buffer, kImageSampleNumberTag, &m.sampleNumber, 4);
    if (ok && jpeg)
        ok = bv::writeRecordBlock(buffer, imageTag, jpeg->data(), jpeg->size());
    for (uint32_t i = 0; ok && i < 4; ++i)
        ok = bv::writeRecordBlock(buffer, kImageSetting0Tag + i, &m.cameraSettings[i], 4);
    // Ten values cover the fisheye model from byte 332 together with its width and height at 364
    // and 368. intrinsics4 goes before intrinsics3, as the order of tags 26 and 27 asks.
    ok = ok && bv::writeRecordBlock(buffer, kImageArrivalTag, &m.arrivalTimestamp, 8) &&
         writeInnerRecords(buffer, kImagePoseTag, m.cameraPose, 7) &&
         writeInnerRecords(buffer, kImageFisheyeTag, &m.kannalaBrandt, 10) &&
         bv::writeRecordBlock(buffer, kImageIntrinsics2Tag, &m.intrinsics2, 44) &&
         bv::writeRecordBlock(buffer, kImageIntrinsics4Tag, &m.intrinsics4, 44) &&
         bv::writeRecordBlock(buffer, kImageIntrinsics3Tag, &m.intrinsics3, 44);
    if (ok && colourExtras) {
        // Only the low byte is recorded. The default -1 becomes 255, which equals kUnsetToneCurve,
        // so an unset kind survives the round trip.
        const uint8_t low260 = uint8_t(m.carriedInts[1] & 0xFF);
        ok = bv::writeRecordBlock(buffer, kImageInstantExposureTag, &m.instantExposure, 1) &&
             bv::writeRecordBlock(buffer, kImageCarried260Tag, &low260, 1) &&
             bv::writeRecordBlock(buffer, kImageCarried264Tag, &m.carriedInts[2], 4);
    }
    return ok && !buffer.failed();
}

bool readImageMetadataRun(TaggedRecordReader& in, ImageMetadata& m, ImageRecordMode mode,
                          const std::function<bool(const uint8_t*, uint64_t)>& onJpeg,
                          const std::function<bool(const uint8_t*, uint64_t)>& onVideo)
{
    // Starts from the current value, so that an absent record changes nothing but still passes
    // through the normalisation to 0 or 1 below.
    uint8_t shortReadout = m.shortReadout;
    bool ok = readOptional(in, kImageReferenceWidthTag, m.referenceWidth) &&
              readOptional(in, kImageReferenceHeightTag, m.referenceHeight) &&
              readOptional(in, kImageCarriedFloatTag, m.carriedFloat) &&
              readOptional(in, kImageShortReadoutTag, shortReadout) &&
              readOptional(in, kImageModelIndexTag, m.deviceModelIndex) &&
              readOptional(in, kImageCameraKindTag, m.cameraKind);
    m.shortReadout = shortReadout != 0 ? 1 : 0;
    // Read without asking for the tag first, unlike the optional records, so a missing intrinsics
    // record ends the run with false. The timestamp is treated the same way.
    if (!ok || !in.readValue(kImageIntrinsicsTag, m.intrinsics))
        return false;
    if (!readOptional(in, kImageCarriedWordTag, m.carriedWord) ||
        !in.readValue(kImageTimestampTag, m.timestamp))
        return false;
    ok = readOptional(in, kImageExposureTag, m.exposureDuration) &&
         readOptional(in, kImageFrameValueTag, m.frameValue) &&
         readOptional(in, kImageSampleNumberTag, m.sampleNumber);
    if (!ok)
        return false;
    if (mode == ImageRecordMode::kDecode) {
        const uint8_t* payload = nullptr;
        uint64_t length = 0;
        const bool video = onVideo && in.nextTagIs(kImageVideoTag);
        if (!video && !in.nextTagIs(kImageJpegTag)) {
            BV_LOG_ERROR("%s", kNotJpegMessage);
            bv::throwBareException();
        }
        const uint32_t tag = video ? kImageVideoTag : kImageJpegTag;
        // Peeking leaves the reader in front of the record; skipRecord moves past it only once the
        // callback has accepted the payload.
        if (!in.peekPayload(tag, payload, length))
            return false;
        // onJpeg must be callable when a JPEG record is decoded, since calling an empty
        // std::function throws.
        if (!(video ? onVideo(payload, length) : onJpeg(payload, length)))
            return false;
        in.skipRecord();
    } else if (mode == ImageRecordMode::kLeaveUnread &&
               (in.nextTagIs(kImageJpegTag) || in.nextTagIs(kImageVideoTag))) {
        // The settings, arrival time, pose, fisheye model and further intrinsics come after the
        // image, so they are not read here and their fields keep their values. A colour run
        // without an image record does not stop here and is read to its end.
        return true;
    }
    for (uint32_t i = 0; ok && i < 4; ++i)
        ok = readOptional(in, kImageSetting0Tag + i, m.cameraSettings[i]);
    ok = ok && readOptional(in, kImageArrivalTag, m.arrivalTimestamp) &&
         readInnerRecords(in, kImagePoseTag, m.cameraPose, 7) &&
         readInnerRecords(in, kImageFisheyeTag, &m.kannalaBrandt, 10) &&
         readOptional(in, kImageIntrinsics2Tag, m.intrinsics2) &&
         readOptional(in, kImageIntrinsics4Tag, m.intrinsics4) &&
         readOptional(in, kImageIntrinsics3Tag, m.intrinsics3);
    // A plain run ends here. Tags 28 to 30 are left unread even if they follow, so the reader's
    // position marks the end of the plain run, which deserialize relies on for its byte count.
    if (!ok || mode == ImageRecordMode::kNone)
        return ok && !in.failed();
    ok = readOptional(in, kImageInstantExposureTag, m.instantExposure);
    if (ok && in.nextTagIs(kImageCarried260Tag)) {
        uint8_t low = 0;
        ok = in.readValue(kImageCarried260Tag, low);
        // Replaces the low byte and keeps the upper 24 bits: with the field at -1 and low at 2 the
        // result is 0xFFFFFF02, from which toneCurveKind() masks out 2.
        if (ok)
            m.carriedInts[1] = int32_t((uint32_t(m.carriedInts[1]) & ~0xFFu) | low);
    }
    ok = ok && readOptional(in, kImageCarried264Tag, m.carriedInts[2]);
    // The writer above does not produce this record; one that is present is stepped over without
    // being interpreted.
    if (ok && in.nextTagIs(kImageSpareTag))
        ok = in.skipRecord();
    return ok && !in.failed();
}

uint64_t SerializableImage::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    // With 8-byte record headers the 630 bytes are 190 up to tag 7, 48 for the settings, 16 for
    // the arrival time, 92 for the pose, 128 for the fisheye model and 156 for the three further
    // intrinsics. A record added to the plain run must be added to the constant, which
    // serializedSize() also returns.
    buffer.reserve(start + kImageMetadataRunBytes);
    return writeImageMetadataRun(buffer, metadata, nullptr, false) ? buffer.position() - start
                                                                    : 0;
}

uint64_t SerializableImage::deserialize(const ByteBuffer& source, uint64_t offset)
{
    if (offset > source.size())
        return 0;
    TaggedRecordReader in(source, offset);
    // Reading into a copy keeps metadata unchanged when the run fails halfway. Because the copy
    // starts from the current metadata, absent optional records keep this object's earlier values,
    // not the defaults.
    ImageMetadata read = metadata;
    if (!readImageMetadataRun(in, read, ImageRecordMode::kNone, {}))
        return 0;
    metadata = read;
    return in.position() - offset;
}
