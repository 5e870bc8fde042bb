/*
 * Plays a recording through two threads that share m_eventQueue. The reader sorts decoded events
 * by arrival time in a private batch and appends the settled part to the queue; the player swaps
 * the whole queue out, waits until each event is due and dispatches it to one of three serial
 * queues, where deliverRecordedEvent shifts its times and calls the delegate. m_playbackTime flows
 * back from player to reader and limits how far ahead the file is read. Stop flags and wake-ups go
 * through m_pauseMutex, so sleeping threads react at once.
 */
#include "recording/BVRFilePlayer.h"

#include "recording/BVRTimeOrderedReader.h"

#include "base/Log.h"
#include "base/profiling/SteadyClock.h"
#include "frames/codecs/ImageCodec.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/infrared/InfraredFrameData.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A starting capacity, not a limit: the vectors grow when a batch holds more events.
constexpr size_t kEventQueueCapacity = 256;
// Pacing: arrival times closer than this count as equal.
constexpr double kTimeEpsilon = 0.00001;
// Without re-stamping, a player lagging more than this behind the file restarts its origins.
constexpr double kMaximumLag = 0.1;
// A wait longer than this (a gap in the recording) is cut to kGapPause.
constexpr double kLongestWait = 5.0;
constexpr double kGapPause = 0.5;
// The idle step's sleep. A fuzz build sleeps 1 ms: a fuzz input plays in a few milliseconds, so
// the sleep before the end of the stream is reported would be most of each run's time.
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
constexpr double kIdlePause = 0.001;
#else
constexpr double kIdlePause = 0.010;
#endif
constexpr double kEndOfStreamPause = 0.100;
// The reader polls at this interval while enough is queued. Fast mode uses the shorter one because
// the player then empties the queue without pacing.
constexpr double kReaderFullPause = 0.010;
constexpr double kReaderFullPauseFast = 0.001;
// A group wait is not woken by m_pauseWake, so this step bounds how long a stop request can go
// unnoticed there.
constexpr int64_t kGroupWaitStep = 100'000'000; // 100 ms in nanoseconds
// Thread priority level of the "bvr_imu" queue (the dispatch queues' highest level).
constexpr int32_t kImuQueuePriority = 0;
// Offset of the timestamp in the device-motion record.
constexpr size_t kDeviceMotionTimeOffset = 136;

// NaN needs its own test because NaN < 0 is false. Kinds from RecordedFrameSync to
// RecordedEndOfFile pass without a payload; other kinds need one.
bool isDeliverable(const RecordedEvent& event)
{
    if (event.kind == RecordedNothing || std::isnan(event.timestamp) || event.timestamp < 0)
        return false;
    return (event.kind >= RecordedFrameSync && event.kind <= RecordedEndOfFile) || event.payload;
}

// Gives null both for a missing payload and for one of another type, so callers must test the
// result before using it.
template <typename T>
T* payloadAs(RecordedEvent& event)
{
    return dynamic_cast<T*>(event.payload.get());
}

// Both times move by the same amount, which keeps the interval between them.
void shiftColorTimes(ColorFrameData& frame, double offset)
{
    ImageMetadata m = frame.metadata;
    m.timestamp += offset;
    m.arrivalTimestamp += offset;
    frame.setMetadata(m);
}

// Rounds instead of truncating, so a product just below a whole number does not lose a nanosecond;
// 0.005 s gives 5,000,000.
int64_t nanoseconds(double seconds) { return int64_t(std::llround(seconds * 1e9)); }

} // namespace

