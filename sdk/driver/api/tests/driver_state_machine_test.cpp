// The driver's device state machine: boot-layer events injected one by one, a bring-up through
// the simulated firmware and chip, and the cleanup.

#include "driver/api/KelvoraCore.h"
#include "driver/chip/SvcMngr.h"
#include "driver/chip/UsbBulk.h"
#include "driver/control/DriverState.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedChip.h"
#include "kvtest/SimulatedFirmware.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

using bv::control::Processor;
using bv::control::State;

namespace {

std::mutex stateMutex;
std::vector<std::int32_t> states;

void onState(std::int32_t state, void*)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    states.push_back(state);
}

std::vector<std::int32_t> takeStates()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return std::exchange(states, {});
}

// The firmware behind interface 0 of the transport switch.
KCUsbBulkHooks hooksFor(kvtest::SimulatedFirmware& sim)
{
    static thread_local KCControlTransport transport;
    transport = sim.transport();
    KCUsbBulkHooks hooks;
    hooks.context = &transport;
    hooks.read = [](void* context, int, void* data, std::uint32_t length, std::uint32_t* got) {
        auto* t = static_cast<KCControlTransport*>(context);
        return t->read(t->context, data, length, got);
    };
    hooks.write = [](void* context, int, const void* data, std::uint32_t length) {
        auto* t = static_cast<KCControlTransport*>(context);
        return t->write(t->context, data, length);
    };
    return hooks;
}

class DriverFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        takeStates();
        inu_usb_set_bulk_hooks(hooksFor(sim));
    }
    void TearDown() override
    {
        KelvoraCore_Deinit();
        sim.unplug();
    }
    kvtest::LogCapture log;
    kvtest::SimulatedFirmware sim;
};

} // namespace

TEST_F(DriverFixture, InjectedEventsDriveTheDeviceState)
{
    ASSERT_EQ(KelvoraCore_Init(onState, nullptr, nullptr), KCStatus_Success);
    EXPECT_FALSE(KCInternal_IsDeviceReady(true)); // before the first event
    sim.start(0);

    const struct
    {
        std::vector<std::uint32_t> events;
        std::vector<std::int32_t> states;
    } rows[] = {
        {{2, 4}, {KCDeviceState_Booting}}, // removal during the boot is the re-enumeration
        {{1}, {KCDeviceState_LowPowerMode}}, // booting was announced: no second Booting
        {{3}, {KCDeviceState_RecoveryMode}},
        {{4}, {KCDeviceState_Disconnected}},
        {{5}, {KCDeviceState_Error}},
        {{99}, {KCDeviceState_Error}},
        {{1}, {KCDeviceState_Booting, KCDeviceState_LowPowerMode}},
    };
    for (const auto& row : rows)
    {
        // Each bring-up starts a new client, which learns the state from the firmware's report.
        sim.sendDeviceState(Processor::SECONDARY, State::READY);
        for (std::uint32_t event : row.events)
            KelvoraCore_hotplugCallback(event);
        EXPECT_EQ(takeStates(), row.states) << row.events.front();
        KelvoraCoreClient_Deinit(); // the next bring-up starts the client again
    }
    EXPECT_TRUE(log.contains("Unsupported USB event received"));
    EXPECT_TRUE(log.contains("Kelvora Core removed (state: Recovery Mode)"));
    EXPECT_TRUE(log.contains("Notifying app of state: Low Power Mode"));
}

