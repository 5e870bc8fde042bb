#pragma once

// The toolkit's 15-bit pseudo-random generator: the classic linear congruential sequence whose
// draws lie in 0..32767, the same on every platform and independent of the C library, so that
// seeded runs (sampling, noise images, random colours) repeat exactly everywhere.

#include <cstdint>

namespace ntk {

// Largest value a draw can take.
constexpr int kRand15Max = 32767;

// Next draw of the process-wide sequence, 0..kRand15Max. Thread-safe.
int rand15();

// Restarts the process-wide sequence from `seed`. The sequence starts from seed 1.
void srand15(std::uint32_t seed);

// A sequence of its own, for code that must not disturb (or be disturbed by) other users.
class Rand15
{
public:
    explicit Rand15(std::uint32_t seed = 1) : m_state(seed) {}
    int next()
    {
        m_state = m_state * 214013u + 2531011u;
        return static_cast<int>((m_state >> 16) & 0x7fffu);
    }

private:
    std::uint32_t m_state;
};

} // namespace ntk
