// The window-factor builders of the inertial factors and of the priors on inertial states.

#include "slam/window/WindowFactor.h"

#include "base/Log.h"
#include "base/geometry/Pose3.h"
#include "slam/geometry/InverseSqrt.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/inertial/DenseStatePriors.h"
#include "slam/inertial/InertialFunctors.h"
#include "slam/inertial/InertialStateBlocks.h"
#include "slam/inertial/SmallPriorFunctors.h"

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace bv {

// Labels containing %g are printf patterns filled by formatString; the others are used as they
// stand. The number and order of the %g must match the call: mean then sigma for the norm prior,
// three means then three sigmas for the three-value priors.
const char* const kInertialFactorLabel = "inertial factor";
const char* const kInertialPoseFactorLabel = "inertial factor without end velocity";
const char* const kScaledInertialFactorLabel = "scaled inertial factor (weight %g)";
const char* const kInertialRotationFactorLabel = "inertial rotation factor";
const char* const kNormPriorFactorLabel = "norm prior %g (sigma %g)";
const char* const kDiagonalPriorFactorLabel = "diagonal prior (%g, %g, %g) sigma (%g, %g, %g)";
const char* const kCovariancePriorFactorLabel =
    "covariance prior (%g, %g, %g) sigma (%g, %g, %g)";
const char* const kDeltaPriorFactorLabel = "change prior (%g, %g, %g) sigma (%g, %g, %g)";
const char* const kPairCovariancePriorFactorLabel = "joint covariance prior";
const char* const kStateCovariancePriorFactorLabel = "state covariance prior";
const char* const kMarginalizationPriorFactorLabel = "marginalisation prior";

namespace {

// Called first by the builders with a fixed number of blocks, so a null pointer throws before any
// functor is made. It tests the pointers only; the length of each array is the caller's duty.
void requireBlocks(const char* builder, std::initializer_list<const double*> blocks)
{
    for (const double* block : blocks)
        if (!block)
            throw std::invalid_argument(std::string(builder) + ": a parameter block is null");
}

// A record with its frames and label and nothing else; the cost and the blocks follow.
WindowFactor startRecord(const slam::FrameId& first, const slam::FrameId& second,
                         std::string label)
{
    WindowFactor f;
    f.frameId = first;
    f.otherFrameId = second;
    f.label = std::move(label);
    return f;
}

// Common end of the four inertial builders. The functor's ownership goes on to its own
// makeCostFunction, and the blocks must be listed in the parameter order of that functor's
// operator(). Several blocks have three values, so swapping, say, the two biases would pass the
// size checks and give wrong residuals.
template <typename Functor>
WindowFactor inertialRecord(std::unique_ptr<Functor> functor, const slam::FrameId& frameI,
                            const slam::FrameId& frameJ, std::initializer_list<double*> blocks,
                            std::string label)
{
    WindowFactor f = startRecord(frameI, frameJ, std::move(label));
    f.costFunction = Functor::makeCostFunction(std::move(functor));
    // Slots are filled from 0 without gaps: the rotation factor uses slots 0 to 2, the scaled one
    // 0 to 7. Only the pointers are stored, so the arrays must outlive the record.
    int slot = 0;
    for (double* block : blocks)
        f.parameterBlocks[size_t(slot++)] = block;
    return f;
}

// The prior's cost and blocks go in only when all its constants are finite (see the header).
WindowFactor priorRecord(std::shared_ptr<ceres::CostFunction> cost, bool finite,
                         const slam::FrameId& first, const slam::FrameId& second,
                         std::initializer_list<double*> blocks, std::string label)
{
    WindowFactor f = startRecord(first, second, std::move(label));
    // No exception here: the record comes back with its frames and label but without cost or
    // blocks, so a caller has to look at costFunction before adding it to a problem.
    if (!finite)
        return f;
    f.costFunction = std::move(cost);
    int slot = 0;
    for (double* block : blocks)
        f.parameterBlocks[size_t(slot++)] = block;
    return f;
}

// False at the first NaN or infinity; a count of zero gives true.
bool allFiniteValues(const double* values, int count)
{
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            return false;
    return true;
}

// The dense priors' common checks and their pointer list.
std::vector<double*> denseBlocks(const char* builder, bool includePose, bool includeGravity,
                                 size_t stateCount,
                                 const std::vector<slam::InertialStateBlocks>& stateBlocks)
{
    // The builders call states.front() after this function has returned, which is valid only
    // because an empty state list throws here.
    if (stateCount == 0)
        throw std::out_of_range(std::string(builder) + ": no states");
    // States and block sets are paired by index, so a different count would attach means to the
    // wrong blocks or run past the end.
    if (stateBlocks.size() != stateCount)
        throw std::invalid_argument(std::string(builder) + ": " + std::to_string(stateCount) +
                                    " states but " + std::to_string(stateBlocks.size()) +
                                    " block sets");
    std::vector<double*> list;
    // With pose but no gravity there are four blocks per state, so three states reserve 12
    // pointers.
    list.reserve(size_t(slam::denseStateBlockCount(includePose, includeGravity)) * stateCount);
    for (const slam::InertialStateBlocks& s : stateBlocks) {
        if (includePose)
            list.push_back(s.pose);
        // The order within a state is pose, velocity, gyroscope bias, accelerometer bias, gravity,
        // the same as InertialBlockKind. The dense cost function gets its parameters by position,
        // so this order must agree with the one it expects.
        list.insert(list.end(), {s.velocity, s.gyroBias, s.accelBias});
        if (includeGravity)
            list.push_back(s.gravity);
    }
    // Checked on the finished list, so only selected blocks count: a null pose passes when
    // includePose is false.
    for (const double* block : list)
        if (!block)
            throw std::invalid_argument(std::string(builder) + ": a parameter block is null");
    return list;
}

// Looks at all five parts of each mean whichever blocks the prior selects, so a NaN in one state's
// gravity is enough to leave out the whole prior.
bool finiteMeans(const slam::DenseStatePrior& prior)
{
    for (const slam::StateMeanRecord& m : prior.stateMeans)
        if (!allFiniteValues(m.inversePose.values, Se3Pose<double>::kSize) ||
            !m.velocity.allFinite() || !m.gyroBias.allFinite() || !m.accelBias.allFinite() ||
            !m.gravity.allFinite())
            return false;
    return true;
}

// Counterpart of priorRecord for a number of blocks known only at run time. The pointers go into
// parameterBlockList instead of the fixed slots, as three full states already bring 15 blocks. The
// second frame stays a default FrameId, because the prior is filed under one frame.
WindowFactor denseRecord(std::shared_ptr<ceres::CostFunction> cost, bool finite,
                         const slam::FrameId& first, std::vector<double*> blocks,
                         const char* label)
{
    WindowFactor f = startRecord(first, slam::FrameId{}, label);
    if (!finite)
        return f;
    f.costFunction = std::move(cost);
    f.parameterBlockList = std::move(blocks);
    return f;
}

} // namespace

WindowFactor WindowFactor::imuPreintegration(std::shared_ptr<const slam::ImuPreintegration> record,
                                             const Pose3d& imuFromColor, double weight,
                                             const slam::FrameId& frameI,
                                             const slam::FrameId& frameJ, double* poseI,
                                             double* velocityI, double* poseJ, double* velocityJ,
                                             double* gyroBias, double* accelBias, double* gravity,
                                             bool weightedMode)
{
    requireBlocks("inertial factor",
                  {poseI, velocityI, poseJ, velocityJ, gyroBias, accelBias, gravity});
    // The functor shares ownership of the record, so the preintegration lives at least as long as
    // the functor. The extrinsic pose is converted first because the functors work on the
    // quaternion and translation form.
    auto functor = std::make_unique<slam::InertialFunctor>(
        std::move(record), weight, weightedMode, toQuaternionTranslation(imuFromColor));
    return inertialRecord(std::move(functor), frameI, frameJ,
                          {poseI, velocityI, poseJ, velocityJ, gyroBias, accelBias, gravity},
                          kInertialFactorLabel);
}

WindowFactor WindowFactor::imuPose(std::shared_ptr<const slam::ImuPreintegration> record,
                                   const Pose3d& imuFromColor, double weight,
                                   const slam::FrameId& frameI, const slam::FrameId& frameJ,
                                   double* poseI, double* velocityI, double* poseJ,
                                   double* gyroBias, double* accelBias, double* gravity,
                                   bool weightedMode)
{
    // Six blocks, with no velocity for frame J; the list passed to inertialRecord below must keep
    // the order of InertialPoseFunctor::operator().
    requireBlocks("inertial pose factor", {poseI, velocityI, poseJ, gyroBias, accelBias, gravity});
    auto functor = std::make_unique<slam::InertialPoseFunctor>(
        std::move(record), weight, weightedMode, toQuaternionTranslation(imuFromColor));
    return inertialRecord(std::move(functor), frameI, frameJ,
                          {poseI, velocityI, poseJ, gyroBias, accelBias, gravity},
                          kInertialPoseFactorLabel);
}

WindowFactor WindowFactor::imuPreintegrationScaled(
    std::shared_ptr<const slam::ImuPreintegration> record, const Pose3d& imuFromColor,
    double weight, const slam::FrameId& frameI, const slam::FrameId& frameJ, double* poseI,
    double* velocityI, double* poseJ, double* velocityJ, double* scale, double* gyroBias,
    double* accelBias, double* gravity)
{
    requireBlocks("scaled inertial factor",
                  {poseI, velocityI, poseJ, velocityJ, scale, gyroBias, accelBias, gravity});
    // The weighted mode is fixed to true here, whereas the other inertial builders leave it to the
    // caller. The scale is a parameter block of its own, placed between the end velocity and the
    // gyroscope bias.
    auto functor = std::make_unique<slam::ScaledInertialFunctor>(
        std::move(record), weight, true, toQuaternionTranslation(imuFromColor));
    return inertialRecord(
        std::move(functor), frameI, frameJ,
        {poseI, velocityI, poseJ, velocityJ, scale, gyroBias, accelBias, gravity},
        formatString(kScaledInertialFactorLabel, weight));
}

WindowFactor WindowFactor::imuRotation(std::shared_ptr<const slam::ImuPreintegration> record,
                                       const Pose3d& imuFromColor, double weight,
                                       const slam::FrameId& frameI, const slam::FrameId& frameJ,
                                       double* poseI, double* poseJ, double* gyroBias,
                                       bool weightedMode)
{
    // Both poses go in as full 7-value blocks although only their relative rotation is used,
    // because the functor is declared with sizes 7, 7 and 3.
    requireBlocks("inertial rotation factor", {poseI, poseJ, gyroBias});
    auto functor = std::make_unique<slam::InertialRotationFunctor>(
        std::move(record), weight, weightedMode, toQuaternionTranslation(imuFromColor));
    return inertialRecord(std::move(functor), frameI, frameJ, {poseI, poseJ, gyroBias},
                          kInertialRotationFactorLabel);
}

WindowFactor WindowFactor::normPrior(double mean, double sigma, const slam::FrameId& frame,
                                     double* block)
{
    requireBlocks("norm prior", {block});
    slam::NormPriorFunctor functor;
    functor.mean = mean;
    // A sigma of 0.5 gives 2. A sigma of 0 gives infinity, so the check below fails and the record
    // comes back without a cost. An infinite sigma gives 0, which is finite and passes.
    functor.inverseSigma = 1.0 / sigma;
    const bool ok = std::isfinite(functor.mean) && std::isfinite(functor.inverseSigma);
    // The cost is made only when the constants are finite; the label is formatted either way and
    // so still shows the rejected values.
    return priorRecord(ok ? slam::NormPriorFunctor::makeCostFunction(functor) : nullptr, ok, frame,
                       slam::FrameId{}, {block},
                       formatString(kNormPriorFactorLabel, mean, sigma));
}

WindowFactor WindowFactor::diagonalPrior(const Eigen::Vector3d& mean,
                                         const Eigen::Vector3d& sigmas,
                                         const slam::FrameId& frame, double* block)
{
    requireBlocks("diagonal prior", {block});
    slam::DiagonalPriorFunctor functor;
    functor.mean = mean;
    // Inverted value by value: sigmas (0.1, 0.2, 0.5) become (10, 5, 2). A single zero among them
    // makes one entry infinite and drops the prior for all three values.
    functor.inverseSigma = sigmas.cwiseInverse();
    const bool ok = functor.mean.allFinite() && functor.inverseSigma.allFinite();
    return priorRecord(ok ? slam::DiagonalPriorFunctor::makeCostFunction(functor) : nullptr, ok,
                       frame, slam::FrameId{}, {block},
                       formatString(kDiagonalPriorFactorLabel, mean[0], mean[1], mean[2],
                                    sigmas[0], sigmas[1], sigmas[2]));
}

// The one prior here that spans two frames, so it fills otherFrameId too. Frame A goes with block
// A and frame B with block B; both pairs must be given in the same order.
WindowFactor WindowFactor::deltaPrior(const Eigen::Vector3d& mean, const Eigen::Vector3d& sigmas,
                                      const slam::FrameId& frameA, const slam::FrameId& frameB,
                                      double* blockA, double* blockB)
{
    requireBlocks("change prior", {blockA, blockB});
    slam::DeltaPriorFunctor functor;
    functor.mean = mean;
    functor.inverseSigma = sigmas.cwiseInverse();
    const bool ok = functor.mean.allFinite() && functor.inverseSigma.allFinite();
    return priorRecord(ok ? slam::DeltaPriorFunctor::makeCostFunction(functor) : nullptr, ok,
                       frameA, frameB, {blockA, blockB},
                       formatString(kDeltaPriorFactorLabel, mean[0], mean[1], mean[2], sigmas[0],
                                    sigmas[1], sigmas[2]));
}

WindowFactor WindowFactor::vector3CovariancePrior(const Eigen::Vector3d& mean,
                                                  const Eigen::Matrix3d& covariance,
                                                  const slam::FrameId& frame, double* block)
{
    requireBlocks("covariance prior", {block});
    slam::Vector3CovariancePriorFunctor functor;
    functor.mean = mean;
    // The finiteness test comes after the inversion and reads its result, so a covariance whose
    // inverse square root comes out as NaN or infinity is caught as well as a bad mean.
    inverseSqrt3x3(covariance, functor.sqrtInformation);
    const bool ok = functor.mean.allFinite() && functor.sqrtInformation.allFinite();
    // Used for the label only. A variance of 0.04 is shown as sigma 0.2; the off-diagonal terms
    // act through sqrtInformation but do not appear in the text.
    const Eigen::Vector3d sigmas = covariance.diagonal().cwiseSqrt();
    return priorRecord(
        ok ? slam::Vector3CovariancePriorFunctor::makeCostFunction(functor) : nullptr, ok, frame,
        slam::FrameId{}, {block},
        formatString(kCovariancePriorFactorLabel, mean[0], mean[1], mean[2], sigmas[0], sigmas[1],
                     sigmas[2]));
}

WindowFactor WindowFactor::pairCovariancePrior(const Eigen::Vector3d& meanA,
                                               const Eigen::Vector3d& meanB,
                                               const Eigen::Matrix<double, 6, 6>& covariance,
                                               const slam::FrameId& frame, double* blockA,
                                               double* blockB)
{
    requireBlocks("joint covariance prior", {blockA, blockB});
    slam::PairCovariancePriorFunctor functor;
    functor.meanA = meanA;
    functor.meanB = meanB;
    // One 6x6 matrix covers both blocks, so the correlation between them is kept; two separate
    // three-value priors would lose it. Both blocks belong to the same frame.
    inverseSqrt6x6(covariance, functor.sqrtInformation);
    const bool ok = functor.meanA.allFinite() && functor.meanB.allFinite() &&
                    functor.sqrtInformation.allFinite();
    return priorRecord(ok ? slam::PairCovariancePriorFunctor::makeCostFunction(functor) : nullptr,
                       ok, frame, slam::FrameId{}, {blockA, blockB},
                       kPairCovariancePriorFactorLabel);
}

WindowFactor WindowFactor::dynamicPriorA(const std::vector<MarginalStateMean>& states,
                                         const MarginalCovariance& covariance,
                                         const std::vector<slam::InertialStateBlocks>& stateBlocks)
{
    // Must run first: it throws on an empty state list or on a count that does not match, before
    // the functor is built and before states.front() is read. The flags come from the covariance,
    // so the block list follows the same selection as the matrix.
    std::vector<double*> blocks =
        denseBlocks("state covariance prior", covariance.includePose, covariance.includeGravity,
                    states.size(), stateBlocks);
    auto functor = std::make_unique<slam::CovariancePriorFunctor>(states, covariance);
    // Read from the functor and not from the arguments, so the matrix derived in its constructor
    // is tested too. It has to be settled before the functor is moved into the cost function
    // below; when it is false the functor is simply destroyed on return.
    const bool ok = finiteMeans(*functor) && functor->sqrtInformation.allFinite();
    return denseRecord(ok ? slam::CovariancePriorFunctor::makeCostFunction(std::move(functor))
                          : nullptr,
                       ok, states.front().frame, std::move(blocks),
                       kStateCovariancePriorFactorLabel);
}

WindowFactor WindowFactor::dynamicPriorB(const std::vector<MarginalStateMean>& states,
                                         const WindowMatrix& am, const WindowMatrix& bm,
                                         const std::vector<slam::InertialStateBlocks>& stateBlocks)
{
    // Pose and gravity are always included here, so each state brings five blocks: two states give
    // 10 pointers, and none of them may be null.
    std::vector<double*> blocks =
        denseBlocks("marginalisation prior", true, true, states.size(), stateBlocks);
    auto functor = std::make_unique<slam::MarginalizationPriorFunctor>(states, am, bm);
    // Both matrices and the means must be finite, since a single NaN in them would spread into the
    // residuals of every solve that uses this prior.
    const bool ok = finiteMeans(*functor) && functor->am.allFinite() && functor->bm.allFinite();
    // The record carries the frame of the first state only, however many states the prior covers.
    return denseRecord(ok ? slam::MarginalizationPriorFunctor::makeCostFunction(std::move(functor))
                          : nullptr,
                       ok, states.front().frame, std::move(blocks),
                       kMarginalizationPriorFactorLabel);
}

} // namespace bv
