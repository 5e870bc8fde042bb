/*
 * Fills a raw memory range with a repeated 32-bit pattern.
 */
#include "base/utilities/FillValues.h"

#include <cstring>

namespace bv {

void fillFloats(void* start, void* end, uint32_t value)
{
    auto* first = static_cast<unsigned char*>(start);
    auto* last = static_cast<unsigned char*>(end);
    if (!first || !last || last <= first)
        return;
    const size_t count = static_cast<size_t>(last - first) / sizeof(uint32_t);
    // memcpy allows a start that is not 4-byte aligned; a 10-byte range gets two elements.
    for (size_t i = 0; i < count; ++i)
        std::memcpy(first + i * sizeof(uint32_t), &value, sizeof(uint32_t));
}

} // namespace bv
