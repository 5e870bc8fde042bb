/*
 * Turns a choice of streams into pairing settings and routes incoming frames to the pairing method
 * for their kind. The configure methods only fill the stored configuration; start copies it into
 * the pairing and opens the gate that offers check, and stop closes the gate and clears the slots.
 * Messages are converted to shared frame objects on the offering thread, and the pairing's own
 * answer is returned to the caller.
 */
#include "capture/FrameSynchronizer.h"

#include "frames/session/CaptureSampleFill.h"

namespace KV {

FrameSynchronizer::FrameSynchronizer() = default;

FrameSynchronizer::~FrameSynchronizer()
{
    // Closing the gate before the reset turns away new offers while the slots are being cleared.
    m_running = false;
    m_pairing.reset();
}

void FrameSynchronizer::setCallbacks(FramePairingCallbacks* callbacks)
{
    m_pairing.setCallbacks(callbacks);
}

void FrameSynchronizer::setClockSink(PairTimestampObserver* sink)
{
    m_pairing.setTimestampObserver(sink);
}

void FrameSynchronizer::configureStreams(bool depth, bool infrared, bool visible, bool multiCamera,
                                         bool furtherColor, bool earlyColor)
{
    std::vector<int32_t>& kinds = m_configuration.streamKinds;
    // The new choice replaces the former one rather than adding to it.
    kinds.clear();
    // Each stream bit doubles as its kind, which lets requiredMask rebuild the mask from this
    // list.
    const std::pair<bool, int32_t> streams[] = {{depth, StreamDepth},
                                                {infrared, StreamInfrared},
                                                {visible, StreamVisible},
                                                {multiCamera, StreamMultiCameraColor},
                                                {furtherColor, StreamColor}};
    for (const auto& stream : streams)
        if (stream.first)
            kinds.push_back(stream.second);
    m_configuration.earlyColor = earlyColor;
}

void FrameSynchronizer::configureStreamMask(int32_t mask, bool earlyColor)
{
    std::vector<int32_t>& kinds = m_configuration.streamKinds;
    kinds.clear();
    // Bits of the mask outside these five are ignored, so requiredMask may return less than was
    // passed in.
    for (int32_t bit : {StreamDepth, StreamInfrared, StreamVisible, StreamColor, StreamMultiCameraColor})
        if (mask & bit)
            kinds.push_back(bit);
    m_configuration.earlyColor = earlyColor;
}

int32_t FrameSynchronizer::requiredMask() const
{
    int32_t mask = 0;
    // Depth (1) and visible (4), for example, give 5. An empty list gives 0.
    for (int32_t kind : m_configuration.streamKinds)
        mask |= kind;
    return mask;
}

void FrameSynchronizer::start()
{
    // The settings are a snapshot, so later edits of the configuration do not touch a running
    // pairing. The resolutions and the camera mode are not passed on.
    FramePairingSettings settings;
    settings.streams = m_configuration.streamKinds;
    settings.deliverColorEarly = m_configuration.earlyColor;
    settings.depthFrameRate = m_configuration.frameRate;
    settings.colorFrameRate = m_configuration.colorRate;
    settings.deepBuffering = m_configuration.largePool;
    m_pairing.configure(settings);
    // Opened last, so that frames are not accepted before the new settings are in place.
    m_running = true;
}

void FrameSynchronizer::stop()
{
    m_running = false;
    m_pairing.reset();
}

bool FrameSynchronizer::offerMessage(const CaptureMessage& message)
{
    if (!m_running)
        return false;
    // Sensor frame messages carry their own kind and are routed by it; what follows handles
    // samples. False means that the message was not taken.
    if (const SensorFrameSet* frames = message.asSensorFrames())
        return offerFrameMessage(*frames);
    const CaptureSampleMessage* sample = message.asSample();
    if (!sample)
        return false;
    switch (sample->kind) {
    case CaptureMessageIOSColorFrame:
        // A sample whose payload is missing is refused rather than turned into an empty frame. The
        // other cases do the same.
        if (auto data = sample->colorFramePayload())
            return m_pairing.addColorFrame(std::make_shared<ColorFrame>(makeColorFrame(data)));
        return false;
    case CaptureMessageSensorDepthFrame:
        if (auto data = sample->depthFramePayload())
            return m_pairing.addDepthFrame(std::make_shared<DepthFrame>(makeDepthFrame(data)));
        return false;
    case CaptureMessageSensorInfraredFrame:
        if (auto data = sample->infraredFramePayload())
            return m_pairing.addInfraredFrame(std::make_shared<InfraredFrame>(makeInfraredFrame(data)));
        return false;
    case CaptureMessageSensorVisibleFrame:
        // Visible and further-colour samples share the same payload type, so the message kind
        // alone decides which stream the frame joins.
        if (auto data = sample->colorFramePayload())
            return m_pairing.addVisibleFrame(std::make_shared<ColorFrame>(makeColorFrame(data)));
        return false;
    default: return false;
    }
}

bool FrameSynchronizer::offerFrameMessage(const SensorFrameSet& frames)
{
    // Checked here too, because callers may use this method directly without going through
    // offerMessage.
    if (!m_running || !frames.isValid())
        return false;
    if (frames.kind == SensorFrameSet::Infrared)
        return m_pairing.addInfraredFrame(std::make_shared<InfraredFrame>(makeInfraredFrame(frames.infrared)));
    if (frames.kind == SensorFrameSet::Depth)
        return m_pairing.addDepthFrame(std::make_shared<DepthFrame>(makeDepthFrame(frames.depth)));
    // Whatever is neither infrared nor depth is taken as visible, so a new frame kind would need
    // its own test above.
    return m_pairing.addVisibleFrame(std::make_shared<ColorFrame>(makeColorFrame(frames.visible)));
}

} // namespace KV
