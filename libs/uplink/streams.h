#pragma once

// Byte streams that archivers and the frame reader and writer work on.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace uplink {

class InputStream
{
public:
    virtual ~InputStream() = default;
    // Reads exactly `size` bytes into `bytes`; false when they cannot all be read.
    virtual bool read(uint8_t* bytes, size_t size) = 0;
    // Bytes still available, or -1 when the stream cannot tell (a socket).
    virtual int64_t remaining() const { return -1; }
    // Called before the first read of each frame, for streams that bound how long a frame takes.
    virtual void beginFrame() {}
};

class OutputStream
{
public:
    virtual ~OutputStream() = default;
    // Writes all `size` bytes; false when they cannot all be written.
    virtual bool write(const uint8_t* bytes, size_t size) = 0;
};

// Both directions of one connection.
class DuplexStream : public InputStream, public OutputStream
{
};

// Reads from a byte range it does not own.
class RawBufferInputStream : public InputStream
{
public:
    RawBufferInputStream(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool read(uint8_t* bytes, size_t size) override;
    int64_t remaining() const override { return int64_t(size_ - offset_); }

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t offset_ = 0;
};

// Appends to a byte vector it does not own.
class BufferOutputStream : public OutputStream
{
public:
    explicit BufferOutputStream(std::vector<uint8_t>& buffer) : buffer_(buffer) {}
    bool write(const uint8_t* bytes, size_t size) override;
    size_t bytesWritten() const { return written_; }

private:
    std::vector<uint8_t>& buffer_;
    size_t written_ = 0;
};

} // namespace uplink
