// The boot-ROM monitor and the firmware boot against a simulated boot ROM.

#include "driver/chip/UsbBoot.h"
#include "driver/chip/UsbBulk.h"
#include "driver/chip/UsbMonitor.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedRom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

using kvtest::SimulatedRom;

namespace {

std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    std::uint32_t w = 0;
    std::memcpy(&w, bytes.data() + at, 4);
    return w;
}

std::mutex statusMutex;
std::vector<std::uint32_t> statuses;
int onBootStatus(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    statuses.push_back(status);
    return 0;
}
std::vector<std::uint32_t> takeStatuses()
{
    std::lock_guard<std::mutex> lock(statusMutex);
    return std::exchange(statuses, {});
}

class RomFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        takeStatuses();
        inu_usb_set_bulk_hooks(rom.hooks());
    }

    // A boot directory with dummy images; `skip` names a file left out.
    std::string makeBootDirectory(const std::string& name, const std::string& skip = "")
    {
        const char* tmp = std::getenv("MARAVEL_TEST_TMP");
        const std::string dir = std::string(tmp ? tmp : "/tmp") + "/usb_boot_" + name;
        EXPECT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
        const struct
        {
            const char* file;
            std::size_t size;
            std::uint8_t fill;
        } files[] = {{"zImage", 700, 0x11}, {"nu3000-boot2.dtb", 300, 0x22},
                     {"nu3000.lz4", 1000, 0x33}, {"bootspl-nu3000b0.bin", 520, 0x44}};
        for (const auto& f : files)
        {
            if (skip == f.file)
                continue;
            std::ofstream out(dir + "/" + f.file, std::ios::binary);
            const std::vector<char> bytes(f.size, static_cast<char>(f.fill));
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        return dir;
    }

    bool wroteInside(std::uint32_t from, std::uint32_t to) const
    {
        for (const auto& [address, n] : rom.writes())
            if (address >= from && address < to)
                return true;
        return false;
    }

    kvtest::LogCapture log;
    SimulatedRom rom;
};

} // namespace

TEST_F(RomFixture, MonitorRequestsAreChunkedAndPadded)
{
    const std::uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(inu_usb_monitor_write(0x1000, ten, 10), 0);
    auto requests = rom.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].size(), 24u);
    EXPECT_EQ(word(requests[0], 0), 0x120u);
    EXPECT_EQ(word(requests[0], 4), 16u);
    EXPECT_EQ(requests[0][21], 10);
    EXPECT_EQ(requests[0][22], 0);
    EXPECT_EQ(rom.memory(0x1000, 10), std::vector<std::uint8_t>(ten, ten + 10));

    rom.clearLog();
    std::vector<std::uint8_t> big(300);
    std::uint32_t read = 0;
    ASSERT_EQ(inu_usb_monitor_read(0x1000, big.data(), 300, &read), 0);
    EXPECT_EQ(read, 300u);
    requests = rom.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(word(requests[0], 12), 256u);
    EXPECT_EQ(word(requests[1], 8), 0x1100u);
    EXPECT_EQ(word(requests[1], 12), 44u);
    EXPECT_EQ(big[9], 10);

    rom.clearLog();
    std::uint8_t one[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(inu_usb_monitor_read(0x1001, one, 1, &read), 0);
    EXPECT_EQ(word(rom.requests()[0], 12), 4u); // the chip is asked for a whole word
    EXPECT_EQ(one[0], 2);
    EXPECT_EQ(one[1], 0xAA); // only the byte asked for is copied

    ASSERT_EQ(inu_usb_monitor_jump(0x2000), 0);
    EXPECT_EQ(rom.requests().back().size(), 268u);
    EXPECT_EQ(inu_usb_monitor_read(0x1000, one, 0, &read), 0);
}

