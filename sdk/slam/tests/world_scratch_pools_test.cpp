// Scratch objects borrowed from a World's pools: last in, first out, kept contents, distinct
// objects when borrowed together, and handles that outlive the World.

#include "base/pools/ObjectPool.h"
#include "slam/records/FrameId.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using bv::slam::World;
using BitList = std::vector<bool>;
using PointSet = std::unordered_set<bv::slam::FeatureRef, bv::slam::FeatureRefHash>;

// Leaving the inner scope gives the vector back to its pool, and the next acquire returns the same
// object with its old elements. A borrower that needs an empty object must therefore clear it. The
// raw pointer is kept for comparing addresses only.
TEST(WorldScratchPools, AReleasedObjectComesBackWithItsContents)
{
    const bv::SparseConfig config;
    World world(config);
    std::vector<double>* first = nullptr;
    {
        std::shared_ptr<std::vector<double>> borrowed =
            world.scratchPools->poolFor<std::vector<double>>()->acquire();
        ASSERT_TRUE(borrowed);
        borrowed->assign({1.0, 2.0});
        first = borrowed.get();
    }
    auto again = world.scratchPools->poolFor<std::vector<double>>()->acquire();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(*again, (std::vector<double>{1.0, 2.0}));
    // Both poolFor calls name the same type and must reach one pool, so the count stays at 1.
    EXPECT_EQ(world.scratchPools->poolCount(), 1u);
}

TEST(WorldScratchPools, TwoBorrowedAtOnceAreDistinctAndBothReturn)
{
    const bv::SparseConfig config;
    World world(config);
    {
        auto a = world.scratchPools->poolFor<BitList>()->acquire();
        auto b = world.scratchPools->poolFor<BitList>()->acquire();
        EXPECT_NE(a.get(), b.get());
    }
    // While a is held, b cannot be the same object, so the pool ends up with two. Asking for the
    // counts borrows nothing.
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
    // Borrows through the plain pool, which does not clear contents, so an empty set here shows
    // that the PooledHandle emptied it.
    auto again = world.scratchPools->poolFor<PointSet>()->acquire();
    EXPECT_EQ(again.get(), object);
    EXPECT_TRUE(again->empty());
}

TEST(WorldScratchPools, AHandleReleasedAfterTheWorldIsGoneIsSafe)
{
    const bv::SparseConfig config;
    auto world = std::make_unique<World>(config);
    auto borrowed = world->scratchPools->poolFor<std::vector<double>>()->acquire();
    borrowed->resize(100, 3.0);
    world.reset();
    EXPECT_EQ(borrowed->size(), 100u);
    // Released on another thread, after its pool's World went away.
    std::thread releaser([handle = std::move(borrowed)]() mutable { handle.reset(); });
    releaser.join();
}

} // namespace
