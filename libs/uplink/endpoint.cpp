#include "uplink/endpoint.h"

#include "uplink/log.h"
#include "uplink/motion.h"
#include "uplink/wire.h"

namespace uplink {

// ---------------------------------------------------------------------------------------------
// MessageQueue

void MessageQueue::push(std::unique_ptr<Message> message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (limit_ > 0 && messages_.size() >= size_t(limit_))
        dropOneLocked();
    messages_.push_back(message.release());
}

std::unique_ptr<Message> MessageQueue::pop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty())
        return nullptr;
    std::unique_ptr<Message> message(messages_.front());
    messages_.pop_front();
    return message;
}

void MessageQueue::clear()
{
    std::deque<Message*> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(messages_);
    }
    for (Message* message : old)
        dropped(message);
}

size_t MessageQueue::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

void MessageQueue::setLimit(int limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
}

int MessageQueue::limit() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

void MessageQueue::setDropMode(DropMode mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    dropMode_ = mode;
}

MessageQueue::DropMode MessageQueue::dropMode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dropMode_;
}

void MessageQueue::trim(size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    while (messages_.size() > count)
        dropOneLocked();
}

void MessageQueue::applySettings(const ChannelSettings& settings)
{
    const int n = settings.bufferingSize;
    switch (settings.droppingMode.value) {
    case DroppingMode_NoDropping:
        setLimit(0);
        break;
    case DroppingMode_OneAndOnlyOne:
        trim(1);
        setLimit(1);
        setDropMode(DropOldest);
        break;
    case DroppingMode_RandomDrop:
    case DroppingMode_DropOldest:
        if (n > 0)
            trim(size_t(n));
        setLimit(n);
        setDropMode(settings.droppingMode.value == DroppingMode_RandomDrop ? DropRandom : DropOldest);
        break;
    default:
        break;
    }
}

int MessageQueue::random15()
{
    randomState_ = randomState_ * 1103515245u + 12345u;
    return int((randomState_ >> 16) & 0x7FFF);
}

void MessageQueue::dropOneLocked()
{
    if (messages_.empty())
        return;
    size_t index = 0;
    if (dropMode_ == DropRandom)
        index = size_t(random15()) * messages_.size() / 32768;
    Message* victim = messages_[index];
    messages_.erase(messages_.begin() + ptrdiff_t(index));
    dropped(victim);
}

// ---------------------------------------------------------------------------------------------
// Endpoint

namespace {

bool channelAccepts(ChannelId_Enum channel, int kind)
{
    switch (channel) {
    case ChannelId_System:
        return kind == MessageKind_SessionSetup || kind == MessageKind_SessionSetupReply || kind == MessageKind_VersionInfo;
    case ChannelId_Control:
        return kind == MessageKind_CustomCommand || kind == MessageKind_ColorCaptureRequest
            || kind == MessageKind_ColorCaptureFailure;
    case ChannelId_Data: return kind == MessageKind_Blob || kind == MessageKind_MessageFragment;
    case ChannelId_Motion:
        return kind == MessageKind_GyroscopeEvent || kind == MessageKind_AccelerometerEvent
            || kind == MessageKind_DeviceMotionEvent;
    case ChannelId_Camera:
    case ChannelId_CameraFragments: return kind == MessageKind_CameraFrame;
    case ChannelId_Feedback:
        return kind == MessageKind_CustomCommand || kind == MessageKind_CameraPose || kind == MessageKind_Image;
    case ChannelId_FeedbackFragments: return kind == MessageKind_Image;
    default: return false;
    }
}

const char* invalidMessageText(ChannelId_Enum channel)
{
    switch (channel) {
    case ChannelId_System: return "Invalid system message.";
    case ChannelId_Control: return "Invalid control message.";
    case ChannelId_Motion: return "Invalid motion message.";
    case ChannelId_Camera:
    case ChannelId_CameraFragments: return "Invalid camera message.";
    case ChannelId_FeedbackFragments: return "Invalid fragmented feedback message.";
    default: return "Invalid data message.";
    }
}

} // namespace

Endpoint::Endpoint() = default;

Endpoint::~Endpoint() = default;

bool Endpoint::isConnected() const
{
    return wire_ && wire_->isConnected();
}

bool Endpoint::sessionMatches(int32_t sessionId) const
{
    return sessionId == 0 || sessionId == 1 || sessionId == currentSessionId_;
}

SessionSettings Endpoint::settings() const
{
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return settings_;
}

