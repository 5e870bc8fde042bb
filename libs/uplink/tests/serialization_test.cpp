/*
 * Pins down the byte format of the archive layer, from primitives, strings and enums up to whole
 * messages, and the lines the logger emits. Small Serializable wrappers drive a single archive
 * operation through the same pack and unpack helpers that real messages use. Expected bytes are
 * spelled out or built by hand, so an error made alike in writer and reader cannot cancel itself
 * out. Failing reads are checked for what they leave in the target as well as for their result.
 */
#include "uplink_test_helpers.h"

#include <uplink/messages.h>
#include <uplink/motion.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace uplink;
using namespace uplinktest;

// Packs one primitive through the typed archive operation.
template <typename T>
Bytes packPrimitive(T value)
{
    // The stream appends to this local vector, which is complete once archive returns. EXPECT is
    // used because the ASSERT macros return without a value and do not compile in a function that
    // returns one.
    Bytes bytes;
    BufferOutputStream stream(bytes);
    OutputStreamWriter writer(&stream);
    EXPECT_TRUE(writer.archive(value));
    return bytes;
}

TEST(UplinkPrimitives, AreLittleEndianAtTheirWidths)
{
    EXPECT_EQ(packPrimitive(uint32_t(7)), (Bytes{0x07, 0x00, 0x00, 0x00}));
    // As a double, 1.0 has the bits 0x3FF0000000000000, so the two non-zero bytes come last. The
    // float on the next line is 0x3F800000.
    EXPECT_EQ(packPrimitive(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(packPrimitive(1.0f), (Bytes{0, 0, 0x80, 0x3F}));
    EXPECT_EQ(packPrimitive(int16_t(-2)), (Bytes{0xFE, 0xFF}));
    EXPECT_EQ(packPrimitive(uint64_t(0x0102030405060708ull)), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(packPrimitive(int8_t(-1)), (Bytes{0xFF}));
    EXPECT_EQ(packPrimitive(true), (Bytes{0x01}));
    EXPECT_EQ(packPrimitive(false), (Bytes{0x00}));
}

// A value made of one string, to drive archiveString through pack and unpack.
struct Text : Serializable
{
    bool archive(Serializer& s) override { return archiveString(s, text); }
    std::string text;
};

// Builds the stored form of a string by hand: a four-byte length and then the characters, with no
// terminator. A length of 5 gives 9 bytes. It can produce lengths the writer refuses, which the
// reader tests need.
Bytes lengthPrefixed(uint32_t length, char fill)
{
    Bytes bytes = rawBytes(length);
    bytes.insert(bytes.end(), length, uint8_t(fill));
    return bytes;
}

TEST(UplinkStrings, WriterAcceptsBelowTheMaximumAndReaderUpToIt)
{
    struct Case { uint32_t length; bool written; bool read; };
    // The limits differ by one: 65535 characters can be read but not written, while 65534 works
    // both ways and 65536 neither way.
    const Case cases[] = {
        {0, true, true},
        {5, true, true},
        {65534, true, true},
        {65535, false, true},
        {65536, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Text value;
        value.text.assign(c.length, 'x');
        bool ok = false;
        const Bytes bytes = packed(value, &ok);
        EXPECT_EQ(ok, c.written);
        // A failed pack hands back no bytes at all, so not even the length prefix of a refused
        // string remains.
        EXPECT_EQ(bytes, c.written ? lengthPrefixed(c.length, 'x') : Bytes());

        Text read;
        // Preset text shows whether a refused read touches the target; it must keep its old value.
        read.text = "previous";
        EXPECT_EQ(unpackFrom(read, lengthPrefixed(c.length, 'y')), c.read);
        EXPECT_EQ(read.text, c.read ? std::string(c.length, 'y') : std::string("previous"));
    }
}

TEST(UplinkStrings, EmptyIsFourZeroBytesAndLengthsBeyondThePayloadFail)
{
    Text empty;
    EXPECT_EQ(packed(empty), (Bytes{0, 0, 0, 0}));
    Text read;
    read.text = "old";
    ASSERT_TRUE(unpackFrom(read, Bytes{0, 0, 0, 0}));
    EXPECT_EQ(read.text, "");

    // A length that the remaining bytes cannot supply fails before anything is read.
    Bytes truncated = lengthPrefixed(100, 'z');
    // Leaves the four length bytes and 46 characters of the 100 announced.
    truncated.resize(50);
    EXPECT_FALSE(unpackFrom(read, truncated));
}

struct ColorModeValue : Serializable
{
    bool archive(Serializer& s) override { return mode.archive(s); }
    ColorMode mode;
};

TEST(UplinkEnums, OnlyValuesBelowTheCountTravel)
{
    ColorModeValue value;
    // An enum starts out as -1, meaning unset, and cannot be written in that state.
    EXPECT_EQ(value.mode.value, -1);
    // Preset to the opposite of the expected result, so the check fails if packed never stores its
    // outcome.
    bool ok = true;
    EXPECT_TRUE(packed(value, &ok).empty());
    EXPECT_FALSE(ok);

    value.mode = ColorMode_HighResolution;
    EXPECT_EQ(packed(value, &ok), (Bytes{2, 0, 0, 0}));
    EXPECT_TRUE(ok);

    struct Case { uint32_t stored; bool accepted; };
    // Three modes exist, so 2 is the last accepted value and 3 the first refused. 0xFFFFFFFF is
    // the bit pattern of -1, which means an unset mode cannot arrive through the archive either.
    for (const Case& c : {Case{0, true}, Case{2, true}, Case{3, false}, Case{0xFFFFFFFFu, false}}) {
        SCOPED_TRACE(c.stored);
        ColorModeValue read;
        // Starts at 1, a value that no case stores, so a refused read that changed the mode would
        // show.
        read.mode = ColorMode_Normal;
        EXPECT_EQ(unpackFrom(read, rawBytes(c.stored)), c.accepted);
        EXPECT_EQ(read.mode.value, c.accepted ? int32_t(c.stored) : 1);
    }
}

// The chunk functions copy four bytes and move the caller's pointer past them. They apply no range
// check: -1 is fetched here, though the archive path above refuses it. Code that fetches a kind
// this way has to check the range itself.
TEST(UplinkEnums, AsChunksStoreTheirRawValue)
{
    MessageKind kind = MessageKind_CameraFrame;
    uint8_t bytes[4] = {};
    uint8_t* out = bytes;
    kind.storeTo(out);
    EXPECT_EQ(out, bytes + 4);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{11, 0, 0, 0}));
    const uint8_t stored[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t* in = stored;
    kind.fetchFrom(in);
    EXPECT_EQ(kind.value, -1);
    EXPECT_EQ(kind.byteSize(), 4u);
}

TEST(UplinkArchives, AShortStreamKeepsTheMembersBeforeItAndReportsTheMember)
{
    CameraPose written;
    written.rx = 1.f;
    written.ry = 2.f;
    written.rz = 3.f;
    written.tx = 4.f;
    Bytes bytes = packed(written);
    // Ten bytes are two whole floats and two bytes of the third.
    bytes.resize(10); // rx, ry and half of rz

    LogCapture log;
    CameraPose read;
    EXPECT_FALSE(unpackFrom(read, bytes));
    EXPECT_EQ(read.rx, 1.f);
    EXPECT_EQ(read.ry, 2.f);
    // A member that is only partly available keeps its default instead of taking half a value, and
    // archiving stops there, so tx stays 0 although 4 was packed.
    EXPECT_EQ(read.rz, 0.f);
    EXPECT_EQ(read.tx, 0.f);
    EXPECT_EQ(read.timestamp, -1.0);
    // The whole log is compared, so the failure must be reported exactly once, by the member that
    // ran short.
    EXPECT_EQ(log.text(), "UPLINK: ERROR   : cannot archive camera pose rz\n");
}

TEST(UplinkArchives, CountsBeyondThePayloadFailBeforeSizing)
{
    struct Case { const char* name; Bytes payload; };
    const Case cases[] = {
        // A blob that announces 4 GiB of data.
        {"byte vector", concat({Bytes{0}, rawBytes(uint32_t(0xFFFFFFF0u)), Bytes{1, 2, 3}})},
        // An image whose attachment list announces 65535 blobs in a handful of bytes.
        {"counted list", concat({rawBytes(uint16_t(65535)), Bytes{0, 0, 0, 0, 0}})},
    };
    Blob blob;
    EXPECT_FALSE(unpackFrom(blob, cases[0].payload));
    Blobs blobs;
    EXPECT_FALSE(unpackFrom(blobs, cases[1].payload));
    // The list must not have been grown to 65535 entries before the failure was noticed.
    EXPECT_TRUE(blobs.blobs.empty());
}

TEST(UplinkArchives, SizeCalculatorCountsWhatPackWritesForEveryKind)
{
    for (int kind = 0; kind < MessageKind_HowMany; ++kind) {
        SCOPED_TRACE(messageKindName(kind));
        // Filled samples are needed because some default-constructed messages cannot be written; a
        // DeviceMotionEvent, for one, has its accuracy unset.
        std::unique_ptr<Message> message = sampleMessage(kind);
        bool ok = false;
        const Bytes bytes = packed(*message, &ok);
        // A failed pack returns no bytes, which would make the size comparison below meaningless.
        ASSERT_TRUE(ok);
        EXPECT_EQ(serializedSize(*message), int64_t(bytes.size()));

        // And the bytes read back into a message that packs to the same bytes.
        std::unique_ptr<Message> read = createMessage(kind);
        ASSERT_TRUE(unpackFrom(*read, bytes));
        EXPECT_EQ(packed(*read), bytes);
    }
    ColorModeValue invalid;
    // The calculator follows the same rules as the writer and reports -1 for a value that cannot
    // be written, so callers must test for it before using the size.
    EXPECT_EQ(serializedSize(invalid), -1);
}

TEST(UplinkArchives, FixedSizeMatrixIsOneBlockOf144Bytes)
{
    UplinkFixedSizeMatrix6x6f matrix;
    for (int i = 0; i < 36; ++i)
        matrix.values[i] = float(i);
    const Bytes bytes = packed(matrix);
    ASSERT_EQ(bytes.size(), 144u);
    float last;
    // Element 35 starts at 35 * 4 = 140 and is the last of the 36 floats.
    std::memcpy(&last, bytes.data() + 140, 4);
    EXPECT_EQ(last, 35.f);

    LogCapture log;
    UplinkFixedSizeMatrix6x6f read;
    // One byte short is enough to refuse the matrix, since it is read as a block and not float by
    // float.
    EXPECT_FALSE(unpackFrom(read, Bytes(bytes.begin(), bytes.begin() + 143)));
    EXPECT_TRUE(log.contains("cannot archive fixed size matrix"));
}

TEST(UplinkLog, PrefixesEachLevel)
{
    LogCapture log;
    // The level names are padded to equal width so that the colons line up, and the logger adds
    // the newline, which the format string lacks.
    for (int level = 0; level <= 4; ++level)
        uplinkLogf(level, "line %d", level);
    EXPECT_EQ(log.text(),
              "UPLINK: TRACE   : line 0\n"
              "UPLINK: DEBUG   : line 1\n"
              "UPLINK: INFO    : line 2\n"
              "UPLINK: WARNING : line 3\n"
              "UPLINK: ERROR   : line 4\n");
}

} // namespace
