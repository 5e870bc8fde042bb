#pragma once

// Archivers of the uplink wire format. One archive routine per type reads, writes or sizes a value
// by asking an archiver to archive each member in a fixed order; that order is the wire format.
// All integers and floats are little-endian, without padding, tags or length prefixes around a
// whole value.

#include "uplink/enums.h"
#include "uplink/streams.h"

#include <cstdint>
#include <string>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the uplink wire format is little-endian and is copied raw from memory");

namespace uplink {

class Serializer;

// Everything that can travel.
class Streamable
{
public:
    virtual ~Streamable() = default;
    virtual bool unpack(InputStream& stream) = 0;
    virtual bool pack(OutputStream& stream) = 0;
};

// A value with one archive routine for reading, writing and sizing.
class Serializable : public Streamable
{
public:
    bool unpack(InputStream& stream) override;
    bool pack(OutputStream& stream) override;
    virtual bool archive(Serializer& serializer) = 0;
};

// The archiver: typed operations forward to one implementation per primitive.
class Serializer
{
public:
    virtual ~Serializer() = default;
    virtual bool isReading() const = 0;
    // Bytes a reader can still supply, or -1 when unknown (and for writers).
    virtual int64_t remainingBytes() const { return -1; }

    bool archive(double& v) { return archiveDouble(v); }
    bool archive(float& v) { return archiveFloat(v); }
    bool archive(bool& v) { return archiveBool(v); }
    bool archive(int64_t& v) { return archiveInt64(v); }
    bool archive(int32_t& v) { return archiveInt32(v); }
    bool archive(int16_t& v) { return archiveInt16(v); }
    bool archive(int8_t& v) { return archiveInt8(v); }
    bool archive(uint64_t& v) { return archiveUint64(v); }
    bool archive(uint32_t& v) { return archiveUint32(v); }
    bool archive(uint16_t& v) { return archiveUint16(v); }
    bool archive(uint8_t& v) { return archiveUint8(v); }
    bool archiveBytes(uint8_t* bytes, size_t size) { return archiveByteRange(bytes, size); }

