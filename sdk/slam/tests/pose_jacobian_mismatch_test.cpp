/*
 * Tests the check that compares analytic Jacobians with numeric ones and prints to stdout where
 * they disagree. printJacobianMismatch is first called directly on small matrices, then the
 * optimiser runs with its checks on and must stay silent. Last, a hook corrupts one Jacobian entry
 * to show that the inertial terms really are checked. The printed text is the result under test,
 * so it is captured and then compared or counted.
 */
#include "pose_inertial_rig.h"

#include "slam/inertial/PoseInertialResiduals.h"
#include "slam/inertial/PoseJacobianCheck.h"

#include <gtest/gtest.h>

#include <string>

using pose_scene::makeInertialScene;
using bv::slam::printJacobianMismatch;

namespace {

std::string printed(const Eigen::MatrixXd& numeric, const Eigen::MatrixXd& analytic,
                    double absTolerance, double relTolerance)
{
    // GoogleTest allows one stdout capture at a time, so this must not be called while another is
    // open.
    testing::internal::CaptureStdout();
    printJacobianMismatch(numeric, analytic, absTolerance, relTolerance);
    return testing::internal::GetCapturedStdout();
}

size_t countOf(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

Eigen::MatrixXd m1(double v) { return Eigen::MatrixXd::Constant(1, 1, v); }

// Clears the hook however a test ends.
struct HookGuard {
    // A hook left in place would go on corrupting Jacobians in later tests of the same process.
    ~HookGuard() { bv::slam::setPoseJacobianTestHook(nullptr); }
};

} // namespace

TEST(PoseJacobianMismatch, ReportsByBothTolerances)
{
    // An element is reported only when both differences exceed their limits. The relative one is
    // |analytic − numeric| / |numeric|, which is why swapping 0 and 3e-5 below turns inf into 1.
    constexpr double a = bv::slam::kJacobianCheckAbsTolerance;
    constexpr double r = bv::slam::kJacobianCheckRelTolerance;
    // Numeric 0 against analytic 3e-5: infinite relative difference.
    EXPECT_EQ(printed(m1(0.0), m1(3e-5), a, r),
              "analytic:\n3e-05\n\nnumeric:\n0\n\ndiffAbs:\n3e-05\n\ndiffRel:\ninf\n\n");
    // Analytic 0 against numeric 3e-5: relative difference 1.
    EXPECT_EQ(printed(m1(3e-5), m1(0.0), a, r),
              "analytic:\n0\n\nnumeric:\n3e-05\n\ndiffAbs:\n3e-05\n\ndiffRel:\n1\n\n");
    // The 0.0 entry has the relative difference 0/0; it passes on its absolute difference of 0.
    const Eigen::Matrix2d same = (Eigen::Matrix2d() << 1.0, -2.0, 0.0, 4.0).finished();
    EXPECT_EQ(printed(same, same, a, r), "");
    // Small in absolute terms, or small relative to a large derivative: both pass.
    EXPECT_EQ(printed(m1(0.0), m1(1e-5), a, r), "");
    // The difference of 0.05 is large, but 0.05 / 1000 = 5e-5 is within the relative limit.
    EXPECT_EQ(printed(m1(1000.0), m1(1000.05), a, r), "");
    // The start-pose check's wider tolerances.
    constexpr double a18 = bv::slam::kStartPoseCheckAbsTolerance;
    constexpr double r18 = bv::slam::kStartPoseCheckRelTolerance;
    // Absolute 6.9e-4 passes although the relative difference is 0.69.
    EXPECT_EQ(printed(m1(0.001), m1(0.001 + 6.9e-4), a18, r18), "");
    // Relative 0.069 passes although the absolute difference is ten times the one above.
    EXPECT_EQ(printed(m1(0.1), m1(0.1 + 0.0069), a18, r18), "");
    // Here 9e-4 absolute and 0.9 relative are both too large.
    EXPECT_NE(printed(m1(0.001), m1(0.0019), a18, r18), "");
    // A NaN fails both tests.
    EXPECT_NE(printed(m1(std::nan("")), m1(1.0), a, r), "");
}

TEST(PoseJacobianMismatch, OneBlockPerOffendingElement)
{
    Eigen::MatrixXd numeric = Eigen::MatrixXd::Zero(2, 3);
    Eigen::MatrixXd analytic = numeric;
    // The two errors have opposite signs, so a comparison that left out the magnitude would miss
    // one of them.
    analytic(0, 1) = 1.0;
    analytic(1, 2) = -1.0;
    const std::string text = printed(numeric, analytic, 2e-5, 1e-4);
    EXPECT_EQ(countOf(text, "analytic:"), 2u);
    EXPECT_EQ(countOf(text, "diffRel:"), 2u);
}

TEST(PoseJacobianMismatch, OptimiserWithChecksOnPrintsNothingWhenRowsAgree)
{
    for (const bool startPrior : {false, true}) {
        for (const int mode : {1, 2}) {
            auto s = makeInertialScene(mode);
            s->scene->optimizer.fixedSigmaStartPrior = startPrior;
            s->scene->optimizer.checkJacobians = true;
            bv::slam::FramePoseOptimizerResult result;
            testing::internal::CaptureStdout();
            // The outcome is kept and checked after the capture ends, as a failure message printed
            // before that would be swallowed.
            const bool ok = s->scene->optimizer.optimize(result);
            const std::string text = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(ok);
            EXPECT_EQ(text, "") << "mode " << mode << " start prior " << startPrior;
        }
    }
}

TEST(PoseJacobianMismatch, CorruptedEntryIsReportedOnce)
{
    HookGuard guard;
    struct Case {
        const char* term;
        int mode;
        bool startPrior;
    };
    for (const Case c : {Case{"rotationPrior", 1, false}, Case{"inertial", 2, false},
                         Case{"inertialStartPose", 2, true}}) {
        SCOPED_TRACE(c.term);
        auto s = makeInertialScene(c.mode);
        bv::slam::FramePoseOptimizer& o = s->scene->optimizer;
        o.fixedSigmaStartPrior = c.startPrior;
        bv::slam::PoseInertialPrior prior;
        Eigen::Vector3d estimate, v0, v1;
        o.buildInertialPrior(prior, estimate, v0, v1);
        const std::string term = c.term;
        // The hook changes the analytic rows in place. The factor by itself would leave a zero
        // entry at zero, and adding 1 to an entry of 1e4 would shift it by just 1e-4 of its size.
        // term is captured by value because the hook stays installed after this scope ends.
        bv::slam::setPoseJacobianTestHook(
            [term](const std::string& name, Eigen::Ref<Eigen::MatrixXd> jacobian) {
                // Relative and absolute: the rows are scaled by square-root information.
                if (name == term)
                    jacobian(1, 2) = 1.5 * jacobian(1, 2) + 1.0;
            });
        const Pose3d T = s->scene->truePose.inversed();
        const Pose3d Ts = s->startPose.inversed();
        testing::internal::CaptureStdout();
        // The system grows with the term: 6 variables for the rotation prior, 12 with both
        // velocities, 18 with the start pose as well.
        if (c.mode == 1) {
            Eigen::Matrix<double, 6, 6> h;
            Eigen::Matrix<double, 6, 1> g;
            double cost;
            bv::slam::accumulateRotationPrior(T, prior, true, &h, &g, &cost);
        } else if (!c.startPrior) {
            Eigen::Matrix<double, 12, 12> h;
            Eigen::Matrix<double, 12, 1> g;
            double cost;
            bv::slam::accumulateInertialResidual(T, v0, v1, prior, true, &h, &g, &cost);
        } else {
            Eigen::Matrix<double, 18, 18> h;
            Eigen::Matrix<double, 18, 1> g;
            double cost;
            bv::slam::accumulateInertialResidualWithStartPose(Ts, T, v0, v1, prior, true, &h, &g,
                                                              &cost);
        }
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(countOf(text, "analytic:\n"), 1u);
        EXPECT_EQ(countOf(text, "numeric:\n"), 1u);
        EXPECT_EQ(countOf(text, "diffAbs:\n"), 1u);
        EXPECT_EQ(countOf(text, "diffRel:\n"), 1u);
        // The same term with the switch off prints nothing.
        testing::internal::CaptureStdout();
        if (c.mode == 1) {
            Eigen::Matrix<double, 6, 6> h;
            Eigen::Matrix<double, 6, 1> g;
            double cost;
            bv::slam::accumulateRotationPrior(T, prior, false, &h, &g, &cost);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}
