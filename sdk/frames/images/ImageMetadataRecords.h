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
    kImageVideoTag = 13,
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

// Writes the run. jpeg, when given, is written as tag 5 after tag 7 (or under imageTag: a video
// frame goes as tag 13 in the same place); colourExtras adds tags 28 to 30. False when the buffer
// failed.
bool writeImageMetadataRun(bv::SerializationBuffer& buffer, const ImageMetadata& metadata,
                           const ByteBuffer* jpeg, bool colourExtras,
                           uint32_t imageTag = kImageJpegTag);

// The video record (tag 13): int32 codec (0 H.264, 3 H.265), uint8 keyframe flag, three zero
// bytes, int64 position in the stream, then one access unit of the coded stream.
struct VideoRecordHeader {
    int32_t codec = -1;
    uint8_t keyframe = 0;
    uint8_t reserved[3] = {0, 0, 0};
    int64_t sequence = 0;
};
static_assert(sizeof(VideoRecordHeader) == 16, "the video record header is 16 bytes");

// How the reader handles the image record of a colour run.
enum class ImageRecordMode {
    kNone,       // a plain image: no tag 5 expected
    kLeaveUnread, // a colour run read without decoding: stop before a tag 5 record
    kDecode,     // a colour run read with decoding: tag 5 (or tag 13) must follow tag 7
};

// Reads a run into metadata. Returns false when a required record (tags 1 and 3) is missing or a
// present record is damaged; the fields read until then are kept. With kDecode, the JPEG payload
// is handed to onJpeg, and reading stops before the record when onJpeg refuses it; a missing
// tag 5 logs the error line and throws bv::exception("Exception"). With kLeaveUnread a tag 5 record ends the reading successfully.
// A video record (tag 13) is handed to onVideo in place of the JPEG record when onVideo is given
// (without it, it counts as a missing tag 5); with kLeaveUnread it ends the reading like tag 5.
bool readImageMetadataRun(TaggedRecordReader& in, ImageMetadata& metadata, ImageRecordMode mode,
                          const std::function<bool(const uint8_t*, uint64_t)>& onJpeg,
                          const std::function<bool(const uint8_t*, uint64_t)>& onVideo = {});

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
