// The control client's requests and the driver's device-information and camera-parameter calls
// against the simulated firmware.

#include "ControlFixture.h"

#include "driver/control/DriverState.h"
#include "kvtest/CalibrationFixtures.h"

#include <chrono>
#include <cmath>

using namespace bv::control;
using controltest::ControlFixture;
using controltest::DecodedRequest;

namespace {

// The base case for the stream tests, accepted when both rates are equal. Fields not set here stay
// zero, which leaves the visible stream off. The codes come out on the wire as IR_LEFT for sensor
// 1, IR8 for infrared format 1 and DISPARITY16 for depth format 3.
KelvoraCoreClientStreamConfig depthAndInfrared(float irFps, float depthFps)
{
    KelvoraCoreClientStreamConfig c{};
    c.irResolution = 2;
    c.irFormat = 1;
    c.irSensor = 1;
    c.depthResolution = 2;
    c.depthFormat = 3;
    c.irFps = irFps;
    c.depthFps = depthFps;
    c.frameChunking = 1;
    return c;
}

} // namespace

TEST_F(ControlFixture, StreamConfigurationChecksFailBeforeSending)
{
    startClient();
    struct Case
    {
        const char* name;
        KelvoraCoreClientStreamConfig config;
        KCStatus status;
    };
    // Each case changes one thing in an otherwise acceptable configuration, so the status can be
    // put down to that change.
    std::vector<Case> cases;
    cases.push_back({"infrared 30 with depth 15", depthAndInfrared(30, 15), KCStatus_InvalidConfiguration});
    // NaN compares unequal to every number, itself included, so this rate can never match the
    // infrared rate.
    cases.push_back({"NaN rate", depthAndInfrared(30, std::nanf("")), KCStatus_InvalidConfiguration});
    auto preset = depthAndInfrared(30, 30);
    preset.dpePreset = 8;
    cases.push_back({"preset 8", preset, KCStatus_NotSupported});
    auto resolution = depthAndInfrared(30, 30);
    resolution.irResolution = 4;
    cases.push_back({"infrared resolution 4", resolution, KCStatus_NotSupported});
    auto visible = depthAndInfrared(30, 30);
    visible.visibleResolution = 2;
    cases.push_back({"visible resolution 2", visible, KCStatus_NotSupported});
    auto registers = depthAndInfrared(30, 30);
    // One more than the fixed register array holds. The count has to be refused before it is used
    // to read the array.
    registers.dpeRegisterCount = kMaxDpeRegisters + 1;
    cases.push_back({"21 registers", registers, KCStatus_InvalidParameter});
    for (const auto& c : cases)
        EXPECT_EQ(KelvoraCoreClient_LoadConfig(c.config), c.status) << c.name;
    // The refusals must come from the driver itself: had a configuration reached the firmware, a
    // stream could have been changed by a call that reports failure.
    EXPECT_EQ(sim.requestCount(Request::Msg::STREAMING_CFG), 0);
    EXPECT_TRUE(log.contains("Invalid configuration: Cannot stream IR and Depth at different rates"));
}

