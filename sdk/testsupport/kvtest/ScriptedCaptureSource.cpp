/*
 * Carries posted messages through a table of channel queues to the session. A posted camera frame
 * passes `produce`, which sends visible frames early and feeds the synchronizer while pairing is
 * on; `consume` then delivers what the channel queued, except single frames that are being paired.
 * The synchronizer's callbacks post finished and partial sets back into the same table, so they
 * reach the session through `consume` as well. `m_synchronizing` is the switch both paths read,
 * set by starting and cleared by stopping.
 */
#include "kvtest/ScriptedCaptureSource.h"

#include "frames/color/MultiCameraColorFrame.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/session/CaptureSampleFill.h"
#include "kvtest/SessionFrames.h"

namespace kvtest {

using KV::CaptureMessage;
using KV::CaptureSampleMessage;

ScriptedCaptureSource::ScriptedCaptureSource(KV::CaptureSession::That& session,
                                             KV::CaptureSourceClass sourceClass)
    : KV::CaptureSource(session.controlQueuePoster()), m_class(sourceClass)
{
    info.setSerial("scripted");
    const std::shared_ptr<KV::Dispatcher> frames = session.makeFrameDispatcher();
    const std::shared_ptr<KV::Dispatcher> imu = session.makeImuDispatcher();
    auto consumer = [this](int32_t channel, const CaptureMessage& m) { consume(channel, m); };
    auto hook = [this](int32_t channel, const CaptureMessage& m) { produce(channel, m); };
    // Indexed by channel id, so the order must match the live channel constants.
    const char* names[KV::LiveChannelCount] = {"depth",         "infrared",     "visible",
                                               "stereo",        "accelerometer", "gyroscope",
                                               "synchronized frames", "early color", "frame sync drops"};
    std::vector<KV::CaptureChannelQueues::Channel> channels;
    for (int32_t id = 0; id < KV::LiveChannelCount; ++id) {
        KV::CaptureChannelQueues::Channel c;
        c.name = names[id];
        const bool isImu = id == KV::LiveChannelAccelerometer || id == KV::LiveChannelGyroscope;
        c.dispatcher = isImu ? imu : frames;
        // Early colour has no consumer because `produce` hands early frames to the session
        // directly.
        c.consumer = id == KV::LiveChannelEarlyColor ? nullptr : KV::CaptureChannelQueues::Handler(consumer);
        if (id <= KV::LiveChannelStereo)
            c.producerHook = hook;
        // The stereo channel stays off until `postMultiCamera` turns it on.
        c.enabled = id != KV::LiveChannelEarlyColor && id != KV::LiveChannelStereo;
        channels.push_back(std::move(c));
    }
    m_channels = std::make_unique<KV::CaptureChannelQueues>(std::move(channels));
    if (frames)
        addDispatcher(frames);
    addDispatcher(imu);
    // Set last, since the callbacks post into `m_channels`, which must exist by then.
    m_synchronizer.setCallbacks(this);
}

ScriptedCaptureSource::~ScriptedCaptureSource()
{
    // The channel handlers hold a plain `this`, so no work may still run once the members start to
    // go.
    stopStreaming(true);
    // The dispatchers stop before the channel table their work uses goes.
    for (const auto& dispatcher : dispatchers())
        dispatcher->stop();
}

KV::CaptureSession::That::SourceFactory ScriptedCaptureSource::factory(
    std::shared_ptr<ScriptedCaptureSource>* made)
{
    // Only the pointer `made` is captured: what it points to must outlive every call of the
    // factory, and each call overwrites it with the newest source.
    return [made](KV::CaptureSession::That& session, const KV::CaptureSessionSettings& settings) {
        auto source = std::make_shared<ScriptedCaptureSource>(session, KV::captureSourceClassFor(settings));
        if (made)
            *made = source;
        return std::static_pointer_cast<KV::CaptureSource>(source);
    };
}

void ScriptedCaptureSource::occupyDispatchers()
{
    for (const auto& dispatcher : dispatchers())
        dispatcher->start();
}

bool ScriptedCaptureSource::initialize()
{
    ++initializations;
    sendEvent(KV::CaptureSessionEventBooting);
    sendEvent(KV::CaptureSessionEventConnected);
    return true;
}

bool ScriptedCaptureSource::startStreamingNow()
{
    // Counts attempts, so a start refused through `startAnswer` is included; such a start changes
    // nothing else.
    ++starts;
    if (!startAnswer)
        return false;
    // Lets the first delivery of this run report Streaming again.
    m_streamingReported = false;
    // Pairing runs when the sets' channel is on and at least two camera streams are.
    int cameras = 0;
    for (int32_t id : {0, 1, 2, 3})
        cameras += live.channelEnabled[id] ? 1 : 0;
    // A source of another class pairs whatever its channels say. A live one with the sets'
    // channel, depth and visible on has cameras = 2 and pairs; with depth alone it has 1, and its
    // frames are delivered singly.
    const bool sync = m_class != KV::CaptureSourceClass::Live ||
                      (live.channelEnabled[KV::LiveChannelSynchronizedFrames] && cameras >= 2);
    // Only a live source copies the configured switches; others keep those from the constructor.
    // Stereo is left to `postMultiCamera`, and the drops channel follows pairing.
    for (int32_t id = 0; id < KV::LiveChannelCount; ++id)
        if (m_class == KV::CaptureSourceClass::Live && id != KV::LiveChannelStereo &&
            id != KV::LiveChannelFrameSyncDrops)
            m_channels->setEnabled(id, live.channelEnabled[id]);
    m_channels->setEnabled(KV::LiveChannelFrameSyncDrops, sync);
    if (sync) {
        m_synchronizer.configureStreams(live.channelEnabled[0], live.channelEnabled[1],
                                        live.channelEnabled[2], false, false, false);
        m_synchronizer.start();
    }
    // Set only after the synchronizer is configured and started, so `produce` offers it no frame
    // of this run too soon.
    m_synchronizing = sync;
    return true;
}

void ScriptedCaptureSource::stopStreamingNow()
{
    ++stops;
    // The exchange turns offering off before the synchronizer stops, and makes a second stop in a
    // row skip it.
    if (m_synchronizing.exchange(false))
        m_synchronizer.stop();
    // Comes after the synchronizer's stop, so sets it posted until then are cleared too.
    m_channels->clearPending();
    sendEvent(KV::CaptureSessionEventReady);
}

void ScriptedCaptureSource::setVisibleExposureAndGain(float exposure, float gain)
{
    // Merely stored for the getter; both values read as NaN until the first call.
    m_visibleExposure = exposure;
    m_visibleGain = gain;
}

void ScriptedCaptureSource::getVisibleExposureAndGain(float* exposure, float* gain)
{
    if (exposure)
        *exposure = m_visibleExposure;
    if (gain)
        *gain = m_visibleGain;
}

void ScriptedCaptureSource::postDepth(double timestamp, double arrival)
{
    m_channels->post(KV::LiveChannelDepth,
                     CaptureMessage::sample(CaptureSampleMessage::depthFrame(depthPayloadAt(timestamp, arrival), timestamp)));
}

void ScriptedCaptureSource::postInfrared(double timestamp, double arrival)
{
    m_channels->post(KV::LiveChannelInfrared,
                     CaptureMessage::sample(CaptureSampleMessage::infraredFrame(
                         infraredPayloadAt(timestamp, arrival), timestamp)));
}

void ScriptedCaptureSource::postVisible(double timestamp, double arrival, double endOfPreprocessing)
{
    m_channels->post(KV::LiveChannelVisible,
                     CaptureMessage::sample(CaptureSampleMessage::colorFrame(
                         KV::CaptureMessageSensorVisibleFrame,
                         colorPayloadAt(timestamp, arrival, endOfPreprocessing), timestamp)));
}

void ScriptedCaptureSource::postMultiCamera(double timestamp, double endOfPreprocessing)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    frame->addCamera(colorPayloadAt(timestamp, NAN, endOfPreprocessing));
    // The channel must be on before the post. Starting and stopping never switch it, so it stays
    // on for later runs.
    m_channels->setEnabled(KV::LiveChannelStereo, true);
    m_channels->post(KV::LiveChannelStereo, CaptureMessage::multiCameraColorFrame(KV::MultiCameraColorFrame(
                                                new KV::MultiCameraColorFrame::That(std::move(frame)))));
}

