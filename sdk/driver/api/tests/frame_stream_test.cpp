// The camera frame streams against the simulated chip's stream services.

#include "driver/api/FrameStream.h"
#include "driver/api/KelvoraCore.h"
#include "driver/control/DriverState.h"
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

template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    return kvtest::eventually(done, limit);
}

void put(std::vector<std::uint8_t>& m, std::size_t offset, const void* value, std::size_t size)
{
    if (m.size() < offset + size)
        m.resize(offset + size, 0);
    std::memcpy(m.data() + offset, value, size);
}

template <typename T>
void put(std::vector<std::uint8_t>& m, std::size_t offset, T value)
{
    put(m, offset, &value, sizeof value);
}

struct Received
{
    std::mutex mutex;
    std::vector<KCFrameData> frames;
    std::vector<std::vector<std::uint8_t>> pixels;
    std::atomic<bool> block{false};
    std::atomic<int> entered{0};
};

void collect(const KCFrameData* frame, const KCCalibration* calibration, void* context)
{
    auto* r = static_cast<Received*>(context);
    ++r->entered;
    while (r->block)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(calibration, &frame->calibration);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->frames.push_back(*frame);
    const std::size_t bytes = std::size_t(frame->width) * frame->height * KCFrames_pixelSize(frame->format);
    r->pixels.emplace_back(frame->data, frame->data + bytes);
}

// Metadata of an 8 x 4 frame with known exposures and temperatures.
std::vector<std::uint8_t> depthMetadata(std::uint16_t width = 8, std::uint16_t height = 4)
{
    std::vector<std::uint8_t> m(kvtest::SimulatedChip::fragmentMetadataSize(4), 0);
    put<std::uint16_t>(m, 0, width);
    put<std::uint16_t>(m, 2, height);
    put<std::uint32_t>(m, 4, 12500);  // 0.0125 s
    put<std::uint32_t>(m, 8, 25000);  // 0.025 s
    put<std::uint32_t>(m, 28, 3712); // 37.12 C
    put<std::uint32_t>(m, 32, 4050); // 40.5 C
    put<std::int32_t>(m, 44, -15000);
    return m;
}

class FrameFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SVC_MNGRG_setInterfaceBinder(chip.binder());
        chip.setFirstStreamId(5);
        ASSERT_EQ(INUG_init(nullptr) & 0xFFFF, 0u);
        ASSERT_EQ(KCFrames_Init(), KCStatus_Success);
    }
    void TearDown() override
    {
        KCFrames_Deinit();
        INUG_deinit();
    }
    KCStatus startDepth(Received& received, std::int32_t format = 3)
    {
        KCFrameStreamingConfig config{};
        config.depthMode = 1;
        config.depthFormat = format;
        config.depthFrameRate = 30.0f;
        config.depthCallback = collect;
        config.depthContext = &received;
        return KCFrames_ApplyStreamingConfig(config);
    }
    // The stream id the chip gave the depth stream, once the reader has started it.
    std::uint32_t depthStreamId()
    {
        // The host logs the chip's id once the stream's sink exists.
        EXPECT_TRUE(eventually([&] { return log.contains("DEPTH stream command. handle upstream cmd. dataType=0x4000000 (DPE channel=0), streamId=5"); }));
        return 5;
    }
    void sendDepth(std::uint32_t streamId, std::uint16_t number, std::uint64_t time,
                   const std::vector<std::uint8_t>& pixels, const std::vector<std::uint8_t>& metadata)
    {
        kvtest::SimulatedChip::Fragment header;
        header.streamId = streamId;
        header.field4 = number;
        header.field24 = time;
        header.metadata = metadata;
        chip.sendFrame(4, header, pixels, 2);
    }

    kvtest::LogCapture log;
    kvtest::SimulatedChip chip;
};

} // namespace

