#pragma once

// IEEE 754 binary16 ("half") conversions, bit-exact and identical on the host and the device. The
// GPU volume stores each voxel's distance and weight as two halves; distance images are halves.

#include <marv/reconstruct/kinfu-cuda/cuda/device_compat.h>

#include <stdint.h>
#include <string.h>

namespace kfusion {
namespace device {

KF_HD_INLINE uint32_t floatBits(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

KF_HD_INLINE float floatFromBits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// Half to single precision. Sign s = bit 15, exponent e = bits 10-14, mantissa m = bits 0-9:
// e = 31 is infinity (m = 0) or NaN, given as the single bit pattern 0x7FFFFFFF whatever the sign;
// 0 < e < 31 is (-1)^s · 1.m · 2^(e-15); e = 0 is (-1)^s · 0.m · 2^-14 (zero and subnormals).
KF_HD_INLINE float halfToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    if (exponent == 31)
        return floatFromBits(mantissa == 0 ? (sign | 0x7F800000u) : 0x7FFFFFFFu);
    if (exponent != 0)
        return floatFromBits(sign | ((exponent + 112) << 23) | (mantissa << 13));
    if (mantissa == 0)
        return floatFromBits(sign);
    // Subnormal: normalise the mantissa, lowering the exponent by one per shift.
    uint32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --e;
    }
    return floatFromBits(sign | (e << 23) | ((mantissa & 0x3FFu) << 13));
}

// Single to half precision, rounding to nearest with ties to even. Values beyond the largest
// half (65504) become infinity, values below half the smallest subnormal become zero; NaN stays
// NaN (0x7E00 with the sign).
KF_HD_INLINE uint16_t floatToHalf(float value)
{
    const uint32_t bits = floatBits(value);
    const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
    const int exponent = int((bits >> 23) & 0xFFu);
    uint32_t mantissa = bits & 0x7FFFFFu;

    if (exponent == 255)
        return uint16_t(sign | (mantissa != 0 ? 0x7E00u : 0x7C00u));
    int halfExponent = exponent - 127 + 15;
    if (halfExponent >= 31)
        return uint16_t(sign | 0x7C00u);
    if (halfExponent <= 0) {
        if (halfExponent < -10)
            return sign;
        // Subnormal half: the full mantissa shifted right, rounded; a carry into bit 10 gives the
        // smallest normal half, which is the right answer.
        mantissa |= 0x800000u;
        const int shift = 14 - halfExponent;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u)))
            ++half;
        return uint16_t(sign | half);
    }
    uint32_t half = mantissa >> 13;
    const uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) {
        ++half;
        if (half == 0x400u) {
            half = 0;
            if (++halfExponent >= 31)
                return uint16_t(sign | 0x7C00u);
        }
    }
    return uint16_t(sign | (uint32_t(halfExponent) << 10) | half);
}

} // namespace device
} // namespace kfusion
