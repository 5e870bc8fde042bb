#pragma once

// The record framing of the shared-memory blocks of colour and depth frames, and a bounded writer
// over a caller's block.

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"

#include <cstdint>
#include <cstring>

namespace sharing {

// Tags of a colour block.
constexpr uint32_t kColorPixelsTag = 0;
constexpr uint32_t kColorMetadataTag = 1;
constexpr uint32_t kColorStrideTag = 2;
constexpr uint32_t kColorRectificationTag = 3;
// Tags of a depth block.
constexpr uint32_t kDepthPixelsTag = 0;
constexpr uint32_t kDepthByteCountTag = 1;
constexpr uint32_t kDepthMetadataTag = 2;

// Largest image a block may describe (a 16k × 16k image).
constexpr uint64_t kMaxPixels = uint64_t(16384) * 16384;

// A record found in a block: its payload lies entirely inside the block.
struct Record {
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
};

// The outcome of looking for a record at position.
enum class Found { Missing, Truncated, Whole };

inline Found findRecord(const uint8_t* block, uint64_t size, uint64_t position, uint32_t tag,
                        Record& record)
{
    if (position > size || size - position < 8)
        return Found::Missing;
    uint32_t recordTag, length;
    std::memcpy(&recordTag, block + position, 4);
    std::memcpy(&length, block + position + 4, 4);
    if (recordTag != tag)
        return Found::Missing;
    if (length > size - position - 8)
        return Found::Truncated;
    record.payload = block + position + 8;
    record.length = length;
    return Found::Whole;
}

// A serialisation sink over the caller's block that never writes past it.
class BlockWriter
{
public:
    BlockWriter(void* block, uint64_t size) : m_size(size)
    {
        m_bytes.wrap(block, 0, size);
        m_sink = std::make_unique<bv::MemoryBlockBuffer>(m_bytes);
    }
    bv::MemoryBlockBuffer& sink() { return *m_sink; }
    // True when every byte went into the caller's block (no growth, no failure).
    bool intact(const void* block) const
    {
        return !m_sink->failed() && m_sink->block().data() == block &&
               m_sink->position() <= m_size;
    }

private:
    uint64_t m_size;
    ByteBuffer m_bytes;
    std::unique_ptr<bv::MemoryBlockBuffer> m_sink;
};

} // namespace sharing
