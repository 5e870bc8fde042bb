#include "driver/api/FrameStream.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/OsLayer.h"
#include "driver/chip/ChipStatus.h"
#include "driver/chip/Service.h"
#include "driver/control/ControlRequests.h"
#include "driver/control/DriverState.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr auto kStopWait = std::chrono::seconds(4);
constexpr std::uint32_t kCallbackWaitMs = 250;
constexpr int kDropReportMs = 100;
constexpr std::size_t kQueueCapacity = 2;
constexpr std::size_t kMetadataBytes = 64;
constexpr std::uint32_t kServiceErrorMask = 0xFFFF;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class Kind
{
    Infrared,
    Depth,
    Visible,
    Histogram
};

// Bytes of one histogram record as the algorithm service delivers it.
constexpr std::size_t kHistogramBytes = 2060;
constexpr std::size_t kHistogramBins = 256;
constexpr std::size_t kHistogramFirstBins = 12;
constexpr std::size_t kHistogramSecondBins = 1036;

struct StreamInfo
{
    std::uint32_t sid;
    std::uint32_t startCommand;
    std::uint32_t dataType;
    const char* readerName;
    const char* callbackName;
    const char* startFailed;
    const char* exiting;
    const char* dropped; // null: the rate-limited depth report
};

constexpr StreamInfo kInfo[4] = {
    {3, 0x3000001, 0x3000000, "IR Stream", "IR Frame CB", "Error starting IR stream\n", "IR Stream thread exiting\n",
     "Dropping IR frame (Client not processing fast enough)\n"},
    {4, 0x4000001, 0x4000000, "Depth Stream", "Depth Frame CB", "Error starting depth stream\n",
     "Depth Stream thread exiting\n", nullptr},
    {5, 0x5000001, 0x5000007, "Visible Stream", "Visible Frame CB", "Error starting visible stream\n",
     "Visible Cam Stream thread exiting\n", "Dropping visible frame (Client not processing fast enough)\n"},
    {7, 0x7000001, 0, "Histogram Stream", "Histogram CB", "INU call failed\n", "Histogram stream thread exiting\n",
     "Dropping hist frame (Client not processing fast enough)\n"},
};

// A histogram with the bytes its bin pointers point into.
struct HistogramFrame
{
    KCHistogramData record{};
    std::uint8_t bytes[kHistogramBytes] = {};
};

// One queued frame: a camera frame or a histogram.
struct QueuedFrame
{
    std::unique_ptr<KCFrameData> frame;
    std::unique_ptr<HistogramFrame> histogram;
    MEM_POOLG_bufDescH buffer() const { return frame ? frame->buffer : histogram->record.buffer; }
};

struct FrameState;

struct StreamData
{
    FrameState* owner = nullptr;
    Kind kind = Kind::Infrared;
    INUG_serviceH service = nullptr;
    OS_LYRG_threadT* reader = nullptr;
    OS_LYRG_threadT* callbackThread = nullptr;
    std::mutex queueMutex;
    std::deque<QueuedFrame> queue;
    OS_LYRG_event frameReady = nullptr;
    std::uint32_t streamId = 0;
    std::atomic<bool> streaming{false};
    bool readerRunning = false;   // under the thread lock
    bool callbackRunning = false; // under the thread lock
    std::int32_t mode = 0;
    std::int32_t format = 0;
    float frameRate = 0;
    std::int32_t cameraSelection = 0;
    std::atomic<KCFrameCallback> callback{nullptr};
    std::atomic<KCHistogramCallback> histogramCallback{nullptr};
    std::atomic<void*> context{nullptr};

    const StreamInfo& info() const { return kInfo[static_cast<int>(kind)]; }
};

struct FrameState
{
    bool initialised = false;
    StreamData streams[4];
    KCCalibration calibration{};
    std::timed_mutex startLock;
    std::mutex commandLock;
    std::mutex threadLock;
    std::condition_variable threadCond;
    LOGG_ratelimitT depthDrops;
    // The filtered sensor temperatures, shared by the infrared and depth readers.
    std::mutex temperatureLock;
    float filteredLeft = kNaN;
    float filteredRight = kNaN;

