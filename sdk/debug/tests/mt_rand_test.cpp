// The MT19937 generator against the standard library's reference engine.

#include "debug/random/MTRand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

TEST(MTRand, SeededSequencesEqualTheReferenceEngine)
{
    for (uint32_t seed : {5489u, 7u}) {
        SCOPED_TRACE(seed);
        MTRand ours(seed);
        std::mt19937 reference(seed);
        MTRand doubles(seed);
        // 10,000 draws cross sixteen regenerations, the first after draw 624.
        for (int i = 0; i < 10000; ++i) {
            const uint32_t expected = reference();
            ASSERT_EQ(ours.nextUint32(), expected) << "draw " << i;
            ASSERT_EQ(doubles.nextDouble(), std::ldexp(double(expected), -32)) << "draw " << i;
        }
    }

    // Reseeding starts the sequence over.
    MTRand generator(7);
    const uint32_t first = generator.nextUint32();
    generator.nextUint32();
    generator.seed(7);
    EXPECT_EQ(generator.nextUint32(), first);
}

TEST(MTRand, DoublesStayBelowOne)
{
    EXPECT_LT(MTRand::unitIntervalOf(0xFFFFFFFFu), 1.0);
    EXPECT_EQ(MTRand::unitIntervalOf(0xFFFFFFFFu), 1.0 - std::ldexp(1.0, -32));
    EXPECT_EQ(MTRand::unitIntervalOf(0), 0.0);
    EXPECT_EQ(MTRand::unitIntervalOf(0x80000000u), 0.5);
}

// The default seed of a generator, found among the counter's first values.
long defaultSeedOf(MTRand_int32& generator)
{
    const uint32_t draw = generator.nextUint32();
    for (uint32_t seed = 5489; seed < 5489 + 100000; ++seed)
        if (std::mt19937(seed)() == draw)
            return long(seed);
    return -1;
}

TEST(MTRand, DefaultConstructionTakesConsecutiveSeedsFrom5489)
{
    MTRand_int32 first;
    MTRand_int32 second;
    MTRand seeded(7); // consumes a counter value too
    MTRand_int32 third;
    const long a = defaultSeedOf(first);
    ASSERT_GE(a, 5489);
    EXPECT_EQ(defaultSeedOf(second), a + 1);
    EXPECT_EQ(defaultSeedOf(third), a + 3);
}

} // namespace
