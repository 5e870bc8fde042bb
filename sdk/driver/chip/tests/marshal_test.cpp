#include "driver/chip/Marshal.h"

#include "kvtest/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class MarshalTest : public ::testing::Test
{
protected:
    void SetUp() override { MARSHALP_tblInit(); }
    kvtest::LogCapture log;
};

TEST_F(MarshalTest, ServiceSummaryMatchesTheChip)
{
    struct Summary
    {
        int ioctls;
        std::uint32_t raw;
        std::uint32_t marshalled;
    };
    const Summary summary[kMarshalServices] = {{16, 56, 30},  {23, 800, 598}, {5, 16, 13},  {3, 104, 90},
                                               {3, 88, 84},   {3, 56, 50},    {4, 112, 112}, {6, 2072, 2060},
                                               {10, 16, 16},  {9, 32, 28}};
    for (std::uint32_t sid = 0; sid < kMarshalServices; ++sid) {
        EXPECT_EQ(MARSHALG_getIoctlCount(sid), summary[sid].ioctls) << sid;
        EXPECT_EQ(MARSHALG_getServiceMaxRaw(sid), summary[sid].raw) << sid;
        EXPECT_EQ(MARSHALG_getServiceMaxMarshalled(sid), summary[sid].marshalled) << sid;
    }
    EXPECT_EQ(MARSHALG_getMaxSize(4), 88u);
    EXPECT_EQ(MARSHALG_getMaxSize(2), 56u) << "the manager's largest struct counts too";
    EXPECT_TRUE(log.contains("sid 7 total: 6 ioctls max=2072(marshalled=2060)"));
}

TEST_F(MarshalTest, SizeQueriesOfInvalidCodes)
{
    struct Case
    {
        std::uint32_t code;
        const char* line;
    };
    const Case cases[] = {
        {0x0A000001, "serviceId(10) is out of range (10)"},
        {0x0000001F, "ioctlId (30) is out of bound (30)"},
        {0x04000000, "INUG_ioctlCmdE cmd [67108864] is invalid"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(MARSHALG_getSize(c.code), 0u);
        EXPECT_EQ(MARSHALG_getMarshalSize(c.code), 0u);
        EXPECT_EQ(log.count(c.line), 2) << c.line;
    }
    EXPECT_EQ(MARSHALG_getSize(0x0000001E), 0u) << "past the list: known, empty";
    EXPECT_TRUE(MARSHALG_isKnownCode(0x00000012));
    EXPECT_FALSE(MARSHALG_isKnownCode(0x0A000001));
}

TEST_F(MarshalTest, DepthFragmentHeaderPacksTo84AndKeepsTheGaps)
{
    std::uint8_t raw[88];
    for (int i = 0; i < 88; ++i)
        raw[i] = std::uint8_t(i + 1);
    std::uint8_t wire[84];
    std::uint32_t length = 0;
    ASSERT_EQ(MARSHALG_convert(MARSHALG_PACK, 0x04000003, raw, wire, &length), 0);
    EXPECT_EQ(length, 84u);
    // Fields at 0-9, then 12-85 without the gap at 10.
    EXPECT_EQ(std::memcmp(wire, raw, 10), 0);
    EXPECT_EQ(std::memcmp(wire + 10, raw + 12, 74), 0);

    std::uint8_t back[88];
    std::memset(back, 0xEE, sizeof back);
    ASSERT_EQ(MARSHALG_convert(MARSHALG_UNPACK, 0x04000003, back, wire, &length), 0);
    EXPECT_EQ(length, 88u);
    for (int i = 0; i < 88; ++i) {
        const bool gap = i == 10 || i == 11 || i == 86 || i == 87;
        EXPECT_EQ(back[i], gap ? 0xEE : raw[i]) << "byte " << i;
    }
}

TEST_F(MarshalTest, IntegersAreLittleEndianAndArraysVerbatim)
{
    struct PosConfig
    {
        std::uint8_t a[4];
        std::uint8_t b[4];
    } config{{1, 2, 3, 4}, {5, 6, 7, 8}};
    std::uint8_t wire[8];
    ASSERT_EQ(MARSHALG_convert(MARSHALG_PACK, 0x09000001, &config, wire, nullptr), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(wire, wire + 8), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    std::uint8_t video[104] = {};
    const std::uint16_t at92 = 0xBEEF;
    const std::uint64_t at24 = 0x0102030405060708ull;
    std::memcpy(video + 92, &at92, 2);
    std::memcpy(video + 24, &at24, 8);
    std::uint8_t packed[90];
    std::uint32_t length = 0;
    ASSERT_EQ(MARSHALG_convert(MARSHALG_PACK, 0x03000003, video, packed, &length), 0);
    EXPECT_EQ(length, 90u);
    EXPECT_EQ(packed[22], 0x08);    // 24/8 packs at 22, least significant byte first
    EXPECT_EQ(packed[29], 0x01);
    EXPECT_EQ(packed[30], 0xEF);    // 92/2 follows it
    EXPECT_EQ(packed[31], 0xBE);
    EXPECT_EQ(MARSHALG_convert(MARSHALG_PACK, 0x0B000001, video, packed, &length), 1);
    EXPECT_EQ(length, 0u);
}

} // namespace
