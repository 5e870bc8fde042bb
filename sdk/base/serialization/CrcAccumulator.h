#pragma once

#include <cstddef>
#include <cstdint>

// CRC-64/XZ of a byte stream: the checksum of serialised and message bytes. Reflected ECMA-182
// polynomial (0xC96C5795D7870F42 in reflected form), register starting at all ones, result
// complemented. Updates may be split at any byte boundary. The check value of the ASCII text
// "123456789" is 0x995DC9BBDF1939FA.
class CrcAccumulator
{
public:
    CrcAccumulator() = default;

    // Folds length bytes into the register; returns the number of bytes taken (length).
    size_t update(const void* bytes, size_t length);
    // The checksum of every byte folded in so far.
    uint64_t value() const { return ~m_register; }

private:
    static constexpr uint64_t kInitialRegister = ~uint64_t(0);
    uint64_t m_register = kInitialRegister;
};