    FrameState()
    {
        for (int i = 0; i < 4; ++i)
        {
            streams[i].owner = this;
            streams[i].kind = static_cast<Kind>(i);
        }
    }
    ~FrameState()
    {
        for (StreamData& s : streams)
            if (s.frameReady)
                OS_LYRG_releaseEvent(s.frameReady);
    }
};

FrameState& frames()
{
    return *bv::driver::moduleRecord<FrameState>(bv::driver::kSlotFrameStreams);
}

std::uint32_t u32At(const std::uint8_t* m, std::size_t offset)
{
    std::uint32_t v;
    std::memcpy(&v, m + offset, 4);
    return v;
}

std::int32_t i32At(const std::uint8_t* m, std::size_t offset)
{
    std::int32_t v;
    std::memcpy(&v, m + offset, 4);
    return v;
}

std::uint16_t u16At(const std::uint8_t* m, std::size_t offset)
{
    std::uint16_t v;
    std::memcpy(&v, m + offset, 2);
    return v;
}

void releaseBuffer(INUG_serviceH service, MEM_POOLG_bufDescH buffer)
{
    if (!buffer)
        return;
    if (INUG_ioctl(service, INU_CMDG_FREE_BUF_E, &buffer) & kServiceErrorMask)
        LOGG_PRINT(LOG_ERROR_E, 0, "Error freeing frame buffer\n");
}

void drainQueue(StreamData& s)
{
    std::deque<QueuedFrame> left;
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        left.swap(s.queue);
    }
    for (auto& queued : left)
        releaseBuffer(s.service, queued.buffer());
}

void readerEnded(StreamData& s)
{
    {
        std::lock_guard<std::mutex> lock(s.owner->threadLock);
        s.readerRunning = false;
    }
    s.owner->threadCond.notify_all();
}

void frameReady(StreamData& s, const INUG_rcvDescT& desc, const std::uint8_t* metadata)
{
    FrameState& st = *s.owner;
    const KCFrameCallback callback = s.callback.load();
    if (!callback)
    {
        if (s.kind == Kind::Depth)
            LOGG_PRINT(LOG_ERROR_E, 0, "G.depthStreamData.cb (%p) is not set (streamData->freeBufP=%p)\n",
                       reinterpret_cast<void*>(callback), static_cast<void*>(desc.buffer));
        releaseBuffer(s.service, desc.buffer);
        return;
    }
    std::unique_ptr<KCFrameData> frame(new (std::nothrow) KCFrameData());
    if (!frame)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "No memory to create KCFrameData\n");
        releaseBuffer(s.service, desc.buffer);
        return;
    }
    frame->format = s.format;
    if (s.kind == Kind::Depth)
        frame->frameNumber = desc.field4;
    frame->frameField = static_cast<std::int32_t>(desc.field20);
    frame->data = desc.data;
    frame->deviceTime = desc.field24;
    frame->hostTime = static_cast<double>(OS_LYRG_getTimeNsec()) / 1e9;
    frame->buffer = desc.buffer;
    KCFrames_convertMetadata(frame.get(), metadata, s.kind == Kind::Depth, s.kind == Kind::Visible);

    // The width and height come from the device: a frame whose data is shorter than they state
    // would let the application read past the chip buffer.
    const std::uint64_t needed = std::uint64_t(frame->width) * frame->height * KCFrames_pixelSize(s.format);
    if (!desc.data || desc.length < needed)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "%s: short frame dropped (%u bytes for %ux%u)\n", s.info().readerName,
                   unsigned(desc.length), unsigned(frame->width), unsigned(frame->height));
        releaseBuffer(s.service, desc.buffer);
        return;
    }

    frame->calibration = st.calibration;
    if (s.kind != Kind::Visible)
    {
        float left, right;
        {
            std::lock_guard<std::mutex> lock(st.temperatureLock);
            KCFrames_filterTemperature(&st.filteredLeft, frame->fourth);
            KCFrames_filterTemperature(&st.filteredRight, frame->ninth);
            left = st.filteredLeft;
            right = st.filteredRight;
        }
        KCFrames_compensateFocalLengths(&frame->calibration, left, right);
    }

    std::size_t waiting = 0;
    bool pushed = false;
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        waiting = s.queue.size();
        if (waiting < kQueueCapacity)
        {
            s.queue.push_back(QueuedFrame{std::move(frame), nullptr});
            pushed = true;
        }
    }
    if (!pushed)
    {
        releaseBuffer(s.service, desc.buffer);
        if (s.info().dropped)
            LOGG_PRINT(LOG_WARN_E, 0, "%s", s.info().dropped);
        else
        {
            std::snprintf(st.depthDrops.text, sizeof(st.depthDrops.text),
                          "Depth frames dropped (Client not processing fast enough %d %d)", int(waiting),
                          int(kQueueCapacity));
            ++st.depthDrops.count;
            LOGG_ratelimit(LOG_WARN_E, "depthFrameReady", &st.depthDrops, kDropReportMs);
        }
        return;
    }
    if (s.kind == Kind::Depth && st.depthDrops.count > 0)
        LOGG_ratelimit(LOG_WARN_E, "depthFrameReady", &st.depthDrops, kDropReportMs);
    OS_LYRG_setEvent(s.frameReady);
}

