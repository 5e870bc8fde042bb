#pragma once

#include <cstdint>

namespace bv {

// A byte sink that records are written into: it appends bytes and can patch bytes that lie a given
// distance before its end (a nested record's length is written into its header once the payload
// is complete). A sink that failed to take bytes (allocation, a file that did not open or a write
// that failed) stays failed; every later write returns false.
class SerializationBuffer
{
public:
    virtual ~SerializationBuffer();

    // Bytes written so far (the end of the written data).
    virtual uint64_t position() const { return m_position; }
    // Bytes available without growing.
    virtual uint64_t capacity() const = 0;
    // Makes room for total bytes in all; false when that failed (the sink is then failed).
    virtual bool reserve(uint64_t total) = 0;
    // Start of the written bytes, or null when they are not in memory.
    virtual uint8_t* data() = 0;
    // Sets the write position (the size of the written data) to n.
    virtual void setPosition(uint64_t n) { m_position = n; }
    // Puts length bytes so that they start distanceFromEnd bytes before the current end (0
    // appends). Does not move the position. False when the bytes could not be written.
    virtual bool write(const void* bytes, uint64_t length, uint64_t distanceFromEnd) = 0;

    // The one write entry of every serialiser: write(), then, when the write ran past the old end
    // (distanceFromEnd < length, always so for appends), moves the position forward by length -
    // distanceFromEnd. False, with nothing written, once the sink has failed.
    bool writeBack(const void* bytes, uint64_t length, uint64_t distanceFromEnd);

    // True once any write, reserve or open of this sink failed, or a writer marked it failed.
    bool failed() const { return m_failed; }
    // Marks the sink failed: for writers that find they cannot encode what they were given (a
    // payload of 2^31 bytes or more), so that the incomplete output is not taken for whole.
    void markFailed() { m_failed = true; }

protected:
    uint64_t m_position = 0;

private:
    bool m_failed = false;
};

} // namespace bv
