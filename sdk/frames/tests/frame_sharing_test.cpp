// Shared-memory blocks of colour and depth frames.

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"

#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Writes colour and depth frames into byte blocks and reads them back, checking sizes, pixel
// values and the handling of damaged input. Builders make frames whose pixels can be computed by
// hand. A round trip calls serializeToSharedMemory with a null block to learn the size, then
// writes, then reads with copied or, for colour, borrowed pixels. The expected numbers follow from
// the records: an 8-byte header and metadata, then another header, 12 bytes and the pixels, which
// start at byte 404 for colour and 604 for depth.
KV::Intrinsics vga() { return KV::Intrinsics(640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0); }

KV::ColorFrame colourFrame(const KV::Intrinsics& in, uint8_t cameraKind)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(in.width, in.height);
    // Values wrap modulo 256. Pixel 5 is 35, which differs from the 201 that the borrowing test
    // writes there.
    for (uint64_t i = 0; i < payload->planes->luma.pixels.size(); ++i)
        payload->planes->luma.pixels.data()[i] = uint8_t(i * 7);
    // 60 differs from the 0x80 expected after a read, so chroma carried over from the source would
    // be noticed.
    std::memset(payload->planes->chroma.pixels.data(), 60, payload->planes->chroma.pixels.size());
    ImageMetadata m;
    m.intrinsics = in;
    m.cameraKind = cameraKind;
    m.timestamp = 2.5;
    payload->setMetadata(m);
    return KV::ColorFrame(new KV::ColorFrame::That(payload));
}

KV::DepthFrame depthFrame(const KV::Intrinsics& in)
{
    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata.recordedIntrinsics = in;
    payload->metadata.recordedTimestamp = 8.0;
    payload->metadata.depthSource = 3;
    payload->millimeterImage.allocate(in.width, in.height);
    // Pixel (x, y) holds 1000 + x + y, so (5, 7) must read back as 1012 and (0, 0) as 1000.
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            payload->millimeterImage.row(y)[x] = float(1000 + x + y);
    return KV::DepthFrame(new KV::DepthFrame::That(payload));
}

TEST(FrameSharing, RequiredSizes)
{
    const KV::ColorFrame colour = colourFrame(vga(), 0);
    // A null block of size 0 asks for the required size: 640 * 480 luma bytes plus 404 make
    // 307604, which leaves no room for chroma.
    EXPECT_EQ(colour.serializeToSharedMemory(nullptr, 0, KV::OwnImage), 307604u);
    // This frame has no rectification attached, so asking for it adds no bytes.
    EXPECT_EQ(colour.serializeToSharedMemory(nullptr, 0, KV::OwnImageWithRectification), 307604u);
    const KV::DepthFrame depth = depthFrame(vga());
    // Depth takes four bytes a pixel: 640 * 480 * 4 + 604 = 1229404.
    EXPECT_EQ(depth.serializeToSharedMemory(nullptr, 0, KV::OwnImage), 1229404u);
    // A block one byte short receives nothing.
    std::vector<uint8_t> small(307603, 0xEE);
    EXPECT_EQ(colour.serializeToSharedMemory(small.data(), small.size(), KV::OwnImage), 0u);
    EXPECT_EQ(small[0], 0xEE);
    std::vector<uint8_t> smallDepth(1229403, 0xEE);
    EXPECT_EQ(depth.serializeToSharedMemory(smallDepth.data(), smallDepth.size(), KV::OwnImage), 0u);
}

