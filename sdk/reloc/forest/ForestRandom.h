#pragma once

// The random draws of the forest relocaliser. Every generator is a 32-bit Mersenne Twister
// (std::mt19937, standard seeding) owned by one thread; the mappings from its output to the
// values drawn are fixed here, not left to the standard library, so that a forest trained or a
// pose estimated from equal inputs is the same with every compiler and library version. The
// normal draws are the exception: they are the library's polar-method normal distribution for
// floats, which the feature generation pins with a golden test.
//
// The C library's process-wide rand() (debug marks, online sampling) is reached only through
// processRand(), so that a test can seed it.

#include <cstdint>
#include <random>

namespace bv::reloc {

using ForestEngine = std::mt19937;

// An integer drawn uniformly from [low, high] (inclusive; low <= high) by rejection: 32-bit
// outputs at or above the largest multiple of the range size are drawn again, the rest taken
// modulo the range size. A range of 2^32 values takes the output as it is.
inline int64_t uniformInteger(ForestEngine& engine, int64_t low, int64_t high)
{
    if (high < low)
        return low;
    const uint64_t range = static_cast<uint64_t>(high - low) + 1;
    if (range >= (uint64_t(1) << 32))
        return low + static_cast<int64_t>(engine());
    const uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % range);
    uint64_t value = engine();
    while (value >= limit)
        value = engine();
    return low + static_cast<int64_t>(value % range);
}

// A seed for a generator of its own, drawn from 0 .. 2^31 - 1.
inline uint32_t drawSeed(ForestEngine& engine)
{
    return static_cast<uint32_t>(uniformInteger(engine, 0, 2147483647));
}

// One 32-bit output divided by 2^32 in float arithmetic: [0, 1], the top outputs rounding to 1.
inline float unitFloat(ForestEngine& engine)
{
    return static_cast<float>(engine()) / 4294967296.0f;
}

// The C library's rand(), and its seeding for tests.
int processRand();
void seedProcessRand(unsigned seed);

} // namespace bv::reloc
