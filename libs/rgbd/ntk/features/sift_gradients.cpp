/*
 * Computes gradients, atan2 and exp in batches of eight floats with AVX code that repeats the
 * scalar library's steps so that results agree to the bit. Inputs outside the range a vector
 * routine handles are computed again with the scalar call, lane by lane. The availability
 * functions test the processor first, then compare the vector routine with the library over sample
 * inputs, and keep the answer in a static. Callers must ask them before using the matching
 * routine, which does no check of its own. On non-x86 builds they answer false.
 */
#include "sift_gradients.h"

#include "sift_convolution.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NTK_SIFT_WIDE_GRADIENTS 1
#endif

namespace ntk {

namespace {

#if defined(NTK_SIFT_WIDE_GRADIENTS)

// Must stay equal to the constant of the same name in the scale-space code, which wraps the angles
// of single pixels with it.
constexpr float kTwoPi = 6.2831853071795864769f;

// Builds a constant from its exact bits, so no decimal conversion can change the last digit of a
// coefficient.
inline float floatOf(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// atan(t) for t >= 0 by the single-precision argument reduction to |t| < 7/16 around 0.5, 1, 1.5
// and infinity and the odd and even halves of an eleven-term polynomial, as the library evaluates
// them. Lanes at or above 2^25 and below 2^-29 take the library's end values.
__attribute__((target("avx"))) __m256 atanOfNonNegative(__m256 t)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    // Interval tests against the bounds as floats (for t >= 0 they order as their bits do).
    const __m256 tiny = _mm256_cmp_ps(t, _mm256_set1_ps(floatOf(0x31000000)), _CMP_LT_OQ);   // 2^-29
    const __m256 small = _mm256_cmp_ps(t, _mm256_set1_ps(floatOf(0x3ee00000)), _CMP_LT_OQ);  // 7/16
    const __m256 b0 = _mm256_cmp_ps(t, _mm256_set1_ps(floatOf(0x3f300000)), _CMP_LT_OQ);     // 11/16
    const __m256 b1 = _mm256_cmp_ps(t, _mm256_set1_ps(floatOf(0x3f980000)), _CMP_LT_OQ);     // 19/16
    const __m256 b2 = _mm256_cmp_ps(t, _mm256_set1_ps(floatOf(0x401c0000)), _CMP_LT_OQ);     // 39/16
    const __m256 finite = _mm256_cmp_ps(t, _mm256_set1_ps(floatOf(0x4c000000)), _CMP_LT_OQ); // 2^25
    // The reductions (2t - 1) / (2 + t), (t - 1) / (t + 1), (t - 1.5) / (1 + 1.5 t) and -1 / t, each
    // lane dividing the numerator and denominator of its interval (t / 1 below 7/16).
    __m256 numerator = siftSelect(_mm256_set1_ps(-1.0f), _mm256_sub_ps(t, _mm256_set1_ps(1.5f)), b2);
    numerator = siftSelect(numerator, _mm256_sub_ps(t, one), b1);
    numerator = siftSelect(numerator, _mm256_sub_ps(_mm256_add_ps(t, t), one), b0);
    numerator = siftSelect(numerator, t, small);
    __m256 denominator = siftSelect(t, _mm256_add_ps(_mm256_mul_ps(t, _mm256_set1_ps(1.5f)), one), b2);
    denominator = siftSelect(denominator, _mm256_add_ps(t, one), b1);
    denominator = siftSelect(denominator, _mm256_add_ps(t, _mm256_set1_ps(2.0f)), b0);
    // Dividing by one below 7/16 passes t through unchanged and keeps t = 0 away from -1 / t.
    denominator = siftSelect(denominator, one, small);
    const __m256 x = _mm256_div_ps(numerator, denominator);
    // The arctangent of the reduction centre, split into a float and a small correction. For t =
    // 0.6 the centre is 0.5, whose arctangent 0.4636 plus atan(0.077) = 0.0768 gives 0.5404. Lanes
    // below 7/16 also get a value here, but it is dropped when `nearZero` is selected.
    __m256 hiPart = siftSelect(_mm256_set1_ps(floatOf(0x3fc90fda)), _mm256_set1_ps(floatOf(0x3f7b985e)), b2);
    hiPart = siftSelect(hiPart, _mm256_set1_ps(floatOf(0x3f490fda)), b1);
    hiPart = siftSelect(hiPart, _mm256_set1_ps(floatOf(0x3eed6338)), b0);
    __m256 loPart = siftSelect(_mm256_set1_ps(floatOf(0x33a22168)), _mm256_set1_ps(floatOf(0x33140fb4)), b2);
    loPart = siftSelect(loPart, _mm256_set1_ps(floatOf(0x33222168)), b1);
    loPart = siftSelect(loPart, _mm256_set1_ps(floatOf(0x31ac3769)), b0);

    // The polynomial is split into two series in w = x^4, s1 and s2, summed separately. Regrouping
    // the terms or fusing products with sums would change the rounding and break equality with the
    // library.
    const __m256 z = _mm256_mul_ps(x, x);
    const __m256 w = _mm256_mul_ps(z, z);
    __m256 s1 = _mm256_mul_ps(_mm256_set1_ps(floatOf(0x3c8569d7)), w);
    s1 = _mm256_mul_ps(_mm256_add_ps(s1, _mm256_set1_ps(floatOf(0x3d4bda59))), w);
    s1 = _mm256_mul_ps(_mm256_add_ps(s1, _mm256_set1_ps(floatOf(0x3d886b35))), w);
    s1 = _mm256_mul_ps(_mm256_add_ps(s1, _mm256_set1_ps(floatOf(0x3dba2e6e))), w);
    s1 = _mm256_mul_ps(_mm256_add_ps(s1, _mm256_set1_ps(floatOf(0x3e124925))), w);
    s1 = _mm256_mul_ps(_mm256_add_ps(s1, _mm256_set1_ps(floatOf(0x3eaaaaab))), z);
    __m256 s2 = _mm256_mul_ps(_mm256_set1_ps(floatOf(0xbd15a221)), w);
    s2 = _mm256_mul_ps(_mm256_sub_ps(s2, _mm256_set1_ps(floatOf(0x3d6ef16b))), w);
    s2 = _mm256_mul_ps(_mm256_sub_ps(s2, _mm256_set1_ps(floatOf(0x3d9d8795))), w);
    s2 = _mm256_mul_ps(_mm256_sub_ps(s2, _mm256_set1_ps(floatOf(0x3de38e38))), w);
    s2 = _mm256_mul_ps(_mm256_sub_ps(s2, _mm256_set1_ps(floatOf(0x3e4ccccd))), w);
    const __m256 product = _mm256_mul_ps(_mm256_add_ps(s1, s2), x);
    const __m256 nearZero = _mm256_sub_ps(x, product);
    // The small terms are combined before the large hiPart takes part, so the correction in loPart
    // is not lost to rounding.
    const __m256 reduced = _mm256_sub_ps(hiPart, _mm256_sub_ps(_mm256_sub_ps(product, loPart), x));
    __m256 result = siftSelect(reduced, nearZero, small);
    result = siftSelect(result, t, tiny);
    // A NaN fails all the ordered comparisons and would come out here as the large-t end value, so
    // atan2General has to mask such lanes out.
    return siftSelect(_mm256_add_ps(_mm256_set1_ps(floatOf(0x33a22168)), _mm256_set1_ps(floatOf(0x3fc90fda))), result, finite);
}

// atan2 of the lanes whose x and y are finite and non-zero, x is not 1 and whose exponents are
// less than 60 apart (the library's general case); `general` is their mask.
__attribute__((target("avx"))) __m256 atan2General(__m256 y, __m256 x, __m256& general)
{
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 ay = _mm256_andnot_ps(sign, y), ax = _mm256_andnot_ps(sign, x);
    const __m256 inf = _mm256_set1_ps(INFINITY);
    // Ordered comparisons are false for NaN, so these four tests reject NaN along with zeros and
    // infinities.
    general = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(ay, inf, _CMP_LT_OQ), _mm256_cmp_ps(ax, inf, _CMP_LT_OQ)),
                            _mm256_and_ps(_mm256_cmp_ps(ay, _mm256_setzero_ps(), _CMP_GT_OQ),
                                          _mm256_cmp_ps(ax, _mm256_setzero_ps(), _CMP_GT_OQ)));
    general = _mm256_and_ps(general, _mm256_cmp_ps(x, _mm256_set1_ps(1.0f), _CMP_NEQ_UQ));
    // |exponent difference| < 60: the magnitudes' bits differ by less than 60 << 23.
    const __m128i limit = _mm_set1_epi32(60 << 23), negLimit = _mm_set1_epi32(-(60 << 23));
    const __m256i by = _mm256_castps_si256(ay), bx = _mm256_castps_si256(ax);
    // AVX has no 256-bit integer subtraction, hence the two 128-bit halves. With the sign bits
    // cleared both operands are non-negative, so the signed difference cannot overflow.
    const __m128i dlo = _mm_sub_epi32(_mm256_castsi256_si128(by), _mm256_castsi256_si128(bx));
    const __m128i dhi = _mm_sub_epi32(_mm256_extractf128_si256(by, 1), _mm256_extractf128_si256(bx, 1));
    const __m128i okLo = _mm_and_si128(_mm_cmplt_epi32(dlo, limit), _mm_cmpgt_epi32(dlo, negLimit));
    const __m128i okHi = _mm_and_si128(_mm_cmplt_epi32(dhi, limit), _mm_cmpgt_epi32(dhi, negLimit));
    general = _mm256_and_ps(general, _mm256_castsi256_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(okLo), okHi, 1)));

    const __m256 z = atanOfNonNegative(_mm256_andnot_ps(sign, _mm256_div_ps(y, x)));
    // The float `pi` is about 8.74e-8 larger than the true value. `piLow` holds that excess as a
    // positive number, which is why it is added to z where the formula below subtracts a negative
    // pi_lo.
    const __m256 pi = _mm256_set1_ps(floatOf(0x40490fdb)), piLow = _mm256_set1_ps(floatOf(0x33bbbd2e));
    const __m256 yNegative = _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 xNegative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 shifted = _mm256_add_ps(z, piLow);
    // x > 0: z or -z; x < 0: pi - (z - pi_lo) or (z - pi_lo) - pi, pi_lo the part of pi below float.
    const __m256 right = siftSelect(z, _mm256_xor_ps(z, sign), yNegative);
    // For y = -1, x = -2: z = atan(0.5) = 0.4636 and both signs are negative, so the result is
    // 0.4636 - 3.1416 = -2.6779.
    const __m256 left = siftSelect(_mm256_sub_ps(pi, shifted), _mm256_sub_ps(shifted, pi), yNegative);
    return siftSelect(right, left, xNegative);
}

