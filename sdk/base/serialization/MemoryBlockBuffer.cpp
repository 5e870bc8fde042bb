/*
 * Keeps serialised bytes in a ByteBuffer whose size follows the write position. write() only
 * reserves room and copies; the size catches up when writeBack() calls setPosition().
 */
#include "base/serialization/MemoryBlockBuffer.h"

#include <cstring>

namespace bv {

MemoryBlockBuffer::MemoryBlockBuffer()
    : m_ownedBlock(std::make_unique<ByteBuffer>()), m_block(m_ownedBlock.get())
{
}

MemoryBlockBuffer::MemoryBlockBuffer(ByteBuffer& block) : m_block(&block)
{
    // Virtual dispatch does not reach a further derived class during construction; the qualified
    // call says so.
    MemoryBlockBuffer::setPosition(0);
}

MemoryBlockBuffer::~MemoryBlockBuffer() = default;

bool MemoryBlockBuffer::reserve(uint64_t total)
{
    if (failed())
        return false;
    if (!m_block->reserve(total)) {
        markFailed();
        return false;
    }
    return true;
}

void MemoryBlockBuffer::setPosition(uint64_t n)
{
    if (!m_block->resize(n, ByteBuffer::kKeepContents)) {
        markFailed();
        return;
    }
    m_position = n;
}

bool MemoryBlockBuffer::write(const void* bytes, uint64_t length, uint64_t distanceFromEnd)
{
    if (failed() || distanceFromEnd > m_position)
        return false;
    // With the position at 100, a distance of 20 starts at byte 80; the check above keeps this
    // from wrapping.
    const uint64_t start = m_position - distanceFromEnd;
    if (length > UINT64_MAX - start)
        return false;
    if (!reserve(start + length))
        return false;
    if (length > 0)
        std::memcpy(m_block->data() + start, bytes, length);
    return true;
}

} // namespace bv
