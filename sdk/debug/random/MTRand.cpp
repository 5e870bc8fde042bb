/*
 * Seeding expands one integer into the whole state and marks it as used up, so the next draw
 * regenerates every word before reading one. Draws then walk through the block, one tempered word
 * each, until it runs out again. Generators share nothing but the default-seed counter.
 */
#include "debug/random/MTRand.h"

#include <atomic>

namespace {

constexpr uint32_t kMtDefaultSeed = 5489;
constexpr int kMtShift = 397;
constexpr uint32_t kMtMatrix = 0x9908B0DFu;
constexpr uint32_t kMtUpperBit = 0x80000000u;
constexpr uint32_t kMtLowerBits = 0x7FFFFFFFu;
constexpr uint32_t kMtSeedMultiplier = 1812433253u;
constexpr double kMtTwoToMinus32 = 2.3283064365386963e-10;

// Read, then advanced atomically, by default construction: two generators made at the same moment
// may share a seed, which only costs them independence from each other.
std::atomic<uint32_t> mtSeedCounter{kMtDefaultSeed};

inline uint32_t mtTwist(uint32_t u, uint32_t v)
{
    // Joins u's top bit to v's low 31 bits; for u = 0 and v = 1 the shift leaves 0 and the odd v
    // yields kMtMatrix itself.
    return (((u & kMtUpperBit) | (v & kMtLowerBits)) >> 1) ^ ((v & 1u) ? kMtMatrix : 0u);
}

} // namespace

MTRand_int32::MTRand_int32()
{
    seed(mtSeedCounter.load(std::memory_order_relaxed));
    mtSeedCounter.fetch_add(1, std::memory_order_relaxed);
}

MTRand_int32::~MTRand_int32() = default;

void MTRand_int32::seed(uint32_t s)
{
    m_state[0] = s;
    for (int i = 1; i < kStateWords; ++i)
        m_state[i] = kMtSeedMultiplier * (m_state[i - 1] ^ (m_state[i - 1] >> 30)) + uint32_t(i);
    m_position = kStateWords;
}

void MTRand_int32::generateState()
{
    int i = 0;
    for (; i < kStateWords - kMtShift; ++i)
        m_state[i] = m_state[i + kMtShift] ^ mtTwist(m_state[i], m_state[i + 1]);
    // The source index wraps here: i = 227 reads word 0, already regenerated by the first loop, so
    // the order of the loops matters.
    for (; i < kStateWords - 1; ++i)
        m_state[i] = m_state[i + kMtShift - kStateWords] ^ mtTwist(m_state[i], m_state[i + 1]);
    m_state[kStateWords - 1] =
        m_state[kMtShift - 1] ^ mtTwist(m_state[kStateWords - 1], m_state[0]);
    m_position = 0;
}

uint32_t MTRand_int32::nextUint32()
{
    if (m_position == kStateWords)
        generateState();
    uint32_t y = m_state[m_position++];
    // Tempering changes only the copy; the stored word must stay raw for the next twist.
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

MTRand::MTRand(uint32_t s) { seed(s); }

double MTRand::nextDouble() { return unitIntervalOf(nextUint32()); }

double MTRand::unitIntervalOf(uint32_t value) { return double(value) * kMtTwoToMinus32; }
