/*
 * Serves lines, tokens and raw bytes from one 64 KiB buffer over a C stream. The unread bytes lie
 * between m_pos and m_end; readers consume from the front and call fill() when they run short.
 * Whatever consumes bytes advances m_pos and m_consumed together, since bytesLeft() is computed
 * from the latter. A refill moves the buffer's contents, so pointers and views into it hold only
 * until the next read.
 */
#include "byte_source.h"

#include "ply_error.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace plyio {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

ByteSource::ByteSource(std::FILE* stream) : m_stream(stream), m_buffer(kBufferSize)
{
    struct stat info;
    // Only a regular file with a known position gets a size; for a pipe both fields stay -1 and
    // bytesLeft() reports -1.
    if (stream && fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode)) {
        const off_t position = ftello(stream);
        if (position >= 0) {
            m_startOffset = position;
            m_fileSize = info.st_size;
        }
    }
    // Marking the end at once keeps fill() from passing a null stream to fread().
    if (!stream)
        m_eof = true;
}

bool ByteSource::fill()
{
    if (m_eof)
        return false;
    // Moving the unread bytes to the front makes room behind them. Callers must leave fewer unread
    // bytes than the buffer holds, because a read of 0 bytes is taken for the end of the stream.
    if (m_pos > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_pos, available());
        m_end -= m_pos;
        m_pos = 0;
    }
    const std::size_t got = std::fread(m_buffer.data() + m_end, 1, m_buffer.size() - m_end, m_stream);
    if (got == 0) {
        m_eof = true;
        return false;
    }
    m_end += got;
    return true;
}

bool ByteSource::readLine(std::string& line, std::size_t maxLength)
{
    line.clear();
    bool any = false;
    for (;;) {
        if (m_pos == m_end && !fill())
            break;
        any = true;
        const unsigned char* begin = m_buffer.data() + m_pos;
        const void* newline = std::memchr(begin, '\n', available());
        const std::size_t length = newline ? static_cast<const unsigned char*>(newline) - begin : available();
        // Checked before appending, so the string never outgrows the limit. A "\r" counts towards
        // the length, the "\n" does not.
        if (line.size() + length > maxLength)
            throw PlyError("header line longer than " + std::to_string(maxLength) + " bytes");
        line.append(reinterpret_cast<const char*>(begin), length);
        m_pos += length;
        m_consumed += length;
        if (newline) {
            ++m_pos;
            ++m_consumed;
            break;
        }
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // True for an empty line and for a last line without "\n", which sets both apart from the end
    // of the stream.
    return any;
}

const unsigned char* ByteSource::takeSlow(std::size_t count)
{
    // kMaxTake is far below the buffer size, so the loop below can always gather `count` bytes in
    // one piece.
    if (count > kMaxTake)
        return nullptr;
    while (available() < count) {
        if (!fill())
            return nullptr;
    }
    const unsigned char* bytes = m_buffer.data() + m_pos;
    m_pos += count;
    m_consumed += count;
    return bytes;
}

bool ByteSource::skip(std::uint64_t count)
{
    while (count > 0) {
        if (m_pos == m_end && !fill())
            return false;
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count, available()));
        m_pos += step;
        m_consumed += step;
        count -= step;
    }
    return true;
}

bool ByteSource::nextToken(std::string_view& token)
{
    // Skip blanks.
    for (;;) {
        if (m_pos == m_end && !fill())
            return false;
        while (m_pos < m_end && isBlank(m_buffer[m_pos])) {
            ++m_pos;
            ++m_consumed;
        }
        if (m_pos < m_end)
            break;
    }
    // Fast path: the whole token lies in the buffer.
    std::size_t end = m_pos;
    while (end < m_end && !isBlank(m_buffer[end]))
        ++end;
    // A token that touches m_end may continue in the next fill, unless the stream is known to have
    // ended.
    if (end < m_end || m_eof) {
        const std::size_t length = end - m_pos;
        if (length > kMaxTokenLength)
            throw PlyError("value token longer than " + std::to_string(kMaxTokenLength) + " bytes");
        token = std::string_view(reinterpret_cast<const char*>(m_buffer.data() + m_pos), length);
        m_pos = end;
        m_consumed += length;
        return true;
    }
    // The token runs into the next buffer fill: collect it byte by byte.
    m_token.clear();
    for (;;) {
        if (m_pos == m_end && !fill())
            break;
        const unsigned char c = m_buffer[m_pos];
        if (isBlank(c))
            break;
        if (m_token.size() == kMaxTokenLength)
            throw PlyError("value token longer than " + std::to_string(kMaxTokenLength) + " bytes");
        m_token.push_back(static_cast<char>(c));
        ++m_pos;
        ++m_consumed;
    }
    // The view refers to m_token, since the refill has overwritten the token's first bytes in the
    // buffer.
    token = m_token;
    return true;
}

std::int64_t ByteSource::bytesLeft() const
{
    if (m_fileSize < 0)
        return -1;
    // The size dates from construction, so a file that has grown since can give a negative
    // difference, reported as 0.
    const std::int64_t left = m_fileSize - m_startOffset - static_cast<std::int64_t>(m_consumed);
    return left < 0 ? 0 : left;
}

} // namespace plyio