// Apart from JSON entries, the times are changed inside the event itself, so an event must pass
// through here only once: a second call would add x again.
void deliverRecordedEvent(RecordedEvent& event, BVRPlaybackDelegate* delegate, double x)
{
    if (!delegate)
        return;
    switch (event.kind) {
    case RecordedEndOfFile:
        delegate->didReachEndOfStream();
        break;
    case RecordedDeviceMotion:
        if (auto* p = payloadAs<DeviceMotionPayload>(event)) {
            // memcpy reads and writes the double without requiring the record to be aligned for
            // it. With x = 480, a stored 20.5 becomes 500.5.
            double time;
            std::memcpy(&time, p->record + kDeviceMotionTimeOffset, sizeof time);
            time += x;
            std::memcpy(p->record + kDeviceMotionTimeOffset, &time, sizeof time);
            delegate->didReadDeviceMotion(*p);
        }
        break;
    case RecordedGyroscope:
    case RecordedAccelerometer:
        if (auto* p = payloadAs<ImuEventPayload>(event)) {
            // Only the device time is shifted; the event's own offset is handed back unchanged.
            p->event.setTimestamp(p->event.deviceTimestamp + x, p->event.offset);
            if (event.kind == RecordedGyroscope)
                delegate->didReadGyroscopeEvent(p->event);
            else
                delegate->didReadAccelerometerEvent(p->event);
        }
        break;
    case RecordedCameraPose:
        if (auto* p = payloadAs<CameraPosePayload>(event)) {
            p->pose.timestamp += x;
            delegate->didReadCameraPose(p->pose);
        }
        break;
    case RecordedIOSColorFrame:
    case RecordedVisibleFrame:
        // A payload may exist without a frame, so both are tested before the times are touched.
        if (auto* p = payloadAs<ColorFramePayload>(event); p && p->frame) {
            shiftColorTimes(*p->frame, x);
            if (event.kind == RecordedIOSColorFrame)
                delegate->didReadIOSColorFrame(p->frame);
            else
                delegate->didReadVisibleFrame(p->frame);
        }
        break;
    case RecordedDepthFrame:
        if (auto* p = payloadAs<DepthFramePayload>(event); p && p->frame) {
            p->frame->shiftTime(x);
            delegate->didReadDepthFrame(p->frame);
        }
        break;
    case RecordedInfraredFrame:
        if (auto* p = payloadAs<InfraredFramePayload>(event); p && p->frame) {
            p->frame->metadata.timestamp += x; // the exposure reference time; not its duration
            delegate->didReadInfraredFrame(p->frame);
        }
        break;
    case RecordedMultiCameraColorFrame:
        if (auto* p = payloadAs<MultiCameraColorPayload>(event); p && p->frame) {
            // A camera slot without a frame is skipped, while the combined frame is still
            // delivered.
            for (int32_t i = 0; i < p->frame->cameraCount(); ++i)
                if (const bv::MultiCameraColorFrame::Camera& camera = p->frame->cameraAt(i))
                    shiftColorTimes(*camera, x);
            delegate->didReadMultiCameraColorFrame(p->frame);
        }
        break;
    case RecordedJsonEntry:
        if (auto* p = payloadAs<JsonEntryPayload>(event)) {
            // The delegate gets a separate entry, so the payload keeps its recorded timestamp.
            BVRJsonEntry entry;
            entry.text = p->entry.text;
            entry.timestamp = p->entry.timestamp + x;
            entry.first = p->entry.family;
            entry.second = p->entry.kind;
            delegate->didReadJsonEntry(entry);
        }
        break;
    default:
        break;
    }
}

// The result is never null: a file that cannot be opened gives a player whose isOpen is false. The
// reader used here is local; the reader thread opens the path again for playback.
std::unique_ptr<BVRFilePlayer> BVRFilePlayer::create(BVRPlaybackDelegate* delegate, const std::string& path,
                                                     bool restampToLiveClock)
{
    std::unique_ptr<BVRFilePlayer> player(new BVRFilePlayer(delegate, path, restampToLiveClock));
    BVRFileReader reader;
    player->m_isOpen = reader.open(path);
    if (player->m_isOpen)
        player->m_metadata = reader.metadata;
    return player;
}

BVRFilePlayer::BVRFilePlayer(BVRPlaybackDelegate* delegate, std::string path, bool restampToLiveClock)
    : m_path(std::move(path)),
      m_delegate(delegate),
      m_restampToLiveClock(restampToLiveClock),
      m_playbackTime(std::numeric_limits<double>::quiet_NaN())
{
    const auto imuAttr = cxx_dispatch_queue_attr_make_with_priority(cxx_dispatch_queue_attr_serial(), kImuQueuePriority);
    m_imu = {cxx_dispatch_queue_create("bvr_imu", imuAttr, nullptr), cxx_dispatch_group_create()};
    m_iosCamera = {cxx_dispatch_queue_create("bvr_ios_camera", nullptr, nullptr), cxx_dispatch_group_create()};
    m_sensor = {cxx_dispatch_queue_create("bvr_sensor", nullptr, nullptr), cxx_dispatch_group_create()};
    m_eventQueue.reserve(kEventQueueCapacity);
}