TEST_F(ControlFixture, StreamConfigurationIsSentAsTheFirmwareExpects)
{
    startClient();
    auto config = depthAndInfrared(30, 30);
    config.dpePreset = 6;
    config.dpeRegisterCount = 2;
    config.dpeRegisters[0] = {0x100, 1};
    config.dpeRegisters[1] = {0x104, 2};
    config.noDsr = 1;
    ASSERT_EQ(KelvoraCoreClient_LoadConfig(config), KCStatus_Success);

    // The second configuration starts from zero, with infrared and depth off, and shows how
    // streams that are off appear in the request.
    auto onlyVisible = KelvoraCoreClientStreamConfig{};
    onlyVisible.visibleResolution = 1;
    onlyVisible.visibleFormat = 5;
    onlyVisible.visibleFps = 15;
    ASSERT_EQ(KelvoraCoreClient_LoadConfig(onlyVisible), KCStatus_Success);

    const auto sent = sim.requests(Request::Msg::STREAMING_CFG);
    ASSERT_EQ(sent.size(), 2u);
    // Kept in a named variable because the readers taken from it below point into the decoded
    // message.
    DecodedRequest first(sent[0]);
    const auto nu = first.get().getMsg().getStreamingCfg().getNu3000();
    EXPECT_EQ(nu.getIr().getSrc(), StreamSource::IR_LEFT);
    // With frameChunking at 1 the infrared frame goes out in 4 chunks. The visible configuration
    // leaves it at 0 and gets 1.
    EXPECT_EQ(nu.getIr().getChunks(), 4);
    EXPECT_EQ(nu.getIr().getFrameFormat(), FrameFormat::IR8);
    EXPECT_EQ(nu.getDepth().getFrameFormat(), FrameFormat::DISPARITY16);
    // A stream that is off is left out of the message entirely; it is not sent as a struct of
    // zeros.
    EXPECT_FALSE(nu.hasVis());
    EXPECT_EQ(nu.getIrFps(), 30.0f);
    EXPECT_TRUE(nu.getIrVga());
    EXPECT_TRUE(nu.getDecimated());
    // The sense is inverted on the way: noDsr set to 1 in the configuration becomes dsr false in
    // the request.
    EXPECT_FALSE(nu.getDsr());
    EXPECT_TRUE(nu.getIb());
    EXPECT_EQ(nu.getDpePreset(), InuDpePreset::OPTIMIZATION_OFF); // 6 goes out as 5
    ASSERT_EQ(nu.getDpeRegisters().getDpeRegSettings().size(), 2u);
    EXPECT_EQ(nu.getDpeRegisters().getDpeRegSettings()[1].getRegAddr(), 0x104u);

    DecodedRequest second(sent[1]);
    const auto vis = second.get().getMsg().getStreamingCfg().getNu3000();
    EXPECT_FALSE(vis.hasDepth());
    EXPECT_TRUE(vis.getDecimated()); // depth off still sets the VGA switches
    EXPECT_EQ(vis.getVis().getFrameFormat(), FrameFormat::RGB888);
    EXPECT_EQ(vis.getVis().getChunks(), 1);
    EXPECT_EQ(vis.getVisFps(), 15.0f);
}

TEST_F(ControlFixture, SupportedFormatsAreConvertedAndChecked)
{
    startClient();
    // Three formats are offered and two are reported. RGB565 is dropped, RGB888 becomes 5 and
    // BAYER_BGGR becomes 6.
    sim.setSupportedFormats(StreamSource::VISIBLE, {FrameFormat::RGB565, FrameFormat::RGB888,
                                                    FrameFormat::BAYER_BGGR});
    sim.setSupportedFormats(StreamSource::DEPTH, {FrameFormat::DISPARITY16});
    std::uint32_t formats[8] = {};
    // The count goes in as the room in the array and comes out as the number of formats written,
    // so it has to be set again before each call.
    std::uint32_t count = 8;
    ASSERT_EQ(KelvoraCoreClient_GetSupportedFormats(0, formats, &count), KCStatus_Success);
    ASSERT_EQ(count, 2u); // no rgb565 for the visible stream
    EXPECT_EQ(formats[0], 5u);
    EXPECT_EQ(formats[1], 6u);
    count = 1;
    // Source 4 is depth in this interface, although DEPTH has the value 5 on the wire. The two
    // numberings must not be mixed; 5 is refused as a source below.
    ASSERT_EQ(KelvoraCoreClient_GetSupportedFormats(4, formats, &count), KCStatus_Success);
    EXPECT_EQ(formats[0], 3u);

    count = 2;
    // The room is compared with the device's own list of 3, before RGB565 is dropped. Room for 2
    // is therefore an error although only two formats would be returned. The log gives both
    // numbers.
    EXPECT_EQ(KelvoraCoreClient_GetSupportedFormats(0, formats, &count), KCStatus_Error);
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(log.contains("Too many formats! (2, 3)"));
    EXPECT_EQ(KelvoraCoreClient_GetSupportedFormats(5, formats, &count), KCStatus_InvalidParameter);
}

