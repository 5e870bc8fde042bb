/*
 * Pins the tagged-record format down to its bytes: a four-byte tag, a four-byte length and the
 * payload, low byte first. Sample writes its fields through SerializerHelper into a sink and reads
 * them back through TaggedRecordReader, and both directions must use the same field order because
 * the reader looks only at the next record. A failure sticks to the sink or reader, so Sample
 * checks for it once at the end and reports it as 0 bytes. The tests compare with golden bytes,
 * then try patches, damaged records and sinks that cannot take data.
 */
#include "base/serialization/FileBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"
#include "base/serialization/TypedSerializer.h"

#include "serialization_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// These numbers are written as the tags, so renumbering them changes the stored format and breaks
// the golden bytes.
enum class SampleTag : uint32_t { Id = 0, Name = 1, Weights = 2, Flag = 3, Child = 4, Scale = 5 };

// A hand-written object in the house pattern: a required id, a name, a raw array, a one-byte
// flag, a nested object and an optional scale left out while it is NaN.
struct Sample : bv::Serializable {
    int32_t id = -1;
    std::string name;
    std::vector<float> weights;
    bool flag = false;
    PodSerializer<int64_t> child;
    float scale = std::numeric_limits<float>::quiet_NaN();

    uint64_t serializedSize() const override
    {
        // Each 8 is a record header. For makeSample the sum is 12 + 10 + 16 + 9 + 24 + 12 = 83; it
        // must follow serialize field by field, including the optional scale.
        return 8 + 4 + 8 + name.size() + 8 + 4 * weights.size() + 8 + 1 + 8 +
               child.serializedSize() + (std::isnan(scale) ? 0 : 8 + 4);
    }

    uint64_t serialize(bv::SerializationBuffer& buffer) const override
    {
        bv::SerializerHelper<SampleTag> out(buffer);
        // The sink may already hold other data, so the result is the distance from here and not
        // the final position.
        const uint64_t start = out.position();
        out.reserveMore(serializedSize());
        out.writeValue(SampleTag::Id, id);
        out.writeString(SampleTag::Name, name);
        out.writeArray(SampleTag::Weights, weights.data(), weights.size());
        out.writeValue(SampleTag::Flag, flag);
        out.writeObject(SampleTag::Child, child);
        if (!std::isnan(scale))
            out.writeValue(SampleTag::Scale, scale);
        // One check covers the writes above, since a failed sink stays failed.
        return buffer.failed() ? 0 : out.position() - start;
    }

    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        TaggedRecordReader in(source, offset);
        // Without the id nothing else is read and the object stays as it was. After a later
        // failure the fields read so far keep their new values.
        if (!in.readValue(SampleTag::Id, id))
            return 0;
        // The results of the optional reads are ignored: an absent record leaves the field as it
        // is, and a damaged one is caught by failed() at the end.
        in.readString(SampleTag::Name, name);
        in.readArray(SampleTag::Weights, weights);
        in.readValue(SampleTag::Flag, flag);
        in.readRecord(SampleTag::Child, child, true);
        in.readValue(SampleTag::Scale, scale);
        // The reader's position counts from the start of the source, so the offset is taken off to
        // give the bytes consumed.
        return in.failed() ? 0 : in.position() - offset;
    }
};

// Writes nothing at all.
struct Silent : bv::Serializable {
    uint64_t serialize(bv::SerializationBuffer&) const override { return 0; }
    uint64_t deserialize(const ByteBuffer&, uint64_t) override { return 0; }
    uint64_t serializedSize() const override { return 0; }
};

Sample makeSample()
{
    Sample sample;
    sample.id = 7;
    sample.name = "ab";
    sample.weights = {1.0f, -2.0f};
    sample.flag = true;
    // Eight different bytes, so a wrong byte order cannot go unnoticed; they appear in the golden
    // text as 08 down to 01.
    sample.child.setValue(0x0102030405060708);
    sample.scale = 0.5f;
    return sample;
}

