// A chain moved into another object (as a reader hands its chain over) keeps an index onto its
// own intervals: a keyframe without an interval on one side finds none there.

#include "slam/records/ImuInterval.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace {

using bv::slam::FrameId;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;

ImuIntervalChain twoIntervals()
{
    ImuIntervalChain chain;
    chain.start(FrameId{1, 0});
    chain.append(std::make_shared<ImuInterval>(FrameId{1, 0}, FrameId{1, 1}, 0.0, 0.5));
    chain.append(std::make_shared<ImuInterval>(FrameId{1, 1}, FrameId{1, 2}, 0.5, 1.0));
    return chain;
}

void expectIndexed(const ImuIntervalChain& chain)
{
    ASSERT_EQ(chain.intervals().size(), 2u);
    EXPECT_FALSE(chain.findEndingAt(FrameId{1, 0}));
    EXPECT_EQ(chain.find(FrameId{1, 0}), chain.intervals().front());
    EXPECT_EQ(chain.findEndingAt(FrameId{1, 1}), chain.intervals().front());
    EXPECT_EQ(chain.find(FrameId{1, 1}), chain.intervals().back());
    EXPECT_EQ(chain.findEndingAt(FrameId{1, 2}), chain.intervals().back());
    EXPECT_FALSE(chain.find(FrameId{1, 2}));
    EXPECT_EQ(chain.newestFrameId(), (FrameId{1, 2}));
    EXPECT_EQ(chain.firstFrameId(), (FrameId{1, 0}));
}

} // namespace

TEST(ImuIntervalChainMove, MovedChainsKeepTheirIndex)
{
    ImuIntervalChain source = twoIntervals();
    const auto moved = std::make_unique<ImuIntervalChain>(std::move(source));
    expectIndexed(*moved);
    // The source is left empty and unstarted.
    EXPECT_TRUE(source.intervals().empty());
    EXPECT_EQ(source.keyframeCount(), 0u);
    EXPECT_FALSE(source.newestFrameId().isValid());

    ImuIntervalChain assigned;
    assigned.start(FrameId{7, 7});
    {
        ImuIntervalChain temporary = twoIntervals();
        assigned = std::move(temporary);
    }
    expectIndexed(assigned);
    EXPECT_FALSE(assigned.find(FrameId{7, 7}));

    // Copy assignment goes through a move.
    ImuIntervalChain copied;
    {
        const ImuIntervalChain original = twoIntervals();
        copied = original;
    }
    expectIndexed(copied);
}
