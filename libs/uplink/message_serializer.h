#pragma once

// Frames: a 16-byte header ("^lnk", kind, payload size, session id; little-endian) followed by the
// message's payload. One serializer per connection, read by one thread and written by another.

#include "uplink/image.h"
#include "uplink/message.h"

#include <memory>
#include <string>
#include <vector>

namespace uplink {

constexpr size_t kMessageHeaderBytes = 16;

// The largest payload a peer may announce: a camera frame of two images just under 4096 x 4096
// (16-bit depth and 24-bit colour) with room for their records and attachments. Larger sizes are
// refused before anything is allocated.
constexpr uint64_t kMaxMessagePayloadBytes =
    uint64_t(kMaxImageSide - 1) * (kMaxImageSide - 1) * (2 + 3) + (1u << 20);
constexpr uint64_t kMaxMessageFrameBytes = kMaxMessagePayloadBytes + kMessageHeaderBytes;

// An ordered list of chunks stored and fetched one after the other.
class Fields : public Chunk
{
public:
    // A 4-byte chunk bound to a 32-bit member of the owner.
    class Uint32Atom : public Chunk
    {
    public:
        explicit Uint32Atom(uint32_t* member) : member_(member) {}
        size_t byteSize() const override { return 4; }
        void storeTo(uint8_t*& cursor) const override;
        void fetchFrom(const uint8_t*& cursor) override;

    private:
        uint32_t* member_;
    };

    void add(Chunk* chunk) { chunks_.push_back(chunk); }
    size_t byteSize() const override;
    void storeTo(uint8_t*& cursor) const override;
    void fetchFrom(const uint8_t*& cursor) override;

private:
    std::vector<Chunk*> chunks_; // not owned
};

// A magic text followed by fields.
class Header : public Chunk
{
public:
    explicit Header(std::string magicText) : magic(std::move(magicText)) {}
    size_t byteSize() const override { return magic.size() + fields.byteSize(); }
    void storeTo(uint8_t*& cursor) const override;
    // Reads as many bytes as the magic has into `magic`, for the caller to compare.
    void fetchFrom(const uint8_t*& cursor) override;

    std::string magic;
    Fields fields;
};

class MessageHeader : public Header
{
public:
    MessageHeader();
    MessageHeader(const MessageHeader&) = delete;
    MessageHeader& operator=(const MessageHeader&) = delete;

    MessageKind kind;
    uint32_t payloadSize = 0;
    uint32_t sessionIdBits = 0; // the int32 session id, stored raw
    std::vector<uint8_t> buffer;

private:
    Fields::Uint32Atom payloadSizeAtom_{&payloadSize};
    Fields::Uint32Atom sessionIdAtom_{&sessionIdBits};
};

class MessageSerializer
{
public:
    MessageSerializer();
    virtual ~MessageSerializer();
    MessageSerializer(const MessageSerializer&) = delete;
    MessageSerializer& operator=(const MessageSerializer&) = delete;

    // Reads one frame. Returns the serializer's own message of the received kind, overwritten by
    // the next read (clone it to keep it), or null on failure.
    virtual Message* readMessage(InputStream& stream);
    // Writes one whole frame in a single write call.
    virtual bool writeMessage(Message& message, OutputStream& stream);

private:
    const std::string magic_ = "^lnk";
    MessageHeader readHeader_;
    MessageHeader writeHeader_;
    std::vector<std::unique_ptr<Message>> prototypes_;
};

// A new default message of a kind 0..14, or null.
std::unique_ptr<Message> createMessage(int kind);

} // namespace uplink