void Endpoint::setSettings(const SessionSettings& settings)
{
    std::lock_guard<std::mutex> lock(sessionMutex_);
    settings_ = settings;
}

SessionSetup Endpoint::currentSessionSetup() const
{
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return currentSessionSetup_;
}

void Endpoint::setCurrentSessionSetup(const SessionSetup& setup)
{
    std::lock_guard<std::mutex> lock(sessionMutex_);
    currentSessionSetup_ = setup;
}

void Endpoint::applyChannelSettings()
{
    const SessionSettings s = settings();
    channels_[ChannelId_Motion].queue.applySettings(s.motionChannelSettings);
    channels_[ChannelId_Camera].queue.applySettings(s.cameraChannelSettings);
    channels_[ChannelId_CameraFragments].queue.applySettings(s.cameraChannelSettings);
    channels_[ChannelId_Feedback].queue.applySettings(s.feedbackChannelSettings);
    channels_[ChannelId_FeedbackFragments].queue.applySettings(s.feedbackChannelSettings);
}

bool Endpoint::sendMessage(Message& message, ChannelId_Enum channel, int32_t sessionId)
{
    if (uint32_t(channel) >= uint32_t(ChannelId_HowMany) || !isConnected())
        return false;
    message.sessionId = sessionId;
    std::unique_ptr<Message> queued;
    switch (message.kind()) {
    case MessageKind_CustomCommand: {
        auto moved = std::make_unique<CustomCommand>();
        moved->swapWith(static_cast<CustomCommand&>(message));
        queued = std::move(moved);
        break;
    }
    case MessageKind_Image: {
        auto moved = std::make_unique<Image>();
        moved->swapWith(static_cast<Image&>(message));
        queued = std::move(moved);
        break;
    }
    case MessageKind_CameraFrame: {
        auto moved = std::make_unique<CameraFrame>();
        moved->swapWith(static_cast<CameraFrame&>(message));
        queued = std::move(moved);
        break;
    }
    default:
        queued.reset(message.clone());
        break;
    }
    channels_[channel].queue.push(std::move(queued));
    onMessageQueued();
    return true;
}

void Endpoint::onCustomCommand(const std::string& command)
{
    uplinkLogf(UplinkLogLevel_Error, "Unknown custom command: %s.", command.c_str());
}

void Endpoint::resetChannels()
{
    for (ChannelId_Enum c : {ChannelId_Control, ChannelId_Motion, ChannelId_Camera, ChannelId_Feedback,
                             ChannelId_CameraFragments, ChannelId_FeedbackFragments})
        channels_[c].queue.clear();
    // The fragmenters belong to the sender thread: it idles them at its next pass.
    for (Channel& channel : channels_)
        channel.fragmenterResetPending = true;
    codecs_.releaseContexts();
}

bool Endpoint::writeOne(Message& message, OutputStream& stream, MessageSerializer& serializer, int& written)
{
    if (!serializer.writeMessage(message, stream))
        return false;
    ++written;
    onMessageSent();
    return true;
}

std::unique_ptr<Message> Endpoint::prepareImage(Image& image, int codec, bool& failed)
{
    failed = false;
    if (image.hasPixels() && !codecs_.canCompress(image, codec)) {
        uplinkLogf(UplinkLogLevel_Warning, "%s not sent (cannot compress).", image.toString().c_str());
        return nullptr;
    }
    if (image.sessionId >= 2 && image.sessionId != currentSessionId_) {
        uplinkLogf(UplinkLogLevel_Warning, "%s not sent (stale session: %d).", image.toString().c_str(), image.sessionId);
        return nullptr;
    }
    auto out = std::make_unique<Image>();
    out->sessionId = image.sessionId;
    if (!image.hasPixels()) {
        *out = image;
        return out;
    }
    if (!codecs_.compress(image, *out, codec)) {
        failed = true;
        return nullptr;
    }
    return out;
}