TEST_F(RomFixture, MonitorFailuresReturnSeven)
{
    const struct
    {
        SimulatedRom::Fault fault;
        const char* name;
    } faults[] = {
        {SimulatedRom::Fault::BadCode, "bad code"},     {SimulatedRom::Fault::ErrorWord, "error word"},
        {SimulatedRom::Fault::LongAnswer, "long answer"}, {SimulatedRom::Fault::ShortAnswer, "short answer"},
        {SimulatedRom::Fault::NoAnswer, "no answer"},
    };
    std::uint8_t buffer[16] = {};
    for (const auto& f : faults)
    {
        rom.setFault(f.fault);
        EXPECT_EQ(inu_usb_monitor_read(0x1000, buffer, 16, nullptr), kMonitorFailed) << f.name;
        if (f.fault != SimulatedRom::Fault::LongAnswer && f.fault != SimulatedRom::Fault::ShortAnswer)
        {
            EXPECT_EQ(inu_usb_monitor_write(0x1000, buffer, 16), kMonitorFailed) << f.name;
            EXPECT_EQ(inu_usb_monitor_jump(0x1000), kMonitorFailed) << f.name;
        }
    }
    EXPECT_TRUE(log.contains("inu_usb_monitor_jump(): Error in jump response: code=0x313 errCode=0x1"));
    EXPECT_TRUE(log.contains("Error in inu_usb_monitor_read offset=0 expected=16 got=0"));

    inu_usb_set_bulk_hooks(KCUsbBulkHooks{});
    rom.setFault(SimulatedRom::Fault::None);
    EXPECT_EQ(inu_usb_monitor_jump(0x1000), kMonitorFailed);
    EXPECT_TRUE(log.contains("inu_usb_monitor_jump(): Failed to send request to device"));
}

TEST_F(RomFixture, ProductionDataGivesTheBootId)
{
    rom.setProductionData(3, "SN-77", "Model X");
    EXPECT_EQ(inu_bootdetect_get_bootid(false), 3);
    EXPECT_TRUE(log.contains("serialNumber: SN-77"));

    rom.setProductionData(3, "SN-77", "Model X", 217);
    rom.clearLog();
    EXPECT_EQ(inu_bootdetect_get_bootid(true), 0);
    EXPECT_EQ(rom.requests().size(), 1u); // the validity word only
    EXPECT_TRUE(log.contains("modelNumber: unknown"));
    EXPECT_TRUE(log.contains("inu_usb_bootdetect (bootfix):"));
}

TEST_F(RomFixture, DetectionRunsTheProgramAndIsBounded)
{
    ASSERT_EQ(inu_bootdetect_init(kChipVersionNu4000), 0);
    const auto jumps = rom.jumps();
    ASSERT_EQ(jumps.size(), 1u);
    EXPECT_EQ(jumps[0], kDetectionProgramAddress);
    bool programWritten = false;
    for (const auto& [address, n] : rom.writes())
        programWritten |= address >= kDetectionProgramAddress && address < kDetectionProgramAddress + 460;
    EXPECT_TRUE(programWritten);
    EXPECT_EQ(inu_bootdetect_init(0x12345678), -1);
    EXPECT_TRUE(log.contains("Unhandled chip version: 12345678"));
    rom.setEndlessDetection(true);
    EXPECT_EQ(inu_bootdetect_init(kChipVersionNu3000), -1);
}

