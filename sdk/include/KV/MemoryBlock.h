#pragma once

// A growable array of bytes that programs exchange with the library. Copying a block copies its
// bytes.

#include <KV/Export.h>

#include <cstddef>
#include <cstdint>

namespace KV {

class KV_EXPORT MemoryBlock
{
public:
    struct That;

    MemoryBlock();
    // Adopts a private record.
    explicit MemoryBlock(That* that);
    // A block holding a copy of count bytes.
    MemoryBlock(const uint8_t* bytes, size_t count);
    MemoryBlock(const MemoryBlock& other);
    MemoryBlock& operator=(const MemoryBlock& other);
    ~MemoryBlock();

    // No byte may be read through begin() when size() is 0.
    uint8_t* begin();
    const uint8_t* begin() const;
    const uint8_t* data() const;
    uint8_t* end();
    const uint8_t* end() const;
    size_t size() const;

    // Replaces the contents with a copy of count bytes; the capacity only grows.
    void replaceData(const uint8_t* bytes, size_t count);

private:
    That* m_that;
};

} // namespace KV
