// The serialised image metadata run and the serialised colour frame with its JPEG record.

#include "frames/color/ColorFrameData.h"
#include "frames/images/ImageMetadataRecords.h"
#include "frames/kernels/ColorConversion.h"

#include "base/Exception.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/TaggedRecordReader.h"
#include "kvtest/Fuzz.h"
#include "kvtest/SyntheticImages.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

namespace {

// Copies the block out, so that tests can cut, extend or damage the bytes without touching the
// buffer.
std::vector<uint8_t> bytesOf(bv::MemoryBlockBuffer& buffer)
{
    return std::vector<uint8_t>(buffer.block().data(), buffer.block().data() + buffer.block().size());
}

// A colour chart as the planes of a payload.
std::shared_ptr<ColorFrameData> chartPayload(int width, int height, uint8_t cameraKind)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(width, height);
    const std::vector<uint8_t> rgb = kvtest::colourChart(width, height, 16);
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(width, height, 100, 100, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
    m.cameraKind = cameraKind;
    m.timestamp = 4.25;
    // The carried values are arbitrary; the tests only look for them again after a round trip.
    m.carriedInts[1] = 0x1234;
    m.carriedInts[2] = 77;
    m.instantExposure = 1;
    payload->setMetadata(m);
    // The planes from the chart through our own conversion.
    ColorConversionJob job;
    // The planes must be allocated by now, because the job writes straight into them using their
    // own strides.
    job.width = width;
    job.height = height;
    job.rgb = const_cast<uint8_t*>(rgb.data());
    job.rgbStride = width * 3;
    job.luma = payload->planes->luma.pixels.data();
    job.lumaStride = payload->planes->luma.stride;
    job.chroma = payload->planes->chroma.pixels.data();
    job.chromaStride = payload->planes->chroma.stride;
    job.order = PixelOrder::RGB;
    job.run();
    return payload;
}

TEST(ImageMetadataRun, DefaultRecordIs630BytesAndRoundTripsBitForBit)
{
    SerializableImage image;
    bv::MemoryBlockBuffer buffer;
    ASSERT_EQ(image.serialize(buffer), 630u);
    const std::vector<uint8_t> bytes = bytesOf(buffer);
    SerializableImage back;
    // The target is spoiled first, so a field that the reader leaves alone cannot pass by still
    // holding its default.
    std::memset(static_cast<void*>(&back.metadata.intrinsics), 0x55, 44);
    back.metadata.timestamp = 3;
    ASSERT_EQ(back.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), 630u);
    uint8_t a[ImageMetadata::kByteSize], b[ImageMetadata::kByteSize];
    // Comparing the bytes of both records covers all stored fields at once and also works for NaN,
    // which never compares equal as a number.
    image.metadata.toBytes(a);
    back.metadata.toBytes(b);
    EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(back.metadata.extraData, nullptr);

    // Without tag 3 (the timestamp, the 10th record at byte 8·4+4·... found by walking) → 0.
    std::vector<uint8_t> noTimestamp;
    size_t position = 0;
    // A record is a 4-byte tag, a 4-byte length and then that many bytes. The condition makes sure
    // a full header is left before it is read.
    while (position + 8 <= bytes.size()) {
        uint32_t tag, length;
        std::memcpy(&tag, &bytes[position], 4);
        std::memcpy(&length, &bytes[position + 4], 4);
        if (tag != kImageTimestampTag)
            noTimestamp.insert(noTimestamp.end(), bytes.begin() + long(position),
                               bytes.begin() + long(position + 8 + length));
        position += 8 + length;
    }
    // The dropped record is an 8-byte header and an 8-byte double.
    ASSERT_EQ(noTimestamp.size(), 630u - 16u);
    // A missing timestamp fails the entire run: the reader reports 0 bytes, not the part it
    // managed to read.
    EXPECT_EQ(back.deserialize(ByteBuffer::view(noTimestamp.data(), noTimestamp.size()), 0), 0u);

