// The control client against the simulated firmware: matching answers, error mapping, unsolicited
// messages, the chip tunnel, clock synchronisation and shutdown.

#include "ControlFixture.h"

#include "driver/control/ControlRequests.h"

#include <capnp/serialize.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

using namespace bv::control;
using controltest::ControlFixture;
using controltest::EventLog;

namespace {

// The word goes out lowest byte first: a magic word of 0x44332211 would give 11 22 33 44. Raw
// bytes sent by the tests need this order, or the client's scan would not recognise the start of a
// message.
std::vector<std::uint8_t> magicBytes()
{
    return {static_cast<std::uint8_t>(MAGIC), static_cast<std::uint8_t>(MAGIC >> 8),
            static_cast<std::uint8_t>(MAGIC >> 16), static_cast<std::uint8_t>(MAGIC >> 24)};
}

} // namespace

// Init is deliberately not called, so this test uses neither the fixture nor startClient. The
// transport is set and the simulator is running, which means a request that did slip out would be
// counted.
TEST(ControlClientUninitialised, RequestsReturnNotReadyWithoutIo)
{
    kvtest::LogCapture log;
    kvtest::SimulatedFirmware sim;
    KelvoraCoreClient_SetTransport(sim.transport());
    sim.start(0);
    KCDeviceInfo info{};
    EXPECT_EQ(KelvoraCoreClient_GetDeviceInfo(&info, nullptr), KCStatus_DeviceNotReady);
    EXPECT_EQ(KelvoraCoreClient_SetExposure(0, 1.0f), KCStatus_DeviceNotReady);
    // A stray request would need a moment to arrive at the simulator. Without the pause the count
    // could be zero merely because nothing had been received yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim.requestCount(), 0);
    // Deinit without an earlier Init is a legal call and reports success.
    EXPECT_EQ(KelvoraCoreClient_Deinit(), KCStatus_Success);
}

TEST_F(ControlFixture, StrayBytesBeforeTheMagicWordAreSkipped)
{
    startClient();
    auto noise = std::vector<std::uint8_t>{0x00, 0x13, 0x37};
    const auto magic = magicBytes();
    // A lone first magic byte is a partial match that the byte after it breaks, so the scan has to
    // recover from false starts as well as from foreign bytes.
    noise.push_back(magic[0]);
    noise.push_back(magic[0]);
    sim.sendRaw(noise); // the last magic byte starts the next message's match
    sim.sendDeviceState(Processor::PRIMARY, State::FW_CORRUPT);
    KCDeviceInfo info{};
    // The answer travels behind the device state on the same stream. Once this call returns, the
    // reader has handled the state message, and the state can be checked without a sleep or a
    // poll.
    ASSERT_EQ(KelvoraCoreClient_GetDeviceInfo(&info, nullptr), KCStatus_Success);
    EXPECT_EQ(reportedState(), static_cast<std::uint16_t>(State::FW_CORRUPT));
}

TEST_F(ControlFixture, AnswerWithTheRequestsOwnIdCompletesNothing)
{
    // The test waits out one full timeout, so the limit is cut to 300 ms. It is set before the
    // client starts.
    KelvoraCoreClient_SetRequestTimeout(300);
    startClient();
    sim.setAnswerWithOwnId(true);
    float exposure = 0;
    // The simulator does answer here, but with an id that matches no waiting request. The caller
    // therefore sees a timeout, not an error or a wrong value.
    EXPECT_EQ(KelvoraCoreClient_GetExposure(0, &exposure), KCStatus_Timeout);
    sim.setAnswerWithOwnId(false);
    // The same call works as soon as answers are numbered normally, which shows that the unmatched
    // answer did not stop the reader or block later requests.
    EXPECT_EQ(KelvoraCoreClient_GetExposure(0, &exposure), KCStatus_Success);
}

