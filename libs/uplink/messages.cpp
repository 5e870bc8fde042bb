/*
 * Holds the payload layouts and the log texts of the small messages. An archive routine serves
 * both reading and writing, so the order of its members is the wire order, and the chain stops at
 * the first member that fails. The text forms are meant for display and may be shortened.
 */
#include "uplink/messages.h"

#include <cstdio>

namespace uplink {

const char* messageKindName(int kind)
{
    // Indexed by the kind's number, so the names must stay in the order of the enumeration. A
    // number outside it, negative ones included, gives an empty text.
    static const char* const names[MessageKind_HowMany] = {
        "SessionSetup", "SessionSetupReply", "KeepAlive", "CustomCommand", "VersionInfo",
        "GyroscopeEvent", "AccelerometerEvent", "DeviceMotionEvent", "CameraPose", "Blob",
        "Image", "CameraFrame", "MessageFragment", "ColorCaptureRequest", "ColorCaptureFailure"};
    return uint32_t(kind) < uint32_t(MessageKind_HowMany) ? names[kind] : "";
}

std::string Message::toString() const
{
    return std::string("<") + messageKindName(kind()) + ">";
}

bool SessionSetupReply::archive(Serializer& s)
{
    return s.archive(remoteSessionId) && status.archive(s) && archiveString(s, message);
}

std::string CustomCommand::toString() const
{
    constexpr size_t kShownBytes = 256;
    std::string shown = command.substr(0, kShownBytes);
    for (char& c : shown) {
        // The test is per byte, so a two-byte UTF-8 character shows as two question marks, and a
        // newline cannot break the line.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            c = '?';
    }
    return shown;
}

// Exchanges the texts without copying them; the session id has to move along, since it belongs to
// the command.
void CustomCommand::swapWith(CustomCommand& other)
{
    command.swap(other.command);
    std::swap(sessionId, other.sessionId);
}

std::string VersionInfo::toString() const
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d.%d", int(major), int(minor));
    return text;
}

bool Blobs::archive(Serializer& s)
{
    // A blob takes at least its tag byte and its uint32 length.
    constexpr uint32_t kMinBlobBytes = 5;
    return archiveList(s, blobs, kMinBlobBytes);
}

bool MessageFragment::archive(Serializer& s)
{
    // The size field travels separately from the count that archiveByteVector puts before the
    // data, so a sender has to set it as well as fill the vector.
    return s.archive(fragmentedMessageId) && s.archive(fragmentedMessageSize)
        && s.archive(fragmentOffset) && s.archive(fragmentSize) && archiveByteVector(s, fragmentData);
}

namespace {
std::string timestampText(const char* name, double timestamp)
{
    char text[96];
    // A text longer than 95 characters is cut, which a very large timestamp can cause. An unset
    // timestamp prints as a NaN.
    std::snprintf(text, sizeof(text), "%s { timestamp: %f }", name, timestamp);
    return text;
}
} // namespace

std::string ColorCaptureRequest::toString() const
{
    return timestampText("ColorCaptureRequest", timestamp);
}

std::string ColorCaptureFailure::toString() const
{
    return timestampText("ColorCaptureFailure", timestamp);
}

} // namespace uplink