TEST_F(ControlFixture, ModesTwistAndWarmReboot)
{
    startClient();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KelvoraCoreClient_SetMode(1), KCStatus_Success); // never answered
    // The call must return well before a request timeout could have passed, which shows that it
    // does not wait for an answer the rebooting device will not send.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_EQ(KelvoraCoreClient_SetMode(3), KCStatus_Success);
    EXPECT_EQ(KelvoraCoreClient_SetMode(4), KCStatus_InvalidParameter);
    // Value 1 is a known setting that is refused as unsupported, while 2 is accepted.
    EXPECT_EQ(KelvoraCoreClient_SetTwistCompensation(1), KCStatus_NotSupported);
    EXPECT_EQ(KelvoraCoreClient_SetTwistCompensation(2), KCStatus_Success);
    sim.setError(Request::Msg::SET_MODE, Error::NOT_READY);
    EXPECT_EQ(KelvoraCoreClient_SetMode(2), KCStatus_Success); // "not ready" counts as done
    // The three requests are modes 1, 3 and 2. Mode 4 was refused before sending, and the one
    // answered with an error still counts as sent. Index 0 below is therefore the warm reboot.
    ASSERT_EQ(sim.requestCount(Request::Msg::SET_MODE), 3);
    DecodedRequest warm(sim.requests(Request::Msg::SET_MODE)[0]);
    EXPECT_EQ(warm.get().getMsg().getSetMode().getMode(), DeviceMode::WARM_REBOOT);
}

TEST_F(ControlFixture, DeviceInformationPowerAndFeatures)
{
    // The identity and version are set before the client starts, so whatever it asks for first
    // already sees them.
    sim.setIdentity("KV-42", "Core 2", "Kelvora Ltd", "DVT1");
    sim.setFirmwareVersion(1, 2, 3, BuildType::BETA, 77);
    startClient();
    KCDeviceInfo info{};
    std::uint32_t variant = 0;
    ASSERT_EQ(KelvoraCoreClient_GetDeviceInfo(&info, &variant), KCStatus_Success);
    EXPECT_STREQ(info.serial, "KV-42");
    EXPECT_STREQ(info.model, "Core 2");
    EXPECT_STREQ(info.manufacturer, "Kelvora Ltd");
    EXPECT_STREQ(info.hwName, "DVT1");
    EXPECT_EQ(info.fwMinor, 2u);
    EXPECT_EQ(info.fwBuild, 77u);
    EXPECT_EQ(info.fwBuildType, 1u); // beta
    // The colour, battery flag and variant are not set by this test; the expected values are the
    // simulator's own.
    EXPECT_EQ(info.color, 2u);
    EXPECT_EQ(info.hasBattery, 1);
    EXPECT_EQ(variant, 7u);

    KCPowerReport power{};
    ASSERT_EQ(KelvoraCoreClient_GetPowerReport(&power), KCStatus_Success);
    EXPECT_FLOAT_EQ(power.values[0], 41.0f);
    EXPECT_FLOAT_EQ(power.values[1], 5012.0f);
    EXPECT_FLOAT_EQ(power.values[2], 87.5f);
    // Values that are missing from the report arrive as NaN. They must be tested with isnan, since
    // NaN is not equal even to itself.
    for (int i : {3, 4, 5, 6, 7})
        EXPECT_TRUE(std::isnan(power.values[i])) << i;

    // Set features are read back through a second request, so the check covers the conversion in
    // both directions. The mix of ones and zeros would reveal swapped fields.
    KCDeviceFeatures set{1, 0, 1, 0};
    ASSERT_EQ(KelvoraCoreClient_SetDeviceFeatures(set), KCStatus_Success);
    KCDeviceFeatures got{};
    ASSERT_EQ(KelvoraCoreClient_GetDeviceFeatures(&got), KCStatus_Success);
    EXPECT_EQ(got.powerSaving, 1);
    EXPECT_EQ(got.capnpPacking, 1);
    EXPECT_EQ(got.aggregateInu, 0);
}

