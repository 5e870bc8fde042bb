/*
 * Holds a run of bytes in a private record that the constructors allocate or adopt and the
 * destructor deletes; copies are deep, and the methods use the record without a null check.
 */
#include <KV/MemoryBlock.h>

#include <cstring>
#include <vector>

namespace KV {

struct MemoryBlock::That {
    std::vector<uint8_t> bytes;
};

MemoryBlock::MemoryBlock() : m_that(new That) {}

// Takes ownership, so the record must come from new and have no other owner; null gives an empty
// block.
MemoryBlock::MemoryBlock(That* that) : m_that(that ? that : new That) {}

MemoryBlock::MemoryBlock(const uint8_t* bytes, size_t count) : m_that(new That)
{
    replaceData(bytes, count);
}

MemoryBlock::MemoryBlock(const MemoryBlock& other) : m_that(new That(*other.m_that)) {}

MemoryBlock& MemoryBlock::operator=(const MemoryBlock& other)
{
    if (this != &other)
        m_that->bytes = other.m_that->bytes;
    return *this;
}

MemoryBlock::~MemoryBlock() { delete m_that; }

// The pointer is good only until replaceData or an assignment, which may move the storage.
uint8_t* MemoryBlock::begin() { return m_that->bytes.data(); }
const uint8_t* MemoryBlock::begin() const { return m_that->bytes.data(); }
const uint8_t* MemoryBlock::data() const { return m_that->bytes.data(); }
uint8_t* MemoryBlock::end() { return m_that->bytes.data() + m_that->bytes.size(); }
const uint8_t* MemoryBlock::end() const { return m_that->bytes.data() + m_that->bytes.size(); }
size_t MemoryBlock::size() const { return m_that->bytes.size(); }

void MemoryBlock::replaceData(const uint8_t* bytes, size_t count)
{
    // May reallocate before the copy, so bytes must not point into this block.
    m_that->bytes.resize(count);
    // With count 0, bytes may be null: memcpy does not allow a null pointer even for zero bytes.
    if (count > 0)
        std::memcpy(m_that->bytes.data(), bytes, count);
}

} // namespace KV
