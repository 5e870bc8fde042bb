/*
 * Turns messages into byte buffers and back, builds sample messages, and records log lines, so
 * that tests can compare exact bytes and text. A sample goes through a fresh serializer to become
 * a frame, which a test can then cut, alter or read back. The log capture installs itself as the
 * uplink log sink and puts the earlier sink back on destruction, so nested captures have to end in
 * the reverse order of their creation.
 */
#pragma once

// Shared helpers of the uplink tests: byte conversions, framing and a log capture.

#include <uplink/log.h>
#include <uplink/image.h>
#include <uplink/message_serializer.h>
#include <uplink/motion.h>
#include <uplink/serializer.h>
#include <uplink/session_setup.h>

#include <gtest/gtest.h>

#include <memory>

#include <mutex>
#include <string>
#include <vector>

namespace uplinktest {

using Bytes = std::vector<uint8_t>;

// The bytes come back even when pack() fails, holding whatever was written up to then; only `ok`
// tells the two outcomes apart.
inline Bytes packed(uplink::Serializable& value, bool* ok = nullptr)
{
    Bytes bytes;
    uplink::BufferOutputStream stream(bytes);
    const bool packedOk = value.pack(stream);
    if (ok)
        *ok = packedOk;
    return bytes;
}

// True means only that unpack() succeeded; bytes left over at the end are not reported.
inline bool unpackFrom(uplink::Serializable& value, const Bytes& bytes)
{
    uplink::RawBufferInputStream stream(bytes.data(), bytes.size());
    return value.unpack(stream);
}

// Copies the object representation, in host byte order and with padding included, so T must be
// trivially copyable. On a little-endian machine uint32_t(10) gives 0A 00 00 00.
template <typename T>
Bytes rawBytes(const T& value)
{
    Bytes bytes(sizeof(T));
    __builtin_memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The bytes of `message` framed as on the wire; a failed write fails the test.
inline Bytes frameOf(uplink::Message& message)
{
    uplink::MessageSerializer serializer;
    Bytes bytes;
    uplink::BufferOutputStream stream(bytes);
    // A fatal ASSERT_TRUE cannot be used here, since it returns without a value and this function
    // returns Bytes.
    EXPECT_TRUE(serializer.writeMessage(message, stream));
    return bytes;
}

// Collects the uplink log's lines while it lives (lines of every thread).
class LogCapture
{
public:
    LogCapture()
    {
        // The sink captures `this`, so the object must stay at one address while it is installed;
        // a copy would also restore the earlier sink a second time.
        previous_ = uplink::setUplinkLogSink([this](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += line;
        });
    }
    ~LogCapture() { uplink::setUplinkLogSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Searches the copy made by text(), so the non-recursive mutex is locked once and is free
    // again before the search.
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.clear();
    }

private:
    uplink::UplinkLogSink previous_;
    mutable std::mutex mutex_;
    std::string text_;
};

// A message of `kind` with non-default content in every member.
inline std::unique_ptr<uplink::Message> sampleMessage(int kind)
{
    using namespace uplink;
    // Dereferenced right away, so `kind` must be one that createMessage() can build; the
    // static_casts below also rely on it returning the type that belongs to the kind.
    std::unique_ptr<Message> message = createMessage(kind);
    message->sessionId = 7;
    // `bytes` is not derived from width and height: the caller must pass a matching count, such as
    // 4 * 2 * 3 = 24 for RGB or 3 * 2 * 2 = 12 for shifts.
    auto sampleImage = [](Image& image, int format, int width, int height, size_t bytes) {
        image.format = ImageFormat_Enum(format);
        image.width = width;
        image.height = height;
        image.cameraInfo.timestamp = 12.5;
        image.cameraInfo.calibration.fx = 570.f;
        image.cameraInfo.streamConfig = 3;
        Blob blob;
        blob.data = {1, 2, 3};
        image.attachments.blobs.push_back(blob);
        Bytes pixels(bytes);
        for (size_t i = 0; i < bytes; ++i)
            pixels[i] = uint8_t(i * 7);
        image.setBuffer(std::move(pixels));
    };
    switch (kind) {
    case MessageKind_SessionSetup: {
        auto& setup = static_cast<SessionSetup&>(*message);
        setup.addAction<SetColorModeSessionSetupAction>(ColorMode_Normal);
        setup.addAction<SetMotionRateSessionSetupAction>(30.f);
        setup.addAction<SetCameraChannelSettingsSessionSetupAction>(ChannelSettings(DroppingMode_RandomDrop, 3));
        break;
    }
    case MessageKind_SessionSetupReply: {
        auto& reply = static_cast<SessionSetupReply&>(*message);
        reply.remoteSessionId = 9;
        reply.status = SessionSetupStatus_Success;
        reply.message = "ok";
        break;
    }
    case MessageKind_CustomCommand: static_cast<CustomCommand&>(*message).command = "hello"; break;
    case MessageKind_VersionInfo:
        static_cast<VersionInfo&>(*message).major = 1;
        static_cast<VersionInfo&>(*message).minor = 2;
        break;
    case MessageKind_GyroscopeEvent: static_cast<GyroscopeEvent&>(*message).value.y = 0.25; break;
    case MessageKind_AccelerometerEvent: static_cast<AccelerometerEvent&>(*message).value.z = -9.81; break;
    case MessageKind_DeviceMotionEvent: {
        auto& event = static_cast<DeviceMotionEvent&>(*message);
        event.timestamp = 3.0;
        event.value.attitude.m33 = 1.0;
        event.value.magneticField.accuracy = MagneticFieldAccuracy_Enum(2);
        break;
    }
    case MessageKind_CameraPose: {
        auto& pose = static_cast<CameraPose&>(*message);
        pose.tx = 1.5f;
        pose.covarianceRt.values[35] = 2.f;
        pose.timestamp = 4.0;
        break;
    }
    case MessageKind_Blob: static_cast<Blob&>(*message).data = {9, 8, 7, 6}; break;
    case MessageKind_Image: sampleImage(static_cast<Image&>(*message), ImageFormat_RGB, 4, 2, 24); break;
    case MessageKind_CameraFrame: {
        auto& frame = static_cast<CameraFrame&>(*message);
        sampleImage(frame.depth, ImageFormat_Shifts, 3, 2, 12);
        sampleImage(frame.color, ImageFormat_RGB, 2, 2, 12);
        break;
    }
    case MessageKind_MessageFragment: {
        auto& fragment = static_cast<MessageFragment&>(*message);
        // A consistent piece: two bytes at offset 4 of a 10-byte message, with fragmentSize equal
        // to the length of fragmentData.
        fragment.fragmentedMessageId = 3;
        fragment.fragmentedMessageSize = 10;
        fragment.fragmentOffset = 4;
        fragment.fragmentSize = 2;
        fragment.fragmentData = {5, 6};
        break;
    }
    case MessageKind_ColorCaptureRequest: static_cast<ColorCaptureRequest&>(*message).timestamp = 1.25; break;
    case MessageKind_ColorCaptureFailure: static_cast<ColorCaptureFailure&>(*message).timestamp = 2.5; break;
    // Kinds without a case of their own get only the session id set above.
    default: break;
    }
    return message;
}

} // namespace uplinktest