TEST_F(ControlFixture, FirmwareErrorsMapToDriverStatuses)
{
    startClient();
    // Several firmware errors share one driver status. Errors without a closer counterpart end as
    // KCStatus_Error, and that includes the two clamping reports: a clamped parameter is a failed
    // call for the caller, not a success.
    const std::pair<Error, KCStatus> cases[] = {
        {Error::INVALID_PARAMS, KCStatus_InvalidParameter},
        {Error::DATA_TOO_LARGE, KCStatus_InvalidParameter},
        {Error::FILENAME_TOO_LONG, KCStatus_InvalidParameter},
        {Error::FILE_NOT_FOUND, KCStatus_DoesNotExist},
        {Error::NOT_STREAMING, KCStatus_DeviceNotReady},
        {Error::NOT_READY, KCStatus_DeviceNotReady},
        {Error::NOT_SUPPORTED, KCStatus_NotSupported},
        {Error::INVALID_CONFIGURATION, KCStatus_InvalidConfiguration},
        {Error::POWER_INSUFFICIENT, KCStatus_PowerInsufficient},
        {Error::DRIVER_OBSOLETE, KCStatus_DriverObsolete},
        {Error::FIRMWARE_OBSOLETE, KCStatus_FirmwareObsolete},
        {Error::NO_MEMORY, KCStatus_Error},
        {Error::VALIDATION_FAILED, KCStatus_Error},
        {Error::IO_ERROR, KCStatus_Error},
        {Error::PARAMETER_CLAMPED_MIN, KCStatus_Error},
        {Error::PARAMETER_CLAMPED_MAX, KCStatus_Error},
    };
    for (const auto& [error, status] : cases)
    {
        // The simulated error applies to one kind of request and is replaced on each pass, so a
        // single client session can go through the whole table.
        sim.setError(Request::Msg::COMPONENT_SETTING, error);
        EXPECT_EQ(KelvoraCoreClient_SetGamma(0, 2.2f), status) << errorName(static_cast<std::uint16_t>(error));
    }
    // One row is enough to check the log format, which names the request and the error by their
    // schema names, here componentSetting and ioError.
    EXPECT_TRUE(log.contains("Received error response: [componentSetting, ioError]"));
}

TEST_F(ControlFixture, UnknownErrorIsDroppedWithoutCompletionOrEvent)
{
    KelvoraCoreClient_SetRequestTimeout(300);
    startClient();
    // UNKNOWN is treated apart from the errors in the mapping table: it is logged, but the waiting
    // request is not completed. SetGamma therefore ends by its own 300 ms limit with a timeout
    // instead of KCStatus_Error.
    sim.setError(Request::Msg::COMPONENT_SETTING, Error::UNKNOWN);
    EXPECT_EQ(KelvoraCoreClient_SetGamma(0, 2.2f), KCStatus_Timeout);
    EXPECT_TRUE(log.contains("Received error response: [<msgtype not set>, unknown]"));
    // The dropped error must not surface by the other route either, as an event to the
    // application.
    EXPECT_TRUE(EventLog::take().empty());
}

TEST_F(ControlFixture, UnansweredRequestTimesOut)
{
    KelvoraCoreClient_SetRequestTimeout(200);
    startClient();
    // Just this kind of request goes unanswered, and only after startClient has returned, so the
    // exchange at startup is not affected.
    sim.setSilent(Request::Msg::GET_DEVICE_FEATURES, true);
    KCDeviceFeatures features{};
    EXPECT_EQ(KelvoraCoreClient_GetDeviceFeatures(&features), KCStatus_Timeout);
    // The logged limit is the 200 ms set above, which shows that the configured value is the one
    // the wait used.
    EXPECT_TRUE(log.contains("No answer to getDeviceFeatures within 200 ms"));
}

