/*
 * Checks the byte form of JsonDataRecord from both sides: what a record writes, and what it reads
 * back from whole, partial or damaged bytes. One filled record is compared with a golden text,
 * then decoded into a fresh record. A table of cases pins how far reading gets and which fields
 * keep their earlier values when it stops.
 */
#include "base/serialization/JsonDataRecord.h"

#include "serialization_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

JsonDataRecord makeRecord()
{
    JsonDataRecord record;
    record.timestamp = 1.5;
    record.firstInteger = 7;
    record.secondInteger = -1;
    record.text = "{\"a\":1}";
    return record;
}

// Each entry is a 4-byte id, a 4-byte payload length and the payload, low byte first. The sizes
// add up to 16 + 12 + 12 + 15 = 55 bytes.
const char* const kGolden = "00000000 08000000 000000000000f83f" // time stamp 1.5
                            "01000000 04000000 07000000"         // first integer
                            "02000000 04000000 ffffffff"         // second integer
                            "03000000 07000000 7b2261223a317d";  // {"a":1}

} // namespace

TEST(JsonDataRecordTest, StartsUnset)
{
    const JsonDataRecord record;
    EXPECT_TRUE(record.text.empty());
    EXPECT_TRUE(std::isnan(record.timestamp));
    EXPECT_EQ(record.firstInteger, -1);
    EXPECT_EQ(record.secondInteger, -1);
    // Unset fields are written too: 16 bytes of time stamp, 12 for each integer and 8 for the
    // header of an empty text.
    EXPECT_EQ(record.serializedSize(), 48u);
}

TEST(JsonDataRecordTest, GoldenLayoutAndRoundTrip)
{
    const JsonDataRecord record = makeRecord();
    uint64_t written = 0;
    const Bytes bytes = serializeToBytes(record, &written);
    EXPECT_EQ(bytes, hexBytes(kGolden));
    EXPECT_EQ(written, 55u);
    EXPECT_EQ(record.serializedSize(), 55u);

    JsonDataRecord read;
    EXPECT_EQ(read.deserialize(viewOf(bytes), 0), 55u);
    EXPECT_EQ(read.timestamp, 1.5);
    EXPECT_EQ(read.firstInteger, 7);
    EXPECT_EQ(read.secondInteger, -1);
    EXPECT_EQ(read.text, record.text);
}

TEST(JsonDataRecordTest, PartialAndDamagedPayloads)
{
    struct Case {
        const char* name;
        const char* bytes;
        uint64_t consumed;
        double timestamp;
        int32_t firstInteger;
        const char* text;
    };
    // Without a usable time stamp at the front nothing is consumed, even if a good integer
    // follows. An overlong text is not counted: 16 + 12 + 12 = 40, and the old text stays.
    const Case cases[] = {
        {"only the time stamp", "00000000 08000000 000000000000f83f", 16, 1.5, -1, "kept"},
        {"time stamp record of length 12 is stepped over by 20",
         "00000000 0c000000 000000000000f83f aaaaaaaa 01000000 04000000 07000000", 32, 1.5, 7,
         "kept"},
        {"no time stamp", "01000000 04000000 07000000", 0, NAN, -1, "kept"},
        {"time stamp shorter than a double", "00000000 04000000 00000000", 0, NAN, -1, "kept"},
        {"text running past the end",
         "00000000 08000000 000000000000f83f 01000000 04000000 07000000 02000000 04000000 ffffffff"
         "03000000 08000000 7b2261223a317d",
         40, 1.5, 7, "kept"},
        {"empty text", "00000000 08000000 000000000000f83f 01000000 04000000 07000000"
                       "02000000 04000000 ffffffff 03000000 00000000",
         48, 1.5, 7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonDataRecord record;
        record.text = "kept";
        const Bytes bytes = hexBytes(c.bytes);
        EXPECT_EQ(record.deserialize(viewOf(bytes), 0), c.consumed);
        // NaN compares unequal to itself, so an unset time stamp needs its own check.
        if (std::isnan(c.timestamp))
            EXPECT_TRUE(std::isnan(record.timestamp));
        else
            EXPECT_EQ(record.timestamp, c.timestamp);
        EXPECT_EQ(record.firstInteger, c.firstInteger);
        EXPECT_EQ(record.text, c.text);
    }
}
