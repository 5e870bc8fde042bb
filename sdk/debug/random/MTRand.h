#pragma once

// The library's pseudo-random generator: the MT19937 Mersenne Twister (32-bit words, 624 words of
// state, shift 397) with the reference single-integer seeding. Each object carries its own state
// and belongs to one thread; solvers seed a local generator with a fixed value so that the same
// inputs give the same draws in every run.

#include <cstdint>

class MTRand_int32
{
public:
    static constexpr int kStateWords = 624;

    // Seeds with the process-wide default-seed counter (5489 for the first generator of the
    // process, then 5490, ...) and advances the counter.
    MTRand_int32();
    virtual ~MTRand_int32();

    // Reference seeding: the state from s, regenerated before the next draw.
    void seed(uint32_t s);
    // The twist over all 624 state words.
    void generateState();
    // One tempered 32-bit value.
    uint32_t nextUint32();

private:
    uint32_t m_state[kStateWords];
    int32_t m_position = kStateWords;
};

class MTRand : public MTRand_int32
{
public:
    MTRand() = default;
    // Seeded with s (the default constructor's counter value is still consumed).
    explicit MTRand(uint32_t s);

    // One double in [0, 1): a 32-bit draw times 2^-32.
    double nextDouble();
    // The double of one 32-bit draw: value × 2^-32, so 0xFFFFFFFF stays below 1.
    static double unitIntervalOf(uint32_t value);
};