TEST_F(ControlFixture, NotificationsBecomeSystemEvents)
{
    startClient();
    // The asserted flag can select a different event for the same notification: LASER_TRIP_HIGH
    // gives 0 when asserted and 3 when cleared, and POWER_PERMITS_STREAMING gives 26 and 25. The
    // rows are sent in order and compared by index, so the order of delivery is tested too.
    const struct
    {
        Notification type;
        bool asserted;
        std::uint32_t event;
    } cases[] = {
        {Notification::LASER_TRIP_HIGH, true, 0},  {Notification::LASER_TRIP_HIGH, false, 3},
        {Notification::LASER_TRIP_FATAL, true, 2}, {Notification::LASER_HOT, true, 22},
        {Notification::LASER_COLD, true, 23},      {Notification::LASER_TEST_FAILED, false, 4},
        {Notification::VBUS_VOLTS_BAD, false, 11}, {Notification::BATT_HOT, true, 16},
        {Notification::BATT_COLD, false, 18},      {Notification::CHGR_TEMP, false, 21},
        {Notification::GOING_TO_LPM, true, 24},    {Notification::POWER_PERMITS_STREAMING, true, 26},
        {Notification::POWER_PERMITS_STREAMING, false, 25},
    };
    for (const auto& c : cases)
        sim.sendNotification(c.type, c.asserted);
    // This notification has no event of its own. It should leave a log line with its raw number,
    // 18, and add nothing to the events.
    sim.sendNotification(Notification::CHARGER_CONNECTED, true);
    // An answered request after them: the reader has handled everything sent before.
    float gamma = 0;
    ASSERT_EQ(KelvoraCoreClient_GetGamma(0, &gamma), KCStatus_Success);
    const auto events = EventLog::take();
    // Must be an ASSERT: the loop below indexes cases by the event index and would run past the
    // array if there were extra events. Equal sizes also show that the charger notification raised
    // nothing.
    ASSERT_EQ(events.size(), std::size(cases));
    for (std::size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_EQ(events[i].first, cases[i].event) << i;
        EXPECT_EQ(events[i].second, 0u);
    }
    EXPECT_TRUE(log.contains("Unknown event received (event: 18, asserted: 1)"));
}

TEST_F(ControlFixture, TunnelReadsAnswersAsOneByteStream)
{
    startClient();
    // Neither length is a multiple of the 10-byte reads below. The 33 bytes come back as 0-9, then
    // 10-19, then 20-24 joined with 100-104, and finally 105-107.
    std::vector<std::uint8_t> first(25), second(8);
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<std::uint8_t>(i);
    // Starting at 100 keeps the two answers apart: the value of a byte tells which answer it came
    // from and its place in it.
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = static_cast<std::uint8_t>(100 + i);
    // The handler captures both answers by reference, so they have to stay alive as long as the
    // simulator may call it. One packet sent produces two separate answers.
    sim.setTunnelHandler([&](const std::vector<std::uint8_t>& packet) {
        EXPECT_EQ(packet, std::vector<std::uint8_t>({9, 8, 7}));
        return std::vector<std::vector<std::uint8_t>>{first, second};
    });
    const std::uint8_t packet[] = {9, 8, 7};
    ASSERT_EQ(KelvoraCoreClient_SendInuControlCmd(packet, 3), KCStatus_Success);
    // A null packet and an empty one are both refused as invalid parameters.
    EXPECT_EQ(KelvoraCoreClient_SendInuControlCmd(nullptr, 3), KCStatus_InvalidParameter);
    EXPECT_EQ(KelvoraCoreClient_SendInuControlCmd(packet, 0), KCStatus_InvalidParameter);

    std::uint8_t buffer[10];
    std::uint32_t got = 0;
    ASSERT_EQ(KelvoraCoreClient_RecvInuControlRsp(buffer, 10, &got), KCStatus_Success);
    ASSERT_EQ(got, 10u);
    EXPECT_EQ(buffer[0], 0);
    ASSERT_EQ(KelvoraCoreClient_RecvInuControlRsp(buffer, 10, &got), KCStatus_Success);
    ASSERT_EQ(got, 10u);
    EXPECT_EQ(buffer[0], 10);
    // The first two reads leave part of the 25-byte answer behind, 15 bytes and then 5. The client
    // logs such a partial read with the size it returned and keeps the rest for the next call.
    EXPECT_TRUE(log.contains("Unconsumed whole: *inuRspSize=10"));
    ASSERT_EQ(KelvoraCoreClient_RecvInuControlRsp(buffer, 10, &got), KCStatus_Success);
    ASSERT_EQ(got, 10u);
    EXPECT_EQ(buffer[4], 24);  // last byte of the first answer
    EXPECT_EQ(buffer[5], 100); // then the next answer
    ASSERT_EQ(KelvoraCoreClient_RecvInuControlRsp(buffer, 10, &got), KCStatus_Success);
    // A read returns what is there and does not wait for the buffer to fill: 3 bytes are left, so
    // 3 are returned although there is room for 10.
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(buffer[0], 105);
    EXPECT_EQ(KelvoraCoreClient_RecvInuControlRsp(buffer, 10, &got), KCStatus_Timeout);
    // On a timeout the size is reset to zero. A caller that looks at got alone does not mistake
    // the 3 from the previous read for new data.
    EXPECT_EQ(got, 0u);
}