// Stores the vector result for all eight lanes, then overwrites those outside the general case
// with std::atan2. The inputs are read again after that store, so `out` must not overlap `y` or
// `x`. A gradient with gx = 0, for instance, takes the scalar path.
__attribute__((target("avx"))) void atan2EightAvx(const float* y, const float* x, float* out)
{
    __m256 general;
    const __m256 result = atan2General(_mm256_loadu_ps(y), _mm256_loadu_ps(x), general);
    _mm256_storeu_ps(out, result);
    const int mask = _mm256_movemask_ps(general);
    if (mask != 0xff)
        for (int i = 0; i < 8; ++i)
            if (!((mask >> i) & 1))
                out[i] = std::atan2(y[i], x[i]);
}

// Handles pixels i to i + 7, reading one sample to the left and right of that run and the rows
// above and below, so all eight pixels must be interior. Writes 16 floats from values[2 i]; no
// alignment is required of either buffer.
__attribute__((target("avx"))) void gradientsEightAvx(const float* level, size_t i, size_t width, float* values)
{
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 gx = _mm256_mul_ps(half, _mm256_sub_ps(_mm256_loadu_ps(level + i + 1), _mm256_loadu_ps(level + i - 1)));
    const __m256 gy =
        _mm256_mul_ps(half, _mm256_sub_ps(_mm256_loadu_ps(level + i + width), _mm256_loadu_ps(level + i - width)));
    // Separate products and a sum, as in siftGradientAt, so that the magnitude of a pixel does not
    // depend on which of the two computed it.
    const __m256 magnitude = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy)));
    alignas(32) float ys[8], xs[8], angles[8];
    _mm256_store_ps(ys, gy);
    _mm256_store_ps(xs, gx);
    atan2EightAvx(ys, xs, angles);
    // angle + 2 pi lies in [pi, 3 pi]: one period less from 2 pi on.
    const __m256 twoPi = _mm256_set1_ps(kTwoPi);
    // The period is added even to angles that are already non-negative, because siftGradientAt
    // does so and the sum's rounding must match. An angle of -pi/2 becomes 3 pi/2 and stays; pi/2
    // becomes 5 pi/2 and returns to about pi/2.
    const __m256 a = _mm256_add_ps(_mm256_load_ps(angles), twoPi);
    const __m256 angle = siftSelect(a, _mm256_sub_ps(a, twoPi), _mm256_cmp_ps(a, twoPi, _CMP_GE_OQ));
    // Interleave (magnitude, angle).
    const __m256 lo = _mm256_unpacklo_ps(magnitude, angle), hi = _mm256_unpackhi_ps(magnitude, angle);
    // The unpack instructions work within 128-bit halves, so `lo` holds pixels 0, 1, 4, 5 and `hi`
    // holds 2, 3, 6, 7. The permutes put them back in order: 0 to 3 first, then 4 to 7.
    _mm256_storeu_ps(values + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(values + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// The wide atan2 against the library on the boundaries of its intervals and a spread of
// magnitudes, signs and ratios.
bool wideAtan2MatchesLibrary()
{
    const float ratios[] = {0.0f, 1e-30f, 1.8e-9f, 1.9e-9f, 0.1f, 0.4374f, 0.4375f, 0.43751f, 0.5f, 0.6874f, 0.6875f,
                            0.6876f, 1.0f, 1.1874f, 1.1875f, 1.1876f, 1.5f, 2.4374f, 2.4375f, 2.4376f, 10.0f,
                            3.3e7f, 3.4e7f, 1e12f};
    float ys[8], xs[8], wide[8];
    int n = 0;
    uint32_t state = 12345;
    auto check = [&]() {
        atan2EightAvx(ys, xs, wide);
        for (int i = 0; i < 8; ++i) {
            const float exact = std::atan2(ys[i], xs[i]);
            // Comparing bytes also tells +0 from -0, which == would treat as equal.
            if (std::memcmp(&exact, &wide[i], sizeof exact) != 0)
                return false;
        }
        return true;
    };
    // 24 ratios, 6 values of x and 2 signs make 288 pairs, exactly 36 batches, so n is back at 0
    // for the next loop. The pairs with x = 1 exercise the scalar fallback.
    for (float r : ratios)
        for (float x : {1.0f, 0.75f, -0.3f, 2.5e-3f, -7.0f, 1e-20f})
            for (float s : {1.0f, -1.0f}) {
                ys[n] = s * r * x;
                xs[n] = x;
                if (++n == 8) {
                    if (!check())
                        return false;
                    n = 0;
                }
            }
    // A fixed seed gives the same 4096 pairs, 512 full batches, on every run.
    for (int k = 0; k < 4096; ++k) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits less 2^23, scaled by 2^-23, give a value in [-1, 1). Below, every
        // seventh gx is shrunk a thousandfold to reach steep ratios.
        const float gy = float(int32_t(state >> 8) - (1 << 23)) * 1.1920929e-7f;
        state = state * 1664525u + 1013904223u;
        const float gx = float(int32_t(state >> 8) - (1 << 23)) * 1.1920929e-7f * (k % 7 == 0 ? 1e-3f : 1.0f);
        ys[n] = gy;
        xs[n] = gx;
        if (++n == 8) {
            if (!check())
                return false;
            n = 0;
        }
    }
    return true;
}

// exp(x) of eight floats the library's way: x·32/ln 2 rounded to k by adding 1.5·2^52, 2^(k/32)
// from a table of 32 with k/32's integer part added to the exponent, 2^(r/32) for the remainder
// by a cubic with fused multiply-adds, all in double precision, then rounded to float. Lanes of
// magnitude 88 and more (overflow, underflow, infinities, NaN) are the library's own results.
__attribute__((target("avx2,fma"))) void expEightAvx2(const float* in, float* out)
{
    static const int64_t table[32] = {
        0x3ff0000000000000ll, 0x3fefd9b0d3158574ll, 0x3fefb5586cf9890fll, 0x3fef9301d0125b51ll,
        0x3fef72b83c7d517bll, 0x3fef54873168b9aall, 0x3fef387a6e756238ll, 0x3fef1e9df51fdee1ll,
        0x3fef06fe0a31b715ll, 0x3feef1a7373aa9cbll, 0x3feedea64c123422ll, 0x3feece086061892dll,
        0x3feebfdad5362a27ll, 0x3feeb42b569d4f82ll, 0x3feeab07dd485429ll, 0x3feea47eb03a5585ll,
        0x3feea09e667f3bcdll, 0x3fee9f75e8ec5f74ll, 0x3feea11473eb0187ll, 0x3feea589994cce13ll,
        0x3feeace5422aa0dbll, 0x3feeb737b0cdc5e5ll, 0x3feec49182a3f090ll, 0x3feed503b23e255dll,
        0x3feee89f995ad3adll, 0x3feeff76f2fb5e47ll, 0x3fef199bdd85529cll, 0x3fef3720dcef9069ll,
        0x3fef5818dcfba487ll, 0x3fef7c97337b9b5fll, 0x3fefa4afa2a490dall, 0x3fefd0765b6e4540ll};
    auto doubleOf = [](uint64_t bits) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    };
    const __m256d invLn2N = _mm256_set1_pd(doubleOf(0x40471547652b82feull));
    const __m256d shift = _mm256_set1_pd(doubleOf(0x4338000000000000ull));
    const __m256d c0 = _mm256_set1_pd(doubleOf(0x3ebc6af84b912394ull));
    const __m256d c1 = _mm256_set1_pd(doubleOf(0x3f2ebfce50fac4f3ull));
    const __m256d c2 = _mm256_set1_pd(doubleOf(0x3f962e42ff0c52d6ull));
    const __m256d one = _mm256_set1_pd(1.0);
    const __m128 halves[2] = {_mm_loadu_ps(in), _mm_loadu_ps(in + 4)};
    for (int h = 0; h < 2; ++h) {
        const __m256d xd = _mm256_cvtps_pd(halves[h]);
        // Adding the large constant pushes the fraction out of the mantissa, leaving the rounded k
        // in its low bits. They must be taken as `ki` before the constant is subtracted again. For
        // x = 1 the product is 46.166, so k = 46 and r = 0.166.
        __m256d kd = _mm256_fmadd_pd(invLn2N, xd, shift);
        const __m256i ki = _mm256_castpd_si256(kd);
        kd = _mm256_sub_pd(kd, shift);
        // The fused form rounds once, so r, at most about a half in size, keeps the low bits that
        // a separate product would lose.
        const __m256d r = _mm256_fmsub_pd(invLn2N, xd, kd);
        // The low five bits of k choose the entry. The shift by 47 moves k / 32's whole part to
        // bit 52, the exponent, but also leaves those five bits in the mantissa; the entries have
        // index << 47 subtracted beforehand to cancel them. For k = 46 that is entry 14 and one
        // added to the exponent, giving 2^(1 + 14/32) = 2.7085.
        const __m256i t = _mm256_add_epi64(
            _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table),
                                   _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8),
            _mm256_slli_epi64(ki, 47));
        // Evaluated as (c0 r + c1) r^2 + (c2 r + 1); another grouping would round differently.
        const __m256d z = _mm256_fmadd_pd(c0, r, c1);
        const __m256d r2 = _mm256_mul_pd(r, r);
        __m256d y = _mm256_fmadd_pd(c2, r, one);
        y = _mm256_fmadd_pd(z, r2, y);
        y = _mm256_mul_pd(y, _mm256_castsi256_pd(t));
        _mm_storeu_ps(out + 4 * h, _mm256_cvtpd_ps(y));
    }
    // `in` is read again after `out` was written, so the two must not overlap.
    for (int i = 0; i < 8; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &in[i], sizeof bits);
        // With the sign masked off, bit patterns order like magnitudes, and infinity and NaN lie
        // above that of 88, so one integer comparison covers them all.
        if ((bits & 0x7fffffffu) >= 0x42b00000u)
            out[i] = std::exp(in[i]);
    }
}

