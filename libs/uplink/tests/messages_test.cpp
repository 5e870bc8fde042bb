/*
 * Checks the payload bytes, defaults and text forms of images, camera frames, records and
 * messages. Values are packed to bytes, compared with expected sizes or contents, and unpacked
 * again, at times after a few bytes have been forged or cut off. Refusals are checked through the
 * returned flag and often through the log text gathered by a LogCapture, which has to exist before
 * the call it observes. The fixed offsets used for forging tie these tests to the field order of
 * an image payload.
 */
#include "uplink_test_helpers.h"

#include <uplink/image.h>
#include <uplink/messages.h>
#include <uplink/motion.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using namespace uplink;
using namespace uplinktest;

// The buffer always holds width * height * 3 bytes, so size and pixels agree: 4 x 4 gives 48 bytes
// and 0 x 0 an empty buffer. The repeated 0x42 lets a later check recognise the pixels.
Image rgbImage(int64_t width, int64_t height)
{
    Image image;
    image.format = ImageFormat_RGB;
    image.width = width;
    image.height = height;
    image.setBuffer(Bytes(size_t(width * height * 3), 0x42));
    return image;
}

TEST(UplinkImages, SidesOf4096OrMoreAreRefusedBothWays)
{
    struct Case { int64_t width, height; bool accepted; };
    const Case cases[] = {{4095, 1, true}, {1, 4095, true}, {4096, 1, false}, {1, 4096, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        LogCapture log;
        Image image = rgbImage(c.width, c.height);
        bool ok = false;
        Bytes bytes = packed(image, &ok);
        EXPECT_EQ(ok, c.accepted);
        EXPECT_EQ(log.contains("bad archived image size"), !c.accepted);

        // The same sizes forged into an otherwise valid payload.
        Image small = rgbImage(2, 1);
        // Starts from a payload the reader would accept, so the forged sizes are the sole cause of
        // a refusal. Format, width and height take four bytes each, which puts the sizes at
        // offsets 4 and 8. The six pixel bytes stay as they are, so the accepted 4095 x 1 case
        // also shows that the reader does not compare the buffer length with the sizes.
        bytes = packed(small);
        const uint32_t w = uint32_t(c.width), h = uint32_t(c.height);
        std::memcpy(bytes.data() + 4, &w, 4);
        std::memcpy(bytes.data() + 8, &h, 4);
        // Packing a refused size has already logged the same text, so without clearing the check
        // below would pass even if the reader logged nothing.
        log.clear();
        Image read;
        EXPECT_EQ(unpackFrom(read, bytes), c.accepted);
        EXPECT_EQ(log.contains("bad archived image size"), !c.accepted);
    }
}

TEST(UplinkImages, AnEmptyImageCarriesNoBufferEvenWhenItHoldsOne)
{
    Image image = rgbImage(0, 0);
    // Sixteen bytes are attached although both sides are zero; the sizes, not the buffer, decide
    // whether pixels are written.
    image.setBuffer(Bytes(16, 1));
    const Bytes bytes = packed(image);
    Image header; // format, two sizes, camera info and an empty attachment list
    header.format = ImageFormat_RGB;
    EXPECT_EQ(bytes, packed(header));
    // The final 2 is the 16-bit count of the empty attachment list. Nothing is added for a buffer,
    // not even a zero length.
    EXPECT_EQ(bytes.size(), 4u + 4 + 4 + uint64_t(serializedSize(header.cameraInfo)) + 2);

    // The target starts with 27 bytes of pixels, so the checks below fail if reading an empty
    // image leaves the old size or buffer in place.
    Image read = rgbImage(3, 3);
    ASSERT_TRUE(unpackFrom(read, bytes));
    EXPECT_EQ(read.width, 0);
    EXPECT_EQ(read.dataSize, 0u);
    EXPECT_EQ(read.data, nullptr);
}

TEST(UplinkImages, ABufferLongerThanThePayloadIsRefusedBeforeAllocation)
{
    Image image = rgbImage(4, 4);
    Bytes bytes = packed(image);
    // The buffer size sits right before the 48 pixel bytes; claim far more than is left.
    const uint32_t forged = 0x7FFFFFFF;
    // 48 is 4 * 4 * 3, and the 4 before it is the width of the length field. The forged length is
    // 2147483647, so a reader that allocated before comparing it with the remaining bytes would
    // ask for about 2 GiB.
    std::memcpy(bytes.data() + bytes.size() - 48 - 4, &forged, 4);
    LogCapture log;
    Image read;
    EXPECT_FALSE(unpackFrom(read, bytes));
    EXPECT_TRUE(log.contains("cannot read image buffer data"));
}

TEST(UplinkImages, CopiesShareTheBufferAndSwapsExchangeEverything)
{
    Image a = rgbImage(2, 2);
    a.sessionId = 4;
    Image copy = a;
    EXPECT_EQ(copy.data, a.data);
    // Dropping the first owner makes the next read depend on the copy's own share of the buffer.
    a.reset();
    EXPECT_EQ(copy.data[0], 0x42); // still alive through the copy

    Image b;
    // The default-constructed side matters too: its null data and session id of -1 must end up in
    // the other image.
    b.swapWith(copy);
    EXPECT_EQ(b.width, 2);
    EXPECT_EQ(b.sessionId, 4);
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.sessionId, -1);
}

