// The matching routines' pooled scratch: the three shared containers of a ScratchSets record,
// the grid-query scratch's reserve, and the unset match slot.

#include "base/pools/ObjectPool.h"
#include "slam/matching/MatchingScratch.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

namespace {

using bv::slam::KeypointPairMatch;
using bv::slam::ProjectionScratch;

TEST(MatchingScratch, ScratchSetsReturnTheirContainersEmptiedWhenTheLastCopyGoes)
{
    const bv::SparseConfig config;
    bv::slam::World world(config);
    bv::slam::ScratchSets sets;
    bv::slam::acquireScratchSets(config, world, sets);
    ASSERT_TRUE(sets.matches && sets.claims && sets.projection);
    EXPECT_GE(sets.projection->keypoints.capacity(), ProjectionScratch::kReserved);
    EXPECT_GE(sets.projection->indices.capacity(), ProjectionScratch::kReserved);

    // Raw addresses are kept only to recognise the same containers later; they hold no ownership.
    std::vector<KeypointPairMatch>* matches = sets.matches.get();
    bv::slam::ProjectionScratch* projection = sets.projection.get();
    sets.matches->resize(500);
    sets.claims->emplace(7u, KeypointPairMatch{0, 7, 3});
    sets.projection->indices.assign(150, 1u);

    // A copy keeps the containers borrowed while the record takes new ones.
    bv::slam::ScratchSets kept = sets;
    // Overwriting the record drops its references, but the copy still holds the old containers, so
    // the pool has to supply different ones.
    bv::slam::acquireScratchSets(config, world, sets);
    EXPECT_NE(sets.matches.get(), matches);
    EXPECT_EQ(kept.matches->size(), 500u);

    // The last copy goes: emptied, capacity kept, handed out again (last in, first out).
    kept = bv::slam::ScratchSets{};
    // A separate record is used because sets still holds its second group of containers. The ones
    // that kept just gave back are then next in line.
    bv::slam::ScratchSets again;
    bv::slam::acquireScratchSets(config, world, again);
    EXPECT_EQ(again.matches.get(), matches);
    EXPECT_TRUE(again.matches->empty());
    // Emptying must not free the memory: the room for 500 matches is what makes reuse worthwhile.
    EXPECT_GE(again.matches->capacity(), 500u);
    EXPECT_TRUE(again.claims->empty());
    EXPECT_EQ(again.projection.get(), projection);
    EXPECT_TRUE(again.projection->indices.empty());
    EXPECT_GE(again.projection->indices.capacity(), 150u);
}

TEST(MatchingScratch, TheUnsetSlotHoldsNoMatchAndAFilledOneDoes)
{
    const bv::slam::FeatureMatch unset = bv::slam::unsetFeatureMatch();
    EXPECT_FALSE(bv::slam::holdsMatch(unset));
    EXPECT_EQ(unset.cameraIndex, bv::slam::FeatureMatch::kUnsetIndex);
    EXPECT_EQ(unset.feature.camera, bv::slam::FeatureRef::kUnsetIndex);
    EXPECT_EQ(unset.feature.slot, bv::slam::FeatureRef::kUnsetSlot);
    bv::slam::FeatureMatch filled = unset;
    filled.frameId = {1, 2};
    filled.feature.frame = {1, 1};
    filled.feature.camera = 0;
    filled.feature.detection = 4;
    // Slot 0 is a valid slot, so the test for a match can't treat zero as unset.
    filled.feature.slot = 0;
    EXPECT_TRUE(bv::slam::holdsMatch(filled));
    // With the other fields still filled in, a negative slot alone is enough to make the record
    // hold no match.
    filled.feature.slot = -1;
    EXPECT_FALSE(bv::slam::holdsMatch(filled));
}

TEST(MatchingScratch, KeypointBitsGrowWhenSetAndReadClearBeyondTheSet)
{
    std::vector<uint32_t> bits;
    // Reading from an empty set is allowed and must not grow it or run past its end.
    EXPECT_FALSE(bv::slam::testKeypointBit(bits, 40));
    bv::slam::setKeypointBit(bits, 40);
    // Bit 40 lies in word 40 / 32 = 1 at position 40 % 32 = 8, so the set grows to two words.
    ASSERT_EQ(bits.size(), 2u);
    EXPECT_EQ(bits[1], 1u << 8);
    EXPECT_TRUE(bv::slam::testKeypointBit(bits, 40));
    // Bit 39 shares the word with bit 40, which shows that neighbours stay clear.
    EXPECT_FALSE(bv::slam::testKeypointBit(bits, 39));
}

} // namespace
