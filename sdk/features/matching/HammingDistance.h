#pragma once

// The one binary-descriptor distance of the library: every matcher, the LSH index and the map
// point helpers compare their 32-byte descriptors through it.

#include <cstddef>
#include <cstdint>

namespace bv {

// Number of bits in which the length bytes at a and at b differ. The bytes are XORed 16 at a
// time and the set bits of each byte counted by looking up its two nibbles in a 16-entry table
// (one byte shuffle per nibble plane where the processor has SSSE3), the per-block counts summed
// in 32-bit lanes. Descriptors are 32 bytes; a length that is not a multiple of 16 is counted in
// full as well (the last bytes one by one), and nothing beyond length bytes is read.
uint32_t hammingDistance(const uint8_t* a, const uint8_t* b, size_t length);

// The portable form of the same count (the table per nibble, no vector instructions); equal to
// hammingDistance for every input. Exposed for tests and benchmarks.
uint32_t hammingDistancePortable(const uint8_t* a, const uint8_t* b, size_t length);

} // namespace bv
