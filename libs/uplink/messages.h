#pragma once

// The small uplink messages: set-up reply, keep-alive, custom command, version, blob, fragment
// and the two colour-capture messages.

#include "uplink/message.h"

#include <cmath>
#include <limits>
#include <vector>

namespace uplink {

// The device's answer to a session set-up. On success its id becomes the current session id.
class SessionSetupReply : public MessageOf<SessionSetupReply, MessageKind_SessionSetupReply>
{
public:
    bool archive(Serializer& s) override;
    uint32_t remoteSessionId = 0xFFFFFFFFu;
    SessionSetupStatus status = SessionSetupStatus_Failure;
    std::string message;
};

// Empty payload; sent after a second without traffic.
class KeepAlive : public MessageOf<KeepAlive, MessageKind_KeepAlive>
{
public:
    bool archive(Serializer&) override { return true; }
};

// A command text between the device and the program.
class CustomCommand : public MessageOf<CustomCommand, MessageKind_CustomCommand>
{
public:
    CustomCommand() = default;
    explicit CustomCommand(std::string text) : command(std::move(text)) {}
    bool archive(Serializer& s) override { return archiveString(s, command); }
    // The first 256 bytes, each byte that is not printable 7-bit ASCII shown as "?".
    std::string toString() const override;
    void swapWith(CustomCommand& other);
    std::string command;
};

class VersionInfo : public MessageOf<VersionInfo, MessageKind_VersionInfo>
{
public:
    VersionInfo() = default;
    VersionInfo(uint8_t majorVersion, uint8_t minorVersion) : major(majorVersion), minor(minorVersion) {}
    bool archive(Serializer& s) override { return s.archive(major) && s.archive(minor); }
    std::string toString() const override;
    uint8_t major = 0;
    uint8_t minor = 0;
};

class Blob : public MessageOf<Blob, MessageKind_Blob>
{
public:
    bool archive(Serializer& s) override { return s.archive(tag) && archiveByteVector(s, data); }
    uint8_t tag = 0; // carried along, never interpreted here
    std::vector<uint8_t> data;
};

// A counted list of blobs (the attachments of an image).
class Blobs : public Serializable
{
public:
    bool archive(Serializer& s) override;
    std::vector<Blob> blobs;
};

// One piece of the frame of a larger message (see MessageFragmenter).
class MessageFragment : public MessageOf<MessageFragment, MessageKind_MessageFragment>
{
public:
    bool archive(Serializer& s) override;
    uint16_t fragmentedMessageId = 0;
    uint32_t fragmentedMessageSize = 0;
    uint32_t fragmentOffset = 0;
    uint32_t fragmentSize = 0;
    std::vector<uint8_t> fragmentData;
};

// The program asks the device for one colour frame at `timestamp` (seconds)...
class ColorCaptureRequest : public MessageOf<ColorCaptureRequest, MessageKind_ColorCaptureRequest>
{
public:
    bool archive(Serializer& s) override { return s.archive(timestamp); }
    std::string toString() const override;
    double timestamp = std::numeric_limits<double>::quiet_NaN();
};

// ...and the device reports that it could not deliver it.
class ColorCaptureFailure : public MessageOf<ColorCaptureFailure, MessageKind_ColorCaptureFailure>
{
public:
    bool archive(Serializer& s) override { return s.archive(timestamp); }
    std::string toString() const override;
    double timestamp = std::numeric_limits<double>::quiet_NaN();
};

} // namespace uplink
