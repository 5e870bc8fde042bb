#pragma once

#include "base/ByteBuffer.h"
#include "base/serialization/SerializationBuffer.h"

#include <memory>

namespace bv {

// A serialisation sink over a ByteBuffer memory block: either a caller's block (borrowed, left
// alone at destruction; for shared memory or an outgoing message) or a block of its own (freed
// with the sink). Writing starts at the block's beginning; the block's size always equals the
// write position.
class MemoryBlockBuffer : public SerializationBuffer
{
public:
    // Writes into a new empty block of its own.
    MemoryBlockBuffer();
    // Writes into the caller's block, which must outlive this sink. Its size becomes 0.
    explicit MemoryBlockBuffer(ByteBuffer& block);
    ~MemoryBlockBuffer() override;

    MemoryBlockBuffer(const MemoryBlockBuffer&) = delete;
    MemoryBlockBuffer& operator=(const MemoryBlockBuffer&) = delete;

    uint64_t capacity() const override { return m_block->capacity(); }
    bool reserve(uint64_t total) override;
    uint8_t* data() override { return m_block->data(); }
    // Sets both the position and the block's size to n.
    void setPosition(uint64_t n) override;
    bool write(const void* bytes, uint64_t length, uint64_t distanceFromEnd) override;

    ByteBuffer& block() { return *m_block; }
    const ByteBuffer& block() const { return *m_block; }
    bool ownsBlock() const { return m_ownedBlock != nullptr; }

private:
    std::unique_ptr<ByteBuffer> m_ownedBlock;
    ByteBuffer* m_block;
};

} // namespace bv