    // True when a reader has been promised more bytes than it can still supply: a declared
    // length or count must pass this before anything of that size is allocated.
    bool exceedsRemaining(uint64_t bytes) const
    {
        const int64_t left = remainingBytes();
        return left >= 0 && bytes > uint64_t(left);
    }

protected:
    virtual bool archiveDouble(double& v) = 0;
    virtual bool archiveFloat(float& v) = 0;
    virtual bool archiveBool(bool& v) = 0;
    virtual bool archiveInt64(int64_t& v) = 0;
    virtual bool archiveInt32(int32_t& v) = 0;
    virtual bool archiveInt16(int16_t& v) = 0;
    virtual bool archiveInt8(int8_t& v) = 0;
    virtual bool archiveUint64(uint64_t& v) = 0;
    virtual bool archiveUint32(uint32_t& v) = 0;
    virtual bool archiveUint16(uint16_t& v) = 0;
    virtual bool archiveUint8(uint8_t& v) = 0;
    virtual bool archiveByteRange(uint8_t* bytes, size_t size) = 0;
};

class Reader : public Serializer
{
public:
    bool isReading() const override { return true; }
};

class Writer : public Serializer
{
public:
    bool isReading() const override { return false; }
};

// Fills members from a stream; a failed read leaves the member unchanged.
class InputStreamReader : public Reader
{
public:
    explicit InputStreamReader(InputStream* stream, bool ownsStream = false)
        : stream_(stream), owns_(ownsStream) {}
    ~InputStreamReader() override;
    InputStreamReader(const InputStreamReader&) = delete;
    InputStreamReader& operator=(const InputStreamReader&) = delete;
    int64_t remainingBytes() const override { return stream_->remaining(); }

protected:
    bool archiveDouble(double& v) override { return readRaw(v); }
    bool archiveFloat(float& v) override { return readRaw(v); }
    bool archiveBool(bool& v) override;
    bool archiveInt64(int64_t& v) override { return readRaw(v); }
    bool archiveInt32(int32_t& v) override { return readRaw(v); }
    bool archiveInt16(int16_t& v) override { return readRaw(v); }
    bool archiveInt8(int8_t& v) override { return readRaw(v); }
    bool archiveUint64(uint64_t& v) override { return readRaw(v); }
    bool archiveUint32(uint32_t& v) override { return readRaw(v); }
    bool archiveUint16(uint16_t& v) override { return readRaw(v); }
    bool archiveUint8(uint8_t& v) override { return readRaw(v); }
    bool archiveByteRange(uint8_t* bytes, size_t size) override;

private:
    // Reads into a local first, so a failed read leaves the member unchanged.
    template <typename T> bool readRaw(T& v)
    {
        uint8_t local[sizeof(T)];
        if (!stream_->read(local, sizeof(T)))
            return false;
        __builtin_memcpy(&v, local, sizeof(T));
        return true;
    }
    InputStream* stream_;
    bool owns_;
};

// Copies members to a stream.
class OutputStreamWriter : public Writer
{
public:
    explicit OutputStreamWriter(OutputStream* stream, bool ownsStream = false)
        : stream_(stream), owns_(ownsStream) {}
    ~OutputStreamWriter() override;
    OutputStreamWriter(const OutputStreamWriter&) = delete;
    OutputStreamWriter& operator=(const OutputStreamWriter&) = delete;

protected:
    bool archiveDouble(double& v) override { return writeRaw(v); }
    bool archiveFloat(float& v) override { return writeRaw(v); }
    bool archiveBool(bool& v) override;
    bool archiveInt64(int64_t& v) override { return writeRaw(v); }
    bool archiveInt32(int32_t& v) override { return writeRaw(v); }
    bool archiveInt16(int16_t& v) override { return writeRaw(v); }
    bool archiveInt8(int8_t& v) override { return writeRaw(v); }
    bool archiveUint64(uint64_t& v) override { return writeRaw(v); }
    bool archiveUint32(uint32_t& v) override { return writeRaw(v); }
    bool archiveUint16(uint16_t& v) override { return writeRaw(v); }
    bool archiveUint8(uint8_t& v) override { return writeRaw(v); }
    bool archiveByteRange(uint8_t* bytes, size_t size) override;

private:
    template <typename T> bool writeRaw(const T& v)
    {
        uint8_t local[sizeof(T)];
        __builtin_memcpy(local, &v, sizeof(T));
        return stream_->write(local, sizeof(T));
    }
    OutputStream* stream_;
    bool owns_;
};

// Counts the bytes a write would produce.
class SerializedSizeCalculator : public Writer
{
public:
    int64_t size() const { return size_; }

protected:
    bool archiveDouble(double&) override { return add(8); }
    bool archiveFloat(float&) override { return add(4); }
    bool archiveBool(bool&) override { return add(1); }
    bool archiveInt64(int64_t&) override { return add(8); }
    bool archiveInt32(int32_t&) override { return add(4); }
    bool archiveInt16(int16_t&) override { return add(2); }
    bool archiveInt8(int8_t&) override { return add(1); }
    bool archiveUint64(uint64_t&) override { return add(8); }
    bool archiveUint32(uint32_t&) override { return add(4); }
    bool archiveUint16(uint16_t&) override { return add(2); }
    bool archiveUint8(uint8_t&) override { return add(1); }
    bool archiveByteRange(uint8_t*, size_t size) override { return add(int64_t(size)); }

private:
    bool add(int64_t n) { size_ += n; return true; }
    int64_t size_ = 0;
};

// A fixed-width raw field copied to and from a byte cursor without an archiver.
class Chunk
{
public:
    virtual ~Chunk() = default;
    virtual size_t byteSize() const = 0;
    virtual void storeTo(uint8_t*& cursor) const = 0;
    virtual void fetchFrom(const uint8_t*& cursor) = 0;
};

// Every string of the protocol has this maximum length (writers accept one byte less).
constexpr uint32_t kMaxStringLength = 65535;

// uint32 length and the bytes. Writing fails for a length not below `maxLength`; reading fails
// for a length above it, or beyond what the stream still holds.
bool archiveString(Serializer& s, std::string& value, uint32_t maxLength = kMaxStringLength);

// uint32 byte count and the bytes.
bool archiveByteVector(Serializer& s, std::vector<uint8_t>& bytes);

// uint16 count, then each element by its own archive routine. A count that the remaining bytes
// cannot hold at `minElementBytes` each fails before the list is resized.
template <typename T>
bool archiveList(Serializer& s, std::vector<T>& list, uint32_t minElementBytes)
{
    uint16_t count = uint16_t(list.size());
    if (!s.isReading() && list.size() > 0xFFFF)
        return false;
    if (!s.archive(count))
        return false;
    if (s.isReading()) {
        if (s.exceedsRemaining(uint64_t(count) * minElementBytes))
            return false;
        list.clear();
        list.resize(count);
    }
    for (T& element : list)
        if (!element.archive(s))
            return false;
    return true;
}

// The encoded size of a value, or -1 when its archive routine fails.
int64_t serializedSize(Serializable& value);

// One 32-bit value of enumeration E, valid from 0 to Count - 1; -1 when default-constructed.
template <typename E, int Invalid, int Count>
class Enum : public Serializable, public Chunk
{
public:
    Enum() = default;
    Enum(E v) : value(int32_t(v)) {}
    Enum& operator=(E v) { value = int32_t(v); return *this; }
    operator E() const { return E(value); }
    bool isValid() const { return uint32_t(value) < uint32_t(Count); }