TEST(UplinkCameraFrames, AMissingColourImageIsAnEmptyImage)
{
    CameraFrame frame;
    frame.depth.format = ImageFormat_Shifts;
    frame.depth.width = 2;
    frame.depth.height = 1;
    // Two 16-bit shifts, 1 and 2, low byte first: two bytes for each of the 2 x 1 pixels.
    frame.depth.setBuffer(Bytes{1, 0, 2, 0});
    const Bytes bytes = packed(frame);
    Image empty;
    const Bytes depthBytes = packed(frame.depth);
    // A frame is the depth image followed directly by the colour image, with no marker for a
    // missing one. The empty image's header still has to be written, or the reader would run out
    // of bytes.
    EXPECT_EQ(bytes, concat({depthBytes, packed(empty)}));

    LogCapture log;
    CameraFrame read;
    // Keeps the whole depth image and three bytes of the colour image. That ends inside its
    // four-byte format field, so the failure must be reported for colour and not for depth.
    EXPECT_FALSE(unpackFrom(read, Bytes(bytes.begin(), bytes.begin() + ptrdiff_t(depthBytes.size()) + 3)));
    EXPECT_TRUE(log.contains("Cannot read RGBD frame color"));
}

TEST(UplinkRecords, DefaultsMatchTheProtocol)
{
    CameraCalibration calibration;
    const Bytes bytes = packed(calibration);
    ASSERT_EQ(bytes.size(), 64u);
    // The 64 bytes are 16 floats, each the lowest finite float until it is set.
    for (size_t i = 0; i < 16; ++i) {
        float value;
        std::memcpy(&value, bytes.data() + 4 * i, 4);
        EXPECT_EQ(value, -3.4028235e38f);
    }
    CameraCalibration read;
    // Makes the target differ from the defaults, so the equality below proves that reading
    // overwrote it.
    read.fx = 1.f;
    ASSERT_TRUE(unpackFrom(read, bytes));
    EXPECT_TRUE(read == CameraCalibration());
    EXPECT_FALSE(read.isValid());

    CameraInfo info;
    // NaN compares unequal to itself, so an equality check could never pass here.
    EXPECT_TRUE(std::isnan(info.planePixelSize));
    EXPECT_EQ(info.pixelSizeFactor, -1);
    CameraPose pose;
    EXPECT_EQ(pose.statusCode, 1);
    EXPECT_EQ(serializedSize(pose), 6 * 4 + 144 + 4 + 8);
    SessionSetupReply reply;
    EXPECT_EQ(reply.remoteSessionId, 0xFFFFFFFFu);
    EXPECT_EQ(reply.status.value, 1);
    EXPECT_EQ(serializedSize(*sampleMessage(MessageKind_DeviceMotionEvent)), 8 + 13 * 8 + 4 * 3 * 8 + 4);
    // A magnetic field accuracy left at -1 cannot be written.
    EXPECT_EQ(serializedSize(*createMessage(MessageKind_DeviceMotionEvent)), -1);
}

TEST(UplinkMessages, SmallPayloadsAndTexts)
{
    KeepAlive keepAlive;
    EXPECT_TRUE(packed(keepAlive).empty());
    VersionInfo version(1, 2);
    EXPECT_EQ(packed(version), (Bytes{0x01, 0x02}));
    EXPECT_EQ(version.toString(), "1.2");

    // The explicit length of 4 takes in both bytes after "go". One is a control character and the
    // other lies outside ASCII, and each shows up as a question mark.
    CustomCommand command(std::string("go\x01\xE9", 4));
    EXPECT_EQ(command.toString(), "go??");
    EXPECT_EQ(CustomCommand(std::string(300, 'a')).toString().size(), 256u);

    ColorCaptureRequest request;
    request.timestamp = 1.5;
    EXPECT_EQ(request.toString(), "ColorCaptureRequest { timestamp: 1.500000 }");
    EXPECT_EQ(CameraFrame().toString(), "<CameraFrame>");
    // A kind outside the known range yields an empty string. Null would not do, since building a
    // std::string from it is undefined.
    EXPECT_EQ(std::string(messageKindName(15)), "");
    EXPECT_EQ(std::string(messageKindName(-1)), "");
}

TEST(UplinkMessages, AReplyWithAnUnknownStatusFailsSilently)
{
    const Bytes bytes = concat({rawBytes(uint32_t(3)), rawBytes(uint32_t(2)), rawBytes(uint32_t(0))});
    LogCapture log;
    SessionSetupReply reply;
    EXPECT_FALSE(unpackFrom(reply, bytes));
    // Unlike a bad image size, a refused status must leave no log line, so the return value is the
    // caller's only sign.
    EXPECT_EQ(log.text(), "");
}

TEST(UplinkMessages, ClonesKeepContentAndSession)
{
    for (int kind = 0; kind < MessageKind_HowMany; ++kind) {
        SCOPED_TRACE(messageKindName(kind));
        std::unique_ptr<Message> message = sampleMessage(kind);
        std::unique_ptr<Message> clone(message->clone());
        EXPECT_EQ(clone->kind(), kind);
        // The session id is not part of the packed payload, as the empty KeepAlive payload shows,
        // so comparing bytes would miss a clone that lost it.
        EXPECT_EQ(clone->sessionId, 7);
        EXPECT_EQ(packed(*clone), packed(*message));
    }
}

} // namespace
