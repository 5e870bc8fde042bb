/*
 * Builds the records for factors over a single pose block and inserts a record into a
 * ceres::Problem. Each builder makes its cost object and passes it to singleFrameFactor, which
 * returns a record with the pose block in slot 0. Nothing reaches Ceres until addToProblem hands
 * over raw pointers, so the record's cost and the pose block must stay alive while that problem is
 * in use. posePrior can also return a record without cost or blocks, and addToProblem passes over
 * it.
 */
#include "slam/window/WindowFactor.h"

#include "slam/geometry/InverseSqrt.h"
#include "slam/window/PoseOnlyCosts.h"
#include "slam/window/PosePriorCost.h"

#include <ceres/problem.h>

namespace bv {

const char* const kMonoPoseFactorLabel = "monocular pose observation";
const char* const kMonoPoseExtrinsicFactorLabel = "monocular pose observation through extrinsic";
const char* const kStereoPoseFactorLabel = "two-camera pose observation";
const char* const kRectifiedStereoPoseFactorLabel = "rectified stereo pose observation";
const char* const kPosePriorFactorLabel = "pose prior";

void WindowFactor::addToProblem(ceres::Problem& problem)
{
    // A filled list wins even if slots are set too, and its length is not bound by kMaxSlots.
    if (!parameterBlockList.empty()) {
        residualBlockId =
            problem.AddResidualBlock(costFunction.get(), lossFunction.get(), parameterBlockList);
        return;
    }
    // Finds the highest used slot, not the first null one: with slots 0 to 2 set, last ends at 2
    // and three blocks are passed.
    int last = -1;
    for (int i = 0; i < kMaxSlots; ++i)
        if (parameterBlocks[i])
            last = i;
    // Returning here keeps a null cost function from reaching Ceres, which is what the empty
    // record of posePrior relies on.
    if (last < 0)
        return;
    residualBlockId = problem.AddResidualBlock(costFunction.get(), lossFunction.get(),
                                               parameterBlocks.data(), last + 1);
}

namespace {

// The common part of the single-frame builders.
WindowFactor singleFrameFactor(std::shared_ptr<ceres::CostFunction> cost,
                               const slam::FrameId& frame, double* poseBlock, const char* label)
{
    // kind stays kUntagged and lossFunction stays empty, so a caller that wants either sets it on
    // the returned record.
    WindowFactor f;
    f.costFunction = std::move(cost);
    f.frameId = frame;
    f.otherFrameId = slam::FrameId{};
    f.parameterBlocks[0] = poseBlock;
    f.label = label;
    return f;
}

} // namespace

WindowFactor WindowFactor::monoPose(const slam::FrameId& frame, const Eigen::Vector3d& point,
                                    const Eigen::Vector2d& observation, double fx, double fy,
                                    double cx, double cy, double threshold, double* poseBlock)
{
    return singleFrameFactor(
        std::make_shared<MonoPoseCost>(point, observation, fx, fy, cx, cy, threshold), frame,
        poseBlock, kMonoPoseFactorLabel);
}

WindowFactor WindowFactor::monoPoseExtrinsic(const slam::FrameId& frame,
                                             const Eigen::Vector3d& point,
                                             const Eigen::Vector2d& observation, double fx,
                                             double fy, double cx, double cy,
                                             const Se3Pose<double>& extrinsic, double threshold,
                                             double* poseBlock)
{
    // The extrinsic is a constructor argument and not a parameter block, so the solve cannot
    // change it.
    return singleFrameFactor(std::make_shared<MonoPoseExtrinsicCost>(point, observation, fx, fy, cx,
                                                                     cy, extrinsic, threshold),
                             frame, poseBlock, kMonoPoseExtrinsicFactorLabel);
}

WindowFactor WindowFactor::rectifiedStereoPose(const slam::FrameId& frame,
                                               const Eigen::Vector3d& point,
                                               const Eigen::Vector2d& leftObservation,
                                               const Eigen::Vector2d& rightObservation,
                                               const KV::Intrinsics& camera,
                                               const Se3Pose<double>& stereoExtrinsic,
                                               double threshold, double* poseBlock)
{
    // In a rectified pair both images of a point share a row, so the right image contributes only
    // its column.
    return singleFrameFactor(std::make_shared<RectifiedStereoPoseCost>(point, leftObservation,
                                                                       rightObservation.x(), camera,
                                                                       stereoExtrinsic, threshold),
                             frame, poseBlock, kRectifiedStereoPoseFactorLabel);
}

WindowFactor WindowFactor::stereoPose(const slam::FrameId& frame, const Eigen::Vector3d& point,
                                      const Eigen::Vector2d& observation0,
                                      const Eigen::Vector2d& observation1,
                                      const KV::Intrinsics& camera0, const KV::Intrinsics& camera1,
                                      const Se3Pose<double>& stereoExtrinsic, double threshold,
                                      double* poseBlock)
{
    return singleFrameFactor(std::make_shared<StereoPoseCost>(point, observation0, observation1,
                                                              camera0, camera1, stereoExtrinsic,
                                                              threshold),
                             frame, poseBlock, kStereoPoseFactorLabel);
}

WindowFactor WindowFactor::posePrior(const slam::FrameId& frame, const Se3Pose<double>& prior,
                                     const Eigen::Matrix<double, 6, 6>& covariance,
                                     double* poseBlock)
{
    Eigen::Matrix<double, 6, 6> weight;
    // True means failure here, the reverse of a success flag.
    const bool notFinite = inverseSqrt6x6(covariance, weight);
    if (notFinite || !weight.allFinite()) {
        // No weight to apply: a record the insertion skips, so that one bad covariance does not
        // fail the whole solve.
        WindowFactor empty;
        empty.frameId = frame;
        empty.label = kPosePriorFactorLabel;
        return empty;
    }
    // Callers pass the prior pose itself; it is inverted here, once per record. The weight divides
    // by standard deviations: a diagonal covariance of 0.04 gives 1/√0.04 = 5, so an error of 0.1
    // counts as 0.5.
    return singleFrameFactor(PosePriorCost::create(prior.inverse(), weight), frame, poseBlock,
                             kPosePriorFactorLabel);
}

} // namespace bv
