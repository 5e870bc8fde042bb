#include "capture/RealtimeBVRCaptureSource.h"

#include "base/Log.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/infrared/InfraredFrameData.h"

#include <cmath>
#include <cstring>

namespace KV {

namespace {

constexpr const char* kCallbackQueueLabel = "RealtimeBVRCSCb";
// The byte offset of the timestamp (a double) in a device-motion record.
constexpr size_t kDeviceMotionTimeOffset = 136;
constexpr double kPairingFrameRate = 30.0; // frames per second
constexpr int32_t kPairedStreams = StreamDepth | StreamInfrared | StreamVisible;

ImuEventRecord recordOf(const ImuEventValues& event)
{
    ImuEventRecord record;
    record.values = event;
    return record;
}

} // namespace

RealtimeBVRCaptureSource::RealtimeBVRCaptureSource(CaptureSession::That& session)
    : BVRCaptureSource(session),
      m_imuDispatcher(session.makeImuDispatcher()),
      m_callbackQueue(cxx_dispatch_queue_create(kCallbackQueueLabel, cxx_dispatch_queue_attr_serial(), nullptr))
{
    auto consumer = [this](int32_t channel, const CaptureMessage& m) { consume(channel, m); };
    auto producer = [this](int32_t channel, const CaptureMessage& m) { produce(channel, m); };
    std::vector<CaptureChannelQueues::Channel> table;
    for (int32_t id = 0; id < RealtimeBVRChannelCount; ++id) {
        CaptureChannelQueues::Channel channel;
        channel.name = realtimeBVRChannelName(id);
        channel.consumer = consumer;
        if (id >= RealtimeBVRDepth)
            channel.producerHook = producer;
        channel.dispatcher = id <= RealtimeBVRAccel ? m_imuDispatcher : m_frameDispatcher;
        channel.enabled = true;
        table.push_back(std::move(channel));
    }
    m_channels = std::make_unique<CaptureChannelQueues>(std::move(table));
    addDispatcher(m_imuDispatcher);
}

RealtimeBVRCaptureSource::~RealtimeBVRCaptureSource()
{
    stopStreaming(true);
    {
        std::lock_guard<std::mutex> lock(m_playerMutex);
        if (m_player)
            m_player->stop();
    }
    m_relay.discardPendingSet();
    m_synchronizer.stop();
    // Forwarded output already queued finishes before the relay lets go of this source.
    cxx_dispatch_sync(m_callbackQueue, kDispatchPriorityOrdinary, [] {});
    m_relay.setTarget(nullptr);
    m_synchronizer.setCallbacks(nullptr);
    for (const auto& dispatcher : dispatchers())
        dispatcher->stop();
    m_channels.reset();
    std::lock_guard<std::mutex> lock(m_playerMutex);
    m_player.reset();
}

bool RealtimeBVRCaptureSource::startStreamingNow()
{
    if (!m_frameDispatcher) {
        BV_LOG_ERROR("Cannot start playback: no frame dispatcher for this dispatch method.");
        return false;
    }
    std::unique_ptr<BVRRealtimePlayer> player =
        BVRRealtimePlayer::create(static_cast<BVRPlaybackDelegate*>(this), m_playback.path, true);
    if (!player->isOpen()) {
        BV_LOG_ERROR("Cannot start playback: the recording %s cannot be read.", m_playback.path.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_multiCameraMutex);
        m_newestMultiCameraTime = 0.0;
    }
    m_endReported = false;
    // The pairing runs before the first packet can reach it.
    m_synchronizer.stop();
    // Only depth, infrared and visible frames are offered to the pairing (phone colour and
    // multi-camera frames have channels of their own), so only they can make a set complete.
    m_synchronizer.configureStreamMask(player->metadata().contentFlags & kPairedStreams, true);
    FrameSynchronizer::Configuration& configuration = m_synchronizer.configuration();
    configuration.frameRate = kPairingFrameRate;
    configuration.colorRate = kPairingFrameRate;
    configuration.largePool = false;
    m_relay.setQueue(m_callbackQueue);
    m_relay.setTarget(static_cast<FramePairingCallbacks*>(this));
    m_synchronizer.setCallbacks(&m_relay);
    m_synchronizer.start();

    BVRRealtimePlayer* started = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_playerMutex);
        if (m_player)
            m_player->stop();
        m_player = std::move(player);
        started = m_player.get();
    }
    started->start();
    return true;
}

void RealtimeBVRCaptureSource::stopStreamingNow()
{
    std::lock_guard<std::mutex> lock(m_playerMutex);
    if (m_player)
        m_player->stop();
}

double RealtimeBVRCaptureSource::recordingToSystemTimeOffset() const
{
    std::lock_guard<std::mutex> lock(m_playerMutex);
    if (!m_player)
        return NAN;
    if (std::isnan(m_player->playbackTime()))
        return 0.0;
    // The player keeps clock minus recording time.
    return -m_player->clockOffset();
}

// Player deliveries.

void RealtimeBVRCaptureSource::didReadDeviceMotion(const DeviceMotionPayload& motion)
{
    double t;
    std::memcpy(&t, motion.record + kDeviceMotionTimeOffset, sizeof t);
    m_channels->post(RealtimeBVRDeviceMotion,
                     CaptureMessage::sample(CaptureSampleMessage::deviceMotion(DeviceMotionEvents{}, t)));
}

void RealtimeBVRCaptureSource::didReadDepthFrame(const std::shared_ptr<DepthFrameData>& frame)
{
    if (frame)
        m_channels->post(RealtimeBVRDepth, CaptureMessage::sample(CaptureSampleMessage::depthFrame(
                                               frame, frame->metadata.timestamp)));
}