TEST_F(RomFixture, HotPlugEventsReportBootStatuses)
{
    const std::string dir = makeBootDirectory("events");
    ASSERT_EQ(inu_usb_boot_init(dir.c_str(), onBootStatus, -1), 0);
    inu_usb_boot_hotplug_handler(1, false, nullptr);
    inu_usb_boot_hotplug_handler(3, false, nullptr);
    inu_usb_boot_hotplug_handler(4, false, nullptr);
    inu_usb_boot_hotplug_handler(2, true, nullptr);
    inu_usb_boot_hotplug_handler(9, false, nullptr);
    rom.setBootMode(kBootModeRecovery);
    inu_usb_boot_hotplug_handler(2, false, nullptr);
    EXPECT_EQ(takeStatuses(), (std::vector<std::uint32_t>{4, 4, 6, 1, 0, 3}));
    EXPECT_TRUE(rom.writes().empty());

    ASSERT_EQ(inu_usb_boot_init(nullptr, onBootStatus, -1), 0);
    rom.setBootMode(0);
    inu_usb_boot_hotplug_handler(2, false, nullptr);
    EXPECT_EQ(takeStatuses(), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(inu_usb_boot_target(nullptr), kBootSplNotReady);
    EXPECT_TRUE(log.contains("No boot files were provided and the device is unbooted"));
    EXPECT_EQ(inu_usb_boot_init(std::string(300, 'd').c_str(), onBootStatus, -1), 1);
}

TEST_F(RomFixture, BootFailuresAreReportedBeforeImagesAreWritten)
{
    struct Case
    {
        const char* name;
        std::string missing;
        std::uint32_t chipVersion;
        bool loaderNeverReady;
        int result;
    };
    const Case cases[] = {
        {"missing application", "nu3000.lz4", kChipVersionNu3000, false, kBootFileMissing},
        {"missing kernel", "zImage", kChipVersionNu3000, false, kBootFileMissing},
        {"missing loader", "bootspl-nu3000b0.bin", kChipVersionNu3000, false, kBootFileMissing},
        {"unknown chip", "", 0x50000000, false, kBootFileMissing},
        {"loader never ready", "", kChipVersionNu3000, true, kBootSplNotReady},
    };
    for (const auto& c : cases)
    {
        SimulatedRom device(c.chipVersion);
        device.setLoaderNeverReady(c.loaderNeverReady);
        inu_usb_set_bulk_hooks(device.hooks());
        const std::string dir = makeBootDirectory("failure", c.missing);
        ASSERT_EQ(inu_usb_boot_init(dir.c_str(), onBootStatus, -1), 0);
        std::int32_t bootId = -5;
        EXPECT_EQ(inu_usb_boot_target(&bootId), c.result) << c.name;
        for (const auto& [address, n] : device.writes())
            EXPECT_LT(address, 0x80000000u) << c.name << ": image written at " << address;
        EXPECT_FALSE(device.booted()) << c.name;
        inu_usb_boot_hotplug_handler(2, false, nullptr);
        EXPECT_EQ(takeStatuses(), (std::vector<std::uint32_t>{5})) << c.name;
    }
    EXPECT_TRUE(log.contains("nu3000.lz4"));
}

TEST_F(RomFixture, BootFromFilesPutsEachImageAtItsAddress)
{
    for (const bool bootfix : {false, true})
    {
        SimulatedRom device;
        bool arrived = false;
        device.onBooted([&] { arrived = true; });
        if (bootfix)
            device.setBootMode(kBootModeBootfix);
        inu_usb_set_bulk_hooks(device.hooks());
        const std::string dir = makeBootDirectory("full", bootfix ? "bootspl-nu3000b0.bin" : "");
        ASSERT_EQ(inu_usb_boot_init(dir.c_str(), onBootStatus, -1), 0);
        std::int32_t bootId = -1;
        EXPECT_EQ(inu_usb_boot_hotplug_handler(2, false, &bootId), 0);
        EXPECT_EQ(takeStatuses(), (std::vector<std::uint32_t>{2})) << bootfix;
        EXPECT_EQ(bootId, 2);
        EXPECT_TRUE(arrived);

        const auto appLength = device.memory(SimulatedRom::kAppAddress, 4);
        EXPECT_EQ(word(appLength, 0), 1000u);
        EXPECT_EQ(device.memory(SimulatedRom::kAppAddress + 4, 1000), std::vector<std::uint8_t>(1000, 0x33));
        EXPECT_EQ(device.memory(SimulatedRom::kDtbAddress, 300), std::vector<std::uint8_t>(300, 0x22));
        EXPECT_EQ(device.memory(SimulatedRom::kZImageAddress, 700), std::vector<std::uint8_t>(700, 0x11));
        const auto splState = device.memory(kSplStateRegister, 4);
        EXPECT_EQ(word(splState, 0), SimulatedRom::kAppAddress); // the loader learns the app address
        const auto jumps = device.jumps();
        ASSERT_FALSE(jumps.empty());
        EXPECT_EQ(jumps.back(), SimulatedRom::kJumpAddress);
        bool loaderSent = false;
        for (const auto& [address, n] : device.writes())
            loaderSent |= address == kSplLoadAddress;
        EXPECT_EQ(loaderSent, !bootfix);
        EXPECT_EQ(device.memory(kSplLoadAddress, 4), bootfix ? std::vector<std::uint8_t>(4, 0)
                                                             : std::vector<std::uint8_t>(4, 0x44));
    }
    EXPECT_TRUE(log.contains("Booted over USB.  Waiting for boot to finish..."));
}