    // Whatever the damage, the reader must not claim more bytes than it was given.
    kvtest::fuzzReader(bytes, [](const ByteBuffer& input) {
        SerializableImage r;
        EXPECT_LE(r.deserialize(input, 0), input.size());
    });
}

TEST(ColorFrameRun, ChartRoundTripsThroughTheJpegRecord)
{
    auto payload = chartPayload(128, 96, 0);
    bv::MemoryBlockBuffer buffer;
    ASSERT_GT(payload->serialize(buffer), 630u);
    const std::vector<uint8_t> bytes = bytesOf(buffer);
    // The size announced in advance has to match what serialize really writes.
    EXPECT_EQ(payload->serializedSize(), bytes.size());

    auto back = ColorFrameData::create();
    ASSERT_EQ(back->deserializeDecoding(ByteBuffer::view(bytes.data(), bytes.size()), 0),
              bytes.size());
    EXPECT_EQ(back->metadata.intrinsics.width, 128);
    EXPECT_EQ(back->metadata.carriedInts[2], 77);
    // Only the low byte of this value is compared, 0x34 out of 0x1234.
    EXPECT_EQ(back->metadata.carriedInts[1] & 0xFF, 0x34);
    EXPECT_EQ(back->metadata.instantExposure, 1);
    ASSERT_EQ(back->planes->luma.width, 128);
    // These matrices only wrap the plane memory, with no copy, and assume rows of exactly 128
    // bytes.
    const cv::Mat original(96, 128, CV_8U, payload->planes->luma.pixels.data());
    const cv::Mat decoded(96, 128, CV_8U, back->planes->luma.pixels.data());
    // JPEG is lossy, so equality cannot be asked for. 35 dB means a mean squared error of at most
    // about 20.6 on the 0 to 255 scale.
    EXPECT_GT(cv::PSNR(original, decoded), 35.0);
    // Interleaved chroma viewed as single bytes: 48 rows of 64 pairs.
    const cv::Mat originalChroma(48, 128, CV_8U, payload->planes->chroma.pixels.data());
    const cv::Mat decodedChroma(48, 128, CV_8U, back->planes->chroma.pixels.data());
    EXPECT_GT(cv::PSNR(originalChroma, decodedChroma), 35.0);

    // Without decoding, the JPEG record and what follows stay unread.
    auto undecoded = ColorFrameData::create();
    const uint64_t read = undecoded->deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0);
    EXPECT_LT(read, bytes.size());
    EXPECT_DOUBLE_EQ(undecoded->metadata.timestamp, 4.25);
    EXPECT_EQ(undecoded->planes->luma.width, 0);
}

TEST(ColorFrameRun, GreyCameraComesBackWithNeutralChroma)
{
    // Kind 2 is treated as a grey camera. The chart gives the source coloured chroma, so the 0x80
    // expected below cannot simply be the input coming back.
    auto payload = chartPayload(64, 48, 2);
    bv::MemoryBlockBuffer buffer;
    payload->serialize(buffer);
    const std::vector<uint8_t> bytes = bytesOf(buffer);
    auto back = ColorFrameData::create();
    back->deserializeDecoding(ByteBuffer::view(bytes.data(), bytes.size()), 0);
    ASSERT_EQ(back->planes->chroma.pixels.size(), 32u * 24u * 2u);
    for (uint64_t i = 0; i < back->planes->chroma.pixels.size(); ++i)
        ASSERT_EQ(back->planes->chroma.pixels.data()[i], 0x80);
    const cv::Mat original(48, 64, CV_8U, payload->planes->luma.pixels.data());
    const cv::Mat decoded(48, 64, CV_8U, back->planes->luma.pixels.data());
    EXPECT_GT(cv::PSNR(original, decoded), 35.0);
}