// The child's length, hex 10, is 16: the nested value is itself a record, with an 8-byte header
// and 8 bytes of payload.
const char* const kSampleGolden =
    "00000000 04000000 07000000"                          // id 7
    "01000000 02000000 6162"                              // "ab"
    "02000000 08000000 0000803f 000000c0"                 // 1.0f, -2.0f
    "03000000 01000000 01"                                // true
    "04000000 10000000 00000000 08000000 0807060504030201" // nested int64
    "05000000 04000000 0000003f";                         // 0.5f

// The process id keeps test processes running at the same time from sharing a file.
std::string scratchPath(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    return std::string(root ? root : "/tmp") + "/tagged_" + std::to_string(getpid()) + "_" + name;
}

} // namespace

TEST(TaggedRecordTest, HandWrittenObjectHasTheGoldenLayoutAndReadsBack)
{
    const Sample sample = makeSample();
    uint64_t written = 0;
    const Bytes bytes = serializeToBytes(sample, &written);
    EXPECT_EQ(bytes, hexBytes(kSampleGolden));
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(sample.serializedSize(), bytes.size());

    Sample read;
    EXPECT_EQ(read.deserialize(viewOf(bytes), 0), bytes.size());
    EXPECT_EQ(read.id, 7);
    EXPECT_EQ(read.name, "ab");
    EXPECT_EQ(read.weights, sample.weights);
    EXPECT_TRUE(read.flag);
    EXPECT_EQ(read.child.value(), 0x0102030405060708);
    EXPECT_EQ(read.scale, 0.5f);

    // Left out while unset, and unset again on reading.
    Sample unset = makeSample();
    unset.scale = std::numeric_limits<float>::quiet_NaN();
    const Bytes shorter = serializeToBytes(unset);
    // The missing record is an 8-byte header and a 4-byte float.
    EXPECT_EQ(shorter.size(), bytes.size() - 12);
    Sample readUnset;
    EXPECT_EQ(readUnset.deserialize(viewOf(shorter), 0), shorter.size());
    // It is NaN because a new Sample starts that way and an absent record changes nothing; reading
    // into a used object would keep its old scale.
    EXPECT_TRUE(std::isnan(readUnset.scale));
}

TEST(TaggedRecordTest, WriteBackAppendsOrPatches)
{
    // The distance counts back from the end of the data, and the position afterwards is again the
    // end. In the last case 6 - 1 = 5, so x replaces F and the data grows to 8 bytes.
    struct Case {
        const char* name;
        const char* bytes;
        uint64_t distance;
        const char* expected;
        uint64_t position;
    };
    const Case cases[] = {
        {"append", "xy", 0, "ABCDEFxy", 8},
        {"patch at the start", "xy", 6, "xyCDEF", 6},
        {"patch ending at the end", "xy", 2, "ABCDxy", 6},
        {"run past the end", "xyz", 1, "ABCDExyz", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::MemoryBlockBuffer sink;
        ASSERT_TRUE(sink.writeBack("ABCDEF", 6, 0));
        ASSERT_TRUE(sink.writeBack(c.bytes, std::strlen(c.bytes), c.distance));
        EXPECT_EQ(sink.position(), c.position);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sink.data()), sink.block().size()),
                  c.expected);
    }

    // A patch before the start of the data fails the sink for good.
    bv::MemoryBlockBuffer sink;
    ASSERT_TRUE(sink.writeBack("AB", 2, 0));
    // With two bytes present, three back would lie one before the start.
    EXPECT_FALSE(sink.writeBack("xyz", 3, 3));
    EXPECT_TRUE(sink.failed());
    // This append would be valid on its own; it is refused because the sink has already failed.
    EXPECT_FALSE(sink.writeBack("C", 1, 0));
    EXPECT_EQ(sink.position(), 2u);
}

