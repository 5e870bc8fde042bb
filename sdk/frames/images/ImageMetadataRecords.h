#pragma once

// The serialised form of an image's metadata: a run of tagged records that recordings, multi-camera
// frames and maps share. A colour frame adds its JPEG record (tag 5, after tag 7) and three
// trailing records (tags 28 to 30).

#include "base/serialization/Serializable.h"
#include "frames/images/ImageMetadata.h"

#include <cstdint>
#include <functional>

class ByteBuffer;
class TaggedRecordReader;

namespace bv {
class SerializationBuffer;
}

// Tags of the run.
enum ImageMetadataTag : uint32_t {
    kImageIntrinsicsTag = 1,
    kImageCarriedWordTag = 2,
    kImageTimestampTag = 3,
    kImageExposureTag = 4,
    kImageJpegTag = 5,
    kImageFrameValueTag = 6,
    kImageSampleNumberTag = 7,
    kImageSetting0Tag = 8,
    kImageArrivalTag = 12,
    kImageCameraKindTag = 17,
    kImageModelIndexTag = 18,
    kImageReferenceWidthTag = 19,
    kImageReferenceHeightTag = 20,
    kImageShortReadoutTag = 21,
    kImageCarriedFloatTag = 22,
    kImagePoseTag = 23,
    kImageFisheyeTag = 24,
    kImageIntrinsics2Tag = 25,
    kImageIntrinsics4Tag = 26,
    kImageIntrinsics3Tag = 27,
    kImageInstantExposureTag = 28,
    kImageCarried260Tag = 29,
    kImageCarried264Tag = 30,
    kImageSpareTag = 31,
};

// Bytes of the run of a plain image (no colour-frame records).
constexpr uint64_t kImageMetadataRunBytes = 630;

// Writes the run. jpeg, when given, is written as tag 5 after tag 7; colourExtras adds tags 28 to
// 30. False when the buffer failed.
bool writeImageMetadataRun(bv::SerializationBuffer& buffer, const ImageMetadata& metadata,
                           const ByteBuffer* jpeg, bool colourExtras);

// How the reader handles the image record of a colour run.
enum class ImageRecordMode {
    kNone,       // a plain image: no tag 5 expected
    kLeaveUnread, // a colour run read without decoding: stop before a tag 5 record
    kDecode,     // a colour run read with decoding: tag 5 must follow tag 7
};

// Reads a run into metadata. Returns false when a required record (tags 1 and 3) is missing or a
// present record is damaged; the fields read until then are kept. With kDecode, the JPEG payload
// is handed to onJpeg, and reading stops before the record when onJpeg refuses it; a missing
// tag 5 logs the error line and throws bv::exception("Exception"). With kLeaveUnread a tag 5 record ends the reading successfully.
bool readImageMetadataRun(TaggedRecordReader& in, ImageMetadata& metadata, ImageRecordMode mode,
                          const std::function<bool(const uint8_t*, uint64_t)>& onJpeg);

// The metadata-only image of maps: the run without colour-frame records (630 bytes).
class SerializableImage : public bv::Serializable
{
public:
    ImageMetadata metadata;

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    // The bytes consumed, 0 when the run is incomplete or damaged.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override { return kImageMetadataRunBytes; }
};