TEST(FrameSharing, ColourCopyAndBorrow)
{
    for (const uint8_t kind : {uint8_t(0), uint8_t(2)}) {
        SCOPED_TRACE(int(kind));
        const KV::ColorFrame source = colourFrame(KV::Intrinsics(64, 48, 50, 50, 32, 24, 0, 0, 0, 0, 0), kind);
        const uint64_t size = source.serializeToSharedMemory(nullptr, 0, KV::OwnImage);
        // The 16 spare bytes show that writing and reading return the bytes used and not the size
        // of the block.
        std::vector<uint8_t> block(size + 16);
        ASSERT_EQ(source.serializeToSharedMemory(block.data(), block.size(), KV::OwnImage), size);

        KV::ColorFrame copied;
        ASSERT_EQ(copied.deserializeFromSharedMemory(block.data(), block.size(), KV::CopyPixels), size);
        ASSERT_TRUE(copied.isValid());
        // Compares 64 * 48 bytes in one run, which relies on luma rows without padding in both
        // frames.
        EXPECT_EQ(std::memcmp(copied.yData(), source.yData(), 64 * 48), 0);
        EXPECT_DOUBLE_EQ(copied.presentationTimestamp(), 2.5);
        // The block carries no chroma, so a copied frame gets 0x80, the neutral value that shows
        // the image as grey.
        for (uint64_t i = 0; i < copied.cbcrSize(); ++i)
            ASSERT_EQ(copied.cbcrData()[i], 0x80);

        KV::ColorFrame borrowed;
        ASSERT_EQ(borrowed.deserializeFromSharedMemory(block.data(), block.size(), KV::BorrowPixels),
                  size);
        const uint8_t* pixels = borrowed.yData();
        // Borrowed pixels point into the block itself: 8 + 376 for the metadata record, 8 for the
        // next header and 12 before the pixels make 404. The block must therefore stay alive while
        // the frame's pixels are in use.
        ASSERT_EQ(pixels, block.data() + 404);
        block[404 + 5] = 201; // a later change of the block shows through
        EXPECT_EQ(borrowed.yData()[5], 201);
        EXPECT_NE(copied.yData()[5], 201);
    }
}

TEST(FrameSharing, ColourRectificationTravels)
{
    KV::ColorFrame source = colourFrame(KV::Intrinsics(16, 8, 10, 10, 8, 4, 0, 0, 0, 0, 0), 0);
    auto data = std::make_shared<RectificationData>();
    // fx is 9 here and 10 in the frame's own intrinsics, so the 9 read back at the end must have
    // come from the rectification record.
    data->rectifiedIntrinsics = KV::Intrinsics(16, 8, 9, 9, 8, 4, 0, 0, 0, 0, 0);
    data->meshPositions = {{0, 0}, {1, 0}, {0, 1}};
    data->meshTexCoords = {{0, 0}, {1, 0}, {0, 1}};
    data->meshIndices = {0, 1, 2};
    source.that()->payload->rectification = std::make_shared<RectificationInfo>();
    source.that()->payload->rectification->data = data;
    const uint64_t size = source.serializeToSharedMemory(nullptr, 0, KV::OwnImageWithRectification);
    // 404 bytes before the pixels, 16 * 8 = 128 luma bytes, an 8-byte record header and the
    // rectification itself.
    EXPECT_EQ(size, 404u + 128u + 8u + data->serializedSize());
    std::vector<uint8_t> block(size);
    ASSERT_EQ(source.serializeToSharedMemory(block.data(), size, KV::OwnImageWithRectification), size);
    KV::ColorFrame back;
    ASSERT_EQ(back.deserializeFromSharedMemory(block.data(), size, KV::CopyPixels), size);
    EXPECT_FLOAT_EQ(back.rectifiedIntrinsics().fx, 9.0f);
}

TEST(FrameSharing, DepthRoundTripAndShortBlocks)
{
    const KV::DepthFrame source = depthFrame(KV::Intrinsics(32, 24, 30, 30, 16, 12, 0, 0, 0, 0, 0));
    const uint64_t size = source.serializeToSharedMemory(nullptr, 0, KV::OwnImage);
    std::vector<uint8_t> block(size);
    ASSERT_EQ(source.serializeToSharedMemory(block.data(), size, KV::OwnImage), size);
    KV::DepthFrame back;
    ASSERT_EQ(back.deserializeFromSharedMemory(block.data(), size, KV::CopyPixels), size);
    ASSERT_TRUE(back.isValid());
    EXPECT_EQ(back(5, 7), 1012.0f);
    EXPECT_DOUBLE_EQ(back.timestamp(), 8.0);
    block[604] ^= 0x40; // the copy does not follow the block
    EXPECT_EQ(back(0, 0), 1000.0f);

    // Ending after record 1: the metadata's size, and no millimetres, since no pixels came.
    KV::DepthFrame cut;
    // 584 is an 8-byte header plus 576 bytes of metadata. Ending on a record boundary is no error:
    // the read returns the bytes it consumed, and the width is known although the pixels are not.
    EXPECT_EQ(cut.deserializeFromSharedMemory(block.data(), 584, KV::CopyPixels), 584u);
    EXPECT_EQ(cut.width(), 32);
    EXPECT_EQ(cut.depthInMillimeters(), nullptr);
    // A block whose first tag is not the depth metadata's.
    std::vector<uint8_t> wrong = block;
    wrong[0] = 1;
    KV::DepthFrame refused;
    EXPECT_EQ(refused.deserializeFromSharedMemory(wrong.data(), wrong.size(), KV::CopyPixels), 0u);
}

