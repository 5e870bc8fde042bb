/*
 * Runs the IMU stream on two threads that share one ImuState record. KCImu_ApplyStreamingConfig
 * opens and configures the chip service and creates the threads; imuStream reads packets, decodes
 * them and fills a bounded queue; imuCbWrapper empties it into the application's callback. The
 * atomic `streaming` flag tells both threads to end, and two running flags guarded by threadLock
 * report that they have. KCImu_Init must come first because it creates the event that links the
 * threads. The reader closes the service it was given, so a restart opens a new one once the old
 * reader is gone.
 */
#include "driver/api/ImuStream.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/OsLayer.h"
#include "driver/chip/InuHost.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

namespace {

constexpr std::uint32_t kPosSensorsService = 9;
constexpr std::uint32_t kCmdGetConfig = 0x09000001;
constexpr std::uint32_t kCmdStart = 0x09000002;
constexpr std::uint32_t kCmdStop = 0x09000003;
constexpr std::uint32_t kCmdConfigure = 0x09000007;
// A status counts as failed when its low 16 bits are non-zero; a status of 0x00010000 would pass.
constexpr std::uint32_t kServiceErrorMask = 0xFFFF;
// Longest wait for both threads when the stream stops.
constexpr auto kStopWait = std::chrono::seconds(4);
constexpr std::uint32_t kCallbackWaitMs = 250;
constexpr int kDropReportMs = 100;
constexpr std::size_t kPacketHeaderBytes = 32;
constexpr std::uint32_t kRateRows = 37;
// Rows of the rate table where kind-0 packets start, per sensor.
constexpr std::uint32_t kAccelRowBase = 16;
// A kind-0 packet adds its rate code to the base: accelerometer code 8 gives row 24 (100 Hz),
// gyroscope code 8 gives row 32 (200 Hz).
constexpr std::uint32_t kGyroRowBase = 24;

// The row order is part of the lookup: KCImu_describe indexes the table by number, so inserting or
// removing a row shifts the meaning of the codes after it.
constexpr KCImuRateRow kRateTable[kRateRows] = {
    {2000, 523, 3.7f, 1750000}, {2000, 230, 0.54f, 3000000}, {1000, 116, 0.22f, 4500000},
    {400, 47, 0.1f, 9500000},   {200, 23, 0.07f, 18500000},  {100, 12, 0.05f, 35500000},
    {200, 64, 0.13f, 6500000},  {100, 32, 0.08f, 11500000},  {15.63f, 7.81f, 0, 37500000},
    {31.25f, 15.63f, 0, 27500000}, {62.5f, 31.25f, 0, 13800000}, {125, 62.5f, 0, 7100000},
    {250, 125, 0, 3700000},     {500, 250, 0, 1760000},      {1000, 500, 0, 1100000},
    {2000, 1000, 0, 840000},    {0, 0, 0, 0},                {0.78125f, 230, 0, 0},
    {1.5625f, 116, 0, 0},       {3.125f, 47, 0, 0},          {6.25f, 23, 0, 0},
    {12.5f, 5.06f, 0, 80000000}, {25, 10.12f, 0, 40000000},  {50, 20.25f, 0, 20500000},
    {100, 40.5f, 0, 10500000},  {200, 80, 0, 5400000},       {400, 158.5f, 0, 2700000},
    {800, 293, 0, 1300000},     {1600, 509.5f, 0, 600000},   {25, 10.7f, 0, 56000000},
    {50, 20.8f, 0, 28000000},   {100, 39.9f, 0, 14500000},   {200, 74.6f, 0, 7500000},
    {400, 136.6f, 0, 4100000},  {800, 254.6f, 0, 2350000},   {1600, 523.9f, 0, 1750000},
    {3200, 8900, 0, 0}};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Full scale in rad/s by range code; code 0 is 34.9 rad/s, which is 2000 degrees per second, and
// the next four codes halve it step by step.
constexpr std::array<float, 6> kGyroScale = {34.906555f, 17.453278f, 8.726639f, 4.363319f, 2.181660f, 0.0f};
// Full scale in g by range code. Codes 3, 5, 8 and 12 give 2, 4, 8 and 16 g; the NaN entries mark
// codes without a known range.
constexpr std::array<float, 13> kAccelScale = {kNaN, kNaN, kNaN, 2.0f, kNaN, 4.0f, kNaN,
                                               kNaN, 8.0f, kNaN, kNaN, kNaN, 16.0f};

// The two corrupt states count as ready here, so the stream can still be configured and stopped in
// them.
bool isReadyState(std::int32_t state)
{
    return state == KCDeviceState_Ready || state == KCDeviceState_ProductionDataCorrupt ||
           state == KCDeviceState_FWCorrupt;
}

struct ImuState
{
    bool initialised = false;
    // Opened by KCImu_ApplyStreamingConfig, then closed and nulled by the reader thread when it
    // ends.
    INUG_serviceH service = nullptr;
    // Indexed by sensor number, as are the range codes and the last times; the values are those
    // read back from the chip after configuring.
    std::uint16_t rateCodes[2] = {0, 0};
    std::uint16_t rangeCodes[2] = {0, 0};
    std::atomic<bool> streaming{false};
    std::int32_t sensorMask = 0;
    std::mutex queueMutex;
    std::deque<std::unique_ptr<KCImuSample>> queue;
    OS_LYRG_event sampleReady = nullptr;
    // Serialises calls that change the configuration. The threads don't take it, so a stop can
    // wait for them while holding it.
    std::mutex moduleLock;
    // Atomic because a new configuration may replace the callback and its context while both
    // threads run.
    std::atomic<KCImuSampleCallback> callback{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<std::int32_t> deviceState{0};
    std::mutex threadLock;
    std::condition_variable threadCond;
    // Both running flags are guarded by threadLock. They are raised before the thread is created
    // and lowered as its last piece of shared work, so a false flag means the thread no longer
    // uses this record except to notify.
    bool readerRunning = false;
    bool callbackRunning = false;
    OS_LYRG_threadT* reader = nullptr;
    OS_LYRG_threadT* callbackThread = nullptr;
    LOGG_ratelimitT drops;
    // Device time of the last queued sample per sensor. The separate flags let a first sample with
    // time 0 pass, which a plain comparison with 0 would reject.
    std::uint64_t lastTime[2] = {0, 0};
    bool haveLastTime[2] = {false, false};

    ~ImuState()
    {
        if (sampleReady)
            OS_LYRG_releaseEvent(sampleReady);
    }
};

ImuState& imu()
{
    return *bv::driver::moduleRecord<ImuState>(bv::driver::kSlotImuStream);
}

// Logs a failed status and returns true, so callers can either branch on it or, as the reader does
// on its way out, use it just for the log line.
bool failed(std::uint32_t status)
{
    if ((status & kServiceErrorMask) == 0)
        return false;
    LOGG_PRINT(LOG_ERROR_E, status, "INU call failed\n");
    return true;
}

// The waits have no time limit, so call this once the running flags are down. Clearing the handles
// makes a second call harmless.
void joinFinished(ImuState& s)
{
    if (s.reader)
        OS_LYRG_waitForThread(s.reader);
    if (s.callbackThread)
        OS_LYRG_waitForThread(s.callbackThread);
    s.reader = nullptr;
    s.callbackThread = nullptr;
}

int imuStream(void* arg)
{
    ImuState& s = *static_cast<ImuState*>(arg);
    while (s.streaming)
    {
        // Zeroed for every packet, so fields the chip doesn't fill read as 0 rather than as the
        // previous packet's values.
        std::uint8_t header[kPacketHeaderBytes] = {};
        INUG_rcvDescT desc;
        desc.metadata = header;
        if (INUG_read(s.service, &desc) & kServiceErrorMask)
            continue;
        // Gives the chip its buffer back. Each path that leaves the loop body after a successful
        // read has to call it, or the chip loses that buffer.
        const auto release = [&] {
            if (desc.buffer)
                INUG_ioctl(s.service, INU_CMDG_FREE_BUF_E, &desc.buffer);
        };
        // Without a callback the packets are still read and released, which keeps the chip's
        // buffers circulating.
        if (!s.callback.load())
        {
            release();
            continue;
        }
        auto sample = std::make_unique<KCImuSample>();
        std::uint16_t sensor = 0, kind = 0;
        // Header layout in bytes: sensor at 0, kind at 2, device time at 8, then four 32-bit
        // values at 16, 20, 24 and 28. Copying with memcpy avoids any alignment demand on the byte
        // array.
        std::memcpy(&sensor, header, 2);
        std::memcpy(&kind, header + 2, 2);
        sample->sensor = sensor;
        std::memcpy(&sample->deviceTime, header + 8, 8);
        sample->hostTime = static_cast<std::int64_t>(OS_LYRG_getTimeNsec());
        std::memcpy(&sample->x, header + 16, 4);
        std::memcpy(&sample->y, header + 20, 4);
        std::memcpy(&sample->z, header + 24, 4);
        std::memcpy(&sample->fourth, header + 28, 4);
        if (sensor > 1)
        {
            // Only the accelerometer and the gyroscope have codes and an order to keep.
            release();
            continue;
        }
        // The check above guarantees that sensor is 0 or 1 here, which the two-entry arrays depend
        // on.
        KCImu_describe(sensor, kind, s.rateCodes[sensor], s.rangeCodes[sensor], &sample->rateRow,
                       &sample->fullScale);
        // Equal times are dropped too: after a sample at 1000, another at 1000 is rejected and
        // 1001 is accepted. The two sensors are compared separately because their packets
        // interleave.
        if (s.haveLastTime[sensor] && s.lastTime[sensor] >= sample->deviceTime)
        {
            LOGG_PRINT(LOG_WARN_E, 0, "Dropping out of order imu %u packet (%llu >= %llu)\n",
                       unsigned(sensor), static_cast<unsigned long long>(s.lastTime[sensor]),
                       static_cast<unsigned long long>(sample->deviceTime));
            release();
            continue;
        }
        // Copied out now because the sample pointer is empty once it has been moved into the
        // queue.
        const std::uint64_t deviceTime = sample->deviceTime;
        bool pushed = false;
        {
            std::lock_guard<std::mutex> lock(s.queueMutex);
            if (s.queue.size() < static_cast<std::size_t>(kImuQueueCapacity))
            {
                s.queue.push_back(std::move(sample));
                pushed = true;
            }
        }
        // When the queue is full the new sample is the one lost; the older two stay. The last time
        // isn't advanced, since nothing was queued.
        if (!pushed)
        {
            std::snprintf(s.drops.text, sizeof(s.drops.text), "%s",
                          "IMU data dropped (Client not processing fast enough)");
            ++s.drops.count;
            LOGG_ratelimit(LOG_WARN_E, "imuStream", &s.drops, kDropReportMs);
        }
        else
        {
            // Drops counted earlier are offered to the limiter again after a successful push, so
            // their report doesn't depend on another drop happening.
            if (s.drops.count > 0)
                LOGG_ratelimit(LOG_WARN_E, "imuStream", &s.drops, kDropReportMs);
            s.lastTime[sensor] = deviceTime;
            s.haveLastTime[sensor] = true;
            OS_LYRG_setEvent(s.sampleReady);
        }
        release();
    }
    const bool ready = isReadyState(s.deviceState);
    std::uint32_t zero = 0;
    // The stop command is sent just when the last applied device state was ready; the service is
    // closed in either case.
    if (ready)
        failed(INUG_ioctl(s.service, kCmdStop, &zero));
    failed(INUG_close(s.service, !ready));
    // Must happen before readerRunning goes down, because a restart that sees the flag down opens
    // a new service into the same field.
    s.service = nullptr;
    LOGG_PRINT(LOG_INFO_E, 0, "IMU stream thread exiting\n");
    {
        std::lock_guard<std::mutex> lock(s.threadLock);
        s.readerRunning = false;
    }
    s.threadCond.notify_all();
    return 0;
}

int imuCbWrapper(void* arg)
{
    ImuState& s = *static_cast<ImuState*>(arg);
    while (s.streaming && s.callback.load())
    {
        // A non-zero result means no sample arrived within 250 ms; going round again is how the
        // thread notices a stop or a removed callback.
        if (OS_LYRG_waitEvent(s.sampleReady, kCallbackWaitMs) != 0)
            continue;
        // Empties the queue after a wake-up, since a single event may stand for two samples.
        while (s.streaming)
        {
            std::unique_ptr<KCImuSample> sample;
            {
                std::lock_guard<std::mutex> lock(s.queueMutex);
                if (s.queue.empty())
                    break;
                // Taken out under the lock but delivered after it is released, so the reader can
                // queue during a slow callback. One sample in the callback plus two queued makes
                // three at most.
                sample = std::move(s.queue.front());
                s.queue.pop_front();
            }
            // Loaded again for each sample because it may have been cleared meanwhile. The sample
            // is freed after the call, so the application must copy what it wants to keep.
            if (const KCImuSampleCallback callback = s.callback.load())
                callback(sample.get(), s.context.load());
        }
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "IMU CB wrapper thread exiting\n");
    {
        std::lock_guard<std::mutex> lock(s.threadLock);
        s.callbackRunning = false;
    }
    s.threadCond.notify_all();
    return 0;
}

} // namespace

// Gyroscope codes run against the scale index: index 0 gives code 4, the smallest range, and index
// 4 gives code 0, the largest. Accelerometer codes equal their index.
int KCImu_rangeCode(std::int32_t sensor, std::int32_t scaleIndex)
{
    static constexpr int kAccel[4] = {0, 1, 2, 3};
    static constexpr int kGyro[5] = {4, 3, 2, 1, 0};
    if (sensor == 0)
        return scaleIndex >= 0 && scaleIndex < 4 ? kAccel[scaleIndex] : -1;
    if (sensor == 1)
        return scaleIndex >= 0 && scaleIndex < 5 ? kGyro[scaleIndex] : -1;
    return -1;
}

void KCImu_describe(std::int32_t sensor, std::uint16_t kind, std::uint16_t rateCode,
                    std::uint16_t rangeCode, const KCImuRateRow** row, float* fullScale)
{
    *row = nullptr;
    *fullScale = kNaN;
    // Both outputs already hold their "unknown" values, so returning here leaves a null row and a
    // NaN scale.
    if ((sensor != 0 && sensor != 1) || kind > 1)
        return;
    // Kind 1 uses the rate code as the row itself: code 3 is the 400 Hz row. A sum of 37 or more
    // leaves the row null, but the full scale is still looked up.
    const std::uint32_t index = kind == 1 ? rateCode : (sensor == 0 ? kAccelRowBase : kGyroRowBase) + rateCode;
    if (index < kRateRows)
        *row = &kRateTable[index];
    if (sensor == 1)
        *fullScale = rangeCode < kGyroScale.size() ? kGyroScale[rangeCode] : kNaN;
    else
        *fullScale = rangeCode < kAccelScale.size() ? kAccelScale[rangeCode] : kNaN;
}

KCStatus KCImu_Init()
{
    ImuState& s = imu();
    // Created once and kept across KCImu_Deinit, so initialising again reuses it; the record's
    // destructor releases it.
    if (!s.sampleReady)
        s.sampleReady = OS_LYRG_createEvent();
    s.initialised = true;
    return KCStatus_Success;
}

KCStatus KCImu_Deinit()
{
    ImuState& s = imu();
    if (!s.initialised)
        return KCStatus_Success;
    s.initialised = false;
    s.streaming = false;
    {
        std::unique_lock<std::mutex> lock(s.threadLock);
        // Waits without a limit, unlike a stop through KCImu_ApplyStreamingConfig, so after this
        // returns no thread of this stream is left.
        s.threadCond.wait(lock, [&] { return !s.readerRunning && !s.callbackRunning; });
    }
    joinFinished(s);
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        // Samples left undelivered are discarded so they can't reach a callback set later.
        s.queue.clear();
    }
    return KCStatus_Success;
}

