// The small window's problem, marginalisation and diagnostics: per-level weights, random-walk
// deviations, the gravity switch, the first-frame prior's sizes, the camera a factor uses, the
// square-root information and the Schur complement, and the diagnostic texts.

#include "small_window_rig.h"

#include "slam/inertial/DenseStatePriors.h"
#include "slam/records/OwnedMatrix.h"
#include "slam/window/WindowSolverOptions.h"

#include "base/visual/VisualLogger.h"

#include <gtest/gtest.h>

#include <ceres/cost_function.h>
#include <ceres/sized_cost_function.h>

#include <algorithm>
#include <string>

namespace {

using bv::slam::Frame;
using bv::slam::FrameId;
using smallwindowtest::SmallWindowRig;
using smallwindowtest::kSwSession;
using smallwindowtest::swConfig;
using bv::slam::FrameOptimizationData;
using bv::slam::ProblemOptimizationData;
using bv::slam::SmallWindowState;

std::shared_ptr<FrameOptimizationData> stateAt(uint64_t index, double t)
{
    auto f = std::make_shared<FrameOptimizationData>();
    f->frameId = FrameId{kSwSession, index};
    f->timestamp = t;
    for (double* b : {f->velocity, f->gyroBias, f->accelBias})
        std::fill(b, b + 3, 0.0);
    f->gravity[0] = f->gravity[2] = 0.0;
    f->gravity[1] = 9.81;
    return f;
}

// Returns the first match or null. The pointer refers into data.factors and not to a copy, so look
// it up after the builders have added their factors.
const bv::WindowFactor* factorOfKind(const ProblemOptimizationData& data, int32_t kind)
{
    for (const auto& f : data.factors)
        if (f.kind == kind)
            return &f;
    return nullptr;
}

size_t countOfKind(const ProblemOptimizationData& data, int32_t kind)
{
    return size_t(std::count_if(data.factors.begin(), data.factors.end(),
                                [kind](const bv::WindowFactor& f) { return f.kind == kind; }));
}

// The first residual of a two-block walk for a unit change along x.
double unitWalkResidual(const bv::WindowFactor& f)
{
    // The second block exceeds the first by 1 on x and all else is zero, so with a zero-mean walk
    // the residual is the weight itself, 1/σ.
    const double x[3] = {0.0, 0.0, 0.0}, y[3] = {1.0, 0.0, 0.0};
    const double* parameters[2] = {x, y};
    double r[3];
    EXPECT_TRUE(f.costFunction->Evaluate(parameters, r, nullptr));
    return r[0];
}

TEST(SmallWindowProblem, LevelTwoWeightsAndThresholds)
{
    // Filled from a default configuration. Level 2 has the deviation 1.44, hence the weight 1 /
    // 1.44² = 0.482253; the two thresholds are that deviation times a fixed root, about 3.525 and
    // 4.026.
    bv::slam::ObservationNoiseTables tables;
    tables.rebuild(bv::SparseConfig());
    ASSERT_EQ(tables.levelWeight.size(), 8u);
    EXPECT_NEAR(tables.levelWeight[2], 0.482253, 1e-6);
    EXPECT_NEAR(tables.levelSigma[2], 1.44, 1e-6);
    EXPECT_NEAR(tables.monoThreshold[2], 1.44 * std::sqrt(5.991), 1e-5);
    EXPECT_NEAR(tables.stereoThreshold[2], 1.44 * std::sqrt(7.815), 1e-5);
    EXPECT_EQ(tables.levelWeight[0], 1.0);
    // The trivial loss scaled by the weight: the plain squared residual, weighted.
    ceres::ScaledLoss scaled(tables.losses[bv::slam::ObservationNoiseTables::kTrivialLoss].get(),
                             tables.levelWeight[2], ceres::DO_NOT_TAKE_OWNERSHIP);
    // A Ceres loss takes the squared residual and writes its value and first two derivatives,
    // hence three numbers. For 4.0 the weighted value is about 1.929. The tables keep ownership of
    // the inner loss.
    double rho[3];
    scaled.Evaluate(4.0, rho);
    EXPECT_NEAR(rho[0], 4.0 * 0.482253, 1e-5);
}

// Two frames 60 s apart without IMU samples: the walks alone, no inertial factor.
TEST(SmallWindowProblem, SixtySecondPairWalksAndAFailedIntegration)
{
    SmallWindowRig rig(swConfig(), 1.0);
    rig.world.imuSamples.clear();
    rig.world.imuSamplesAux.clear();
    SmallWindowState state;
    ProblemOptimizationData data;
    data.frames = {stateAt(0, 100.0), stateAt(1, 160.0)};
    ceres::Problem problem(bv::unownedWindowProblemOptions());
    bv::slam::addInertialFactors(state, rig.config, rig.world, data, problem);
    EXPECT_EQ(countOfKind(data, bv::slam::kSmallWindowInertial), 0u);
    const auto* gravity = factorOfKind(data, bv::slam::kSmallWindowGravityWalk);
    const auto* gyro = factorOfKind(data, bv::slam::kSmallWindowGyroWalk);
    ASSERT_TRUE(gravity && gyro && gravity->costFunction && gyro->costFunction);
    // The deviations over the whole 60 s gap are 0.05 and about 0.1047, which gives residuals of
    // 20 and about 9.55.
    EXPECT_NEAR(unitWalkResidual(*gravity), 1.0 / 0.05, 1e-9);
    EXPECT_NEAR(unitWalkResidual(*gyro), 1.0 / 0.10471975511965978, 1e-9);
    EXPECT_EQ(gyro->frameId, data.frames[0]->frameId);
    EXPECT_EQ(gyro->otherFrameId, data.frames[1]->frameId);
    for (int32_t kind : {4, 5, 7})
        EXPECT_EQ(countOfKind(data, kind), 1u) << kind;
}

TEST(SmallWindowProblem, GravityOffBuildsNoGravityFactorsAndHoldsGravity)
{
    bv::SparseConfig config = swConfig();
    config.smallWindowGravity = false;
    SmallWindowRig rig(config, 1.0);
    SmallWindowState state;
    ProblemOptimizationData data;
    // Three frames make two neighbouring pairs, hence the two inertial factors counted below.
    for (size_t k : {size_t(0), size_t(1), size_t(2)})
        data.frames.push_back(
            bv::slam::makeFrameOptimizationData(nullptr, rig.makeFrame(k, false), rig.world));
    ceres::Problem problem(bv::unownedWindowProblemOptions());
    // A pose is stored as 7 numbers but has 6 degrees of freedom, so each block is registered
    // together with the parameterisation.
    for (const auto& f : data.frames)
        problem.AddParameterBlock(f->pose, 7, state.poseParameterization.get());
    bv::slam::addInertialFactors(state, rig.config, rig.world, data, problem);
    EXPECT_EQ(countOfKind(data, bv::slam::kSmallWindowInertial), 2u);
    EXPECT_EQ(countOfKind(data, bv::slam::kSmallWindowGravityNorm), 0u);
    EXPECT_EQ(countOfKind(data, bv::slam::kSmallWindowGravityWalk), 0u);
    // Frames 0 and 1 each open a pair and bring their gravity into the problem, where it is held
    // constant. Ceres aborts on a constancy query for a block it does not hold, so the third
    // frame's gravity is tested for absence instead.
    EXPECT_TRUE(problem.IsParameterBlockConstant(data.frames[0]->gravity));
    EXPECT_TRUE(problem.IsParameterBlockConstant(data.frames[1]->gravity));
    // The last frame's gravity is in no factor of its own.
    EXPECT_FALSE(problem.HasParameterBlock(data.frames[2]->gravity));
}

TEST(SmallWindowProblem, FirstFramePriorFollowsTheCovarianceFlags)
{
    struct Row {
        bool pose, gravity;
        int residuals;
    };
    // The full 18 rows are 6 for the pose, 3 for gravity and 9 for velocity and the two biases.
    // Without the pose 12 are left, without gravity 15, without both 9.
    for (const Row& row : {Row{true, true, 18}, Row{false, true, 12}, Row{true, false, 15},
                           Row{false, false, 9}}) {
        SmallWindowState state;
        state.firstFrameFromLocalBa = true;
        // The matrix size comes from the same flags that are stored with it below; the two must
        // agree, because the flags tell which parts the covariance holds.
        const int n = bv::slam::denseStateRows(row.pose, row.gravity);
        state.firstFrameCovariance.covariance.matrix = 1e-4 * Eigen::MatrixXd::Identity(n, n);
        state.firstFrameCovariance.covariance.includePose = row.pose;
        state.firstFrameCovariance.covariance.includeGravity = row.gravity;
        ProblemOptimizationData data;
        data.frames = {stateAt(0, 1.0)};
        ceres::Problem problem(bv::unownedWindowProblemOptions());
        bv::slam::addFirstFramePrior(state, data, problem);
        const auto* prior = factorOfKind(data, bv::slam::kSmallWindowFirstFramePrior);
        ASSERT_TRUE(prior && prior->costFunction);
        EXPECT_EQ(prior->costFunction->num_residuals(), row.residuals);
    }
}

// The live frame's visual factors: its own camera never uses an extrinsic; a camera record
// with an extrinsic does; an observation naming a camera the frame lacks is passed over.
TEST(SmallWindowProblem, CameraOfEachObservation)
{
    SmallWindowRig rig(swConfig(), 1.0);
    const auto slot = rig.nextLiveFrame();
    const size_t matches = slot->matchesA.size();
    // Guards against a run with few or no matches, where the counts below would say little.
    ASSERT_GT(matches, 10u);
    // The plain pass must come first: the second one changes the shared frame and its matches for
    // good.
    for (const bool withRecord : {false, true}) {
        if (withRecord) {
            bv::slam::FrameImageData record;
            record.cameraKind = 1;
            record.primaryIntrinsics = slot->frame->primaryIntrinsics;
            record.detectedKeypoints = slot->frame->detectedKeypoints;
            record.bodyFromCamera = Pose3d::identity();
            record.bodyFromCamera.m[9] = 0.05;
            slot->frame->cameras = {record};
            // The matches name camera 0, except that the last is then moved to camera 4, which a
            // frame with one record lacks. This is why matches - 1 factors are expected.
            for (auto& m : slot->matchesA)
                m.cameraIndex = 0;
            slot->matchesA.back().cameraIndex = 4;
        }
        SmallWindowState state;
        ProblemOptimizationData data;
        data.frames = {bv::slam::makeFrameOptimizationData(slot, slot->frame, rig.world)};
        ceres::Problem problem(bv::unownedWindowProblemOptions());
        bv::slam::addVisualFactors(state, rig.config, rig.world, data, problem, false);
        EXPECT_EQ(data.factors.size(), withRecord ? matches - 1 : matches);
        for (const auto& f : data.factors) {
            EXPECT_EQ(f.kind, bv::slam::kSmallWindowMonoPoint);
            EXPECT_EQ(f.label, withRecord ? bv::kMonoPoseExtrinsicFactorLabel
                                          : bv::kMonoPoseFactorLabel);
            EXPECT_NE(f.lossFunction, nullptr);
        }
    }
}

// A keyframe and the live frame: the newest frame's information with every factor holds its
// own visual factors too; without them it keeps the keyframe's side and the prior alone.
TEST(SmallWindowMarginalization, FullInformationTakesTheNewestFramesOwnFactors)
{
    SmallWindowRig rig(swConfig(), 1.0);
    const auto slot = rig.nextLiveFrame();
    double poseInformation[2];
    for (const bool full : {true, false}) {
        SmallWindowState state;
        state.firstFrameFromLocalBa = true;
        const auto joint = bv::slam::readStoredJointCovariance(*rig.keyframe);
        state.firstFrameCovariance = joint;
        ProblemOptimizationData data;
        // The oldest frame comes first and the newest last. The keyframe has no slot and passes
        // null; the live frame passes the slot that carries its matches.
        data.frames = {bv::slam::makeFrameOptimizationData(nullptr, rig.keyframe, rig.world),
                       bv::slam::makeFrameOptimizationData(slot, slot->frame, rig.world)};
        ceres::Problem problem(bv::unownedWindowProblemOptions());
        for (const auto& f : data.frames)
            problem.AddParameterBlock(f->pose, 7, state.poseParameterization.get());
        bv::slam::addVisualFactors(state, rig.config, rig.world, data, problem, false);
        bv::slam::addInertialFactors(state, rig.config, rig.world, data, problem);
        bv::slam::addFirstFramePrior(state, data, problem);
        ASSERT_NE(factorOfKind(data, bv::slam::kSmallWindowFirstFramePrior), nullptr);
        // The flag differs only in the copy handed to the information step; the factors are built
        // from the same rig.config in both passes.
        bv::SparseConfig config = rig.config;
        config.smallWindowFullInformation = full;
        ASSERT_TRUE(bv::slam::computeNewestFrameInformation(state, config, data));
        // Both passes write to the same live frame, so the result is read before the next pass
        // replaces it.
        const bv::slam::OwnedMatrix& stored = slot->frame->estimateBlock.matrixB;
        ASSERT_EQ(stored.rows(), 18);
        Eigen::MatrixXd s(18, 18);
        for (int r = 0; r < 18; ++r)
            for (int c = 0; c < 18; ++c)
                s(r, c) = stored.at(r, c);
        // SᵀS turns the square root back into the information matrix. Its first six rows and
        // columns belong to the pose, and the trace reduces them to one number that can be
        // compared.
        poseInformation[full ? 0 : 1] = (s.transpose() * s).topLeftCorner<6, 6>().trace();
        // A value of 1 goes with a stored matrix; the failure test below checks that it is not set
        // then.
        EXPECT_EQ(slot->frame->estimateBlock.indexC, 1);
    }
    EXPECT_GT(poseInformation[0], 3.0 * poseInformation[1]);
}

TEST(SmallWindowMarginalization, SquareRootOfTheIdentity)
{
    const auto root = bv::slam::squareRootInformation(bv::slam::SmallWindowMatrix::Identity());
    // Each eigenvalue is raised by 1e-8 times the largest, here from 1 to 1 + 1e-8. S holds the
    // root and T its inverse transpose, so SᵀT is the identity.
    const double s = std::sqrt(1.0 + 1e-8);
    EXPECT_TRUE(root.S.isApprox(s * bv::slam::SmallWindowMatrix::Identity(), 1e-14));
    EXPECT_TRUE(root.T.isApprox(bv::slam::SmallWindowMatrix::Identity() / s, 1e-14));
    EXPECT_TRUE((root.S.transpose() * root.T).isApprox(bv::slam::SmallWindowMatrix::Identity()));
}

TEST(SmallWindowMarginalization, SlightlyNegativeEigenvalueGivesAFinitePrior)
{
    bv::slam::SmallWindowMatrix a = bv::slam::SmallWindowMatrix::Identity();
    a(17, 17) = -1e-12;
    const auto root = bv::slam::squareRootInformation(a);
    EXPECT_TRUE(root.S.allFinite());
    EXPECT_TRUE(root.T.allFinite());
    // The negative eigenvalue counts as zero before the floor of 1e-8 is added. Adding the floor
    // to -1e-12 directly would give a root smaller by about 5e-9, which the tolerance of 1e-12
    // would catch; with no floor or cut the root would be NaN.
    EXPECT_NEAR(root.S(17, 17), std::sqrt(1e-8), 1e-12);
}

// x1 ~ N(1, s1²) by a prior, x2 = x1 + N(0, s2²) by a walk (per axis of the velocity):
// marginalising x1 leaves x2 ~ N(1, s1² + s2²), whose information is 1 / (s1² + s2²) and whose
// gradient at x2 = 0 is -1 / (s1² + s2²).
TEST(SmallWindowMarginalization, LinearGaussianWindowGivesItsSchurComplement)
{
    // The variances add up to 0.25 + 0.04 = 0.29, so the expected information is about 3.448.
    constexpr double s1 = 0.5, s2 = 0.2;
    SmallWindowState state;
    state.firstFrameFromLocalBa = true;
    ProblemOptimizationData data;
    data.frames = {stateAt(0, 1.0), stateAt(1, 2.0)};
    auto& first = *data.frames[0];
    auto& second = *data.frames[1];
    data.factors.push_back(bv::WindowFactor::diagonalPrior(
        Eigen::Vector3d(1.0, 1.0, 1.0), Eigen::Vector3d::Constant(s1), first.frameId,
        first.velocity));
    data.factors.push_back(bv::WindowFactor::deltaPrior(
        Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(s2), first.frameId, second.frameId,
        first.velocity, second.velocity));
    // A factor of the second frame takes no part.
    data.factors.push_back(bv::WindowFactor::diagonalPrior(
        Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(0.01), second.frameId,
        second.velocity));
    ASSERT_TRUE(bv::slam::marginalizeOldestFrame(state, data));
    EXPECT_FALSE(state.firstFrameFromLocalBa);
    const Eigen::MatrixXd& s = state.marginalSqrtInformation;
    ASSERT_EQ(s.rows(), 18);
    const Eigen::MatrixXd a = s.transpose() * s;
    const double information = 1.0 / (s1 * s1 + s2 * s2);
    const double e = 1e-8 * information;
    // Rows 6 to 8 are the velocity, behind the six pose rows; row 9 starts the next vector.
    const Eigen::Matrix3d velocityBlock = a.block<3, 3>(6, 6);
    EXPECT_TRUE(velocityBlock.isApprox((information + e) * Eigen::Matrix3d::Identity()));
    // Unconstrained dimensions keep only the floor.
    EXPECT_NEAR(a(0, 0), e, 1e-12);
    EXPECT_NEAR(a(9, 9), e, 1e-12);
    // Sᵀ times the stored residual gives back the gradient. Both velocities start at zero while
    // the prior wants 1, so the gradient is negative.
    const Eigen::VectorXd gradient = s.transpose() * state.marginalResidual;
    EXPECT_TRUE(gradient.segment<3>(6).isApprox(Eigen::Vector3d::Constant(-information)));
    EXPECT_LT(gradient.head<6>().norm(), 1e-12);
}

// A cost that cannot be evaluated.
class SmallWindowFailingCost : public ceres::SizedCostFunction<1, 3>
{
public:
    // Returning false is how a Ceres cost reports that it could not be evaluated. The single block
    // of 3 fits the velocity it is attached to below.
    bool Evaluate(const double* const*, double*, double**) const override { return false; }
};

// A failed evaluation stores no information and leaves no prior of the frame that leaves.
TEST(SmallWindowMarginalization, FailedEvaluationStoresNothing)
{
    SmallWindowState state;
    state.firstFrameFromLocalBa = true;
    // A usable prior is planted beforehand, so that its later absence shows it was cleared and not
    // merely left unset.
    state.marginalSqrtInformation = Eigen::MatrixXd::Identity(18, 18);
    state.marginalResidual = Eigen::MatrixXd::Zero(18, 1);
    ProblemOptimizationData data;
    data.frames = {stateAt(0, 1.0), stateAt(1, 2.0)};
    auto frame = std::make_shared<Frame>();
    data.frames[1]->frame = frame;
    bv::WindowFactor failing;
    failing.costFunction = std::make_shared<SmallWindowFailingCost>();
    // The failing factor hangs on the oldest frame, so both the information step and the
    // marginalisation have to evaluate it.
    failing.parameterBlocks[0] = data.frames[0]->velocity;
    failing.frameId = data.frames[0]->frameId;
    data.factors.push_back(failing);
    EXPECT_FALSE(bv::slam::computeNewestFrameInformation(state, bv::SparseConfig(), data));
    EXPECT_EQ(frame->estimateBlock.matrixB.rows(), 0);
    EXPECT_NE(frame->estimateBlock.indexC, 1);
    EXPECT_FALSE(bv::slam::marginalizeOldestFrame(state, data));
    EXPECT_EQ(state.marginalSqrtInformation.size(), 0);
    EXPECT_FALSE(state.firstFrameFromLocalBa);
    // The next first frame then has no prior at all rather than a stale or NaN one.
    ceres::Problem problem(bv::unownedWindowProblemOptions());
    ProblemOptimizationData next;
    // Neither source of a prior is left for this window: the flag is clear and the marginal matrix
    // is empty.
    next.frames = {data.frames[1]};
    bv::slam::addFirstFramePrior(state, next, problem);
    EXPECT_TRUE(next.factors.empty());
}

TEST(SmallWindowDiagnostics, GraphTextsOncePerStep)
{
    SmallWindowRig rig(swConfig(), 1.0);
    SmallWindowState state;
    // The nodes and arrows of the inertial factors are written into this graph, so it has to exist
    // before they are added.
    state.graph = std::make_unique<bv::slam::SmallWindowGraph>("SmallWindow");
    ProblemOptimizationData data;
    data.frames = {stateAt(0, 1.0), stateAt(1, 1.0334), stateAt(2, 1.07)};
    ceres::Problem problem(bv::unownedWindowProblemOptions());
    bv::slam::addInertialFactors(state, rig.config, rig.world, data, problem);
    const std::string dot = state.graph->dot();
    EXPECT_NE(dot.find("label=\"ΔIMU dT=33ms\""), std::string::npos) << dot;
    auto count = [&dot](const std::string& text) {
        size_t n = 0;
        for (size_t p = dot.find(text); p != std::string::npos; p = dot.find(text, p + 1))
            ++n;
        return n;
    };
    // The prior nodes are shared: three frames give two pairs and thus two arrows to each node,
    // but a node must be declared once.
    EXPECT_EQ(count("\"SmallAccelNorm\" [shape=square]"), 1u);
    EXPECT_EQ(count("\"GravityNorm9.81\" [shape=square]"), 1u);
    EXPECT_EQ(count("-> \"SmallAccelNorm\""), 2u);
    EXPECT_EQ(count("-> \"GravityNorm9.81\""), 2u);
}

TEST(SmallWindowDiagnostics, CostReportOfAnUnmovedFrame)
{
    auto frame = stateAt(42, 1.0);
    bv::slam::FactorCostTally before, after;
    before.perFrame[frame->frameId] = bv::slam::FactorCostSums{1, 3, 0.5, 2.25};
    // 0.125 is exact in binary and a tie at two decimals, so it is rounded to the even digit and
    // printed as 0.12.
    after.perFrame[frame->frameId] = bv::slam::FactorCostSums{1, 3, 0.125, 1.0};
    // The copy stands for the state before, the pointer for the state after. As nothing moved in
    // between, the differences in the PARAMS line are zero.
    const std::string report =
        bv::slam::composeCostReport(before, after, {*frame}, {frame});
    EXPECT_EQ(report, "PARAMS: 0.0 mm  0.00 deg  0.0 cmps  (0.00 deg  0.000 mps2  0.000 mps2)\n"
                      "  COST: id=00042  0.50 2.25 -> 0.12 1.00  (3)\n\n");
}

TEST(SmallWindowDiagnostics, StateCheckNeedsAWindowCovariance)
{
    bv::SparseConfig config;
    config.smallWindowStateCheck = true;
    SmallWindowState state;
    // Three situations follow: the flag without a covariance, a covariance without the flag, and
    // both together. Only the last may write a text. The negative matrix used is no valid
    // covariance, which gives the check something to report.
    bv::slam::stateCheck(state, config, "State Before");
    EXPECT_TRUE(state.lastStateCheck.empty());
    state.windowCovariance.covariance.matrix = -Eigen::MatrixXd::Identity(18, 18);
    config.smallWindowStateCheck = false;
    bv::slam::stateCheck(state, config, "State Before");
    EXPECT_TRUE(state.lastStateCheck.empty());
    config.smallWindowStateCheck = true;
    bv::slam::stateCheck(state, config, "State Before");
    EXPECT_EQ(state.lastStateCheck.rfind("State Before-dumpWindowState", 0), 0u);
}

// Records what the visual logger forwards.
class SmallWindowRecordingSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string& value, const std::string& key,
                  const std::string& window) override
    {
        values.push_back(window + "/" + key + "=" + value);
    }
    void showRgbaImage(const bv::VisualImage&, const std::string& label) override
    {
        images.push_back(label);
    }
    std::vector<std::string> values;
    std::vector<std::string> images;
};