std::unique_ptr<Message> Endpoint::prepareCameraFrame(CameraFrame& frame, const SessionSettings& s, bool& failed)
{
    failed = false;
    const int colorCodec = s.colorCameraCodec.value;
    const int depthCodec = s.depthCameraCodec.value;
    if ((frame.color.hasPixels() && !codecs_.canCompress(frame.color, colorCodec))
        || (frame.depth.hasPixels() && !codecs_.canCompress(frame.depth, depthCodec))) {
        uplinkLogf(UplinkLogLevel_Warning, "%s not sent (cannot compress).", frame.toString().c_str());
        return nullptr;
    }
    if (frame.sessionId >= 2 && frame.sessionId != currentSessionId_) {
        uplinkLogf(UplinkLogLevel_Warning, "%s not sent (stale session: %d).", frame.toString().c_str(), frame.sessionId);
        return nullptr;
    }
    auto out = std::make_unique<CameraFrame>();
    out->sessionId = frame.sessionId;
    for (auto [in, result, codec] : {std::make_tuple(&frame.depth, &out->depth, depthCodec),
                                     std::make_tuple(&frame.color, &out->color, colorCodec)}) {
        if (!in->hasPixels()) {
            *result = *in;
            continue;
        }
        result->sessionId = in->sessionId;
        if (!codecs_.compress(*in, *result, codec)) {
            failed = true;
            return nullptr;
        }
    }
    return out;
}

bool Endpoint::sendFragmentChannel(ChannelId_Enum id, OutputStream& stream, MessageSerializer& serializer,
                                   const SessionSettings& s, int& written)
{
    Channel& channel = channels_[id];
    const bool camera = id == ChannelId_CameraFragments;
    if (!channel.fragmenter.busy()) {
        std::unique_ptr<Message> message = channel.queue.pop();
        if (message) {
            if (!channelAccepts(id, message->kind())) {
                uplinkLog(UplinkLogLevel_Error, invalidMessageText(id));
            } else {
                bool failed = false;
                std::unique_ptr<Message> prepared =
                    camera ? prepareCameraFrame(static_cast<CameraFrame&>(*message), s, failed)
                           : prepareImage(static_cast<Image&>(*message), s.colorFeedbackCodec.value, failed);
                if (failed)
                    return false;
                if (prepared)
                    channel.fragmenter.start(*prepared, serializer);
            }
        }
    }
    if (!channel.fragmenter.busy())
        return true;
    const int32_t session = channel.fragmenter.sessionId();
    if (session >= 2 && session != currentSessionId_) {
        uplinkLogf(UplinkLogLevel_Warning,
                   camera ? "fragmented camera frame not sent (stale session: %d)."
                          : "Fragmented feedback message not sent (stale session: %d).",
                   session);
        channel.fragmenter.reset();
        return true;
    }
    MessageFragment fragment;
    channel.fragmenter.next(fragment);
    return writeOne(fragment, stream, serializer, written);
}

bool Endpoint::sendPendingMessages(OutputStream& stream, MessageSerializer& serializer, int& written)
{
    written = 0;
    for (Channel& channel : channels_)
        if (channel.fragmenterResetPending.exchange(false))
            channel.fragmenter.reset();
    const SessionSettings s = settings();

    // System, control and motion: everything queued.
    for (ChannelId_Enum id : {ChannelId_System, ChannelId_Control, ChannelId_Motion}) {
        while (std::unique_ptr<Message> message = channels_[id].queue.pop()) {
            if (!channelAccepts(id, message->kind())) {
                uplinkLog(UplinkLogLevel_Error, invalidMessageText(id));
                continue;
            }
            if (id == ChannelId_Control && message->kind() == MessageKind_CustomCommand)
                message->sessionId = 1;
            if (!writeOne(*message, stream, serializer, written))
                return false;
        }
    }

    // Feedback: one message.
    if (std::unique_ptr<Message> message = channels_[ChannelId_Feedback].queue.pop()) {
        const int kind = message->kind();
        if (!channelAccepts(ChannelId_Feedback, kind)) {
            uplinkLogf(UplinkLogLevel_Error, "Invalid feedback message. (%d)", kind);
        } else if (kind == MessageKind_Image) {
            bool failed = false;
            std::unique_ptr<Message> prepared = prepareImage(static_cast<Image&>(*message), s.colorFeedbackCodec.value, failed);
            if (failed)
                return false;
            if (prepared && !writeOne(*prepared, stream, serializer, written))
                return false;
        } else if (!writeOne(*message, stream, serializer, written)) {
            return false;
        }
    }

    // Camera: one frame.
    if (std::unique_ptr<Message> message = channels_[ChannelId_Camera].queue.pop()) {
        if (!channelAccepts(ChannelId_Camera, message->kind())) {
            uplinkLog(UplinkLogLevel_Error, "Invalid camera message.");
        } else {
            bool failed = false;
            std::unique_ptr<Message> prepared = prepareCameraFrame(static_cast<CameraFrame&>(*message), s, failed);
            if (failed)
                return false;
            if (prepared && !writeOne(*prepared, stream, serializer, written))
                return false;
        }
    }

    // Fragments: one each.
    if (!sendFragmentChannel(ChannelId_CameraFragments, stream, serializer, s, written))
        return false;
    if (!sendFragmentChannel(ChannelId_FeedbackFragments, stream, serializer, s, written))
        return false;

    // Data: one message.
    if (std::unique_ptr<Message> message = channels_[ChannelId_Data].queue.pop()) {
        if (!channelAccepts(ChannelId_Data, message->kind()))
            uplinkLog(UplinkLogLevel_Error, "Invalid data message.");
        else if (!writeOne(*message, stream, serializer, written))
            return false;
    }
    return true;
}

