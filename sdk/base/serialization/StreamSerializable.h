#pragma once

// The root of the frame payloads that recordings carry: an object that writes itself into a
// recording buffer and reads itself back from a recorded packet.

#include <cstdint>

class ByteBuffer;

namespace bv {

class SerializationBuffer;

class StreamSerializable
{
public:
    virtual ~StreamSerializable() = default;
    // Writes the object at the buffer's position; the bytes written, 0 on failure.
    virtual uint64_t writeTo(SerializationBuffer& buffer) const = 0;
    // Reads the object from packet starting at offset; the bytes consumed, 0 on failure. Never
    // reads outside the packet.
    virtual uint64_t readFrom(const ByteBuffer& packet, uint64_t offset) = 0;
};

} // namespace bv
