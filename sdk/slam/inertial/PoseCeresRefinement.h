#pragma once

// The working records of FramePoseOptimizer::optimizeWithCeres, the Ceres variant of the frame
// pose refinement: one cost entry per point observation and per line observation, each holding
// its cost, its error view, its robust and plain losses and its inlier flags, and the loss table
// they scale. All of them live for one call; the problems of its passes borrow them.

#include "slam/geometry/LineSegmentCosts.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/PoseOnlyCosts.h"
#include "slam/window/WindowFactor.h"

#include <ceres/loss_function.h>
#include <ceres/solver.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

// The losses every entry scales: Huber losses of single-camera, stereo and depth residuals at
// their configured thresholds, and the trivial loss of the plain passes.
struct PoseLossTable {
    explicit PoseLossTable(const SparseConfig& config);

    ceres::HuberLoss mono;
    ceres::HuberLoss stereo;
    ceres::HuberLoss depth;
    ceres::TrivialLoss trivial;
};

// One point observation: the main reprojection cost (single camera, rectified stereo or
// two-camera rig) and an optional depth cost. The losses scale entries of the loss table (which
// must outlive them) and are shared between entries of one pyramid level.
struct PointCostEntry {
    std::shared_ptr<ceres::LossFunction> robustLoss; // Huber × level information
    std::shared_ptr<ceres::LossFunction> plainLoss;  // trivial × level information
    std::unique_ptr<ceres::CostFunction> mainCost;
    PoseOnlyObservation* mainError = nullptr; // view of mainCost
    std::shared_ptr<ceres::LossFunction> depthLoss; // depth Huber × depth weight, or empty
    std::unique_ptr<ceres::CostFunction> depthCost; // or empty
    PoseOnlyObservation* depthError = nullptr;      // view of depthCost, or null
    int32_t level = 0;
    bool inlier = true;
    bool usable = true;
};

// One line observation: the segment functor (LineSegmentFunctor), wrapped anew for each pass.
struct LineCostEntry {
    std::shared_ptr<ceres::LossFunction> robustLoss; // Huber × line scale
    std::shared_ptr<ceres::LossFunction> plainLoss;  // trivial × line scale
    std::unique_ptr<LineSegmentFunctor> functor;
    bool inlier = true;
    bool usable = true;
};

// Weight of every line residual in the Ceres refinement (the squared scale of its pixels).
constexpr double kCeresLineLossScale = 20.0;
// A pass must leave at least this many point inliers or this many passing lines.
constexpr int32_t kCeresMinPointInliers = 10;
constexpr int32_t kCeresMinPassingLines = 5;
// Solver settings of one pass.
constexpr int kCeresPoseMaxIterations = 10;
constexpr double kGradientCheckRelativePrecision = 1e-4;

// Runs one Ceres solve over the pose block (7 values, camera-from-world) and, with a full
// inertial cost, the two velocity blocks (3 values each). Entries whose usable flag is clear are
// left out; robust selects the Huber losses over the plain ones. The point entries' costs join the
// problem as one PoseOnlyCostGroup, each with its loss. The inertial holder's cost (if
// any) is added without a loss: over the pose alone when rotationOnly, else over the pose and
// both velocities. Returns false, without solving, when the problem would hold no residual
// block; otherwise true with the solver's summary (whose termination type the caller reads).
bool solveCeresPosePass(std::vector<PointCostEntry>& points, std::vector<LineCostEntry>& lines,
                        double functionTolerance, const WindowFactor* inertial, bool rotationOnly,
                        bool robust, double* pose, double* startVelocity, double* endVelocity,
                        ceres::Solver::Summary& summary);

} // namespace slam
} // namespace bv