TEST(FrameSharing, ColourFirstTagTwoAndLyingRecords)
{
    const KV::ColorFrame source = colourFrame(KV::Intrinsics(16, 8, 10, 10, 8, 4, 0, 0, 0, 0, 0), 0);
    const uint64_t size = source.serializeToSharedMemory(nullptr, 0, KV::OwnImage);
    std::vector<uint8_t> block(size);
    source.serializeToSharedMemory(block.data(), size, KV::OwnImage);

    std::vector<uint8_t> firstTagTwo = block;
    firstTagTwo[0] = 2;
    // This handle starts out sharing the source's payload, so the test also shows that a failed
    // read empties a handle that was valid before.
    KV::ColorFrame frame = source;
    EXPECT_EQ(frame.deserializeFromSharedMemory(firstTagTwo.data(), size, KV::CopyPixels), 0u);
    EXPECT_FALSE(frame.isValid());
    EXPECT_TRUE(source.isValid()); // the old payload lives on in the other handle

    // A stride below the width, or metadata claiming a larger image than the pixel record
    // holds: the frame gets the metadata but no pixels, copied or lent.
    std::vector<uint8_t> narrow = block;
    // The image is 16 wide, so a stride of 4 cannot hold a row. The offset passes the first record
    // (8 + 376) and the pixel record's 8-byte header.
    const uint32_t stride = 4;
    std::memcpy(&narrow[8 + 376 + 8], &stride, 4);
    std::vector<uint8_t> tall = block;
    // 16 * 64 = 1024 bytes would be needed where the pixel record holds 16 * 8 = 128. The height
    // sits 4 bytes into the metadata, after the record header.
    const int32_t height = 64;
    std::memcpy(&tall[8 + 4], &height, 4);
    for (const std::vector<uint8_t>* damaged : {&narrow, &tall})
        for (KV::Ownership ownership : {KV::CopyPixels, KV::BorrowPixels}) {
            KV::ColorFrame read;
            // The full size is still returned, so a caller has to look at yData() to learn whether
            // pixels arrived; the count does not tell.
            EXPECT_EQ(read.deserializeFromSharedMemory(const_cast<uint8_t*>(damaged->data()), size,
                                                       ownership),
                      size);
            EXPECT_EQ(read.yData(), nullptr);
            EXPECT_EQ(read.ySize(), 0u);
        }
}

TEST(FrameSharing, DamagedBlocksNeverCrash)
{
    const KV::ColorFrame colour = colourFrame(KV::Intrinsics(16, 8, 10, 10, 8, 4, 0, 0, 0, 0, 0), 0);
    std::vector<uint8_t> colourBlock(colour.serializeToSharedMemory(nullptr, 0, KV::OwnImage));
    colour.serializeToSharedMemory(colourBlock.data(), colourBlock.size(), KV::OwnImage);
    kvtest::fuzzReader(colourBlock, [](const ByteBuffer& input) {
        for (KV::Ownership ownership : {KV::CopyPixels, KV::BorrowPixels}) {
            KV::ColorFrame frame;
            EXPECT_LE(frame.deserializeFromSharedMemory(const_cast<uint8_t*>(input.data()),
                                                        input.size(), ownership),
                      input.size());
            if (frame.yData()) {
                // volatile keeps the compiler from dropping the loop, so each byte the frame
                // claims to hold is really read and an overstated ySize() would touch memory
                // outside the pixels.
                volatile uint8_t sum = 0;
                for (uint64_t i = 0; i < frame.ySize(); ++i)
                    sum = uint8_t(sum + frame.yData()[i]);
            }
        }
    });

    const KV::DepthFrame depth = depthFrame(KV::Intrinsics(8, 6, 10, 10, 4, 3, 0, 0, 0, 0, 0));
    std::vector<uint8_t> depthBlock(depth.serializeToSharedMemory(nullptr, 0, KV::OwnImage));
    depth.serializeToSharedMemory(depthBlock.data(), depthBlock.size(), KV::OwnImage);
    kvtest::fuzzReader(depthBlock, [](const ByteBuffer& input) {
        KV::DepthFrame frame;
        EXPECT_LE(frame.deserializeFromSharedMemory(input.data(), input.size(), KV::CopyPixels),
                  input.size());
        if (const float* mm = frame.depthInMillimeters()) {
            volatile float sum = 0;
            // Reads width * height floats, so metadata claiming more than was copied would show up
            // as a read past the image.
            for (int i = 0; i < frame.width() * frame.height(); ++i)
                sum = sum + mm[i];
        }
    });
}

} // namespace
