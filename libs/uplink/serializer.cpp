/*
 * Connects archive routines to streams. Packing and unpacking wrap a stream in a writer or reader
 * and run the same archive routine on it, so one member list defines both directions. Strings and
 * byte vectors travel as a 32-bit length followed by the bytes, and the helpers branch on the
 * direction because only a reader must check the length and resize.
 */
#include "uplink/serializer.h"

#include "uplink/log.h"

#include <cstring>

namespace uplink {

bool Serializable::unpack(InputStream& stream)
{
    InputStreamReader reader(&stream);
    return archive(reader);
}

bool Serializable::pack(OutputStream& stream)
{
    OutputStreamWriter writer(&stream);
    return archive(writer);
}

InputStreamReader::~InputStreamReader()
{
    // The stream is deleted only when this reader was given ownership; otherwise it must outlive
    // the reader.
    if (owns_)
        delete stream_;
}

bool InputStreamReader::archiveBool(bool& v)
{
    // Read back as the raw byte: anything but 0 is true.
    uint8_t byte = 0;
    if (!stream_->read(&byte, 1))
        return false;
    v = byte != 0;
    return true;
}

bool InputStreamReader::archiveByteRange(uint8_t* bytes, size_t size)
{
    return stream_->read(bytes, size);
}

OutputStreamWriter::~OutputStreamWriter()
{
    if (owns_)
        delete stream_;
}

bool OutputStreamWriter::archiveBool(bool& v)
{
    // Writes exactly 0 or 1, so a true that was read from a byte of 7 goes out as 1.
    const uint8_t byte = v ? 1 : 0;
    return stream_->write(&byte, 1);
}

bool OutputStreamWriter::archiveByteRange(uint8_t* bytes, size_t size)
{
    return stream_->write(bytes, size);
}

bool archiveString(Serializer& s, std::string& value, uint32_t maxLength)
{
    if (!s.isReading()) {
        // Clamped, because a plain cast would turn a size of 4294967296 into 0 and pass it off as
        // an empty string. The clamped value fails the next test for any limit.
        uint32_t length = value.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(value.size());
        if (length >= maxLength)
            return false;
        if (!s.archive(length))
            return false;
        return length == 0 || s.archiveBytes(reinterpret_cast<uint8_t*>(&value[0]), length);
    }
    uint32_t length = 0;
    // The length is tested before the resize, so a refused one allocates nothing and leaves the
    // string as it was.
    if (!s.archive(length) || length > maxLength || s.exceedsRemaining(length))
        return false;
    if (length == 0) {
        value.clear();
        return true;
    }
    value.resize(length);
    return s.archiveBytes(reinterpret_cast<uint8_t*>(&value[0]), length);
}

bool archiveByteVector(Serializer& s, std::vector<uint8_t>& bytes)
{
    if (!s.isReading()) {
        if (bytes.size() > 0xFFFFFFFFu)
            return false;
        uint32_t count = uint32_t(bytes.size());
        return s.archive(count) && (count == 0 || s.archiveBytes(bytes.data(), count));
    }
    uint32_t count = 0;
    if (!s.archive(count) || s.exceedsRemaining(count))
        return false;
    // If the bytes then fail to arrive, the vector keeps its new size and its old content is gone.
    bytes.assign(count, 0);
    return count == 0 || s.archiveBytes(bytes.data(), count);
}

int64_t serializedSize(Serializable& value)
{
    // Runs the value's own archive routine against a counter, so the size follows any change of
    // the layout. A value that refuses to be archived gives -1.
    SerializedSizeCalculator calculator;
    return value.archive(calculator) ? calculator.size() : -1;
}

bool UplinkFixedSizeMatrix6x6f::archive(Serializer& s)
{
    // The elements go as one raw block in memory order, with no count before them, so both ends
    // must agree on the dimensions and the element type.
    if (!s.archiveBytes(reinterpret_cast<uint8_t*>(values), sizeof(values))) {
        uplinkLog(UplinkLogLevel_Error, "cannot archive fixed size matrix");
        return false;
    }
    return true;
}

} // namespace uplink
