#pragma once

// Filling raw memory with one 32-bit pattern (a float's bits, NaN for "no value").

#include <cstdint>

namespace bv {

// Writes value into every whole 32-bit element of [start, end); a trailing partial element and an
// empty or reversed range are left alone.
void fillFloats(void* start, void* end, uint32_t value);

// The bit pattern of the quiet NaN that marks missing depth.
constexpr uint32_t kFloatNaNBits = 0x7FC00000u;

} // namespace bv