BVRFilePlayer::~BVRFilePlayer() { stop(); }

void BVRFilePlayer::start()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    // Nothing sets m_started back to false, so a start after stop returns here too.
    if (m_started)
        return;
    m_started = true;
    m_outOfOrderCount = 0;
    m_damageLogged = false;
    {
        std::lock_guard<std::mutex> queueLock(m_eventQueueMutex);
        m_readDamage.clear();
    }
    m_playerThread = bv::PlatformThread::start([this] { playerLoop(); }, "bvr_player");
    m_readerThread = bv::PlatformThread::start([this] { readerLoop(); }, "bvr_reader");
    bv::setThreadPriority(*m_playerThread, bv::kThreadPriorityNormal);
    bv::setThreadPriority(*m_readerThread, bv::kThreadPriorityNormal);
    std::unique_lock<std::mutex> pauseLock(m_pauseMutex);
    // The began flags are never cleared, so a thread that has begun, or even ended, before this
    // wait still satisfies it.
    m_pauseWake.wait(pauseLock, [this] { return m_playerBegan && m_readerBegan; });
}

void BVRFilePlayer::announceBegin(std::atomic<bool>& began)
{
    // Setting the flag under the mutex closes the gap between start's check and its sleep;
    // otherwise the notification could fall in between and be lost.
    std::lock_guard<std::mutex> lock(m_pauseMutex);
    began = true;
    m_pauseWake.notify_all();
}

void BVRFilePlayer::stop()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    if (!m_started)
        return;
    {
        // The flags change under m_pauseMutex so that a thread about to sleep in pause either sees
        // them or receives the notification.
        std::lock_guard<std::mutex> pauseLock(m_pauseMutex);
        m_playerStopRequested = true;
        m_readerStopRequested = true;
    }
    m_pauseWake.notify_all();
    // The threads are joined before the groups are waited for: once the player thread has ended,
    // no new delivery can enter a group.
    if (m_playerThread)
        m_playerThread->join();
    if (m_readerThread)
        m_readerThread->join();
    // Deliveries already queued still run; once they have, nothing calls the delegate again. A
    // stop made from a delivery cannot wait for its own stream.
    for (const Stream* stream : {&m_imu, &m_iosCamera, &m_sensor})
        if (!stream->queue->isCurrentWorker())
            cxx_dispatch_group_wait(stream->group, kDispatchTimeForever);
}

// With a live origin of 500 and a file origin of 20 the offset is 480, so live time 503 maps to
// 23.
double BVRFilePlayer::mapToFileTime(double t) const
{
    const double offset = m_clockOffset.load();
    if (m_restampToLiveClock && !std::isnan(offset))
        return t - offset;
    return t;
}

void BVRFilePlayer::pause(double seconds, const std::atomic<bool>& stopFlag, bool untilEventsQueued)
{
    const long long ms = bv::roundedMilliseconds(float(seconds));
    std::unique_lock<std::mutex> lock(m_pauseMutex);
    m_pauseWake.wait_for(lock, std::chrono::milliseconds(ms),
                         [&] { return stopFlag.load() || (untilEventsQueued && m_eventsQueued); });
    // Only an idle pause consumes the flag. Events queued during a pacing wait leave it set, so
    // the next idle pause returns immediately instead of missing them.
    if (untilEventsQueued)
        m_eventsQueued = false;
}

// The group is checked before the flag, so an idle stream returns true even when a stop has been
// requested.
bool BVRFilePlayer::waitUntilIdle(const Stream& stream, const std::atomic<bool>& stopFlag)
{
    while (cxx_dispatch_group_wait(stream.group, kGroupWaitStep) != 0)
        if (stopFlag)
            return false;
    return true;
}

