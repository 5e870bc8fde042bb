/*
 * Serves the process-wide draws from one Rand15 behind a mutex, both function-local statics built
 * on first use, so neither depends on static initialisation order.
 */
#include "random15.h"

#include <mutex>

namespace ntk {

namespace {

std::mutex& sequenceMutex()
{
    static std::mutex mutex;
    return mutex;
}

Rand15& sequence()
{
    static Rand15 generator;
    return generator;
}

} // namespace

int rand15()
{
    std::lock_guard<std::mutex> lock(sequenceMutex());
    return sequence().next();
}

void srand15(std::uint32_t seed)
{
    std::lock_guard<std::mutex> lock(sequenceMutex());
    sequence() = Rand15(seed);
}

} // namespace ntk