namespace {
// The sample's own time doubles as its arrival time.
KV::ImuEventRecord imuRecord(double timestamp, double x, double y, double z)
{
    KV::ImuEventRecord r;
    r.values.x = x;
    r.values.y = y;
    r.values.z = z;
    r.values.deviceCode = 0;
    r.values.setTimestamp(timestamp, 0.0);
    r.arrivalTimestamp = timestamp;
    return r;
}
} // namespace

void ScriptedCaptureSource::postAccelerometer(double timestamp, double x, double y, double z)
{
    m_channels->post(KV::LiveChannelAccelerometer,
                     CaptureMessage::driverAccelerometer(imuRecord(timestamp, x, y, z)));
}

void ScriptedCaptureSource::postGyroscope(double timestamp, double x, double y, double z)
{
    m_channels->post(KV::LiveChannelGyroscope, CaptureMessage::driverGyroscope(imuRecord(timestamp, x, y, z)));
}

void ScriptedCaptureSource::produce(int32_t channel, const CaptureMessage& message)
{
    // A visible frame goes out at once as an early sample, before its set exists.
    const CaptureSampleMessage* sample = message.asSample();
    // Early deliveries bypass `counted`: one unpaired visible frame reaches the session twice, as
    // Early and as Output, but raises `deliveries()` by 1.
    if (channel == KV::LiveChannelVisible && sample && sample->kind == KV::CaptureMessageSensorVisibleFrame)
        deliver(KV::CaptureMessageType::Early, message);
    if (m_synchronizing && channel <= KV::LiveChannelVisible)
        m_synchronizer.offerMessage(message);
}