// A kind matching neither test falls to the IMU stream. Order holds within a stream only;
// deliveries on different streams can overlap.
BVRFilePlayer::Stream& BVRFilePlayer::streamOf(int32_t kind)
{
    if (kind == RecordedIOSColorFrame)
        return m_iosCamera;
    if (kind >= 7 && kind <= kRecordedMultiCameraColorFrame)
        return m_sensor;
    return m_imu;
}

// Each round reads until the batch spans the free room plus the reorder window, sorts it, hands
// over what lies before the window and keeps the rest for the next round.
void BVRFilePlayer::readerLoop()
{
    m_readerRunning = true;
    announceBegin(m_readerBegan);
    // Clears the running flag on every way out, so that the player sees the end; an idle player
    // is woken for it rather than sleeping out its pause.
    struct Finish {
        BVRFilePlayer& player;
        ~Finish()
        {
            player.m_readerRunning = false;
            std::lock_guard<std::mutex> lock(player.m_pauseMutex);
            player.m_readerDone = true;
            player.m_eventsQueued = true;
            player.m_pauseWake.notify_all();
        }
    } finish{*this};
    // A stop interrupts the image being decoded rather than waiting for it.
    ScopedDecodeCancellation cancel(&m_readerStopRequested);

    const BVRPlaybackSettings& s = m_settings;
    BVRTimeOrderedReader reader;
    reader.reorderWindow = s.reorderWindow;
    if (!reader.open(m_path)) {
        BV_LOG_ERROR("Cannot stream BVR file: %s", m_path.c_str());
        return;
    }
    // Why the reading ended early, kept for the player before it sees the reader done.
    struct KeepDamage {
        BVRFilePlayer& player;
        const BVRTimeOrderedReader& reader;
        // Locals are destroyed in reverse order of declaration, so this runs before Finish sets
        // m_readerDone, and while reader still exists. Declared above Finish, it could store the
        // damage after the player had already reported a plain end.
        ~KeepDamage()
        {
            std::lock_guard<std::mutex> lock(player.m_eventQueueMutex);
            player.m_readDamage = reader.damage();
        }
    } keepDamage{*this, reader};

    std::vector<RecordedEvent> batch;
    batch.reserve(kEventQueueCapacity);
    // NaN stands for an empty range: fmin(NaN, 10.0) is 10.0, so the first event sets both bounds.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double smallest = nan, largest = nan;
    auto append = [&](RecordedEvent&& event) {
        // fmin and fmax ignore a NaN on either side.
        smallest = std::fmin(smallest, event.arrivalTime);
        largest = std::fmax(largest, event.arrivalTime);
        batch.push_back(std::move(event));
    };

    if (s.startOffset > 0) {
        RecordedEvent first;
        if (!reader.nextSample(first))
            return;
        // The offset counts from the first sample's timestamp, not its arrival time. With a first
        // timestamp of 100.0 and an offset of 5, playback begins at the first event stamped 105.0
        // or later.
        const double resumeAt = first.timestamp + s.startOffset;
        RecordedEvent event;
        bool found = false;
        while (!m_readerStopRequested && reader.nextSample(event))
            if (!(event.timestamp < resumeAt)) {
                found = true;
                break;
            }
        if (!found)
            return;
        // The first event past the skipped span is played.
        append(std::move(event));
    }

    double lastQueued = nan;
    while (!m_readerStopRequested) {
        // Before the first hand-over there is no lead to measure. Later, with 10.20 queued last,
        // playback at 10.05 and bufferAhead 0.2, the lead is 0.15 and the room about 0.05 s.
        const double ahead = std::isnan(lastQueued) ? 0.0 : lastQueued - m_playbackTime.load();
        const double room = s.bufferAhead - ahead;
        if (room <= 0) {
            pause(s.fastMode ? kReaderFullPauseFast : kReaderFullPause, m_readerStopRequested);
            continue;
        }
        bool hitEnd = false;
        // With room 0.2, window 0.15 and a smallest arrival of 10.00, reading goes on until the
        // largest reaches about 10.35.
        while (batch.empty() || !(largest - s.reorderWindow - smallest >= room)) {
            RecordedEvent event;
            if (!reader.nextSample(event)) {
                hitEnd = true;
                break;
            }
            if (event.kind == RecordedCameraPose && event.timestamp == 0.0)
                continue; // a pose never stamped
            // The negated comparison also drops an event whose arrival time is NaN.
            if (s.minimumArrivalTime > 0 && !(event.arrivalTime > s.minimumArrivalTime))
                continue;
            append(std::move(event));
        }
        // The loop above leaves an empty batch only at the end of the file.
        if (batch.empty())
            break;
        // Stability keeps events with equal arrival times in the order the reader returned them.
        std::stable_sort(batch.begin(), batch.end(), [](const RecordedEvent& a, const RecordedEvent& b) {
            return a.arrivalTime < b.arrivalTime;
        });
        auto handOverEnd = batch.end();
        // An event inside the last reorderWindow seconds may still be preceded by one not yet
        // read, so it stays back. With a largest arrival of 10.35 the cut is 10.20, and events at
        // exactly 10.20 go out. At the end of the file nothing can follow, so the whole batch
        // goes.
        if (!hitEnd)
            handOverEnd = std::upper_bound(batch.begin(), batch.end(), largest - s.reorderWindow,
                                           [](double t, const RecordedEvent& e) { return t < e.arrivalTime; });
        if (handOverEnd != batch.begin()) {
            std::lock_guard<std::mutex> lock(m_eventQueueMutex);
            for (auto it = batch.begin(); it != handOverEnd; ++it)
                m_eventQueue.push_back(std::move(*it));
            // Gives the lead calculation a number before the player has taken anything. Written
            // under the queue lock, it cannot overwrite a newer time from the player, which must
            // first take events under the same lock.
            if (std::isnan(lastQueued))
                m_playbackTime = m_eventQueue.front().arrivalTime;
            lastQueued = m_eventQueue.back().arrivalTime;
        }
        if (handOverEnd != batch.begin()) {
            // An idle player need not sleep out its pause.
            std::lock_guard<std::mutex> lock(m_pauseMutex);
            m_eventsQueued = true;
            m_pauseWake.notify_all();
        }
        batch.erase(batch.begin(), handOverEnd);
        // The remainder is still sorted, so its ends are the new bounds.
        smallest = batch.empty() ? nan : batch.front().arrivalTime;
        largest = batch.empty() ? nan : batch.back().arrivalTime;
        if (hitEnd && batch.empty())
            break;
    }
}

