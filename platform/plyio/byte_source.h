#pragma once

// Buffered reading of a C stream for the PLY reader: header lines, whitespace-separated tokens of
// ASCII bodies and raw bytes of binary bodies, with a count of the bytes consumed so far.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace plyio {

class ByteSource
{
public:
    // `stream` is not owned; reading starts at its current position.
    explicit ByteSource(std::FILE* stream);

    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // Reads one line without its "\n" (and without a trailing "\r"). Returns false at the end of
    // the stream when no byte is left. A line longer than `maxLength` bytes throws PlyError.
    bool readLine(std::string& line, std::size_t maxLength);

    // Returns a pointer to the next `count` bytes (count <= kMaxTake) and consumes them, or null
    // when the stream ends before them.
    const unsigned char* take(std::size_t count)
    {
        if (available() < count)
            return takeSlow(count);
        const unsigned char* bytes = m_buffer.data() + m_pos;
        m_pos += count;
        m_consumed += count;
        return bytes;
    }

    // Consumes `count` bytes; false when the stream ends first.
    bool skip(std::uint64_t count);

    // Next whitespace-separated token (valid until the next call); false at the end of the stream.
    // A token longer than kMaxTokenLength bytes throws PlyError.
    bool nextToken(std::string_view& token);

    // Bytes left between the current position and the end of the file, or -1 when the stream is
    // not a regular file.
    std::int64_t bytesLeft() const;

    static constexpr std::size_t kMaxTake = 4096;
    static constexpr std::size_t kMaxTokenLength = 256;

private:
    // Moves the unread bytes to the front and reads more; false when nothing more was read.
    bool fill();
    const unsigned char* takeSlow(std::size_t count);
    std::size_t available() const { return m_end - m_pos; }

    std::FILE* m_stream;
    std::vector<unsigned char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    std::int64_t m_startOffset = -1; // stream position at construction, -1 when unknown
    std::int64_t m_fileSize = -1;    // size of a regular file, -1 otherwise
    std::uint64_t m_consumed = 0;    // bytes handed out so far
    std::string m_token;             // token that straddled a buffer refill
};

} // namespace plyio