// The wide exp against the library over every float from -100 to 0 in steps of about 2^-13
// relative, and a spread of positive arguments.
bool wideExpMatchesLibrary()
{
    float in[8], out[8];
    int n = 0;
    auto check = [&]() {
        expEightAvx2(in, out);
        for (int i = 0; i < 8; ++i) {
            const float exact = std::exp(in[i]);
            if (std::memcmp(&exact, &out[i], sizeof exact) != 0)
                return false;
        }
        n = 0;
        return true;
    };
    // Negative floats grow in magnitude as their bit pattern rises, so this runs from -0 towards
    // -100. Stepping the pattern rather than the value spaces the arguments relatively and covers
    // tiny ones too.
    for (uint32_t bits = 0x80000000u; bits < 0xc2c80000u; bits += 0x3fff) {
        std::memcpy(&in[n], &bits, sizeof bits);
        if (++n == 8 && !check())
            return false;
    }
    // Goes up to just below 100, so the lanes from 88 on, left to std::exp, are compared as well.
    for (uint32_t bits = 0x00000000u; bits < 0x42c80000u; bits += 0x7fff1) {
        std::memcpy(&in[n], &bits, sizeof bits);
        if (++n == 8 && !check())
            return false;
    }
    return true;
}

#endif

} // namespace