TEST_F(ControlFixture, DeinitEndsWaitingRequestsWithNotReady)
{
    startClient();
    sim.setSilent(Request::Msg::GET_DEVICE_FEATURES, true);
    // The request blocks until Deinit ends it, so it needs a thread of its own. That thread makes
    // the copied context current before its first client call.
    auto waiting = std::async(std::launch::async, [handle = log.copyContext()] {
        KCContext_makeCurrent(handle);
        KCDeviceFeatures features{};
        return KelvoraCoreClient_GetDeviceFeatures(&features);
    });
    // Deinit may run only once the request has reached the simulator. If it ran earlier, the call
    // could find the client already shut down and return the same status without ever having
    // waited.
    ASSERT_TRUE(sim.waitForRequests(Request::Msg::GET_DEVICE_FEATURES, 1, 5000));
    EXPECT_EQ(KelvoraCoreClient_Deinit(), KCStatus_Success);
    // The firmware stays silent, so the status tells how the wait ended: "not ready" means Deinit
    // released it, while a timeout would mean it had been left to run out.
    EXPECT_EQ(waiting.get(), KCStatus_DeviceNotReady);
    EXPECT_TRUE(log.contains("Cleanup: Finished version 2"));
}

TEST(ControlClientFaults, CutOrOverLimitMessagesStopTheReader)
{
    // After the four-byte segment count, which is stored minus one, come the segment sizes in
    // words. The first entry claims a segment of 0x00800001 words, one more than 8 Mi. The second
    // claims 65536 segments. The third has a correct frame of two words, but its root pointer
    // describes 5 data words and 7 pointers where a single word is left.
    const std::vector<std::vector<std::uint8_t>> faults = {
        {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x80, 0x00},       // over the traversal limit
        {0xFF, 0xFF, 0x00, 0x00},                               // too many segments
        {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
         0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, // bad root pointer
    };
    // A fault ends the reader for good, so each one gets its own log, simulator and client
    // session. Sharing them would let the second fault meet a reader that had already stopped.
    for (const auto& fault : faults)
    {
        kvtest::LogCapture faultLog;
        kvtest::SimulatedFirmware faultSim;
        KelvoraCoreClient_SetTransport(faultSim.transport());
        faultSim.start();
        ASSERT_EQ(KelvoraCoreClient_Init(nullptr, nullptr), KCStatus_Success);
        std::uint16_t state = 0;
        // Waiting for the state proves that the reader is running and in step with the stream
        // before the fault arrives.
        ASSERT_EQ(KelvoraCoreClient_WaitForDeviceState(5.0, nullptr, &state), KCStatus_Success);
        // With the magic word in front, the scan accepts the fault as the start of a message.
        // Without it the bytes would be skipped as noise and never be parsed.
        auto bytes = magicBytes();
        for (std::uint8_t b : fault)
            bytes.push_back(b);
        faultSim.sendRaw(bytes);
        // The reader stops; requests then end with "not ready" instead of waiting.
        KCDeviceFeatures features{};
        KCStatus status = KCStatus_Success;
        // The fault and the requests race, so the first calls may still be answered. The loop
        // repeats until "not ready" appears and gives up after 100 calls, so that a reader which
        // never stops fails the test instead of hanging it.
        for (int i = 0; i < 100 && status != KCStatus_DeviceNotReady; ++i)
            status = KelvoraCoreClient_GetDeviceFeatures(&features);
        EXPECT_EQ(status, KCStatus_DeviceNotReady);
        // Two log lines are possible because a fault can show up while the frame is being read or
        // only when its content is decoded, as with the bad root pointer.
        EXPECT_TRUE(faultLog.contains("Failed to read a message from USB interface 0") ||
                    faultLog.contains("Malformed message from USB interface 0"));
        KelvoraCoreClient_Deinit();
        EXPECT_TRUE(faultLog.contains("Client Read Thread exiting"));
    }
}

TEST_F(ControlFixture, ClockFollowsTheHostWithinTheChosenProbesHalfRoundTrip)
{
    startClient();
    constexpr std::int64_t kOffset = 1234000000; // device ahead of the host by 1.234 s
    sim.setClockOffsetNs(kOffset);
    // Random delays give the probes different round trips, so the client's choice among them
    // affects the offset it computes.
    sim.setRandomDelays(true);
    ASSERT_EQ(KelvoraCoreClient_SyncSystemTime(true), KCStatus_Success);
    // Eleven probes measure the offset and a twelfth request sets the clock.
    EXPECT_EQ(sim.requestCount(Request::Msg::CLK_SYNC), 12);

    // The bound the client states is its chosen probe's half round trip, which a loaded machine
    // stretches; the offset it sets must lie within it, whatever the load.
    long long loggedOffset = 0;
    // Minus one means that no offset line was found. A round trip cannot be negative, so the check
    // after the loop catches a missing line.
    long long halfRoundTrip = -1;
    for (const auto& line : log.lines())
    {
        const auto at = line.find("Clock offset ");
        if (at != std::string::npos)
        {
            ASSERT_EQ(std::sscanf(line.c_str() + at, "Clock offset %lld ns, within %lld ns",
                                  &loggedOffset, &halfRoundTrip), 2) << line;
        }
    }
    ASSERT_GE(halfRoundTrip, 0);
    EXPECT_EQ(loggedOffset, sim.clockSetOffsetNs());
    // The device is ahead, so the correction is negative and adding kOffset leaves the error. A
    // correction of -1233990000 ns leaves 10000 ns, which passes if the half round trip is at
    // least 9999. The extra nanosecond allows for rounding.
    EXPECT_LE(std::abs(sim.clockSetOffsetNs() + kOffset), halfRoundTrip + 1);

    // The set request is sent after the probes, so it is the last one recorded. The decoded
    // message is kept in a named variable because Cap'n Proto readers only point into it.
    controltest::DecodedRequest last(sim.requests(Request::Msg::CLK_SYNC).back());
    const auto set = last.get().getMsg().getClkSync();
    EXPECT_TRUE(set.getSetClk());
    EXPECT_TRUE(set.getForceJump());
    EXPECT_FALSE(set.getDbg());
}

TEST_F(ControlFixture, ClockProbesAnsweredWithAnotherKindGiveNoPair)
{
    startClient();
    // The probes are still answered, so none of them has to time out, but the answers carry
    // another message kind and hold no usable times.
    sim.setClockProbeAnswerWrong(true);
    EXPECT_EQ(KelvoraCoreClient_SyncSystemTime(false), KCStatus_Error);
    EXPECT_EQ(sim.requestCount(Request::Msg::CLK_SYNC), 11); // no set without a pair
    EXPECT_TRUE(log.contains("Clock probe answered with appData"));
}

namespace {
// Guards the three variables below, which onTwist writes while the client is running and the test
// bodies read or reset.
std::mutex twistMutex;
std::vector<std::uint8_t> twistTemplate;
// A copy of the struct includes its pixel pointers but not the pixels. Tests should read just the
// plain numbers from it and take the template from twistTemplate.
TwistCompensationData twistRecord;
// Counts across all tests in the process, so a test that checks it has to reset it first.
int twistCalls = 0;
// The pixels are copied during the call, so the test does not depend on how long the client keeps
// them. The length comes from the region, 3 by 2 giving 6 bytes, which is why a shorter strip must
// not get this far.
void onTwist(std::uint32_t, const TwistCompensationData* data, void*)
{
    std::lock_guard<std::mutex> lock(twistMutex);
    ++twistCalls;
    twistRecord = *data;
    twistTemplate.assign(data->templatePixels,
                         data->templatePixels + data->templateWidth * data->templateHeight);
}
} // namespace

TEST_F(ControlFixture, TwistDataReachesTheTwistCallback)
{
    sim.start();
    // Init is called directly here, not through startClient, to register the twist callback.
    ASSERT_EQ(KelvoraCoreClient_Init(nullptr, onTwist), KCStatus_Success);
    sim.sendTwistData({1, 2, 3, 4, 5, 6}, 3, 2, 40, {9, 9}, 2, 1, 45, 0.25f, -0.5f);
    float gamma = 0;
    // The answer to this request comes after the twist data on the stream, so onTwist has already
    // run when it returns.
    ASSERT_EQ(KelvoraCoreClient_GetGamma(0, &gamma), KCStatus_Success);
    std::lock_guard<std::mutex> lock(twistMutex);
    EXPECT_EQ(twistTemplate, std::vector<std::uint8_t>({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(twistRecord.matchWidth, 2u);
    // The template row is 40 and the match row 45, and 40 minus 45 is -5. The difference is signed
    // and must not be computed or stored as unsigned.
    EXPECT_EQ(twistRecord.templateMinusMatchY, -5);
    EXPECT_FLOAT_EQ(twistRecord.leftOffset, 0.25f);
    EXPECT_FLOAT_EQ(twistRecord.rightOffset, -0.5f);
}

TEST_F(ControlFixture, TwistStripsShorterThanTheirRegionsAreDropped)
{
    sim.start();
    ASSERT_EQ(KelvoraCoreClient_Init(nullptr, onTwist), KCStatus_Success);
    {
        std::lock_guard<std::mutex> lock(twistMutex);
        // An earlier test may already have raised the count through the same callback.
        twistCalls = 0;
    }
    sim.sendTwistData({1, 2, 3, 4, 5}, 3, 2, 40, {9, 9}, 2, 1, 45, 0, 0);     // template 5 of 6 bytes
    sim.sendTwistData({1, 2, 3, 4, 5, 6}, 3, 2, 40, {9}, 2, 1, 45, 0, 0);     // match 1 of 2 bytes
    // 60000 by 60000 is 3,600,000,000, which fits in 32 unsigned bits but not in 32 signed ones.
    // The length check has to cope with a product of that size against an empty strip.
    sim.sendTwistData({1, 2, 3, 4, 5, 6}, 3, 2, 40, {}, 60000, 60000, 0, 0, 0); // no match bytes
    float gamma = 0;
    ASSERT_EQ(KelvoraCoreClient_GetGamma(0, &gamma), KCStatus_Success); // the messages before it were read
    {
        std::lock_guard<std::mutex> lock(twistMutex);
        EXPECT_EQ(twistCalls, 0);
    }
    EXPECT_TRUE(log.contains("Twist compensation data dropped"));
}

TEST_F(ControlFixture, RandomMessageStreamsNeverCrashTheClient)
{
    startClient();
    // The fixed seed makes each run send the same bytes, so a failure can be repeated.
    std::mt19937 random(11);
    const auto magic = magicBytes();
    // Framed garbage: valid magic words followed by random tables and words, then noise.
    for (int i = 0; i < 200; ++i)
    {
        // The frame itself is valid: a zero count means one segment, followed by its size of 1 to
        // 6 words and exactly that many random bytes. This gets the garbage past the framing
        // checks and into the decoding of pointers and tags.
        std::vector<std::uint8_t> bytes = magic;
        bytes.push_back(0);
        bytes.push_back(0);
        bytes.push_back(0);
        bytes.push_back(0);
        const std::uint32_t words = random() % 6 + 1;
        bytes.push_back(static_cast<std::uint8_t>(words));
        bytes.insert(bytes.end(), {0, 0, 0});
        for (std::uint32_t w = 0; w < words * 8; ++w)
            bytes.push_back(static_cast<std::uint8_t>(random()));
        sim.sendRaw(bytes);
    }
    // Whatever the reader made of them, it either still answers or has stopped cleanly.
    KCDeviceFeatures features{};
    const KCStatus status = KelvoraCoreClient_GetDeviceFeatures(&features);
    EXPECT_TRUE(status == KCStatus_Success || status == KCStatus_DeviceNotReady ||
                status == KCStatus_Timeout)
        << status;
    // Shutdown has to work whether the reader is still running or has already stopped.
    EXPECT_EQ(KelvoraCoreClient_Deinit(), KCStatus_Success);
}
