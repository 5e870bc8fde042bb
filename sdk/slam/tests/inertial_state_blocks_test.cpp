// The listing of the frames' inertial blocks for the window's marginalisation: kind order,
// optional pose and gravity, skipped biases, the caller's tag, appending to a list.

#include "slam/inertial/InertialStateBlocks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bv::slam::InertialBlockEntry;
using bv::slam::InertialBlockSelection;
using bv::slam::InertialStateBlocks;

// One combination of the three switches with the blockKind values that one state should yield. The
// same sequence is expected again for the second state.
struct ListingCase {
    bool includePose;
    bool includeGravity;
    bool skipBiasesAndGravity;
    std::vector<int32_t> kindsPerState;
};

// The eight rows cover each combination of the flags. Skipping drops kinds 2, 3 and 4 even when
// gravity is asked for, so {true, true, true} leaves {0, 1}. Velocity, kind 1, stays in each row.
const ListingCase kListingCases[] = {
    {true, true, false, {0, 1, 2, 3, 4}},
    {false, true, false, {1, 2, 3, 4}},
    {true, false, false, {0, 1, 2, 3}},
    {false, false, false, {1, 2, 3}},
    {true, true, true, {0, 1}},
    {false, true, true, {1}},
    {true, false, true, {0, 1}},
    {false, false, true, {1}},
};

// Two frames with blocks of their own and a bias and gravity set shared by the window.
struct TwoFrames {
    double pose[2][7] = {};
    double velocity[2][3] = {};
    double sharedGyroBias[3] = {};
    double sharedAccelBias[3] = {};
    double sharedGravity[3] = {};

    // The returned sets point into this object, so it must outlive them. Both frames get the same
    // bias and gravity pointers.
    std::vector<InertialStateBlocks> states()
    {
        std::vector<InertialStateBlocks> out(2);
        for (int f = 0; f < 2; ++f)
            out[f] = {pose[f], velocity[f], sharedGyroBias, sharedAccelBias, sharedGravity};
        return out;
    }
};

// The array order defines the kind numbers: 0 is the pose and 4 is gravity. There is no range
// check, so kind must lie in 0 to 4.
double* blockOfKind(const InertialStateBlocks& state, int32_t kind)
{
    double* const blocks[] = {state.pose, state.velocity, state.gyroBias, state.accelBias,
                              state.gravity};
    return blocks[kind];
}

TEST(InertialStateBlocks, ListsEachStateInKindOrder)
{
    for (const ListingCase& c : kListingCases) {
        SCOPED_TRACE(testing::Message() << "pose " << c.includePose << ", gravity "
                                        << c.includeGravity << ", skip "
                                        << c.skipBiasesAndGravity);
        TwoFrames frames;
        const std::vector<InertialStateBlocks> states = frames.states();
        // An entry already in the list stays first.
        double earlier[3];
        std::vector<InertialBlockEntry> list{{earlier, 9, 1}};
        // A tag other than 0 or 1 would show up a conversion to bool on the way.
        const uint8_t tag = 0xA5;
        bv::slam::appendInertialStateBlocks(InertialBlockSelection{c.includePose, c.includeGravity},
                                            states, list, c.skipBiasesAndGravity, tag);
        // This has to be an ASSERT, since the loop below indexes the list. Five kinds give 1 + 2 *
        // 5 = 11 entries.
        ASSERT_EQ(list.size(), 1 + 2 * c.kindsPerState.size());
        EXPECT_EQ(list[0].block, earlier);
        EXPECT_EQ(list[0].queried, 9);
        // The index runs on across both states, so the first state's entries must precede the
        // second's. Shared blocks are expected once per state, not merged.
        size_t at = 1;
        for (const InertialStateBlocks& state : states) {
            for (int32_t kind : c.kindsPerState) {
                EXPECT_EQ(list[at].blockKind, kind) << "entry " << at;
                EXPECT_EQ(list[at].block, blockOfKind(state, kind)) << "entry " << at;
                EXPECT_EQ(list[at].queried, tag);
                ++at;
            }
        }
    }
}

TEST(InertialStateBlocks, NoStatesAppendNothing)
{
    std::vector<InertialBlockEntry> list;
    bv::slam::appendInertialStateBlocks(InertialBlockSelection{}, {}, list, false, 1);
    EXPECT_TRUE(list.empty());
}

} // namespace