// A histogram read from the algorithm service: queued like a frame (the newest dropped when
// two wait).
void histogramReady(StreamData& s, std::unique_ptr<HistogramFrame> histogram)
{
    if (!s.histogramCallback.load())
        return;
    KCHistogramData& r = histogram->record;
    std::memcpy(&r.word0, histogram->bytes, 4);
    std::memcpy(&r.word1, histogram->bytes + 4, 4);
    std::memcpy(&r.word2, histogram->bytes + 8, 4);
    r.binCount = kHistogramBins;
    r.bins[0] = reinterpret_cast<const std::uint32_t*>(histogram->bytes + kHistogramFirstBins);
    r.bins[1] = reinterpret_cast<const std::uint32_t*>(histogram->bytes + kHistogramSecondBins);
    bool pushed = false;
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        if (s.queue.size() < kQueueCapacity)
        {
            s.queue.push_back(QueuedFrame{nullptr, std::move(histogram)});
            pushed = true;
        }
    }
    if (!pushed)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "%s", s.info().dropped);
        return;
    }
    OS_LYRG_setEvent(s.frameReady);
}

// The histogram reader: no start or command lock (the algorithm service has no stream ids).
int histogramReader(StreamData& s)
{
    std::uint32_t request[2] = {s.info().dataType, 0};
    if ((INUG_open(&s.service, s.info().sid) & kServiceErrorMask))
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "INU call failed\n");
        s.service = nullptr;
        readerEnded(s);
        return 0;
    }
    if (INUG_ioctl(s.service, s.info().startCommand, request) & kServiceErrorMask)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "INU call failed\n");
        readerEnded(s);
        return 0;
    }
    while (s.streaming)
    {
        auto histogram = std::make_unique<HistogramFrame>();
        INUG_rcvDescT desc;
        desc.metadata = histogram->bytes;
        if (INUG_read(s.service, &desc) & kServiceErrorMask)
            continue;
        histogram->record.buffer = desc.buffer;
        histogramReady(s, std::move(histogram));
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "%s", s.info().exiting);
    readerEnded(s);
    return 0;
}

