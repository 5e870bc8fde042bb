// Frame scoring by viewing direction: the weight of a frame looking along the reference, the 60°
// limit, a frame without count and one missing from the owner's table.

#include "slam/records/Frame.h"
#include "slam/window/ViewDirectionScoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace view_direction_scoring_test {

using bv::slam::FrameId;
using bv::slam::ViewDirectionCandidate;
using bv::slam::ViewDirectionSelection;

// A frame turned about x by the angle whose cosine and sine are given.
std::shared_ptr<bv::slam::Frame> frameTurned(uint64_t index, double c, double s)
{
    auto frame = std::make_shared<bv::slam::Frame>();
    frame->id = FrameId{1, index};
    Pose3d pose = Pose3d::identity();
    pose.r(1, 1) = c;
    pose.r(1, 2) = -s;
    pose.r(2, 1) = s;
    pose.r(2, 2) = c;
    pose.m[9] = 3.0; // the position plays no part
    frame->setPose(pose);
    return frame;
}

TEST(ViewDirectionScoring, WeightsFramesWithinSixtyDegrees)
{
    ViewDirectionSelection selection;
    selection.direction[2] = 1.0f;
    struct Case {
        const char* name;
        double c, s;
        uint64_t count;
        bool candidate;
        double weight;
    };
    const double deg = M_PI / 180.0;
    const Case cases[] = {
        {"along the reference", 1.0, 0.0, 8, true, 0.25 * 8},
        {"at 30 degrees", std::cos(30 * deg), std::sin(30 * deg), 4,
         true, 4 * std::pow(std::cos(30 * deg) - 0.5, 2)},
        {"exactly 60 degrees", 0.5, std::sqrt(0.75), 4, false, 0.0},
        {"at 59 degrees", std::cos(59 * deg), std::sin(59 * deg), 4, true,
         4 * std::pow(std::cos(59 * deg) - 0.5, 2)},
        {"looking back", -1.0, 0.0, 4, false, 0.0},
        {"without count", 1.0, 0.0, 0, true, 0.0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        const auto frame = frameTurned(i, c.c, c.s);
        selection.counts[frame->id] = c.count;
        std::vector<ViewDirectionCandidate> candidates(1); // appended to, not replaced
        bv::slam::scoreFrameByViewDirection(selection, frame, candidates);
        ASSERT_EQ(candidates.size(), c.candidate ? 2u : 1u) << c.name;
        if (c.candidate) {
            EXPECT_NEAR(candidates[1].weight, c.weight, 1e-12) << c.name;
            EXPECT_EQ(candidates[1].frame, frame->id) << c.name;
        }
    }
}

TEST(ViewDirectionScoring, FrameMissingFromTheTableRaisesAndAppendsNothing)
{
    ViewDirectionSelection selection;
    selection.direction[2] = 1.0f;
    std::vector<ViewDirectionCandidate> candidates;
    EXPECT_THROW(bv::slam::scoreFrameByViewDirection(selection, frameTurned(1, 1.0, 0.0),
                                                     candidates),
                 std::out_of_range);
    EXPECT_TRUE(candidates.empty());
    // A frame that fails the angle test needs no entry.
    EXPECT_NO_THROW(bv::slam::scoreFrameByViewDirection(selection, frameTurned(2, 0.0, 1.0),
                                                        candidates));
    EXPECT_TRUE(candidates.empty());
}

} // namespace view_direction_scoring_test