bool Endpoint::receiveMessage(Message& message)
{
    const int kind = message.kind();
    const char* name = messageKindName(kind);
    const int32_t session = message.sessionId;
    switch (kind) {
    case MessageKind_SessionSetup:
        onSessionSetup(static_cast<SessionSetup&>(message));
        return true;
    case MessageKind_SessionSetupReply:
        onSessionSetupReply(static_cast<SessionSetupReply&>(message));
        return true;
    case MessageKind_VersionInfo:
        onVersionInfo(static_cast<VersionInfo&>(message));
        return true;
    case MessageKind_CustomCommand:
        if (sessionMatches(session))
            onCustomCommand(static_cast<CustomCommand&>(message).command);
        else
            uplinkLog(UplinkLogLevel_Warning, "Custom command discarded (stale session).");
        return true;
    case MessageKind_Image: {
        Image& image = static_cast<Image&>(message);
        const int codec = settings().colorFeedbackCodec.value;
        if (!codecs_.canDecompress(image, codec)) {
            uplinkLogf(UplinkLogLevel_Warning, "%s discarded (cannot decompress: %d).", name, session);
            return true;
        }
        if (!sessionMatches(session)) {
            uplinkLogf(UplinkLogLevel_Warning, "%s discarded (stale session: %d).", name, session);
            return true;
        }
        Image decoded;
        decoded.sessionId = session;
        if (!codecs_.decompress(image, decoded, codec))
            return false;
        if (!onMessage(decoded)) {
            uplinkLogf(UplinkLogLevel_Error, "%s could not be delivered.", name);
            return false;
        }
        return true;
    }
    case MessageKind_CameraFrame: {
        CameraFrame& frame = static_cast<CameraFrame&>(message);
        const SessionSettings s = settings();
        if ((frame.color.hasPixels() && !codecs_.canDecompress(frame.color, s.colorCameraCodec.value))
            || (frame.depth.hasPixels() && !codecs_.canDecompress(frame.depth, s.depthCameraCodec.value))) {
            uplinkLogf(UplinkLogLevel_Warning, "%s discarded (cannot decompress: %d).", name, session);
            return true;
        }
        if (!sessionMatches(session)) {
            uplinkLogf(UplinkLogLevel_Warning, "%s discarded (stale session: %d).", name, session);
            return true;
        }
        CameraFrame decoded;
        decoded.sessionId = session;
        for (auto [in, out, codec] : {std::make_tuple(&frame.depth, &decoded.depth, s.depthCameraCodec.value),
                                      std::make_tuple(&frame.color, &decoded.color, s.colorCameraCodec.value)}) {
            if (!in->hasPixels()) {
                *out = *in;
                continue;
            }
            out->sessionId = in->sessionId;
            if (!codecs_.decompress(*in, *out, codec))
                return false;
        }
        if (!onMessage(decoded)) {
            uplinkLogf(UplinkLogLevel_Error, "%s could not be delivered.", name);
            return false;
        }
        return true;
    }
    case MessageKind_GyroscopeEvent:
    case MessageKind_AccelerometerEvent:
    case MessageKind_DeviceMotionEvent:
    case MessageKind_CameraPose:
    case MessageKind_Blob:
    case MessageKind_MessageFragment:
    case MessageKind_ColorCaptureRequest:
    case MessageKind_ColorCaptureFailure:
        if (!sessionMatches(session)) {
            uplinkLogf(UplinkLogLevel_Warning, "%s discarded (stale session: %d).", name, session);
            return true;
        }
        if (!onMessage(message)) {
            uplinkLogf(UplinkLogLevel_Error, "%s could not be delivered.", name);
            return false;
        }
        return true;
    default:
        return false;
    }
}

} // namespace uplink
