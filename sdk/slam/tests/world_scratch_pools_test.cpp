// Scratch objects borrowed from a World's pools: last in, first out, kept contents, distinct
// objects when borrowed together, and handles that outlive the World.

#include "slam/records/FrameId.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/ScratchPools.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using bv::slam::World;
using BitList = std::vector<bool>;
using PointSet = std::unordered_set<bv::slam::FeatureRef, bv::slam::FeatureRefHash>;

TEST(WorldScratchPools, AReleasedObjectComesBackWithItsContents)
{
    const bv::SparseConfig config;
    World world(config);
    std::vector<double>* first = nullptr;
    {
        auto borrowed = bv::slam::acquireScratch<std::vector<double>>(world);
        ASSERT_TRUE(borrowed.handle);
        EXPECT_EQ(borrowed.object, borrowed.handle.get());
        borrowed.object->assign({1.0, 2.0});
        first = borrowed.object;
    }
    auto again = bv::slam::acquireScratch<std::vector<double>>(world);
    EXPECT_EQ(again.object, first);
    EXPECT_EQ(*again.object, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(world.scratchPools->poolCount(), 1u);
}

TEST(WorldScratchPools, TwoBorrowedAtOnceAreDistinctAndBothReturn)
{
    const bv::SparseConfig config;
    World world(config);
    {
        auto a = bv::slam::acquireScratch<BitList>(world);
        auto b = bv::slam::acquireScratch<BitList>(world);
        EXPECT_NE(a.object, b.object);
    }
    EXPECT_EQ(world.scratchPools->poolFor<BitList>()->freeCount(), 2u);
    EXPECT_EQ(world.scratchPools->poolFor<BitList>()->pooledCount(), 2u);
}

TEST(WorldScratchPools, APooledHandleEmptiesTheObjectButKeepsItsCapacity)
{
    const bv::SparseConfig config;
    World world(config);
    PointSet* object = nullptr;
    {
        bv::PooledHandle<PointSet> handle = world.scratchPools->acquire<PointSet>();
        handle->insert(bv::slam::FeatureRef{});
        object = handle.get();
    }
    auto again = bv::slam::acquireScratch<PointSet>(world);
    EXPECT_EQ(again.object, object);
    EXPECT_TRUE(again.object->empty());
}

TEST(WorldScratchPools, AHandleReleasedAfterTheWorldIsGoneIsSafe)
{
    const bv::SparseConfig config;
    auto world = std::make_unique<World>(config);
    auto borrowed = bv::slam::acquireScratch<std::vector<double>>(*world);
    borrowed.object->resize(100, 3.0);
    world.reset();
    EXPECT_EQ(borrowed.object->size(), 100u);
    // Released on another thread, after its pool's World went away.
    std::thread releaser([handle = std::move(borrowed.handle)]() mutable { handle.reset(); });
    releaser.join();
}

} // namespace
