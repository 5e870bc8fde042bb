/*
 * Checks a running CRC-64 against published values, then checks that the result depends on the
 * byte sequence alone and not on how it is cut into updates. A checksum taken in one call is the
 * reference for the piecewise runs.
 */
#include "base/serialization/CrcAccumulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

uint64_t crcOf(const void* bytes, size_t length)
{
    CrcAccumulator crc;
    crc.update(bytes, length);
    return crc.value();
}

} // namespace

TEST(CrcAccumulatorTest, PublishedCheckValues)
{
    struct Case {
        const char* text;
        uint64_t crc;
    };
    // CRC-64/XZ: the catalogue's check value, the empty input and a single byte.
    const Case cases[] = {
        {"123456789", 0x995DC9BBDF1939FAull},
        {"", 0x0000000000000000ull},
        {"a", 0x330284772E652B05ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(crcOf(c.text, std::strlen(c.text)), c.crc);
    }
}

TEST(CrcAccumulatorTest, SplitUpdatesGiveTheSameValue)
{
    std::mt19937 random(42);
    std::vector<uint8_t> bytes(1000);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    const uint64_t whole = crcOf(bytes.data(), bytes.size());

    // Splits 0 and 1000 leave one of the two updates empty, so an update of length zero must keep
    // the state as it is.
    for (size_t split : {size_t(0), size_t(1), size_t(7), size_t(500), size_t(999), size_t(1000)}) {
        CrcAccumulator crc;
        EXPECT_EQ(crc.update(bytes.data(), split), split);
        crc.update(bytes.data() + split, bytes.size() - split);
        EXPECT_EQ(crc.value(), whole) << "split at " << split;
    }

    CrcAccumulator crc;
    for (uint8_t b : bytes)
        crc.update(&b, 1);
    EXPECT_EQ(crc.value(), whole);

    // Any changed byte changes the checksum.
    bytes[123] ^= 0x10;
    // One flipped bit is enough here, since a CRC detects every single-bit error.
    EXPECT_NE(crcOf(bytes.data(), bytes.size()), whole);
}