// Covers the shared queue only; playerLoop calls it when its own local batch is empty.
bool BVRFilePlayer::everythingRead()
{
    if (!m_readerDone)
        return false;
    // The reader queues its last events before it reports its end, so this check cannot miss
    // them.
    std::lock_guard<std::mutex> lock(m_eventQueueMutex);
    return m_eventQueue.empty();
}

void BVRFilePlayer::reportEndOfStream()
{
    // The end comes after the last frames, which may still be delivered on the other streams.
    if (!waitUntilIdle(m_iosCamera, m_playerStopRequested) || !waitUntilIdle(m_sensor, m_playerStopRequested))
        return;
    BVRPlaybackDelegate* delegate = m_delegate;
    std::string damage;
    {
        std::lock_guard<std::mutex> lock(m_eventQueueMutex);
        damage = m_readDamage;
    }
    // The report repeats until stop, but exchange lets the damage be logged just once.
    if (!damage.empty() && !m_damageLogged.exchange(true))
        BV_LOG_ERROR("%s", damage.c_str());
    // The end goes through the serial IMU queue, so it follows IMU deliveries queued earlier
    // without a separate wait. The lambda holds copies and does not touch the player.
    cxx_dispatch_group_async(m_imu.group, m_imu.queue, [delegate, damage] {
        if (!delegate)
            return;
        if (damage.empty())
            delegate->didReachEndOfStream();
        else
            delegate->didFailReading(damage);
    });
    // Waiting here keeps a slow delegate from collecting a backlog of repeated end calls.
    waitUntilIdle(m_imu, m_playerStopRequested);
}

