/*
 * Turns messages into frames and back. Reading fetches the fixed header, checks magic and size,
 * collects the payload, checks the kind and unpacks into the one message object kept for that
 * kind. Writing packs the payload behind a gap left for the header, fills the gap once the size is
 * known and sends the frame in one call. Reading and writing each have their own header and
 * buffer, which is what lets one thread read while another writes; two readers or two writers at
 * once would share a buffer.
 */
#include "uplink/message_serializer.h"

#include "uplink/log.h"
#include "uplink/motion.h"
#include "uplink/session_setup.h"

#include <algorithm>
#include <cstring>

namespace uplink {

namespace {
// Header buffers keep this capacity, so steady traffic of frames up to it allocates nothing.
constexpr size_t kHeaderBufferReserve = 256 * 1024;
// A payload is read in pieces of this size, so a forged size costs no more memory than the bytes
// that really arrive.
constexpr size_t kPayloadReadStep = 1 << 20;
} // namespace

// Copies the member in the host's byte order, so the frame's little-endian layout relies on a
// little-endian host. Advancing the cursor is what places the next chunk of a list directly behind
// this one.
void Fields::Uint32Atom::storeTo(uint8_t*& cursor) const
{
    std::memcpy(cursor, member_, 4);
    cursor += 4;
}

void Fields::Uint32Atom::fetchFrom(const uint8_t*& cursor)
{
    std::memcpy(member_, cursor, 4);
    cursor += 4;
}

size_t Fields::byteSize() const
{
    size_t size = 0;
    for (const Chunk* chunk : chunks_)
        size += chunk->byteSize();
    return size;
}

void Fields::storeTo(uint8_t*& cursor) const
{
    for (const Chunk* chunk : chunks_)
        chunk->storeTo(cursor);
}

void Fields::fetchFrom(const uint8_t*& cursor)
{
    for (Chunk* chunk : chunks_)
        chunk->fetchFrom(cursor);
}

void Header::storeTo(uint8_t*& cursor) const
{
    std::memcpy(cursor, magic.data(), magic.size());
    cursor += magic.size();
    fields.storeTo(cursor);
}

void Header::fetchFrom(const uint8_t*& cursor)
{
    // The length comes from the text already held, and the received bytes replace that text. After
    // a bad frame this member holds the wrong magic, so the reader compares with its own constant
    // and not with an earlier value of this one.
    magic.assign(reinterpret_cast<const char*>(cursor), magic.size());
    cursor += magic.size();
    fields.fetchFrom(cursor);
}

MessageHeader::MessageHeader() : Header("^lnk")
{
    // The order of these calls is the order on the wire and must match the peer's. The chunks are
    // pointers into this same object, which is why the header cannot be copied: a copy would store
    // and fetch the members of its source.
    fields.add(&kind);
    fields.add(&payloadSizeAtom_);
    fields.add(&sessionIdAtom_);
    buffer.reserve(kHeaderBufferReserve);
}

std::unique_ptr<Message> createMessage(int kind)
{
    switch (kind) {
    case MessageKind_SessionSetup: return std::make_unique<SessionSetup>();
    case MessageKind_SessionSetupReply: return std::make_unique<SessionSetupReply>();
    case MessageKind_KeepAlive: return std::make_unique<KeepAlive>();
    case MessageKind_CustomCommand: return std::make_unique<CustomCommand>();
    case MessageKind_VersionInfo: return std::make_unique<VersionInfo>();
    case MessageKind_GyroscopeEvent: return std::make_unique<GyroscopeEvent>();
    case MessageKind_AccelerometerEvent: return std::make_unique<AccelerometerEvent>();
    case MessageKind_DeviceMotionEvent: return std::make_unique<DeviceMotionEvent>();
    case MessageKind_CameraPose: return std::make_unique<CameraPose>();
    case MessageKind_Blob: return std::make_unique<Blob>();
    case MessageKind_Image: return std::make_unique<Image>();
    case MessageKind_CameraFrame: return std::make_unique<CameraFrame>();
    case MessageKind_MessageFragment: return std::make_unique<MessageFragment>();
    case MessageKind_ColorCaptureRequest: return std::make_unique<ColorCaptureRequest>();
    case MessageKind_ColorCaptureFailure: return std::make_unique<ColorCaptureFailure>();
    default: return nullptr;
    }
}

MessageSerializer::MessageSerializer()
{
    // Kinds are added in ascending order from 0, so a kind is also the index of its message and
    // the reader needs no search.
    for (int kind = 0; kind < MessageKind_HowMany; ++kind)
        prototypes_.push_back(createMessage(kind));
}

MessageSerializer::~MessageSerializer() = default;

Message* MessageSerializer::readMessage(InputStream& stream)
{
    uint8_t headerBytes[kMessageHeaderBytes];
    stream.beginFrame();
    if (!stream.read(headerBytes, sizeof(headerBytes))) {
        uplinkLog(UplinkLogLevel_Error, "cannot read message header");
        return nullptr;
    }
    const uint8_t* cursor = headerBytes;
    readHeader_.fetchFrom(cursor);
    if (readHeader_.magic != magic_) {
        uplinkLog(UplinkLogLevel_Error, "bad message magic");
        return nullptr;
    }
    const uint32_t payloadSize = readHeader_.payloadSize;
    if (payloadSize > kMaxMessagePayloadBytes) {
        uplinkLogf(UplinkLogLevel_Error, "message payload of %u bytes exceeds the limit of %llu",
                   payloadSize, static_cast<unsigned long long>(kMaxMessagePayloadBytes));
        return nullptr;
    }
    std::vector<uint8_t>& payload = readHeader_.buffer;
    payload.clear();
    // The buffer grows only as bytes arrive. A payload of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5
    // MiB; an empty payload skips the loop.
    while (payload.size() < payloadSize) {
        const size_t offset = payload.size();
        const size_t step = std::min<size_t>(kPayloadReadStep, payloadSize - offset);
        payload.resize(offset + step);
        if (!stream.read(payload.data() + offset, step)) {
            uplinkLog(UplinkLogLevel_Error, "cannot read message bytes");
            return nullptr;
        }
    }
    // As an unsigned number a negative kind becomes very large (-1 is 4294967295), so the single
    // comparison below refuses both ends of the range and guards the index into the prototypes.
    const uint32_t kind = uint32_t(readHeader_.kind.value);
    if (kind >= uint32_t(MessageKind_HowMany)) {
        uplinkLog(UplinkLogLevel_Error, "bad message kind");
        return nullptr;
    }
    Message* message = prototypes_[kind].get();
    RawBufferInputStream payloadStream(payload.data(), payload.size());
    // The message is the shared object of its kind, so a failed unpack can leave it partly
    // overwritten, and a message returned earlier for that kind changes with it.
    if (!message->unpack(payloadStream)) {
        uplinkLog(UplinkLogLevel_Error, "cannot unpack message");
        return nullptr;
    }
    int32_t sessionId;
    // Copying the bits keeps negative ids intact: 0xFFFFFFFF comes back as -1.
    std::memcpy(&sessionId, &readHeader_.sessionIdBits, 4);
    message->sessionId = sessionId;
    return message;
}

bool MessageSerializer::writeMessage(Message& message, OutputStream& stream)
{
    writeHeader_.kind = message.kind();
    std::memcpy(&writeHeader_.sessionIdBits, &message.sessionId, 4);
    std::vector<uint8_t>& frame = writeHeader_.buffer;
    // The payload size is known only after packing, so 16 zero bytes hold the header's place. A
    // version message with its 2 payload bytes makes a frame of 18 bytes that announces a size of
    // 2.
    frame.assign(kMessageHeaderBytes, 0);
    BufferOutputStream payloadStream(frame);
    if (!message.pack(payloadStream)) {
        uplinkLog(UplinkLogLevel_Error, "cannot pack message");
        return false;
    }
    if (payloadStream.bytesWritten() > kMaxMessagePayloadBytes) {
        uplinkLog(UplinkLogLevel_Error, "cannot pack message");
        return false;
    }
    writeHeader_.payloadSize = uint32_t(payloadStream.bytesWritten());
    // Taken only after packing, because the growing frame may have moved to another allocation.
    uint8_t* cursor = frame.data();
    writeHeader_.storeTo(cursor);
    if (!stream.write(frame.data(), frame.size())) {
        uplinkLog(UplinkLogLevel_Error, "cannot write message");
        return false;
    }
    // Give back what an unusually large frame took beyond the usual reserve.
    if (frame.capacity() > 4 * kHeaderBufferReserve) {
        // Clearing a vector keeps its capacity; swapping with an empty temporary really frees it.
        // This happens above 1 MiB, so frames of ordinary size keep reusing the same allocation.
        std::vector<uint8_t>().swap(frame);
        frame.reserve(kHeaderBufferReserve);
    }
    return true;
}

} // namespace uplink
