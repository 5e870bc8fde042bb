// A pose-graph run (request mode 4) ends where the same graph solved as a textbook Ceres problem
// ends: automatic-differentiation edges on (quaternion, translation) blocks, solved to convergence.
// The arc of keyframes carries a drift along x that one loop constraint closes.

#include "pose_graph_plain_problem.h"

#include "slam/window/LocalBaDriver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Enough iterations for the plain problem to stop on its function tolerance.
constexpr int kPlainIterations = 100;

struct Case {
    const char* name;
    int keyframes;
    double drift;     // metres along x at the end of the arc
    double centreGap; // largest allowed camera-centre distance to the plain solution, metres
    double angleGap;  // largest allowed rotation between them, radians
};

class PoseGraphAgainstPlainSolve : public ::testing::TestWithParam<Case>
{
};

TEST_P(PoseGraphAgainstPlainSolve, RunEndsAtThePlainSolution)
{
    const Case& c = GetParam();
    const posegraph::Loop loop{c.keyframes, c.drift};
    bv::SparseConfig config;
    localba::WindowWorld window(c.keyframes, config);
    loop.prepare(window);
    loop.reset(window, loop.closingConstraint());
    std::vector<Pose3d> before;
    for (int i = 0; i < c.keyframes; ++i)
        before.push_back(loop.drifted(i));
    const posegraph::PlainSolution plain = posegraph::solvePlain(loop, kPlainIterations);
    ASSERT_EQ(plain.summary.termination_type, ceres::CONVERGENCE);

    // The drift is far from the solution to begin with, so closeness after the run is the run's.
    double centre = 0.0, angle = 0.0;
    plain.gaps(before, centre, angle);
    ASSERT_GT(centre, 50.0 * c.centreGap);

    ASSERT_TRUE(bv::slam::runLocalBundleAdjustment(config, window.world,
                                                   bv::slam::kLocalBaPoseGraph,
                                                   bv::slam::FrameId(), NAN));
    std::vector<Pose3d> after;
    for (int i = 0; i < c.keyframes; ++i)
        after.push_back(window.frame(uint64_t(i))->pose);
    plain.gaps(after, centre, angle);
    EXPECT_LT(centre, c.centreGap);
    EXPECT_LT(angle, c.angleGap);
}

// Both stop on a function tolerance, which leaves the 40-keyframe loop 1.6e-5 m and 1.4e-5 rad from
// the plain solution (measured); the 400-keyframe one is the
// benchmark's, where the run stops on its iteration limits a little short of the optimum (0.8 mm
// and 1.3e-4 rad measured).
INSTANTIATE_TEST_SUITE_P(Loops, PoseGraphAgainstPlainSolve,
                         ::testing::Values(Case{"short", 40, 0.5, 5e-5, 5e-5},
                                           Case{"long", 400, 0.5, 1e-3, 2e-4}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