TEST(DriverDeviceStates, FirmwareStatesMapToDriverStates)
{
    kvtest::LogCapture log;
    const struct
    {
        std::uint16_t deviceState;
        std::int32_t state;
        const char* line;
    } rows[] = {
        {2, KCDeviceState_Ready, nullptr},
        {3, KCDeviceState_ProductionDataCorrupt, "Device calibration is corrupt"},
        {4, KCDeviceState_FWCorrupt, "Device FW doesn't match"},
        {5, KCDeviceState_ProductionDataCorrupt, "Device production data doesn't match"},
        {6, KCDeviceState_FWCorrupt, "Device FW is corrupt"},
        {7, KCDeviceState_FWCorrupt, "Device is running unsupported FW"},
        {0, KCDeviceState_Error, "Unhandled device state: 0"},
        {9, KCDeviceState_Error, "Unhandled device state: 9"},
    };
    for (const auto& row : rows)
    {
        log.clear();
        EXPECT_EQ(KelvoraCore_mapDeviceState(row.deviceState, false), row.state) << row.deviceState;
        if (row.line)
            EXPECT_TRUE(log.contains(row.line)) << row.line;
        else
            EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_STREQ(KelvoraCore_SystemEventName(26), "Power status permits streaming");
    EXPECT_STREQ(KelvoraCore_SystemEventName(27), "Unknown");
}

TEST_F(DriverFixture, SilentFirmwareEndsInErrorAfterTheBootBudget)
{
    ASSERT_EQ(KelvoraCore_Init(onState, nullptr, nullptr), KCStatus_Success);
    sim.start(0); // never reports a state
    KelvoraCore_hotplugCallback(1);
    EXPECT_EQ(takeStates(), (std::vector<std::int32_t>{KCDeviceState_Booting, KCDeviceState_Error}));
    EXPECT_TRUE(log.contains("Error waiting for boot to finish: Timeout"));
}

TEST_F(DriverFixture, BootedDeviceComesUpReadyAndCleansUp)
{
    kvtest::SimulatedChip chip;
    SVC_MNGRG_setInterfaceBinder(chip.binder());
    ASSERT_EQ(KelvoraCore_Init(onState, nullptr, nullptr), KCStatus_Success);
    sim.start(static_cast<std::uint16_t>(State::CALIBRATION_CORRUPT));
    KelvoraCore_hotplugCallback(1);
    EXPECT_EQ(takeStates(),
              (std::vector<std::int32_t>{KCDeviceState_Booting, KCDeviceState_ProductionDataCorrupt}));
    EXPECT_TRUE(KCInternal_IsDeviceReady(false)); // such a device still counts as ready
    EXPECT_EQ(sim.requestCount(bv::control::Request::Msg::CLK_SYNC), 12); // the clock was set
    EXPECT_TRUE(log.contains("Boot time:"));

    // The calls that go through to the firmware.
    sim.setSupportedFormats(bv::control::StreamSource::VISIBLE,
                            {bv::control::FrameFormat::RGB565, bv::control::FrameFormat::BAYER_BGGR,
                             bv::control::FrameFormat::RGB888});
    const std::uint32_t* formats = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(KelvoraCore_GetSupportedFormats(0, &formats, &count), KCStatus_Success);
    ASSERT_NE(formats, nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(formats, formats + count), (std::vector<std::uint32_t>{6, 5}));
    EXPECT_EQ(KelvoraCore_SetLaserEnabled(true), KCStatus_Success);
    EXPECT_EQ(sim.requestCount(bv::control::Request::Msg::COMPONENT_SETTING), 1);
    KCFrameStreamingConfig config{};
    config.depthMode = 1;
    config.depthFormat = 3;
    config.depthFrameRate = 30.0f;
    config.depthCallback = [](const KCFrameData*, const KCCalibration*, void*) {};
    EXPECT_EQ(KelvoraCore_StartStreamingFrames(&config), KCStatus_Success);
    EXPECT_EQ(sim.requestCount(bv::control::Request::Msg::STREAMING_CFG), 1);
    EXPECT_EQ(KelvoraCore_StopStreamingFrames(), KCStatus_Success);
    EXPECT_EQ(sim.requestCount(bv::control::Request::Msg::STREAMING_CFG), 2);

    ASSERT_EQ(KelvoraCore_Deinit(), KCStatus_Success);
    EXPECT_TRUE(log.contains("Kelvora Core cleanup thread actually started."));
    EXPECT_TRUE(log.contains("Cleanup: stopping streams"));
    EXPECT_FALSE(KCInternal_IsCleanupInProgress());
    EXPECT_TRUE(takeStates().empty()) << "a state reported during the cleanup";
    EXPECT_EQ(KCInternal_DeviceState(), KCDeviceState_ProductionDataCorrupt);
    KCInternal_SetCleanupInProgress(true);
    EXPECT_FALSE(KCInternal_IsDeviceReady(false)); // every check fails during a cleanup
    KCInternal_SetCleanupInProgress(false);
    EXPECT_TRUE(KCInternal_IsDeviceReady(false));
}

TEST_F(DriverFixture, NonDefaultContextsInitialiseOnce)
{
    ASSERT_EQ(KelvoraCore_Init(onState, nullptr, nullptr), KCStatus_Success);
    EXPECT_TRUE(log.contains("Kelvora Core driver operating in multi-device mode"));
    EXPECT_THROW(KelvoraCore_Init(onState, nullptr, nullptr), std::runtime_error);
    std::uint32_t major = 0, minor = 9, patch = 0, type = 0;
    KelvoraCore_GetApiVersion(&major, &minor, &patch, &type);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(patch, 1u);
    EXPECT_EQ(type, 1u);
    EXPECT_TRUE(log.contains("KelvoraCore Init (1.0.1-beta0)"));
}

TEST(DriverCalls, ReadinessAndArgumentsAreCheckedBeforeTheDevice)
{
    kvtest::LogCapture log;
    const struct
    {
        std::int32_t state;
        KCStatus powerReport; // with no output record
    } rows[] = {
        {KCDeviceState_Ready, KCStatus_InvalidParameter},
        {KCDeviceState_LowPowerMode, KCStatus_InvalidParameter},
        {KCDeviceState_FWCorrupt, KCStatus_InvalidParameter},
        {KCDeviceState_ProductionDataCorrupt, KCStatus_InvalidParameter},
        {KCDeviceState_Booting, KCStatus_DeviceNotReady},
        {KCDeviceState_RecoveryMode, KCStatus_DeviceNotReady},
        {KCDeviceState_Error, KCStatus_DeviceNotReady},
    };
    for (const auto& row : rows)
    {
        KCInternal_SetDeviceState(row.state);
        EXPECT_EQ(KelvoraCore_GetPowerReport(nullptr), row.powerReport) << row.state;
    }
    KCInternal_SetDeviceState(KCDeviceState_LowPowerMode);
    EXPECT_EQ(KelvoraCore_SetLaserEnabled(true), KCStatus_DeviceNotReady);
    KCFrameStreamingConfig config{};
    EXPECT_EQ(KelvoraCore_StartStreamingFrames(&config), KCStatus_DeviceNotReady);

    const std::uint32_t* formats = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(KelvoraCore_GetSupportedFormats(0, nullptr, &count), KCStatus_InvalidParameter);
    EXPECT_EQ(KelvoraCore_GetSupportedFormats(0, &formats, nullptr), KCStatus_InvalidParameter);
    EXPECT_EQ(KelvoraCore_SetAutoExposureConfig(nullptr), KCStatus_InvalidParameter);
    EXPECT_EQ(KelvoraCore_SetDeviceFeatures(nullptr), KCStatus_InvalidParameter);
    KCInternal_SetDeviceState(0);
}