KCStatus KCImu_ApplyStreamingConfig(const KCImuStreamEntry* entries, std::uint32_t count,
                                    KCImuSampleCallback callback, void* context,
                                    std::int32_t deviceState)
{
    ImuState& s = imu();
    if (!s.initialised)
        return KCStatus_DeviceNotReady;
    if (count > 0 && !entries)
        return KCStatus_InvalidParameter;
    // One bit per sensor: accelerometer alone is 1, gyroscope alone 2, both 3. All entries are
    // checked before any state changes.
    std::int32_t mask = 0;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        if (entries[i].sensor != 0 && entries[i].sensor != 1)
            return KCStatus_InvalidParameter;
        mask |= 1 << entries[i].sensor;
    }
    std::lock_guard<std::mutex> module(s.moduleLock);
    s.sensorMask = mask;
    s.callback = callback;
    s.context = context;
    s.deviceState = deviceState;

    bool readerRunning = false;
    {
        std::lock_guard<std::mutex> lock(s.threadLock);
        readerRunning = s.readerRunning;
    }
    // With the reader still running, the open service is kept and just reconfigured. Otherwise the
    // finished threads are joined first, since their handles are about to be replaced.
    if (!readerRunning && count != 0)
    {
        joinFinished(s);
        if (failed(INUG_open(&s.service, kPosSensorsService)))
            return KCStatus_Error;
        s.haveLastTime[0] = s.haveLastTime[1] = false;
    }
    if (s.service && count != 0 && isReadyState(deviceState))
    {
        for (std::uint32_t i = 0; i < count; ++i)
        {
            // An unknown scale is found while configuring, so entries before it may already have
            // reached the chip.
            const int range = KCImu_rangeCode(entries[i].sensor, entries[i].scaleIndex);
            if (range < 0)
            {
                if (entries[i].sensor == 0)
                    LOGG_PRINT(LOG_ERROR_E, 0, "Unhandled accel scale: %d\n", int(entries[i].scaleIndex));
                else
                    LOGG_PRINT(LOG_ERROR_E, 0, "Unhandled gyro scale: %d\n", int(entries[i].scaleIndex));
                return KCStatus_InvalidParameter;
            }
            // The rate goes out in hundredths of a hertz: 62.5 Hz is sent as 6250.
            std::uint32_t configure[3] = {static_cast<std::uint32_t>(entries[i].sensor),
                                          static_cast<std::uint32_t>(range),
                                          static_cast<std::uint32_t>(entries[i].rate * 100.0f)};
            if (failed(INUG_ioctl(s.service, kCmdConfigure, configure)))
                return KCStatus_Error;
            // Read back as four 16-bit codes: accelerometer rate, gyroscope rate, accelerometer
            // range, gyroscope range. KCImu_describe later decodes packets with these.
            std::uint16_t codes[4] = {};
            if (failed(INUG_ioctl(s.service, kCmdGetConfig, codes)))
                return KCStatus_Error;
            s.rateCodes[0] = codes[0];
            s.rateCodes[1] = codes[1];
            s.rangeCodes[0] = codes[2];
            s.rangeCodes[1] = codes[3];
        }
        std::uint32_t sensors = static_cast<std::uint32_t>(mask);
        if (failed(INUG_ioctl(s.service, kCmdStart, &sensors)))
            return KCStatus_Error;
    }
    // Set before the threads are created, because both test it on entry and would end at once if
    // it were still false.
    s.streaming = count != 0;

    std::unique_lock<std::mutex> lock(s.threadLock);
    if (s.streaming)
    {
        if (!s.readerRunning)
        {
            s.readerRunning = true;
            OS_LYRG_threadParams params;
            params.func = imuStream;
            params.param = &s;
            params.name = "IMU Stream";
            s.reader = OS_LYRG_createThread(&params);
        }
        if (!s.callbackRunning)
        {
            s.callbackRunning = true;
            OS_LYRG_threadParams params;
            params.func = imuCbWrapper;
            params.param = &s;
            params.name = "IMU Data CB";
            s.callbackThread = OS_LYRG_createThread(&params);
        }
        return KCStatus_Success;
    }
    // The wait releases threadLock so the threads can lower their flags. If nothing was running,
    // the condition already holds and this returns immediately.
    if (!s.threadCond.wait_for(lock, kStopWait, [&] { return !s.readerRunning && !s.callbackRunning; }))
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Having to force close IMU streaming before G.threadCond was satisfied.\n");
        return KCStatus_Error;
    }
    lock.unlock();
    joinFinished(s);
    return KCStatus_Success;
}