int streamReader(void* arg)
{
    StreamData& s = *static_cast<StreamData*>(arg);
    FrameState& st = *s.owner;
    if (s.kind == Kind::Histogram)
        return histogramReader(s);
    {
        // A stop holds the start lock while it waits for this thread: give up once streaming is
        // cleared instead of waiting for the lock.
        std::unique_lock<std::timed_mutex> start(st.startLock, std::defer_lock);
        // Polled with plain try-locks: the thread checker does not follow timed locks.
        while (!start.try_lock())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!s.streaming)
            {
                readerEnded(s);
                return 0;
            }
        }
        if (INUG_open(&s.service, s.info().sid) & kServiceErrorMask)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "INU call failed\n");
            s.service = nullptr;
            readerEnded(s);
            return 0;
        }
        std::lock_guard<std::mutex> command(st.commandLock);
        std::uint32_t request[2] = {s.info().dataType, 0};
        if (INUG_ioctl(s.service, s.info().startCommand, request) & kServiceErrorMask)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "%s", s.info().startFailed);
            readerEnded(s);
            return 0;
        }
        s.streamId = request[1];
    }
    while (s.streaming)
    {
        std::uint8_t metadata[kMetadataBytes] = {};
        INUG_rcvDescT desc;
        desc.metadata = metadata;
        desc.streamId = s.streamId;
        if (INUG_read(s.service, &desc) & kServiceErrorMask)
            continue;
        frameReady(s, desc, metadata);
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "%s", s.info().exiting);
    readerEnded(s);
    return 0;
}

int frameCbWrapper(void* arg)
{
    StreamData& s = *static_cast<StreamData*>(arg);
    while (s.streaming && (s.callback.load() || s.histogramCallback.load()))
    {
        if (OS_LYRG_waitEvent(s.frameReady, kCallbackWaitMs) != 0)
            continue;
        for (;;)
        {
            // Histograms stop at once when streaming ends: what is still queued stays there and
            // goes with the queue when the stream is closed.
            if (s.kind == Kind::Histogram && !s.streaming)
                break;
            QueuedFrame queued;
            {
                std::lock_guard<std::mutex> lock(s.queueMutex);
                if (s.queue.empty())
                    break;
                queued = std::move(s.queue.front());
                s.queue.pop_front();
            }
            if (!s.streaming)
                LOGG_PRINT(LOG_INFO_E, 0, "%s: streaming is stopped -- discard frame\n", s.info().callbackName);
            else if (queued.frame)
            {
                if (const KCFrameCallback callback = s.callback.load())
                    callback(queued.frame.get(), &queued.frame->calibration, s.context.load());
            }
            else if (const KCHistogramCallback callback = s.histogramCallback.load())
                callback(&queued.histogram->record, s.context.load());
            releaseBuffer(s.service, queued.buffer());
        }
    }
    LOGG_PRINT(LOG_DEBUG_E, 0,
               s.kind == Kind::Histogram ? "Hist CB wrapper thread exiting (%s)\n" : "Frame CB wrapper thread exiting (%s)\n",
               s.info().callbackName);
    {
        std::lock_guard<std::mutex> lock(s.owner->threadLock);
        s.callbackRunning = false;
    }
    s.owner->threadCond.notify_all();
    return 0;
}

bool stopAndCloseStream(StreamData& s)
{
    FrameState& st = *s.owner;
    s.streaming = false;
    std::unique_lock<std::mutex> lock(st.threadLock);
    if (!s.reader && !s.callbackThread && !s.service)
        return true;
    if (!st.threadCond.wait_for(lock, kStopWait, [&] { return !s.readerRunning && !s.callbackRunning; }))
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Had to force close in stopAndCloseStream...\n");
        return false;
    }
    lock.unlock();
    if (s.reader)
        OS_LYRG_waitForThread(s.reader);
    if (s.callbackThread)
        OS_LYRG_waitForThread(s.callbackThread);
    s.reader = nullptr;
    s.callbackThread = nullptr;
    if (!s.service)
        return true;
    drainQueue(s);
    if (INUG_close(s.service, !KCInternal_IsDeviceReady(false)) & kServiceErrorMask)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "INU call failed\n");
        return false;
    }
    s.service = nullptr;
    return true;
}

