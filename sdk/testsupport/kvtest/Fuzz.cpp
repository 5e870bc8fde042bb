/*
 * Serialises objects to bytes and feeds a reader truncated, mutated and random inputs. They all
 * share one arena, so the bytes behind a view last only until the next call.
 */
#include "kvtest/Fuzz.h"

#include "kvtest/GuardedBytes.h"

#include <random>

namespace kvtest {

std::vector<uint8_t> serializedBytes(const bv::Serializable& object)
{
    bv::MemoryBlockBuffer buffer;
    object.serialize(buffer);
    const ByteBuffer& block = buffer.block();
    return std::vector<uint8_t>(block.data(), block.data() + block.size());
}

void fuzzReader(const std::vector<uint8_t>& valid,
                const std::function<void(const ByteBuffer&)>& read, int mutations, int randoms,
                uint32_t seed)
{
    // Noise is the largest input: 10 valid bytes allow up to 20, within the 84 requested.
    GuardedBytes arena(valid.size() * 2 + 64);
    for (size_t n = 0; n < valid.size(); ++n)
        read(arena.place(valid.data(), n));

    std::mt19937 rng(seed);
    // With an empty valid input, rng() % copy.size() would divide by zero.
    for (int i = 0; i < mutations && !valid.empty(); ++i) {
        std::vector<uint8_t> copy = valid;
        const int changes = 1 + int(rng() % 4);
        for (int c = 0; c < changes; ++c)
            copy[rng() % copy.size()] = uint8_t(rng());
        read(arena.place(copy));
    }
    for (int i = 0; i < randoms; ++i) {
        std::vector<uint8_t> noise(rng() % (valid.size() * 2 + 1));
        for (uint8_t& b : noise)
            b = uint8_t(rng());
        read(arena.place(noise));
    }
}

} // namespace kvtest
