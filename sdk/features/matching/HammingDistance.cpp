/*
 * Counts the differing bits of two byte strings by XOR and a table of nibble counts. The first
 * call of hammingDistance picks the SSSE3 routine or the portable loop for the rest of the run; on
 * other architectures only the loop is built. Both end in countTail, which gives the vector
 * routine the bytes after its last full block.
 */
#include "features/matching/HammingDistance.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_HAMMING_HAS_SSSE3_PATH 1
#endif

namespace bv {

namespace {

// Bytes XORed and counted together.
constexpr size_t kBlockBytes = 16;

// Set bits of every 4-bit value.
constexpr uint8_t kNibbleBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

uint32_t countTail(const uint8_t* a, const uint8_t* b, size_t begin, size_t length)
{
    uint32_t count = 0;
    for (size_t i = begin; i < length; ++i) {
        const uint8_t x = a[i] ^ b[i];
        count += kNibbleBits[x & 0x0F] + kNibbleBits[x >> 4];
    }
    return count;
}

#ifdef KV_HAMMING_HAS_SSSE3_PATH
// The attribute allows SSSE3 instructions in this function alone, so it may be called only once
// the processor is known to have them.
__attribute__((target("ssse3"))) uint32_t hammingSsse3(const uint8_t* a, const uint8_t* b,
                                                       size_t length)
{
    const __m128i table = _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m128i lowNibbles = _mm_set1_epi8(0x0F);
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = _mm_setzero_si128(); // four 32-bit lanes
    size_t offset = 0;
    for (; offset + kBlockBytes <= length; offset += kBlockBytes) {
        const __m128i x =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + offset)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + offset)));
        const __m128i low = _mm_and_si128(x, lowNibbles);
        // The shift works on 16-bit units and drags bits of the upper byte into the lower one; the
        // mask removes them.
        const __m128i high = _mm_and_si128(_mm_srli_epi16(x, 4), lowNibbles);
        const __m128i perByte =
            _mm_add_epi8(_mm_shuffle_epi8(table, low), _mm_shuffle_epi8(table, high));
        // The absolute difference against zero sums each half's bytes into its low 32-bit lane.
        sums = _mm_add_epi32(sums, _mm_sad_epu8(perByte, zero));
    }
    // The two partial sums lie in lanes 0 and 2; unpackhi brings the upper one down to where it
    // can be read.
    const uint32_t blockCount = uint32_t(_mm_cvtsi128_si32(sums)) +
                                uint32_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    return blockCount + countTail(a, b, offset, length);
}

using HammingFunction = uint32_t (*)(const uint8_t*, const uint8_t*, size_t);

HammingFunction selectHamming()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") ? hammingSsse3 : hammingDistancePortable;
}
#endif

} // namespace

uint32_t hammingDistancePortable(const uint8_t* a, const uint8_t* b, size_t length)
{
    return countTail(a, b, 0, length);
}

uint32_t hammingDistance(const uint8_t* a, const uint8_t* b, size_t length)
{
#ifdef KV_HAMMING_HAS_SSSE3_PATH
    // C++ lets one thread run the selection while others arriving at the same time wait for it.
    static const HammingFunction chosen = selectHamming();
    return chosen(a, b, length);
#else
    return hammingDistancePortable(a, b, length);
#endif
}

} // namespace bv