void startThreads(StreamData& s)
{
    s.streaming = true;
    if (!s.readerRunning)
    {
        s.readerRunning = true;
        OS_LYRG_threadParams params;
        params.func = streamReader;
        params.param = &s;
        params.name = s.info().readerName;
        s.reader = OS_LYRG_createThread(&params);
    }
    if (!s.callbackRunning)
    {
        s.callbackRunning = true;
        OS_LYRG_threadParams params;
        params.func = frameCbWrapper;
        params.param = &s;
        params.name = s.info().callbackName;
        s.callbackThread = OS_LYRG_createThread(&params);
    }
}

} // namespace

std::uint32_t KCFrames_pixelSize(std::int32_t format)
{
    switch (format)
    {
    case 1: // ir8
    case 6: // Bayer BGGR
    case 7: // monochrome 8
        return 1;
    case 2: // ir10
    case 3: // disparity16
    case 4: // rgb565
    case 8: // monochrome 10
        return 2;
    case 5: // rgb888
        return 3;
    default:
        return 0;
    }
}

void KCFrames_filterTemperature(float* filtered, float frameValue)
{
    if (std::isnan(*filtered))
        *filtered = frameValue;
    *filtered = 0.000755f * frameValue + 0.999245f * *filtered;
}

void KCFrames_compensateFocalLengths(KCCalibration* c, float leftTemperature, float rightTemperature)
{
    constexpr double kFactor = 0.0008605900220572948;
    c->fc_left_compensated =
        c->fc_left * (1.0 + kFactor * (double(leftTemperature) - c->infraredCameras[0].temperature));
    c->fc_right_compensated =
        c->fc_right * (1.0 + kFactor * (double(rightTemperature) - c->infraredCameras[1].temperature));
}

void KCFrames_convertMetadata(KCFrameData* f, const std::uint8_t* m, bool depth, bool visible)
{
    f->width = u16At(m, 0);
    f->height = u16At(m, 2);
    f->first = float(u32At(m, 4)) / 1000000.0f;
    if (visible)
    {
        f->second = float(u32At(m, 8)) / 1000.0f;
        f->third = float(u32At(m, 12)) / 1000.0f;
        f->fourth = float(u32At(m, 16)) / 100000.0f;
        return;
    }
    f->second = float(u32At(m, 12)) / 1000.0f;
    f->third = float(u32At(m, 20)) / 1000.0f;
    f->fourth = float(u32At(m, 28)) / 100.0f;
    f->fifth = float(i32At(m, depth ? 44 : 36)) / 10000.0f;
    f->sixth = float(u32At(m, 8)) / 1000000.0f;
    f->seventh = float(u32At(m, 16)) / 1000.0f;
    f->eighth = float(u32At(m, 24)) / 1000.0f;
    f->ninth = float(u32At(m, 32)) / 100.0f;
    f->tenth = float(i32At(m, depth ? 48 : 40)) / 10000.0f;
    if (depth)
    {
        f->depthWords[0] = i32At(m, 36);
        f->depthWords[1] = i32At(m, 40);
        f->depthBytes[0] = m[53];
        f->depthBytes[1] = m[52];
    }
    else
    {
        for (int i = 0; i < 4; ++i)
        {
            f->irExtraA[i] = u16At(m, 44 + 2 * std::size_t(i));
            f->irExtraB[i] = u16At(m, 52 + 2 * std::size_t(i));
        }
    }
}

KCStatus KCFrames_Init()
{
    FrameState& st = frames();
    for (StreamData& s : st.streams)
        if (!s.frameReady)
            s.frameReady = OS_LYRG_createEvent();
    {
        std::lock_guard<std::mutex> lock(st.temperatureLock);
        st.filteredLeft = st.filteredRight = kNaN;
    }
    st.initialised = true;
    return KCStatus_Success;
}

KCStatus KCFrames_Deinit()
{
    FrameState& st = frames();
    if (!st.initialised)
        return KCStatus_Success;
    const KCFrameStreamingConfig off{};
    const KCStatus status = KCFrames_ApplyStreamingConfig(off);
    st.initialised = false;
    return status;
}