TEST(TaggedRecordTest, NestedObjectThatWritesNothingKeepsAnEmptyRecord)
{
    bv::MemoryBlockBuffer sink;
    bv::SerializerHelper<uint32_t> out(sink);
    const Silent silent;
    // False here means that nothing was nested, not that the sink failed: the header stays with a
    // length of 0. Callers that need to know about errors must ask the sink.
    EXPECT_FALSE(out.writeObject(9, silent));
    EXPECT_FALSE(sink.failed());
    EXPECT_EQ(bytesOf(sink.block()), hexBytes("09000000 00000000"));
}

TEST(TaggedRecordTest, BorrowedBlockIsWrittenFromItsStartAndKept)
{
    ByteBuffer block;
    ASSERT_TRUE(block.resize(100, ByteBuffer::kDiscardContents));
    {
        // Borrowing the block empties it, so the 100 bytes of old content do not end up in front
        // of the output.
        bv::MemoryBlockBuffer sink(block);
        EXPECT_FALSE(sink.ownsBlock());
        EXPECT_EQ(block.size(), 0u);
        PodSerializer<int32_t> value(-2);
        EXPECT_EQ(value.serialize(sink), 12u);
        // The block's size already follows the writes while the sink still exists.
        EXPECT_EQ(block.size(), 12u);
    }
    EXPECT_EQ(bytesOf(block), hexBytes("00000000 04000000 feffffff"));
}

TEST(TaggedRecordTest, ReaderMatchesRecordsStrictlyInOrder)
{
    const Bytes bytes = serializeToBytes(makeSample());
    const ByteBuffer view = viewOf(bytes);

    // A record that is not the one expected next is absent: the value is kept, the cursor stays.
    TaggedRecordReader reader(view);
    float scale = 3.0f;
    EXPECT_TRUE(reader.nextTagIs(SampleTag::Id));
    EXPECT_FALSE(reader.readValue(SampleTag::Scale, scale));
    EXPECT_EQ(scale, 3.0f);
    EXPECT_EQ(reader.position(), 0u);
    EXPECT_FALSE(reader.failed());

    // An optional nested record that is absent leaves the reader usable; a required one fails it.
    PodSerializer<int64_t> child;
    EXPECT_FALSE(reader.readRecord(SampleTag::Child, child, false));
    EXPECT_FALSE(reader.failed());
    EXPECT_FALSE(reader.readRecord(SampleTag::Child, child, true));
    EXPECT_TRUE(reader.failed());
    int32_t id = 0;
    // The id is the next record and intact, but a failed reader takes nothing more.
    EXPECT_FALSE(reader.readValue(SampleTag::Id, id));

    // Extra trailing records inside a nested payload are stepped over with the payload.
    const Bytes nested = hexBytes("04000000 1c000000"
                                  "00000000 08000000 0100000000000000"
                                  "07000000 04000000 aaaaaaaa");
    // The outer length, hex 1c, is 28: the child's 16 bytes plus an unknown 12-byte record. The
    // child reads only the first part, yet the outer cursor moves past all 28 and ends at 36.
    TaggedRecordReader outer(viewOf(nested));
    EXPECT_TRUE(outer.readRecord(SampleTag::Child, child, true));
    EXPECT_EQ(child.value(), 1);
    EXPECT_EQ(outer.position(), nested.size());
}