void RealtimeBVRCaptureSource::didReadInfraredFrame(const std::shared_ptr<InfraredFrameData>& frame)
{
    if (frame)
        m_channels->post(RealtimeBVRInfrared, CaptureMessage::sample(CaptureSampleMessage::infraredFrame(
                                                  frame, frame->metadata.timestamp)));
}

void RealtimeBVRCaptureSource::postColorFrame(int32_t channel, const std::shared_ptr<ColorFrameData>& frame)
{
    if (!frame)
        return;
    // A frame of a phone's camera (camera kind 0) keeps that kind whichever way it came.
    const int64_t kind = frame->metadata.cameraKind == 0 ? CaptureMessageIOSColorFrame : CaptureMessageSensorVisibleFrame;
    m_channels->post(channel, CaptureMessage::sample(CaptureSampleMessage::colorFrame(kind, frame, frame->metadata.timestamp)));
}

void RealtimeBVRCaptureSource::didReadVisibleFrame(const std::shared_ptr<ColorFrameData>& frame)
{
    postColorFrame(RealtimeBVRVisible, frame);
}

void RealtimeBVRCaptureSource::didReadIOSColorFrame(const std::shared_ptr<ColorFrameData>& frame)
{
    postColorFrame(RealtimeBVRIOSColor, frame);
}

void RealtimeBVRCaptureSource::didReadMultiCameraColorFrame(const std::shared_ptr<bv::MultiCameraColorFrame>& frame)
{
    if (!frame || frame->cameraCount() < 1 || !frame->cameraAt(0))
        return;
    const double t = frame->cameraAt(0)->metadata.timestamp;
    {
        std::lock_guard<std::mutex> lock(m_multiCameraMutex);
        if (m_newestMultiCameraTime > 0 && t < m_newestMultiCameraTime)
            return;
        m_newestMultiCameraTime = t;
    }
    CaptureSampleMessage sample;
    sample.kind = CaptureMessageMultiCameraColorFrame;
    sample.timestamp = t;
    sample.payload = std::static_pointer_cast<const void>(std::shared_ptr<const bv::MultiCameraColorFrame>(frame));
    m_channels->post(RealtimeBVRMultiColor, CaptureMessage::sample(std::move(sample)));
}

void RealtimeBVRCaptureSource::didReadAccelerometerEvent(const ImuEventValues& event)
{
    m_channels->post(RealtimeBVRAccel, CaptureMessage::sample(CaptureSampleMessage::accelerometer(recordOf(event))));
}

void RealtimeBVRCaptureSource::didReadGyroscopeEvent(const ImuEventValues& event)
{
    m_channels->post(RealtimeBVRGyro, CaptureMessage::sample(CaptureSampleMessage::gyroscope(recordOf(event))));
}

void RealtimeBVRCaptureSource::didReachEndOfStream()
{
    if (!m_endReported.exchange(true))
        sendEvent(CaptureSessionEventEndOfFile);
}

void RealtimeBVRCaptureSource::didFailReading(const std::string&)
{
    // The player has logged where the recording stops.
    if (!m_endReported.exchange(true))
        sendEvent(CaptureSessionEventError);
}

// Pairing output.

void RealtimeBVRCaptureSource::onPairedFrames(const SynchronizedFrameSet& set)
{
    m_channels->postSynchronizedSet(RealtimeBVRPairedFrames, set);
}

void RealtimeBVRCaptureSource::onDroppedPartialFrames(const SynchronizedFrameSet& set)
{
    m_channels->postSynchronizedSet(RealtimeBVRFrameSyncDrops, set);
}

void RealtimeBVRCaptureSource::onEarlyColorFrame(const std::shared_ptr<ColorFrame>& colorFrame)
{
    SynchronizedFrameSet set;
    set.colorFrame = colorFrame;
    m_channels->postSynchronizedSet(RealtimeBVREarlyIOS, std::move(set));
}

// Channels.

bool RealtimeBVRCaptureSource::pairsFrames(int32_t channel) const
{
    return m_playback.frameSync &&
           (channel == RealtimeBVRDepth || channel == RealtimeBVRInfrared || channel == RealtimeBVRVisible);
}

void RealtimeBVRCaptureSource::produce(int32_t channel, const CaptureMessage& message)
{
    const CaptureSampleMessage* sample = message.asSample();
    if (sample && channel == RealtimeBVRVisible) {
        if (std::shared_ptr<ColorFrameData> frame = sample->colorFramePayload()) {
            m_hooks->callVisible(*frame, ColorFrameHookBeforeEarly);
            deliver(CaptureMessageType::Early, message);
            m_hooks->callVisible(*frame, ColorFrameHookAfterEarly);
        }
    } else if (sample && channel == RealtimeBVRMultiColor && sample->kind == CaptureMessageMultiCameraColorFrame &&
               sample->payload) {
        auto frame = std::const_pointer_cast<bv::MultiCameraColorFrame>(
            std::static_pointer_cast<const bv::MultiCameraColorFrame>(sample->payload));
        m_hooks->callMultiCamera(*frame, ColorFrameHookBeforeEarly);
        deliver(CaptureMessageType::Early, message);
        m_hooks->callMultiCamera(*frame, ColorFrameHookAfterEarly);
        for (int32_t i = 0; i < frame->cameraCount(); ++i)
            if (const auto& camera = frame->cameraAt(i))
                stampEndOfPreprocessing(*camera);
    }
    if (pairsFrames(channel))
        m_synchronizer.offerMessage(message);
}

void RealtimeBVRCaptureSource::consume(int32_t channel, const CaptureMessage& message)
{
    if (pairsFrames(channel))
        return; // these frames reach the application in synchronized sets
    deliver(channel == RealtimeBVRFrameSyncDrops ? CaptureMessageType::DroppedPartialSet : CaptureMessageType::Output,
            message);
}

} // namespace KV
