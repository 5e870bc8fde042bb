// The IMU stream against the simulated chip's position-sensor service.

#include "driver/api/ImuStream.h"
#include "driver/chip/InuHost.h"
#include "driver/chip/SvcMngr.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedChip.h"

#include "kvtest/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Drives the IMU stream end to end with a simulated chip in place of hardware. The fixture scripts
// the chip's configuration reply and brings the layers up; a test then applies a streaming
// configuration, injects packets and examines what the callback stored. Samples arrive on the
// stream's own thread, so tests poll for them under a mutex instead of reading them straight after
// sending. Applying an empty configuration stops the stream.
constexpr std::uint32_t kConfigure = 0x09000007;
constexpr std::uint32_t kGetConfig = 0x09000001;

template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    return kvtest::eventually(done, limit);
}

// Written by the stream's thread and read by the test. The mutex guards the samples; the two
// atomics work without it. The stream keeps this object's address as its context, so it must be
// stopped before the object goes out of scope: TearDown is too late, since the test body's locals
// are gone by then.
struct Received
{
    std::mutex mutex;
    std::vector<KCImuSample> samples;
    std::atomic<bool> block{false};
    std::atomic<int> entered{0};
};

void collect(const KCImuSample* sample, void* context)
{
    auto* r = static_cast<Received*>(context);
    // Counted before the wait, so a test can tell that the callback is being held although no
    // sample has been stored yet.
    ++r->entered;
    while (r->block)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken only after the wait, so a held callback does not lock the test out of the samples.
    std::lock_guard<std::mutex> lock(r->mutex);
    r->samples.push_back(*sample);
}

class ImuFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SVC_MNGRG_setInterfaceBinder(chip.binder());
        // The chip reports rate codes 3 and 5 and range codes 3 and 1 after configuration.
        kvtest::ChipReply config;
        for (std::uint16_t v : {std::uint16_t(3), std::uint16_t(5), std::uint16_t(3), std::uint16_t(1)})
        {
            // Low byte first: the four codes become 03 00 05 00 03 00 01 00, both rates before
            // both ranges, with sensor 0 ahead of sensor 1 in each pair.
            config.body.push_back(static_cast<std::uint8_t>(v));
            config.body.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        chip.script(kGetConfig, config);
        // Only the low 16 bits must be zero; higher bits of the result do not fail the setup.
        ASSERT_EQ(INUG_init(nullptr) & 0xFFFF, 0u);
        ASSERT_EQ(KCImu_Init(), KCStatus_Success);
    }
    void TearDown() override
    {
        KCImu_Deinit();
        INUG_deinit();
    }
    KCStatus start(Received& received)
    {
        // Each entry is sensor, scale index and rate in Hz. The rate 199.999 is picked to tell
        // cutting from rounding: in hundredths it is 19999.9, and the chip must get 19999.
        const KCImuStreamEntry entries[2] = {{0, 3, 400.0f}, {1, 2, 199.999f}};
        return KCImu_ApplyStreamingConfig(entries, 2, collect, &received, KCDeviceState_Ready);
    }
    void packet(std::uint16_t sensor, std::uint16_t kind, std::uint64_t time, float x = 1.0f)
    {
        std::uint32_t values[4] = {};
        // Copies the float's bits into the first word. The other words stay zero, so x is what
        // tells samples apart.
        std::memcpy(&values[0], &x, 4);
        chip.sendPositionPacket(sensor, kind, time, values);
    }

    kvtest::LogCapture log;
    kvtest::SimulatedChip chip;
};

} // namespace

TEST(ImuTables, RatesAndScalesComeFromTheChipsCodes)
{
    const struct
    {
        std::int32_t sensor;
        std::uint16_t kind, rateCode, rangeCode;
        float rate;      // NaN: no row
        float fullScale; // NaN: none
    } rows[] = {
        {1, 0, 1, 0, 200.0f, 34.906555f},   // gyroscope, kind 0: row 24 + 1
        {0, 0, 5, 3, 12.5f, 2.0f},          // accelerometer, kind 0: row 16 + 5
        {0, 1, 3, 12, 400.0f, 16.0f},       // kind 1: the rate code is the row
        {0, 1, 3, 4, 400.0f, NAN},          // accelerometer range without a scale
        {1, 1, 3, 9, 400.0f, NAN},          // gyroscope range out of the table
        {0, 0, 30, 3, NAN, 2.0f},           // rate code past the table
        {0, 2, 3, 3, NAN, NAN},             // other kinds
        {2, 1, 3, 3, NAN, NAN},             // other sensors
    };
    for (const auto& r : rows)
    {
        const KCImuRateRow* row = nullptr;
        // Starts at 0, not NaN, so the rows expecting NaN pass only if the call writes it.
        float scale = 0;
        KCImu_describe(r.sensor, r.kind, r.rateCode, r.rangeCode, &row, &scale);
        if (std::isnan(r.rate))
            EXPECT_EQ(row, nullptr);
        else
        {
            ASSERT_NE(row, nullptr);
            EXPECT_FLOAT_EQ(row->rate, r.rate);
        }
        if (std::isnan(r.fullScale))
            EXPECT_TRUE(std::isnan(scale)) << scale;
        else
            EXPECT_FLOAT_EQ(scale, r.fullScale);
    }
    // Gyroscope codes run against the index: index 0 gives 4 and index 4 gives 0. The
    // accelerometer's index 3 gives 3. One past either end gives -1.
    EXPECT_EQ(KCImu_rangeCode(1, 0), 4);
    EXPECT_EQ(KCImu_rangeCode(1, 4), 0);
    EXPECT_EQ(KCImu_rangeCode(1, 5), -1);
    EXPECT_EQ(KCImu_rangeCode(0, 3), 3);
    EXPECT_EQ(KCImu_rangeCode(0, 4), -1);
}

