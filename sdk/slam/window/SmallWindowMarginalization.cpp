// The dense steps of the small window's write-back: the newest frame's marginal information and
// the marginalisation of the oldest frame into the prior of the next steps. Both evaluate a
// problem of copies of the step's factors, form H = JᵀJ and take the Schur complement onto the
// kept frame's 18 dimensions.

#include "slam/window/SmallWindowRefiner.h"

#include "slam/window/SmallWindowEigenSolver.h"
#include "slam/window/WindowSolverOptions.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"

#include <ceres/crs_matrix.h>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <algorithm>
#include <type_traits>

namespace bv {
namespace slam {

namespace {

constexpr double kEigenvalueFloor = 1e-8; // ε = this times the largest eigenvalue
constexpr int kBlocksPerFrame = 5;
constexpr int kNewestInformationValid = 1;

// The frames' blocks in the given order, each frame's five in state order, all added to the
// problem (a block no factor uses, such as gravity held out of the window, is added alone).
std::vector<double*> addFrameBlocks(const SmallWindowState& state, ceres::Problem& problem,
                                    const std::vector<FrameOptimizationData*>& frames)
{
    std::vector<double*> blocks;
    for (FrameOptimizationData* f : frames) {
        problem.AddParameterBlock(f->pose, Se3Pose<double>::kSize, state.poseManifoldOf(*f));
        for (double* b : {f->velocity, f->gyroBias, f->accelBias, f->gravity})
            problem.AddParameterBlock(b, 3);
        const InertialStateBlocks s = f->blocks();
        blocks.insert(blocks.end(), {s.pose, s.velocity, s.gyroBias, s.accelBias, s.gravity});
    }
    return blocks;
}

// Evaluates the problem over the blocks (the kept frame's five first) and collapses it onto
// the kept frame: A = Hkk − Hkm Hmm⁻¹ Hmk, b = gk − Hkm Hmm⁻¹ gm. Dimensions no factor
// constrains get unit information in Hmm, which leaves A and b as they are but keeps Hmm
// invertible. False when the evaluation fails or gives no finite result.
bool schurOntoFirstFrame(ceres::Problem& problem, const std::vector<double*>& blocks,
                         SmallWindowMatrix& a, SmallWindowVector& b)
{
    ceres::Problem::EvaluateOptions options;
    options.parameter_blocks = blocks;
    options.apply_loss_function = true;
    double cost = 0.0;
    std::vector<double> gradient;
    ceres::CRSMatrix jacobian;
    if (!problem.Evaluate(options, &cost, nullptr, &gradient, &jacobian))
        return false;
    const int columns = kSmallWindowStateSize * int(blocks.size() / kBlocksPerFrame);
    if (jacobian.num_cols != columns || int(gradient.size()) != columns)
        return false;
    Eigen::MatrixXd j = Eigen::MatrixXd::Zero(jacobian.num_rows, columns);
    for (int r = 0; r < jacobian.num_rows; ++r)
        for (int k = jacobian.rows[size_t(r)]; k < jacobian.rows[size_t(r) + 1]; ++k)
            j(r, jacobian.cols[size_t(k)]) = jacobian.values[size_t(k)];
    const Eigen::MatrixXd h = j.transpose() * j;
    const Eigen::VectorXd g = Eigen::Map<const Eigen::VectorXd>(gradient.data(), columns);
    constexpr int k = kSmallWindowStateSize;
    const int m = columns - k;
    a = h.topLeftCorner(k, k);
    b = g.head(k);
    if (m > 0) {
        Eigen::MatrixXd hmm = h.bottomRightCorner(m, m);
        for (int d = 0; d < m; ++d)
            if (hmm(d, d) == 0.0)
                hmm(d, d) = 1.0;
        const Eigen::PartialPivLU<Eigen::MatrixXd> lu(hmm);
        const Eigen::MatrixXd hkm = h.topRightCorner(k, m);
        a -= hkm * lu.solve(hkm.transpose());
        b -= hkm * lu.solve(g.tail(m));
    }
    return a.allFinite() && b.allFinite();
}

} // namespace

static_assert(std::is_same<SmallWindowMatrix, SmallWindowSolverMatrix>::value,
              "the eigen-solver compiled once is the small window's");

SquareRootInformation squareRootInformation(const SmallWindowMatrix& a)
{
    const Eigen::SelfAdjointEigenSolver<SmallWindowMatrix> eigen(a);
    // Rounding can leave eigenvalues slightly below 0: they count as 0.
    const SmallWindowVector l = eigen.eigenvalues().cwiseMax(0.0);
    const double largest = l.maxCoeff();
    const double e = kEigenvalueFloor * (largest > 0.0 ? largest : 1.0);
    const SmallWindowVector s = (l.array() + e).sqrt().matrix();
    const SmallWindowMatrix& v = eigen.eigenvectors();
    SquareRootInformation out;
    out.S = v * s.asDiagonal() * v.transpose();
    out.T = v * s.cwiseInverse().asDiagonal() * v.transpose();
    return out;
}

bool computeNewestFrameInformation(SmallWindowState& state, const SparseConfig& config,
                                   const ProblemOptimizationData& data)
{
    if (data.frames.size() < 2 || !data.frames.back()->frame)
        return false;
    FrameOptimizationData& newest = *data.frames.back();
    ceres::Problem problem(unownedWindowProblemOptions());
    const size_t n = data.frames.size();
    for (const WindowFactor& factor : data.factors) {
        if (!config.smallWindowFullInformation) {
            if (factor.frameId == newest.frameId)
                continue;
            if (factor.kind == kSmallWindowFirstFramePrior &&
                !(n == 2 && state.firstFrameFromLocalBa))
                continue;
        }
        WindowFactor copy = factor;
        copy.addToProblem(problem);
    }
    std::vector<FrameOptimizationData*> order{&newest};
    for (size_t i = 0; i + 1 < n; ++i)
        order.push_back(data.frames[i].get());
    SmallWindowMatrix a;
    SmallWindowVector b;
    if (!schurOntoFirstFrame(problem, addFrameBlocks(state, problem, order), a, b))
        return false;
    const SquareRootInformation root = squareRootInformation(a);
    writeNewestFrameInformation(root.S, root.T * b, kNewestInformationValid, *newest.frame);
    return true;
}

bool marginalizeOldestFrame(SmallWindowState& state, const ProblemOptimizationData& data)
{
    if (data.frames.size() < 2)
        return false;
    FrameOptimizationData& first = *data.frames[0];
    FrameOptimizationData& second = *data.frames[1];
    ceres::Problem problem(unownedWindowProblemOptions());
    for (const WindowFactor& factor : data.factors)
        if (factor.frameId == first.frameId) {
            WindowFactor copy = factor;
            copy.addToProblem(problem);
        }
    SmallWindowMatrix a;
    SmallWindowVector b;
    if (!schurOntoFirstFrame(problem, addFrameBlocks(state, problem, {&second, &first}), a, b)) {
        // The old prior belongs to the frame that leaves: the next first frame goes without.
        state.marginalSqrtInformation.resize(0, 0);
        state.marginalResidual.resize(0, 0);
        state.firstFrameFromLocalBa = false;
        state.firstFrameCovariance = InertialJointCovariance();
        return false;
    }
    const SquareRootInformation root = squareRootInformation(a);
    state.marginalSqrtInformation = root.S;
    state.marginalResidual = root.T * b;
    state.firstFrameFromLocalBa = false;
    state.firstFrameCovariance = InertialJointCovariance();
    return true;
}

} // namespace slam
} // namespace bv
