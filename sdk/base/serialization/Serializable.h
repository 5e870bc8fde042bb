#pragma once

#include <cstdint>

class ByteBuffer;

namespace bv {

class SerializationBuffer;

// The root of every object of the library that is written as tagged records (to a file, into
// shared memory or into a message) and read back from them.
class Serializable
{
public:
    virtual ~Serializable() = default;

    // Writes the object's records at the buffer's position; returns the bytes written, 0 when the
    // buffer failed to take them (see SerializationBuffer::failed).
    virtual uint64_t serialize(SerializationBuffer& buffer) const = 0;
    // Reads the object's records from source starting at offset; returns the bytes consumed, 0 on
    // failure. Never reads outside source's size bytes.
    virtual uint64_t deserialize(const ByteBuffer& source, uint64_t offset) = 0;
    // The exact number of bytes serialize() will write.
    virtual uint64_t serializedSize() const = 0;
};

} // namespace bv
