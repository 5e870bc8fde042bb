#include "base/serialization/CrcAccumulator.h"

#include <array>

namespace {

constexpr uint64_t kReflectedPolynomial = 0xC96C5795D7870F42ull;

constexpr std::array<uint64_t, 256> makeTable()
{
    std::array<uint64_t, 256> table{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ kReflectedPolynomial : value >> 1;
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint64_t, 256> kTable = makeTable();

} // namespace

size_t CrcAccumulator::update(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t crc = m_register;
    for (size_t i = 0; i < length; ++i)
        crc = (crc >> 8) ^ kTable[(p[i] ^ crc) & 0xFF];
    m_register = crc;
    return length;
}