    bool archive(Serializer& s) override
    {
        uint32_t raw = uint32_t(value);
        if (!s.isReading())
            return uint32_t(value) < uint32_t(Count) && s.archive(raw);
        if (!s.archive(raw) || raw >= uint32_t(Count))
            return false;
        value = int32_t(raw);
        return true;
    }

    size_t byteSize() const override { return 4; }
    void storeTo(uint8_t*& cursor) const override;
    void fetchFrom(const uint8_t*& cursor) override;

    int32_t value = Invalid;
};

template <typename E, int Invalid, int Count>
void Enum<E, Invalid, Count>::storeTo(uint8_t*& cursor) const
{
    __builtin_memcpy(cursor, &value, 4);
    cursor += 4;
}

template <typename E, int Invalid, int Count>
void Enum<E, Invalid, Count>::fetchFrom(const uint8_t*& cursor)
{
    __builtin_memcpy(&value, cursor, 4);
    cursor += 4;
}

using MessageKind = Enum<MessageKind_Enum, -1, MessageKind_HowMany>;
using ImageFormat = Enum<ImageFormat_Enum, -1, ImageFormat_HowMany>;
using ChannelId = Enum<ChannelId_Enum, -1, ChannelId_HowMany>;
using SessionSetupActionKind = Enum<SessionSetupActionKind_Enum, -1, SessionSetupActionKind_HowMany>;
using DepthMode = Enum<DepthMode_Enum, -1, DepthMode_HowMany>;
using DroppingMode = Enum<DroppingMode_Enum, -1, DroppingMode_HowMany>;
using MagneticFieldAccuracy = Enum<MagneticFieldAccuracy_Enum, -1, MagneticFieldAccuracy_HowMany>;
using ColorMode = Enum<ColorMode_Enum, -1, ColorMode_HowMany>;
using InfraredMode = Enum<InfraredMode_Enum, -1, InfraredMode_HowMany>;
using RegistrationMode = Enum<RegistrationMode_Enum, -1, RegistrationMode_HowMany>;
using FrameSyncMode = Enum<FrameSyncMode_Enum, -1, FrameSyncMode_HowMany>;
using ColorCameraExposureMode = Enum<ColorCameraExposureMode_Enum, -1, ColorCameraExposureMode_HowMany>;
using ColorCameraWhiteBalanceMode =
    Enum<ColorCameraWhiteBalanceMode_Enum, -1, ColorCameraWhiteBalanceMode_HowMany>;
using ImageCodecId = Enum<ImageCodecId_Enum, -1, ImageCodecId_HowMany>;
using ColorCameraCaptureMode = Enum<ColorCameraCaptureMode_Enum, -1, ColorCameraCaptureMode_HowMany>;
using MotionMode = Enum<MotionMode_Enum, -1, MotionMode_HowMany>;
using ColorUndistortionMode = Enum<ColorUndistortionMode_Enum, -1, ColorUndistortionMode_HowMany>;
using CameraFrameTransmissionMode =
    Enum<CameraFrameTransmissionMode_Enum, -1, CameraFrameTransmissionMode_HowMany>;
using SessionSetupStatus = Enum<SessionSetupStatus_Enum, -1, SessionSetupStatus_HowMany>;

// A 6 x 6 float matrix sent as one block of 144 bytes in storage (row-major) order.
class UplinkFixedSizeMatrix6x6f : public Serializable
{
public:
    bool archive(Serializer& s) override;
    float values[36] = {};
};

} // namespace uplink
