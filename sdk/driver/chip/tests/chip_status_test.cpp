#include "driver/chip/ChipStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string formatted(std::uint32_t status, std::size_t size = 128)
{
    char text[128];
    const int n = ERRG_formatStatus(status, text, size);
    EXPECT_EQ(std::size_t(n), std::string(text).size());
    return text;
}

TEST(ChipStatus, FormatsStatusesWithTheirNames)
{
    struct Case
    {
        std::uint32_t status;
        const char* text;
    };
    const Case cases[] = {
        {0x01090000, " [0x1090000, HOST, SERVICE, SUCCESS]"},
        {0x0114000D, " [0x114000D, HOST, MEM_POOL, ALLOC_BUF_FAIL_NO_BUF_IN_POOL]"},
        {0x01060011, " [0x1060011, HOST, CONN_LYR, INVALID]"},
        {0x0106000C, " [0x106000C, HOST, CONN_LYR, NO_FREE_CONNECTIONS]"},
        {0x01320011, " [0x1320011, HOST, INVALID, INVALID]"}, // module 50
        {0x0133000C, " [0x133000C, HOST, INVALID, START_FAIL]"}, // listed without a module name
        {0x02030019, " [0x2030019, GP, IAE, INTERRUPT_CFG_FAIL_WRONG_NUM]"}, // after a jump
        {0x0303001A, " [0x303001A, CEVA, IAE, GET_INTEERUPT_FAIL_WRONG_NUM]"},
        {0x03030018, " [0x3030018, CEVA, IAE, INVALID]"}, // in the gap of the jump
        {0x0430000F, " [0x430000F, IAF, STREAMER, SINK_REMOVED]"},
        {0x05290000, " [0x5290000, INVALID, WEBCAM, SUCCESS]"},
        {0x010A000B, " [0x10A000B, HOST, DEPTH, DEPTH__QUE_TIMEOUT]"},
        {0x0129000B, " [0x129000B, HOST, WEBCAM, WEBCAM__QUE_TIMEOUT]"},
        {0x010B0014, " [0x10B0014, HOST, VIDEO, START_FAILS_WRONG_DATA_TYPE]"},
        {0x0105000C, " [0x105000C, HOST, CDE, INIT_FAIL_MNGR_FAIL]"},
        {0x0105000B, " [0x105000B, HOST, CDE, INVALID]"}, // CDE's list starts at 12
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatted(c.status), c.text) << std::hex << c.status;
}

TEST(ChipStatus, CommonErrorsInEveryModule)
{
    for (std::uint32_t module : {1u, 5u, 6u, 7u, 24u, 48u, 50u, 60u, 200u}) {
        EXPECT_STREQ(ERRG_getErrorName(ERRG_hostStatus(module, 6)), "TIMEOUT") << module;
        EXPECT_STREQ(ERRG_getErrorName(ERRG_hostStatus(module, 10)), "INVALID_SERVICE") << module;
    }
    EXPECT_STREQ(ERRG_getModuleName(0x00320000), "INVALID");
    EXPECT_STREQ(ERRG_getModuleName(0x003C0000), "BV");
}

TEST(ChipStatus, FormatStaysInsideTheCallersSize)
{
    char text[16];
    std::memset(text, 'Z', sizeof text);
    const int n = ERRG_formatStatus(0x0114000D, text, 10);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(std::string(text), " [0x11400");
    EXPECT_EQ(text[10], 'Z');
    EXPECT_EQ(ERRG_formatStatus(0x0114000D, text, 0), 0);
}

TEST(ChipStatus, CommandNames)
{
    struct Case
    {
        std::uint32_t code;
        const char* name;
    };
    const Case cases[] = {
        {0x00000001, "INU_CMDG_FREE_BUF_E"},     {0x01000001, "SYSTEM_GET_VERSION_E"},
        {0x01000009, "SYSTEM_SENSOR_SET_CFG"},   {0x01000014, "SYSTEM_FLASH_GET_SIZE_E"},
        {0x02000002, "LOGGER_GET_PARAMS_E"},     {0x04000001, "DEPTH_STREAM_START_E"},
        {0x07000004, "INU_CMDG_ALG_STREAM_LAST_E"}, {0x01000008, "INVALID_CMD"},
        {0x00000000, "INVALID_CMD"},             {0xFFFFFFFF, "INVALID_CMD"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(INU_CMDG_getName(c.code), c.name) << std::hex << c.code;
}

} // namespace
