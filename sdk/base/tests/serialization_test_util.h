#pragma once

// Helpers shared by the serialisation tests: golden bytes written as hex text, and the bytes a
// serialiser produces in memory.

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/Serializable.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "0a 0B ff" -> {0x0a, 0x0b, 0xff}; blanks are ignored.
inline Bytes hexBytes(const std::string& text)
{
    Bytes bytes;
    int high = -1;
    for (char ch : text) {
        if (std::isspace(static_cast<unsigned char>(ch)))
            continue;
        const int digit = std::isdigit(static_cast<unsigned char>(ch))
                              ? ch - '0'
                              : std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

inline Bytes bytesOf(const ByteBuffer& buffer)
{
    return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// Serialises object into a fresh memory block; the returned bytes are exactly what it wrote.
inline Bytes serializeToBytes(const bv::Serializable& object, uint64_t* written = nullptr)
{
    bv::MemoryBlockBuffer sink;
    const uint64_t n = object.serialize(sink);
    if (written)
        *written = n;
    return bytesOf(sink.block());
}

inline ByteBuffer viewOf(const Bytes& bytes) { return ByteBuffer::view(bytes.data(), bytes.size()); }