TEST(SmallWindowDiagnostics, RefinementShowsItsGraphAndCostReport)
{
    bv::SparseConfig config = swConfig();
    config.localBaSynchronous = true;
    config.smallWindowGraph = true;
    config.smallWindowCostReport = true;
    SmallWindowRig rig(config, 1.0);
    SmallWindowRecordingSink sink;
    // The logger is shared by the whole process, so its sink and verbosity are saved for the tests
    // that run later.
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    bv::VisualLogSink* previousSink = logger.sink();
    const int previousVerbosity = logger.verbosity();
    logger.setSink(&sink);
    logger.setVerbosity(2);
    rig.nextLiveFrame();
    const bool refined = bv::slam::smallWindowRefinerOf(rig.world).refine(rig.config, rig.world);
    // Restored before the first ASSERT, which leaves the test at once on failure and would leave
    // the logger pointing at the destroyed local sink.
    logger.setSink(previousSink);
    logger.setVerbosity(previousVerbosity);
    ASSERT_TRUE(refined);
    EXPECT_EQ(sink.images, std::vector<std::string>{"Small Window Graph"});
    const auto* refiner = bv::slam::existingSmallWindowRefiner(rig.world);
    ASSERT_NE(refiner, nullptr);
    const std::string& dot = refiner->state().lastGraph;
    EXPECT_EQ(dot.rfind("digraph \"SmallWindow\" {", 0), 0u);
    EXPECT_NE(dot.find("[KF]"), std::string::npos);
    EXPECT_NE(dot.find("FirstFrameCovFromLBA"), std::string::npos);
    EXPECT_NE(dot.find("fillcolor=green"), std::string::npos);
    EXPECT_NE(dot.find("\"MapPoints (Fixed)\" [shape=egg]"), std::string::npos);
    const std::string& report = refiner->state().lastCostReport;
    // Counting one letter works because PARAMS holds a single P and the rest of the report has no
    // capital P.
    EXPECT_EQ(std::count(report.begin(), report.end(), 'P'), 2); // one PARAMS line per frame
    EXPECT_NE(report.find("id=00001"), std::string::npos);
}

} // namespace