TEST(FrameConversion, MetadataFieldsUseEachStreamsOffsets)
{
    std::vector<std::uint8_t> m(64, 0);
    put<std::uint16_t>(m, 0, 640);
    put<std::uint16_t>(m, 2, 480);
    for (std::size_t offset = 4; offset <= 32; offset += 4)
        put<std::uint32_t>(m, offset, std::uint32_t(offset) * 1000);
    put<std::int32_t>(m, 36, -20000);
    put<std::int32_t>(m, 40, 30000);
    put<std::int32_t>(m, 44, -50000);
    put<std::int32_t>(m, 48, 70000);
    m[52] = 0x11;
    m[53] = 0x22;
    put<std::uint16_t>(m, 54, 0x3344);
    put<std::uint16_t>(m, 56, 0x5566);
    put<std::uint16_t>(m, 58, 0x7788);

    KCFrameData depth{}, ir{}, visible{};
    KCFrames_convertMetadata(&depth, m.data(), true, false);
    KCFrames_convertMetadata(&ir, m.data(), false, false);
    KCFrames_convertMetadata(&visible, m.data(), false, true);
    for (const KCFrameData* f : {&depth, &ir, &visible})
    {
        EXPECT_EQ(f->width, 640);
        EXPECT_EQ(f->height, 480);
        EXPECT_FLOAT_EQ(f->first, 0.004f);
    }
    const struct
    {
        const KCFrameData& f;
        float second, third, fourth, fifth, sixth, ninth, tenth;
    } rows[] = {
        {depth, 12.0f, 20.0f, 280.0f, -5.0f, 0.008f, 320.0f, 7.0f},
        {ir, 12.0f, 20.0f, 280.0f, -2.0f, 0.008f, 320.0f, 3.0f},
        {visible, 8.0f, 12.0f, 0.16f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& r : rows)
    {
        EXPECT_FLOAT_EQ(r.f.second, r.second);
        EXPECT_FLOAT_EQ(r.f.third, r.third);
        EXPECT_FLOAT_EQ(r.f.fourth, r.fourth);
        EXPECT_FLOAT_EQ(r.f.fifth, r.fifth);
        EXPECT_FLOAT_EQ(r.f.sixth, r.sixth);
        EXPECT_FLOAT_EQ(r.f.ninth, r.ninth);
        EXPECT_FLOAT_EQ(r.f.tenth, r.tenth);
    }
    EXPECT_FLOAT_EQ(depth.seventh, 16.0f);
    EXPECT_FLOAT_EQ(depth.eighth, 24.0f);
    EXPECT_EQ(depth.depthWords[0], -20000);
    EXPECT_EQ(depth.depthWords[1], 30000);
    EXPECT_EQ(depth.depthBytes[0], 0x22); // offset 53 first
    EXPECT_EQ(depth.depthBytes[1], 0x11);
    EXPECT_EQ(ir.irExtraA[0], std::uint16_t(-50000 & 0xFFFF));
    EXPECT_EQ(ir.irExtraB[0], 0x2211);
    EXPECT_EQ(ir.irExtraB[1], 0x3344);
    EXPECT_EQ(ir.irExtraB[3], 0x7788);
}

TEST(FrameConversion, TemperaturesAreFilteredAndCompensateTheFocalLengths)
{
    float filtered = NAN;
    KCFrames_filterTemperature(&filtered, 40.0f);
    EXPECT_FLOAT_EQ(filtered, 40.0f); // the first frame takes its own value
    KCFrames_filterTemperature(&filtered, 50.0f);
    EXPECT_FLOAT_EQ(filtered, 0.000755f * 50.0f + 0.999245f * 40.0f);

    KCCalibration c{};
    c.fc_left = 500.0;
    c.fc_right = 600.0;
    c.infraredCameras[0].temperature = 30.0;
    c.infraredCameras[1].temperature = 45.0;
    KCFrames_compensateFocalLengths(&c, 40.0f, 40.0f);
    EXPECT_DOUBLE_EQ(c.fc_left_compensated, 500.0 * (1.0 + 0.0008605900220572948 * 10.0));
    EXPECT_DOUBLE_EQ(c.fc_right_compensated, 600.0 * (1.0 - 0.0008605900220572948 * 5.0));

    const struct
    {
        std::int32_t format;
        std::uint32_t size;
    } sizes[] = {{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 3}, {6, 1}, {7, 1}, {8, 2}, {0, 0}, {9, 0}};
    for (const auto& s : sizes)
        EXPECT_EQ(KCFrames_pixelSize(s.format), s.size) << s.format;
}

TEST_F(FrameFixture, DepthFramesReachTheCallbackWithTheirFields)
{
    Received received;
    ASSERT_EQ(startDepth(received), KCStatus_Success);
    const std::uint32_t id = depthStreamId();
    std::vector<std::uint8_t> pixels(8 * 4 * 2);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = std::uint8_t(i * 7);
    sendDepth(id, 17, 123456789, pixels, depthMetadata());
    // Data shorter than 8 x 4 x 2 bytes: dropped, never handed out.
    sendDepth(id, 18, 2, std::vector<std::uint8_t>(40, 1), depthMetadata());
    sendDepth(id, 19, 3, pixels, depthMetadata());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(received.mutex);
        return received.frames.size() == 2;
    }));
    ASSERT_EQ(KCFrames_ApplyStreamingConfig(KCFrameStreamingConfig{}), KCStatus_Success);
    std::lock_guard<std::mutex> lock(received.mutex);
    ASSERT_EQ(received.frames.size(), 2u);
    const KCFrameData& f = received.frames[0];
    EXPECT_EQ(f.format, 3);
    EXPECT_EQ(f.frameNumber, 17);
    EXPECT_EQ(f.deviceTime, 123456789u);
    EXPECT_EQ(f.width, 8);
    EXPECT_EQ(f.height, 4);
    EXPECT_FLOAT_EQ(f.first, 0.0125f);
    EXPECT_FLOAT_EQ(f.sixth, 0.025f);
    EXPECT_FLOAT_EQ(f.fourth, 37.12f);
    EXPECT_FLOAT_EQ(f.fifth, -1.5f);
    EXPECT_GT(f.hostTime, 0.0);
    EXPECT_EQ(received.pixels[0], pixels);
    EXPECT_EQ(received.frames[1].frameNumber, 19);
    EXPECT_TRUE(log.contains("short frame dropped (40 bytes for 8x4)"));
    EXPECT_TRUE(log.contains("Depth Stream thread exiting"));
    EXPECT_TRUE(log.contains("Frame CB wrapper thread exiting (Depth Frame CB)"));
}