TEST_F(ControlFixture, CompatibilityAnswersAreInterpreted)
{
    sim.setFirmwareVersion(1, 0, 4, BuildType::RC, 9);
    startClient();
    // The firmware fields start at zero, so the revision 4 and build type 3, which stands for RC,
    // can only have come from the answer.
    KCVersionCompatibility v{1, 0, 1, 0, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(KelvoraCoreClient_CheckCompatibility(&v), KCStatus_Success);
    EXPECT_EQ(v.fwRevision, 4u);
    EXPECT_EQ(v.fwBuildType, 3u);
    DecodedRequest sent(sim.requests(Request::Msg::CHECK_COMPATIBILITY)[0]);
    EXPECT_EQ(sent.get().getMsg().getCheckCompatibility().getVersionDriver().getType(), BuildType::BETA);
    // The request carries the driver's version and leaves the firmware's out, because that is the
    // part the device fills in.
    EXPECT_FALSE(sent.get().getMsg().getCheckCompatibility().hasVersionFW());

    // "Not supported" counts as success here, unlike in the general error mapping: firmware that
    // does not know the check does not block the driver. An obsolete driver is still reported.
    sim.setError(Request::Msg::CHECK_COMPATIBILITY, Error::NOT_SUPPORTED);
    EXPECT_EQ(KelvoraCoreClient_CheckCompatibility(&v), KCStatus_Success);
    sim.setError(Request::Msg::CHECK_COMPATIBILITY, Error::DRIVER_OBSOLETE);
    EXPECT_EQ(KelvoraCoreClient_CheckCompatibility(&v), KCStatus_DriverObsolete);
    EXPECT_TRUE(log.contains("Device reported [Driver Obsolete]"));
}

TEST_F(ControlFixture, CalibrationIsRetrievedAndParsed)
{
    sim.setCalibrationText(kvtest::kDualVisibleCalibration);
    startClient();
    KCCalibration c{};
    // The client is already connected, but the driver's own device state does not allow the call
    // yet. The two layers keep separate readiness.
    EXPECT_EQ(KelvoraCore_GetCalibration(&c), KCStatus_DeviceNotReady);
    // Corrupt production data still allows the calibration to be fetched, whereas low power mode
    // below does not.
    KCInternal_SetDeviceState(KCDeviceState_ProductionDataCorrupt);
    ASSERT_EQ(KelvoraCore_GetCalibration(&c), KCStatus_Success);
    EXPECT_EQ(c.version, 5000);
    EXPECT_DOUBLE_EQ(c.visibleCameras[1].fx, 502.5);
    EXPECT_EQ(KelvoraCore_GetCalibration(nullptr), KCStatus_InvalidParameter);
    KCInternal_SetDeviceState(KCDeviceState_LowPowerMode);
    EXPECT_EQ(KelvoraCore_GetCalibration(&c), KCStatus_DeviceNotReady);
    KCInternal_SetDeviceState(KCDeviceState_Ready);
    // The cleanup flag overrides the device state: the state is Ready at this point and the call
    // is still refused.
    KCInternal_SetCleanupInProgress(true);
    EXPECT_EQ(KelvoraCore_GetCalibration(&c), KCStatus_DeviceNotReady);
    EXPECT_TRUE(log.contains("In cleanup.  NOT READY"));
}

TEST_F(ControlFixture, CameraParametersMapOntoComponentSettings)
{
    startClient();
    KCInternal_SetDeviceState(KCDeviceState_Ready);
    // The statuses tell two kinds of refusal apart. A value out of range, or a feature the source
    // does not have, is not supported; a wrong number of values is an invalid parameter.
    const struct
    {
        const char* name;
        std::int32_t src;
        std::int32_t feature;
        std::vector<float> values;
        KCStatus status;
    } cases[] = {
        {"y offset 10 is out of range", 1, KCCameraFeature_YOffset, {10.0f}, KCStatus_NotSupported},
        {"y offset -10 is out of range", 1, KCCameraFeature_YOffset, {-10.0f}, KCStatus_NotSupported},
        {"y offset on visible", 0, KCCameraFeature_YOffset, {1.0f}, KCStatus_NotSupported},
        {"delay on visible", 0, KCCameraFeature_Delay, {0.0015f}, KCStatus_NotSupported},
        {"subpixel offset 12", 2, KCCameraFeature_SubpixYOffset, {12.0f}, KCStatus_NotSupported},
        {"digital gain of two values", 0, KCCameraFeature_DigitalGain, {1.0f, 2.0f}, KCStatus_InvalidParameter},
        {"matching window of one value", 4, KCCameraFeature_MatchingWindow, {1.0f}, KCStatus_InvalidParameter},
        {"feature 13", 0, 13, {1.0f}, KCStatus_NotSupported},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KelvoraCore_SetMultiParameter(c.src, c.feature, c.values.data(), c.values.size()), c.status)
            << c.name;
    // All of the refused calls were stopped in the driver, so the four valid calls below are the
    // first component settings the simulator sees and their indexes start at 0.
    EXPECT_EQ(sim.requestCount(Request::Msg::COMPONENT_SETTING), 0);
    EXPECT_TRUE(log.contains("Set parameter (2) failed: Invalid Parameter"));

    // 9.5 lies inside the range, since only 10 is refused, and is cut to the whole number 9
    // instead of being rounded up.
    const float yOffset = 9.5f;
    ASSERT_EQ(KelvoraCore_SetMultiParameter(1, KCCameraFeature_YOffset, &yOffset, 1), KCStatus_Success);
    // The delay is scaled by a million on the way out: 0.0015 is sent as 1500.
    const float delay = 0.0015f;
    ASSERT_EQ(KelvoraCore_SetMultiParameter(2, KCCameraFeature_Delay, &delay, 1), KCStatus_Success);
    const float gains[3] = {1.0f, 1.5f, 2.0f};
    ASSERT_EQ(KelvoraCore_SetMultiParameter(0, KCCameraFeature_DigitalGain, gains, 3), KCStatus_Success);
    // Applying the white balance is an action without a value, so a null pointer with a count of 0
    // is valid for this feature.
    ASSERT_EQ(KelvoraCore_SetMultiParameter(0, KCCameraFeature_ApplyWb, nullptr, 0), KCStatus_Success);
    const auto sent = sim.requests(Request::Msg::COMPONENT_SETTING);
    ASSERT_EQ(sent.size(), 4u);
    DecodedRequest y(sent[0]);
    EXPECT_EQ(y.get().getMsg().getComponentSetting().getComponent(), Component::IR_LEFT);
    EXPECT_EQ(y.get().getMsg().getComponentSetting().getYOffset(), 9);
    DecodedRequest d(sent[1]);
    EXPECT_EQ(d.get().getMsg().getComponentSetting().getComponent(), Component::IR_BOTH);
    EXPECT_EQ(d.get().getMsg().getComponentSetting().getDelay(), 1500.0f);
    DecodedRequest g(sent[2]);
    const auto list = g.get().getMsg().getComponentSetting().getDigitalGain();
    // The order of the caller's array decides the channel: the first gain goes to red and the
    // third to blue. The ASSERT keeps the indexing below within the list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].getChan(), Channel::RED);
    EXPECT_EQ(list[2].getChan(), Channel::BLUE);
    EXPECT_EQ(list[1].getValue(), 1.5f);
    DecodedRequest wb(sent[3]);
    EXPECT_TRUE(wb.get().getMsg().getComponentSetting().isApplyWb());

    // Reading back what the device stored.
    const float window[2] = {7.0f, 9.0f};
    // The window is written through source 4 and read back through source 1, so both sources reach
    // the same stored setting.
    ASSERT_EQ(KelvoraCore_SetMultiParameter(4, KCCameraFeature_MatchingWindow, window, 2), KCStatus_Success);
    float values[2] = {};
    // Like the format count, this is the room on the way in and the number of values on the way
    // out, and it is set again before the reads that depend on it.
    std::uint64_t count = 1;
    EXPECT_EQ(KelvoraCore_GetMultiParameter(0, KCCameraFeature_DisparityRange, values, &count),
              KCStatus_InvalidParameter);
    count = 2;
    ASSERT_EQ(KelvoraCore_GetMultiParameter(1, KCCameraFeature_MatchingWindow, values, &count), KCStatus_Success);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(values[0], 7.0f);
    EXPECT_EQ(values[1], 9.0f);
    count = 1;
    ASSERT_EQ(KelvoraCore_GetMultiParameter(1, KCCameraFeature_YOffset, values, &count), KCStatus_Success);
    // The value read back is 9, not the 9.5 that was passed in, because the fraction was lost
    // before sending.
    EXPECT_EQ(values[0], 9.0f);
    EXPECT_EQ(count, 1u);
    count = 0;
    EXPECT_EQ(KelvoraCore_GetMultiParameter(1, KCCameraFeature_Fps, values, &count), KCStatus_InvalidParameter);
    EXPECT_TRUE(log.contains("Invalid parameters: src=1, param=7"));
    count = 1;
    // The delay can be set, as shown above, but not read back.
    EXPECT_EQ(KelvoraCore_GetMultiParameter(1, KCCameraFeature_Delay, values, &count), KCStatus_NotSupported);

    KCInternal_SetDeviceState(KCDeviceState_LowPowerMode);
    // The same feature number is used for reading and writing here, and the device state refuses
    // both before anything else about the call matters.
    EXPECT_EQ(KelvoraCore_GetMultiParameter(1, KCCameraFeature_Fps, values, &count), KCStatus_DeviceNotReady);
    EXPECT_EQ(KelvoraCore_SetMultiParameter(1, KCCameraFeature_Fps, values, 1), KCStatus_DeviceNotReady);
}

TEST_F(ControlFixture, FirmwareVersionDecidesTheCompatibilityCheck)
{
    const struct
    {
        std::uint16_t major, minor, revision;
        KCStatus status;
        int requests; // compatibility requests sent
    } cases[] = {
        {0, 9, 7, KCStatus_FirmwareObsolete, 0},
        {0, 8, 20, KCStatus_FirmwareObsolete, 0},
        {0, 9, 8, KCStatus_Success, 1},
        {1, 0, 0, KCStatus_Success, 1},
        {0, 0, 3, KCStatus_FirmwareObsolete, 0},
    };
    startClient();
    KCInternal_SetDeviceState(KCDeviceState_LowPowerMode); // device information is allowed
    // The simulator counts over the whole session, so each row looks at the difference from the
    // count before it.
    int sentBefore = 0;
    for (const auto& c : cases)
    {
        sim.setFirmwareVersion(c.major, c.minor, c.revision, BuildType::RELEASE, 0);
        KCDeviceInfo info{};
        EXPECT_EQ(KelvoraCore_GetDeviceInfo(&info), c.status) << c.major << "." << c.minor << "." << c.revision;
        const int sent = sim.requestCount(Request::Msg::CHECK_COMPATIBILITY);
        EXPECT_EQ(sent - sentBefore, c.requests);
        sentBefore = sent;
    }
    EXPECT_TRUE(log.contains("Firmware (0.9.7) is obsolete -- it's time to update!"));
    EXPECT_TRUE(log.contains("Fail to check FW compatibility - FW version is not set correctly"));
    EXPECT_TRUE(log.contains("      Serial: SIM0001"));
    EXPECT_EQ(KelvoraCore_GetDeviceInfo(nullptr), KCStatus_InvalidParameter);
}