TEST(ColorFrameRun, RunsWithoutAUsableJpegRecord)
{
    auto payload = chartPayload(32, 16, 0);
    bv::MemoryBlockBuffer buffer;
    // Mode 1 writes no JPEG record, which is what the decoding reader stumbles over below.
    payload->serializeWithMode(buffer, 1);
    const std::vector<uint8_t> bytes = bytesOf(buffer);
    // Each record has an 8-byte header, so the payloads are 1, 1 and 4 bytes and the run is 660
    // bytes long.
    EXPECT_EQ(bytes.size(), 630u + 9 + 9 + 12); // tags 28, 29 and 30 follow the plain run

    auto withContext = ColorFrameData::create();
    // The message is written before the exception leaves the reader, so capturing has to start
    // ahead of the call and end after it.
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                withContext->deserializeDecoding(ByteBuffer::view(bytes.data(), bytes.size()), 0);
            } catch (const bv::exception& e) {
                EXPECT_STREQ(e.what(), "Exception");
                // Thrown again so that the surrounding EXPECT_THROW still sees it once the text
                // has been checked.
                throw;
            }
        },
        bv::exception);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: only JPEG is supported when deserialzing in Windows, you are trying "
                       "to use another mode ! Throwing an exception"),
              std::string::npos);
    EXPECT_DOUBLE_EQ(withContext->metadata.timestamp, 4.25); // kept what it read

    // Without a decoding context the whole run reads, trailing records included.
    auto plain = ColorFrameData::create();
    EXPECT_EQ(plain->deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
    EXPECT_EQ(plain->metadata.carriedInts[2], 77);

    // A JPEG of another size than the metadata's is refused before the record.
    auto other = chartPayload(64, 48, 0);
    ImageMetadata lie = other->metadata;
    // Only the metadata claims a width of 32; the planes, and with them the JPEG, remain 64 x 48.
    lie.intrinsics.width = 32;
    bv::MemoryBlockBuffer lying;
    other->setMetadata(lie);
    other->serialize(lying);
    const std::vector<uint8_t> lyingBytes = bytesOf(lying);
    auto refused = ColorFrameData::create();
    const uint64_t consumed =
        refused->deserializeDecoding(ByteBuffer::view(lyingBytes.data(), lyingBytes.size()), 0);
    EXPECT_LT(consumed, lyingBytes.size());
    EXPECT_EQ(refused->planes->luma.pixels.size(), 0u);

    // A spare record 31 after the trailing records is stepped over.
    std::vector<uint8_t> withSpare = bytes;
    // Tag 31, length 4 and one zero word as the payload, 12 bytes in total.
    const uint32_t spare[3] = {31, 4, 0};
    withSpare.insert(withSpare.end(), reinterpret_cast<const uint8_t*>(spare),
                     reinterpret_cast<const uint8_t*>(spare) + 12);
    auto spareReader = ColorFrameData::create();
    EXPECT_EQ(spareReader->deserialize(ByteBuffer::view(withSpare.data(), withSpare.size()), 0),
              withSpare.size());
}

TEST(ColorFrameRun, DamagedRunsNeverCrash)
{
    auto payload = chartPayload(32, 16, 0);
    bv::MemoryBlockBuffer buffer;
    payload->serialize(buffer);
    kvtest::fuzzReader(bytesOf(buffer), [](const ByteBuffer& input) {
        auto frame = ColorFrameData::create();
        // Only the library's own exception is an accepted outcome; any other type escapes the
        // catch and fails the test.
        try {
            EXPECT_LE(frame->deserializeDecoding(input, 0), input.size());
        } catch (const bv::exception&) {
            // A run without its JPEG record.
        }
        // Checked after success and failure alike: the planes must still exist, and the buffer
        // must cover the height and stride they state.
        const CameraImage& luma = frame->planes->luma;
        EXPECT_GE(luma.pixels.size(), uint64_t(luma.height) * uint64_t(luma.stride));
    }, 200, 50);
}

} // namespace