TEST_F(ImuFixture, ConfigurationReachesTheChip)
{
    Received received;
    ASSERT_EQ(start(received), KCStatus_Success);
    std::vector<std::vector<std::uint8_t>> bodies;
    // The chip records other requests too, so only configure bodies are kept, in the order of the
    // entries: the gyroscope's is the second.
    for (const auto& p : chip.received())
        if (p.code == kConfigure)
            bodies.push_back(p.body);
    ASSERT_EQ(bodies.size(), 2u);
    std::uint32_t gyro[3] = {};
    ASSERT_GE(bodies[1].size(), 12u);
    std::memcpy(gyro, bodies[1].data(), 12);
    EXPECT_EQ(gyro[0], 1u);
    EXPECT_EQ(gyro[1], 2u);     // scale index 2 is range code 2
    EXPECT_EQ(gyro[2], 19999u); // 199.999 Hz
    ASSERT_EQ(KCImu_ApplyStreamingConfig(nullptr, 0, nullptr, nullptr, KCDeviceState_Ready), KCStatus_Success);

    const KCImuStreamEntry bad[1] = {{1, 5, 200.0f}};
    EXPECT_EQ(KCImu_ApplyStreamingConfig(bad, 1, collect, &received, KCDeviceState_Ready),
              KCStatus_InvalidParameter);
    EXPECT_TRUE(log.contains("Unhandled gyro scale: 5"));
    const KCImuStreamEntry other[1] = {{2, 0, 200.0f}};
    EXPECT_EQ(KCImu_ApplyStreamingConfig(other, 1, collect, &received, KCDeviceState_Ready),
              KCStatus_InvalidParameter);
    KCImu_ApplyStreamingConfig(nullptr, 0, nullptr, nullptr, KCDeviceState_Ready);
}

TEST_F(ImuFixture, OutOfOrderSamplesAreDroppedPerSensor)
{
    Received received;
    ASSERT_EQ(start(received), KCStatus_Success);
    packet(0, 1, 100, 1.0f);
    packet(1, 1, 100, 2.0f); // same time, other sensor: kept
    // Waits for both samples before sending more, because the queue holds only two and a burst
    // could lose one for a reason this test is not about.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(received.mutex);
        return received.samples.size() == 2;
    }));
    packet(0, 1, 100, 3.0f); // equal time: dropped
    packet(2, 1, 50, 4.0f);  // unknown sensor: dropped
    packet(0, 1, 101, 5.0f);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(received.mutex);
        return received.samples.size() == 3;
    }));
    // Stopped before the mutex is taken, since the callback needs that mutex to finish. The exit
    // message and the stop request checked below also depend on this call.
    ASSERT_EQ(KCImu_ApplyStreamingConfig(nullptr, 0, nullptr, nullptr, KCDeviceState_Ready), KCStatus_Success);
    std::lock_guard<std::mutex> lock(received.mutex);
    ASSERT_EQ(received.samples.size(), 3u);
    EXPECT_EQ(received.samples[0].x, 1.0f);
    EXPECT_EQ(received.samples[1].sensor, 1);
    EXPECT_FLOAT_EQ(received.samples[1].fullScale, 17.453278f); // range code 1
    EXPECT_EQ(received.samples[2].x, 5.0f);
    EXPECT_FLOAT_EQ(received.samples[0].rateRow->rate, 400.0f); // kind 1, rate code 3
    EXPECT_TRUE(log.contains("Dropping out of order imu 0 packet (100 >= 100)"));
    EXPECT_TRUE(log.contains("IMU stream thread exiting"));
    EXPECT_EQ(chip.requests(0x09000003), 1); // the reader stopped the chip's stream
}

TEST_F(ImuFixture, ASlowCallbackLosesSamplesNotTheChip)
{
    Received received;
    received.block = true;
    ASSERT_EQ(start(received), KCStatus_Success);
    packet(0, 1, 1);
    // Sample 1 must have left the queue before the rest are sent. Then 2 and 3 fill both places
    // and 4 is the one too many.
    ASSERT_TRUE(eventually([&] { return received.entered.load() == 1; })); // held in the callback
    packet(0, 1, 2);
    packet(0, 1, 3);
    packet(0, 1, 4); // the queue holds two: this one is lost
    // The loss has to be logged before the callback is released; otherwise a freed place could let
    // sample 4 in.
    ASSERT_TRUE(eventually([&] { return log.contains("IMU data dropped (Client not processing fast enough)"); }));
    received.block = false;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(received.mutex);
        return received.samples.size() == 3;
    }));
    EXPECT_EQ(KCImu_ApplyStreamingConfig(nullptr, 0, nullptr, nullptr, KCDeviceState_Ready), KCStatus_Success);
    std::lock_guard<std::mutex> lock(received.mutex);
    // Time 3 in last place shows that the newest sample was dropped and the queued ones were kept.
    EXPECT_EQ(received.samples[2].deviceTime, 3u);
}
