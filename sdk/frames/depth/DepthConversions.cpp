#include "frames/depth/DepthFrameThat.h"

#include <emmintrin.h>

namespace {
// Largest float whose truncation fits in an int32; larger values take the x86 "integer
// indefinite" 0x80000000, as the vector path's conversion gives them.
constexpr float kInt32Limit = 2147483520.0f;
} // namespace

void convertMillimetresToMetres(const float* millimetres, size_t count, float* metres)
{
    const __m128 scale = _mm_set1_ps(0.001f);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm_storeu_ps(metres + i, _mm_mul_ps(_mm_loadu_ps(millimetres + i), scale));
        _mm_storeu_ps(metres + i + 4, _mm_mul_ps(_mm_loadu_ps(millimetres + i + 4), scale));
    }
    for (; i < count; ++i)
        metres[i] = millimetres[i] * 0.001f;
}

void convertMillimetresToUShort(const float* millimetres, size_t count, uint16_t* out)
{
    const __m128 zero = _mm_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // max(v, 0) gives 0 for NaN and negative values.
        const __m128i a = _mm_cvttps_epi32(_mm_max_ps(_mm_loadu_ps(millimetres + i), zero));
        const __m128i b = _mm_cvttps_epi32(_mm_max_ps(_mm_loadu_ps(millimetres + i + 4), zero));
        // Sign-extend the low 16 bits so that the saturating pack keeps them exactly.
        const __m128i a16 = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
        const __m128i b16 = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a16, b16));
    }
    for (; i < count; ++i) {
        const float v = millimetres[i];
        int32_t truncated = 0;
        if (v > 0)
            truncated = v < kInt32Limit ? int32_t(v) : INT32_MIN;
        out[i] = uint16_t(uint32_t(truncated) & 0xFFFFu);
    }
}