void ScriptedCaptureSource::consume(int32_t channel, const CaptureMessage& message)
{
    // Paired frames reach the session in their sets only.
    if (m_synchronizing && channel <= KV::LiveChannelVisible)
        return;
    // IMU samples do not count as the start of streaming. The exchange lets one delivery per run
    // send the event, ahead of its own message.
    if (channel != KV::LiveChannelAccelerometer && channel != KV::LiveChannelGyroscope &&
        !m_streamingReported.exchange(true))
        sendEvent(KV::CaptureSessionEventStreaming);
    counted(channel == KV::LiveChannelFrameSyncDrops ? KV::CaptureMessageType::DroppedPartialSet
                                                     : KV::CaptureMessageType::Output,
            message);
}

void ScriptedCaptureSource::counted(KV::CaptureMessageType type, const CaptureMessage& message)
{
    // Delivered before counting, so a woken waiter knows the message has been handed over, and
    // outside the lock, so code called from here may itself ask for `deliveries()`.
    deliver(type, message);
    signalDelivered();
    std::lock_guard<std::mutex> lock(m_countMutex);
    ++m_deliveries;
    m_counted.notify_all();
}

uint64_t ScriptedCaptureSource::deliveries() const
{
    std::lock_guard<std::mutex> lock(m_countMutex);
    return m_deliveries;
}

bool ScriptedCaptureSource::waitForDeliveries(uint64_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_countMutex);
    // `count` is a total since construction, not an increment: with 5 deliveries made, post one
    // message and wait for 6. A total already reached returns at once.
    return m_counted.wait_for(lock, timeout, [&] { return m_deliveries >= count; });
}

void ScriptedCaptureSource::onPairedFrames(const KV::SynchronizedFrameSet& set)
{
    // The set's channel lies above the visible one, so `consume` lets it through while it holds
    // back the single frames.
    m_channels->postSynchronizedSet(KV::LiveChannelSynchronizedFrames, set);
}

void ScriptedCaptureSource::onDroppedPartialFrames(const KV::SynchronizedFrameSet& set)
{
    m_channels->postSynchronizedSet(KV::LiveChannelFrameSyncDrops, set);
}

void ScriptedCaptureSource::onEarlyColorFrame(const std::shared_ptr<KV::ColorFrame>& frame)
{
    // Posted to the channel without a consumer, so this set never reaches `consume` and adds
    // nothing to the count.
    KV::SynchronizedFrameSet set;
    set.colorFrame = frame;
    m_channels->postSynchronizedSet(KV::LiveChannelEarlyColor, set);
}

} // namespace kvtest