TEST_F(FrameFixture, ConfigurationsAreCheckedBeforeAnythingStarts)
{
    Received received;
    // Nothing running: an all-zero configuration is done at once.
    EXPECT_EQ(KCFrames_ApplyStreamingConfig(KCFrameStreamingConfig{}), KCStatus_Success);
    EXPECT_EQ(startDepth(received, 0), KCStatus_InvalidParameter);
    EXPECT_TRUE(log.contains("Invalid stream format specified (0, 0, 0)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(chip.requests(0x04000001), 0);
    EXPECT_EQ(INUG_openCount(4), 0);

    KCFrames_Deinit();
    EXPECT_EQ(startDepth(received), KCStatus_DeviceNotReady);
    KCFrames_Init();
}

TEST_F(FrameFixture, ASlowCallbackLosesFramesAndStoppingDiscardsTheQueue)
{
    Received received;
    received.block = true;
    ASSERT_EQ(startDepth(received), KCStatus_Success);
    const std::uint32_t id = depthStreamId();
    const std::vector<std::uint8_t> pixels(8 * 4 * 2, 9);
    sendDepth(id, 1, 1, pixels, depthMetadata());
    ASSERT_TRUE(eventually([&] { return received.entered.load() == 1; })); // held in the callback
    sendDepth(id, 2, 2, pixels, depthMetadata());
    sendDepth(id, 3, 3, pixels, depthMetadata());
    sendDepth(id, 4, 4, pixels, depthMetadata()); // two wait: this one is lost
    ASSERT_TRUE(eventually([&] {
        return log.contains("depthFrameReady: Depth frames dropped (Client not processing fast enough 2 2) [x1]");
    }));

    // Stop while two frames wait behind the held one: they are discarded, not delivered.
    std::thread stopper([&, context = log.copyContext()] {
        KCContext_makeCurrent(context);
        EXPECT_EQ(KCFrames_ApplyStreamingConfig(KCFrameStreamingConfig{}), KCStatus_Success);
        KCContext_makeCurrent(nullptr);
    });
    ASSERT_TRUE(eventually([&] { return log.contains("Depth Stream thread exiting"); }));
    received.block = false;
    stopper.join();
    EXPECT_EQ(log.count("Depth Frame CB: streaming is stopped -- discard frame"), 2);
    std::lock_guard<std::mutex> lock(received.mutex);
    ASSERT_EQ(received.frames.size(), 1u);
    EXPECT_EQ(received.frames[0].frameNumber, 1);
}

TEST_F(FrameFixture, StartingChecksReadinessAndOverridesFirst)
{
    Received received;
    KCFrameStreamingConfig config{};
    config.depthMode = 1;
    config.depthFormat = 3;
    config.depthCallback = collect;
    config.depthContext = &received;
    EXPECT_EQ(KelvoraCore_StartStreamingFrames(&config), KCStatus_DeviceNotReady);

    KCInternal_SetDeviceState(KCDeviceState_Ready);
    EXPECT_EQ(KelvoraCore_StartStreamingFrames(nullptr), KCStatus_InvalidParameter);
    config.overrideCount = 13;
    EXPECT_EQ(KelvoraCore_StartStreamingFrames(&config), KCStatus_InvalidParameter);
    EXPECT_EQ(chip.requests(0x04000001), 0);

    // Ready but without a control channel: the device configuration cannot be sent, nothing starts.
    config.overrideCount = 0;
    EXPECT_NE(KelvoraCore_StartStreamingFrames(&config), KCStatus_Success);
    EXPECT_TRUE(log.contains("Failed to initialize device"));
    EXPECT_TRUE(log.contains("KCFrames_ApplyStreamingConfig failed"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(chip.requests(0x04000001), 0);
    KCInternal_SetDeviceState(0);
}

namespace {

struct HistogramSink
{
    std::atomic<bool> block{true};
    std::atomic<int> entered{0};
    std::mutex mutex;
    std::vector<std::int32_t> numbers;
    std::vector<std::uint32_t> lastBins;

    static void collect(const KCHistogramData* h, void* context)
    {
        auto* s = static_cast<HistogramSink*>(context);
        ++s->entered;
        while (s->block)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(s->mutex);
        s->numbers.push_back(h->word0);
        s->lastBins = {h->bins[0][0], h->bins[0][255], h->bins[1][7], std::uint32_t(h->binCount),
                       std::uint32_t(h->word1), std::uint32_t(h->word2)};
    }
};

// A histogram record as the chip packs it: words 1, 2, 0, then two arrays of 256 bins.
std::vector<std::uint8_t> histogramRecord(std::uint32_t number)
{
    std::vector<std::uint8_t> data;
    put<std::uint32_t>(data, 0, 11);
    put<std::uint32_t>(data, 4, 22);
    put<std::uint32_t>(data, 8, number);
    for (std::uint32_t bin = 0; bin < 256; ++bin)
    {
        put<std::uint32_t>(data, 12 + 4 * bin, number * 1000 + bin);
        put<std::uint32_t>(data, 1036 + 4 * bin, bin * 3);
    }
    return data;
}

} // namespace

TEST_F(FrameFixture, HistogramsReachTheirCallbackAndASlowOneLosesTheNewest)
{
    HistogramSink sink;
    KCFrameStreamingConfig config{};
    config.histogramCallback = HistogramSink::collect;
    config.histogramContext = &sink;
    ASSERT_EQ(KCFrames_ApplyStreamingConfig(config), KCStatus_Success);
    ASSERT_TRUE(eventually([&] { return chip.requests(0x07000001) == 1; }));
    chip.send(12, SERVICEG_DATA, 0x07000006, 0, histogramRecord(0));
    ASSERT_TRUE(eventually([&] { return sink.entered.load() == 1; }));
    // The callback holds the first: two wait in the queue, the fourth is dropped.
    for (std::uint32_t n = 1; n <= 3; ++n)
        chip.send(12, SERVICEG_DATA, 0x07000006, 0, histogramRecord(n));
    EXPECT_TRUE(eventually([&] { return log.contains("Dropping hist frame (Client not processing fast enough)"); }));
    sink.block = false;
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.numbers.size() == 3;
    }));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.numbers, (std::vector<std::int32_t>{0, 1, 2}));
        EXPECT_EQ(sink.lastBins, (std::vector<std::uint32_t>{2000, 2255, 21, 256, 11, 22}));
    }
    ASSERT_EQ(KCFrames_ApplyStreamingConfig(KCFrameStreamingConfig{}), KCStatus_Success);
    EXPECT_TRUE(log.contains("Histogram stream thread exiting"));
    EXPECT_TRUE(log.contains("Hist CB wrapper thread exiting (Histogram CB)"));
    EXPECT_FALSE(log.contains("Frame CB wrapper thread exiting (Histogram CB)"));
}