// The processor tests come first in the && chain because the comparison itself executes AVX2 and
// FMA instructions. The static runs it once, even when several threads make the first call
// together.
bool siftWideExpAvailable()
{
#if defined(NTK_SIFT_WIDE_GRADIENTS)
    // The library takes its fused multiply-add exp on processors with AVX2 and FMA.
    static const bool available =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && wideExpMatchesLibrary();
    return available;
#else
    return false;
#endif
}

void siftExpEight(const float* in, float* out)
{
#if defined(NTK_SIFT_WIDE_GRADIENTS)
    expEightAvx2(in, out);
#else
    // Gives the same values without vector code, though siftWideExpAvailable answers false on
    // these builds.
    for (int i = 0; i < 8; ++i)
        out[i] = std::exp(in[i]);
#endif
}

bool siftWideGradientsAvailable()
{
#if defined(NTK_SIFT_WIDE_GRADIENTS)
    // The comparison runs AVX code, so it must stay behind the processor test.
    static const bool available = siftProcessorHasAvx() && wideAtan2MatchesLibrary();
    return available;
#else
    return false;
#endif
}

void siftAtan2Eight(const float* y, const float* x, float* out)
{
#if defined(NTK_SIFT_WIDE_GRADIENTS)
    atan2EightAvx(y, x, out);
#else
    for (int i = 0; i < 8; ++i)
        out[i] = std::atan2(y[i], x[i]);
#endif
}

// Writes nothing on builds without the vector code. GradientRows::computeGroup therefore calls it
// only when its `wide` flag, taken from siftWideGradientsAvailable, is set and the group has a
// full eight columns; otherwise it goes pixel by pixel.
void siftGradientsEight(const float* level, size_t i, size_t width, float* values)
{
#if defined(NTK_SIFT_WIDE_GRADIENTS)
    gradientsEightAvx(level, i, width, values);
#else
    (void)level, (void)i, (void)width, (void)values;
#endif
}

} // namespace ntk