// An event is queued only when its stream's group is empty, so a stream has at most one event in
// flight. A negative timeout becomes 0, which checks the group without waiting.
bool BVRFilePlayer::dispatch(RecordedEvent event)
{
    Stream& stream = streamOf(event.kind);
    const double timeout = m_settings.dispatchWaitTimeout;
    const bool idle = std::isnan(timeout)
                          ? waitUntilIdle(stream, m_playerStopRequested)
                          : cxx_dispatch_group_wait(stream.group, nanoseconds(std::max(0.0, timeout))) == 0;
    if (!idle)
        return false;
    BVRPlaybackDelegate* delegate = m_delegate;
    // The offset is taken now, so a later change by the player thread cannot affect this delivery.
    const double offset = m_clockOffset.load();
    // The event must outlive this call, and delivery modifies it: a plain captured copy would be
    // const inside the lambda, while the pointed-to event is not.
    auto shared = std::make_shared<RecordedEvent>(std::move(event));
    cxx_dispatch_group_async(stream.group, stream.queue,
                             [shared, delegate, offset] { deliverRecordedEvent(*shared, delegate, offset); });
    return true;
}

void BVRFilePlayer::playerLoop()
{
    m_playerRunning = true;
    m_clockOffset = 0.0;
    announceBegin(m_playerBegan);
    const BVRPlaybackSettings& s = m_settings;
    std::vector<RecordedEvent> local;
    local.reserve(kEventQueueCapacity);
    size_t index = 0;
    // A negative origin means unset; the next deliverable event then sets both origins together.
    double fileOrigin = -1, liveOrigin = -1, lastArrival = 0;

    while (!m_playerStopRequested) {
        if (index >= local.size()) {
            local.clear();
            std::lock_guard<std::mutex> lock(m_eventQueueMutex);
            // Swapping takes all queued events in one short lock and gives the reader an empty
            // vector with its capacity intact.
            local.swap(m_eventQueue);
            index = 0;
        }
        if (local.empty()) {
            // Nothing to play: once the whole file has been played, report its end until stopped.
            pause(kIdlePause, m_playerStopRequested, true);
            if (!m_playerStopRequested && everythingRead()) {
                reportEndOfStream();
                pause(kEndOfStreamPause, m_playerStopRequested);
            }
            continue;
        }
        RecordedEvent event = std::move(local[index++]);
        if (!isDeliverable(event))
            continue;

        const double u = event.arrivalTime;
        // Published before the wait, because the reader measures its lead from this value.
        m_playbackTime = u;
        const double now = bv::nowInSeconds();
        if (fileOrigin < 0)
            fileOrigin = u;
        if (liveOrigin < 0)
            liveOrigin = now;

        // After an arrival of 10.0, one at 9.999995 still counts as in order, while 9.99 does not.
        // Late arrivals skip the pacing and leave lastArrival alone.
        if (u - lastArrival >= -kTimeEpsilon) {
            double live = now - liveOrigin;
            // With origins 20 (file) and 500 (live) and speed 2, an event at 21 is due after 0.5
            // s; at live time 500.3 the wait is 0.2 s.
            double file = (u - fileOrigin) / s.speed;
            // With re-stamping the origins also define the clock offset, and restarting them would
            // make delivered times jump. A late event then simply has a negative wait and plays at
            // once.
            if (live - file > kMaximumLag && !m_restampToLiveClock) {
                // Too far behind: this event plays at once and the next one is the new origin.
                fileOrigin = liveOrigin = -1;
                live = file = 0;
            }
            const double wait = file - live;
            if (wait > kTimeEpsilon && !s.fastMode) {
                if (wait > kLongestWait) {
                    // A gap in the recording plays as a short pause.
                    liveOrigin -= wait - kGapPause;
                    pause(kGapPause, m_playerStopRequested);
                } else {
                    pause(wait, m_playerStopRequested);
                }
                // A stop during the wait discards the event instead of delivering it early.
                if (m_playerStopRequested)
                    break;
            }
            lastArrival = u;
        } else {
            // Counted whether the event is then delivered or dropped.
            ++m_outOfOrderCount;
            if (!s.deliverOutOfOrder)
                continue;
        }

        // Recomputed for each event because a shortened gap moves liveOrigin. Without re-stamping
        // the offset stays 0 and times are delivered as recorded.
        if (m_restampToLiveClock)
            m_clockOffset = liveOrigin - fileOrigin;
        // The result is ignored: an event refused by a busy stream is not retried.
        dispatch(std::move(event));
    }
    m_playerRunning = false;
}