KCStatus KCFrames_ApplyStreamingConfig(const KCFrameStreamingConfig& config)
{
    FrameState& st = frames();
    if (!st.initialised)
        return KCStatus_DeviceNotReady;
    std::lock_guard<std::timed_mutex> start(st.startLock);
    bool stopped = true;
    for (StreamData& s : st.streams)
        stopped = stopAndCloseStream(s) && stopped;

    StreamData& ir = st.streams[0];
    StreamData& depth = st.streams[1];
    StreamData& visible = st.streams[2];
    StreamData& histogram = st.streams[3];
    ir.mode = config.irMode;
    ir.format = config.irFormat;
    ir.frameRate = config.irFrameRate;
    ir.cameraSelection = config.irCameraSelection;
    ir.callback = config.irCallback;
    ir.context = config.irContext;
    depth.mode = config.depthMode;
    depth.format = config.depthFormat;
    depth.frameRate = config.depthFrameRate;
    depth.callback = config.depthCallback;
    depth.context = config.depthContext;
    visible.mode = config.visibleMode;
    visible.format = config.visibleFormat;
    visible.frameRate = config.visibleFrameRate;
    visible.callback = config.visibleCallback;
    visible.context = config.visibleContext;
    histogram.histogramCallback = config.histogramCallback;
    histogram.context = config.histogramContext;
    histogram.mode = config.histogramCallback ? 1 : 0;

    if (!stopped)
        return KCStatus_Error;
    if ((visible.mode && !visible.format) || (depth.mode && !depth.format) || (ir.mode && !ir.format))
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Invalid stream format specified (%u, %u, %u)\n", unsigned(ir.format),
                   unsigned(depth.format), unsigned(visible.format));
        return KCStatus_InvalidParameter;
    }
    if (KCInternal_IsDeviceReady(false))
    {
        KelvoraCoreClientStreamConfig device{};
        device.irResolution = std::uint32_t(config.irMode);
        device.irFormat = std::uint32_t(config.irFormat);
        device.irSensor = std::uint32_t(config.irCameraSelection);
        device.depthResolution = std::uint32_t(config.depthMode);
        device.depthFormat = std::uint32_t(config.depthFormat);
        device.visibleResolution = std::uint32_t(config.visibleMode);
        device.visibleFormat = std::uint32_t(config.visibleFormat);
        device.irAeX = config.irAeRegion[0];
        device.irAeY = config.irAeRegion[1];
        device.irAeWidth = config.irAeRegion[2];
        device.irAeHeight = config.irAeRegion[3];
        device.irFps = config.irFrameRate;
        device.depthFps = config.depthFrameRate;
        device.visibleFps = config.visibleFrameRate;
        device.punishment = config.punishment ? 32 : 0;
        device.noDsr = config.noDsr;
        device.noIb = config.noIb;
        device.hybrid = config.hybrid;
        device.dualDepth = config.dualDepth;
        device.frameChunking = config.noFrameChunking == 0;
        device.dpeRegisterCount = config.dpeRegisterCount < kMaxDpeRegisters ? config.dpeRegisterCount
                                                                             : kMaxDpeRegisters;
        for (std::uint32_t i = 0; i < kMaxDpeRegisters; ++i)
        {
            device.dpeRegisters[i].address = config.dpeRegisters[i].address;
            device.dpeRegisters[i].value = config.dpeRegisters[i].value;
        }
        device.dpePreset = config.dpePreset;
        const KCStatus loaded = KelvoraCoreClient_LoadConfig(device);
        if (loaded != KCStatus_Success)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "Failed to initialize device: %u\n", unsigned(loaded));
            return loaded;
        }
        if (config.irMode || config.depthMode || config.visibleMode)
        {
            const KCStatus calibrated = KelvoraCore_GetCalibration(&st.calibration);
            if (calibrated != KCStatus_Success)
                LOGG_PRINT(LOG_ERROR_E, 0, "Failed to get calibration data: %u\n", unsigned(calibrated));
        }
    }
    std::lock_guard<std::mutex> lock(st.threadLock);
    for (StreamData& s : st.streams)
        if (s.mode)
            startThreads(s);
    return KCStatus_Success;
}
