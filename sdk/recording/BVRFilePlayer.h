#pragma once

// Plays a BVR recording as if a sensor were producing it. A reader thread reads the file ahead
// (about bufferAhead + reorderWindow seconds of arrival time), puts the events into the order in
// which a live sensor would have delivered them and hands them to a player thread, which paces
// them against the library clock and dispatches each to the delegate on one of three serial
// queues: "bvr_imu" (IMU samples, camera poses, end of stream), "bvr_ios_camera" (the iOS colour
// camera) and "bvr_sensor" (the sensor's depth, infrared, visible and multi-camera frames). A
// stream whose previous delivery is still running after dispatchWaitTimeout drops the event, so
// a slow consumer of one stream never holds back the others. With re-stamping, event times move
// onto the live clock: t + (liveOrigin - fileOrigin), where the origins are the live time and
// arrival time of the first event played.
//
// Life: create (open or not) -> start -> playing -> end of file (the end-of-stream call repeats
// about every 110 ms) -> stop -> destroyed. stop joins both threads and then waits for every
// delivery already queued, so the delegate is never called once stop has returned; the
// destructor stops a running player. A stopped player does not start again.

#include "recording/BVRFileReader.h"
#include "recording/BVRPlaybackDelegate.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchQueue.h"
#include "base/dispatch/DispatchTime.h"
#include "base/threads/PlatformThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Tuning of a player; set before start.
struct BVRPlaybackSettings {
    // Seconds of arrival time the reader keeps queued ahead of the playback time.
    float bufferAhead = 0.2f;
    // Seconds of arrival time the reader holds back for reordering.
    float reorderWindow = 0.15f;
    // When positive, events whose arrival time is not greater are not played.
    double minimumArrivalTime = -1.0;
    // File seconds per live second.
    float speed = 1.0f;
    // Deliver as fast as the streams take the events, without waiting for their time.
    bool fastMode = false;
    // Seconds of recording skipped at the start.
    double startOffset = 0.0;
    // Deliver an event that arrives earlier than its predecessor (at once) instead of dropping it.
    bool deliverOutOfOrder = true;
    // Seconds to wait for a stream's previous delivery before dropping an event; NaN waits until
    // it has ended.
    double dispatchWaitTimeout = 0.005;
};

// Moves the event's times onto the live clock by offset seconds (0 without re-stamping) and
// calls the delegate's slot of its kind; kinds without a slot call nothing.
void deliverRecordedEvent(RecordedEvent& event, BVRPlaybackDelegate* delegate, double offset);

class BVRFilePlayer
{
public:
    // Opens the recording once to read its metadata (isOpen tells whether it opened). The
    // delegate is not owned and must outlive stop.
    static std::unique_ptr<BVRFilePlayer> create(BVRPlaybackDelegate* delegate, const std::string& path,
                                                 bool restampToLiveClock);
    ~BVRFilePlayer();
    BVRFilePlayer(const BVRFilePlayer&) = delete;
    BVRFilePlayer& operator=(const BVRFilePlayer&) = delete;

    bool isOpen() const { return m_isOpen; }
    const BVRMetadata& metadata() const { return m_metadata; }
    // Only read by the threads once started.
    BVRPlaybackSettings& settings() { return m_settings; }

    // Starts the player and reader threads and returns once both have begun (a thread that has
    // already finished counts). Does nothing on a player that was started before.
    void start();
    // Stops both threads, joins them and waits for the deliveries already queued. Safe to call
    // more than once, also from a delegate call (that call's own stream is then not waited for).
    void stop();

    // A live time back to recording time: t - clockOffset while re-stamping, else t.
    double mapToFileTime(double t) const;
    // Live time minus file time while re-stamping (0 before the first event and without it).
    double clockOffset() const { return m_clockOffset.load(); }
    // Arrival time of the event last taken for delivery (NaN before the first).
    double playbackTime() const { return m_playbackTime.load(); }
    // Events met out of arrival order since start.
    int32_t outOfOrderCount() const { return m_outOfOrderCount.load(); }

private:
    struct Stream {
        cxx_dispatch_queue_t queue;
        cxx_dispatch_group_t group;
    };

    BVRFilePlayer(BVRPlaybackDelegate* delegate, std::string path, bool restampToLiveClock);

    void readerLoop();
    void playerLoop();
    // Dispatches the event on its stream unless the stream stays busy; false when dropped.
    bool dispatch(RecordedEvent event);
    // Waits for the deliveries of the other streams, then queues one end-of-stream call and
    // waits for it.
    void reportEndOfStream();
    // True once the reader has ended and every event it queued has been taken.
    bool everythingRead();
    Stream& streamOf(int32_t kind);
    // Sleeps the rounded whole milliseconds of seconds; returns early once stopFlag is set, or,
    // with untilEventsQueued, once the reader has queued events.
    void pause(double seconds, const std::atomic<bool>& stopFlag, bool untilEventsQueued = false);
    // Sets a thread's began flag and wakes start, which waits for both.
    void announceBegin(std::atomic<bool>& began);
    // Waits for the stream's group in 100 ms steps; false when stopFlag ended the wait first.
    bool waitUntilIdle(const Stream& stream, const std::atomic<bool>& stopFlag);

    BVRPlaybackSettings m_settings;
    const std::string m_path;
    BVRMetadata m_metadata;
    BVRPlaybackDelegate* const m_delegate;
    const bool m_restampToLiveClock;
    bool m_isOpen = false;

    Stream m_imu;
    Stream m_iosCamera;
    Stream m_sensor;

    std::mutex m_controlMutex; // serialises start and stop
    bool m_started = false;
    std::unique_ptr<bv::PlatformThread> m_playerThread;
    std::unique_ptr<bv::PlatformThread> m_readerThread;
    std::atomic<bool> m_playerRunning{false};
    std::atomic<bool> m_playerBegan{false};
    std::atomic<bool> m_playerStopRequested{false};
    std::atomic<bool> m_readerRunning{false};
    std::atomic<bool> m_readerBegan{false};
    std::atomic<bool> m_readerDone{false};
    std::atomic<bool> m_readerStopRequested{false};

    std::mutex m_pauseMutex;
    std::condition_variable m_pauseWake;
    bool m_eventsQueued = false; // under m_pauseMutex: set by the reader, cleared by the player

    std::mutex m_eventQueueMutex;
    // Under m_eventQueueMutex: why the reader stopped before the end-of-file packet (empty when
    // it did not); the player then reports the damage instead of the end.
    std::string m_readDamage;
    std::atomic<bool> m_damageLogged{false};
    std::vector<RecordedEvent> m_eventQueue; // from the reader thread to the player thread

    std::atomic<double> m_playbackTime;
    std::atomic<double> m_clockOffset{0.0};
    std::atomic<int32_t> m_outOfOrderCount{0};
};

// The name capture sources use for the player.
using BVRRealtimePlayer = BVRFilePlayer;