TEST(TaggedRecordTest, DamagedRecordsFailTheReader)
{
    struct Case {
        const char* name;
        const char* bytes;
        bool read;    // the int32 value record was taken
        bool failed;  // the reader failed
    };
    // A whole header with an impossible length is damage, while fewer than eight remaining bytes
    // count as no record, so the last two cases leave the reader usable. In the second case the
    // length of 6 covers the int32 and two extra bytes, which are skipped.
    const Case cases[] = {
        {"exact", "00000000 04000000 05000000", true, false},
        {"longer payload stepped over", "00000000 06000000 05000000 ffff", true, false},
        {"payload one byte past the end", "00000000 05000000 05000000", false, true},
        {"payload shorter than the value", "00000000 02000000 0500", false, true},
        {"length of 2^31 reads as negative", "00000000 00000080 05000000", false, true},
        {"length of all ones", "00000000 ffffffff 05000000", false, true},
        {"header cut short", "00000000 0400", false, false},
        {"nothing", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = hexBytes(c.bytes);
        TaggedRecordReader reader(viewOf(bytes));
        int32_t value = -1;
        EXPECT_EQ(reader.readValue(0, value), c.read);
        EXPECT_EQ(reader.failed(), c.failed);
        EXPECT_EQ(value, c.read ? 5 : -1);
        // A refused value leaves the cursor before its header, whether the record was absent or
        // damaged.
        EXPECT_EQ(reader.position(), c.read ? bytes.size() : 0u);
    }

    // A raw array payload that is not a whole number of elements is damaged.
    const Bytes ragged = hexBytes("02000000 06000000 0000803f 0000");
    // Six payload bytes hold one float and half of another. The whole array is refused and the
    // target keeps its old content.
    TaggedRecordReader reader(viewOf(ragged));
    std::vector<float> weights{9.0f};
    EXPECT_FALSE(reader.readArray(2, weights));
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(weights, std::vector<float>{9.0f});

    // An offset beyond the source fails at once.
    TaggedRecordReader beyond(viewOf(ragged), ragged.size() + 1);
    EXPECT_TRUE(beyond.failed());
    // The offset is 15 in a source of 14 bytes; an unsigned subtraction would wrap round to a huge
    // remainder instead of 0.
    EXPECT_EQ(beyond.remaining(), 0u);
}

TEST(TaggedRecordTest, FileBufferWritesTheSameBytesAsMemory)
{
    const std::string path = scratchPath("sample.bin");
    const Sample sample = makeSample();
    {
        bv::FileBuffer file(path);
        ASSERT_TRUE(file.isOpen());
        EXPECT_EQ(sample.serialize(file), sample.serializedSize());
        EXPECT_EQ(file.position(), sample.serializedSize());
        // The file is closed before it is read back, since buffered bytes may reach it only then.
        EXPECT_TRUE(file.close());
    }
    ByteBuffer read;
    ASSERT_TRUE(readFileToByteBuffer(path, read));
    EXPECT_EQ(bytesOf(read), hexBytes(kSampleGolden));
    std::remove(path.c_str());
}

TEST(TaggedRecordTest, FileBufferReportsFailedOpenAndWrite)
{
    const Sample sample = makeSample();
    // Opening a file for writing does not create its parent folder, so this open fails, and
    // serialize then reports 0 through the sink's failed state.
    bv::FileBuffer missing("/nonexistent-folder/sample.bin");
    EXPECT_FALSE(missing.isOpen());
    EXPECT_TRUE(missing.failed());
    EXPECT_EQ(sample.serialize(missing), 0u);
    EXPECT_FALSE(missing.close());

    // This device exists on Linux: it can be opened for writing, but each write reports a full
    // disk. Skipping leaves the function here, after the checks above have run.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // The device takes nothing: the patch of the nested header or the final flush fails.
    bv::FileBuffer full("/dev/full");
    ASSERT_TRUE(full.isOpen());
    // The result is not checked because small writes may sit in a buffer without an error; close
    // is where the failure must have shown.
    sample.serialize(full);
    EXPECT_FALSE(full.close());
    EXPECT_TRUE(full.failed());
}

TEST(TaggedRecordTest, OversizedPayloadFailsTheSink)
{
    // A payload that a header cannot describe is refused and marks the sink failed, without
    // touching the bytes (the pointer is never read).
    bv::MemoryBlockBuffer sink;
    bv::SerializerHelper<uint32_t> out(sink);
    const uint8_t byte = 0;
    // The length field is a signed 32-bit number with a maximum of 2147483647, and 2^31 is one
    // more. The pointer has a single byte behind it, so the size must be checked before any
    // copying.
    EXPECT_FALSE(out.writeBlock(1, &byte, uint64_t(1) << 31));
    EXPECT_TRUE(sink.failed());
    // The header is not written either, so no record without its payload is left behind.
    EXPECT_EQ(sink.position(), 0u);
}
