/*
 * Streams appended bytes to the file and patches earlier ones by seeking back from the file's end.
 * Every write leaves the file pointer at the end, because an append does not seek first.
 */
#include "base/serialization/FileBuffer.h"

#include <sys/types.h>

namespace bv {

FileBuffer::FileBuffer(const std::string& path) : m_file(std::fopen(path.c_str(), "wb"))
{
    if (!m_file)
        markFailed();
}

FileBuffer::~FileBuffer() { close(); }

bool FileBuffer::close()
{
    // A repeated close, such as the destructor's after an explicit one, lands here and returns the
    // earlier outcome.
    if (!m_file)
        return !failed();
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!closed)
        markFailed();
    return !failed();
}

bool FileBuffer::reserve(uint64_t /*total*/) { return m_file && !failed(); }

bool FileBuffer::write(const void* bytes, uint64_t length, uint64_t distanceFromEnd)
{
    if (!m_file || failed() || distanceFromEnd > m_position)
        return false;
    if (distanceFromEnd != 0 &&
        fseeko(m_file, -static_cast<off_t>(distanceFromEnd), SEEK_END) != 0)
        return false;
    const bool written =
        length == 0 || std::fwrite(bytes, 1, static_cast<size_t>(length), m_file) == length;
    if (distanceFromEnd != 0 && fseeko(m_file, 0, SEEK_END) != 0)
        return false;
    return written;
}

} // namespace bv
