#pragma once

// The inertial factors of the sliding window: Ceres automatic-differentiation functors that tie
// the states of two consecutive frames i and j to the IMU motion pre-integrated between them (an
// ImuPreintegration record), after correcting that motion to first order for the difference
// between the current bias estimates and the biases it was integrated with.
//
// Parameter blocks (plain double arrays owned by the window; the functors only read them):
// pose 7 (quaternion x, y, z, w, then translation: the Se3Pose layout, world into colour-camera
// coordinates), velocity 3 (IMU body, world frame, m/s), gyroscope bias 3 (rad/s), accelerometer
// bias 3 (m/s²), gravity 3 (world frame, m/s²), scale 1. Errors are ordered rotation, position,
// velocity, like the record's square-root informations.
//
// | functor                 | residuals | blocks                               | Jet size |
// | InertialFunctor         | 9         | pose i, v i, pose j, v j, bg, ba, g  | 29       |
// | ScaledInertialFunctor   | 9         | pose i, v i, pose j, v j, s, bg, ba, g | 30     |
// | InertialPoseFunctor     | 6         | pose i, v i, pose j, bg, ba, g       | 26       |
// | InertialRotationFunctor | 3         | pose i, pose j, bg                   | 17       |
//
// The call operators are compiled in each functor's own source file, for double and for its
// Jet size; makeCostFunction wraps a functor into its ceres::AutoDiffCostFunction there too, so
// that this header stays free of the Ceres headers. Functors are immutable after construction;
// concurrent evaluations are safe while the shared record is left unchanged. They check none of
// their inputs: NaN in the record (one integrated without covariances has NaN square-root
// informations), in the weight or in a block gives NaN residuals.

#include "slam/geometry/Se3Pose.h"
#include "slam/records/ImuPreintegration.h"

#include <Eigen/Core>

#include <memory>

namespace ceres {
class CostFunction;
}

namespace bv {
namespace slam {

// Base of the four inertial functors: their residuals as doubles, without Ceres.
class InertialFunctorBase
{
public:
    virtual ~InertialFunctorBase() = default;

    // The functor's residuals at the given block values. The arguments carry every block any
    // inertial functor reads; each functor reads only its own (the others may be null) and
    // documents its row count.
    virtual Eigen::VectorXd evaluateResiduals(const double* poseI, const double* velocityI,
                                              const double* poseJ, const double* velocityJ,
                                              double scale, const double* gyroBias,
                                              const double* accelBias,
                                              const double* gravity) const = 0;
};

// The members every inertial functor carries.
class InertialFunctorMembers : public InertialFunctorBase
{
public:
    // Throws std::invalid_argument when preintegration is null.
    InertialFunctorMembers(std::shared_ptr<const ImuPreintegration> preintegration, double weight,
                           bool weightedMode, const Se3Pose<double>& imuFromColor);

    // True: weight · the first square-root information; false: the second, without the weight.
    const bool weightedMode;
    // Maps colour-camera into IMU coordinates. Every evaluation uses a copy with its quaternion
    // divided by the norm.
    const Se3Pose<double> imuFromColor;
    // The IMU motion from frame i to frame j, shared with the window; read only.
    const std::shared_ptr<const ImuPreintegration> preintegration;
    const double weight;
};

// The full constraint: rotation, position and velocity errors, 9 residuals.
class InertialFunctor : public InertialFunctorMembers
{
public:
    static constexpr int kResiduals = 9;

    explicit InertialFunctor(std::shared_ptr<const ImuPreintegration> preintegration,
                             double weight = 1.0, bool weightedMode = true,
                             const Se3Pose<double>& imuFromColor = Se3Pose<double>::identity());

    // ceres::AutoDiffCostFunction<InertialFunctor, 9, 7, 3, 7, 3, 3, 3, 3>, owning the functor.
    static std::shared_ptr<ceres::CostFunction>
    makeCostFunction(std::unique_ptr<InertialFunctor> functor);

    template <typename T>
    bool operator()(const T* poseI, const T* velocityI, const T* poseJ, const T* velocityJ,
                    const T* gyroBias, const T* accelBias, const T* gravity,
                    T* residuals) const;

    // 9 values; the scale is ignored.
    Eigen::VectorXd evaluateResiduals(const double* poseI, const double* velocityI,
                                      const double* poseJ, const double* velocityJ, double scale,
                                      const double* gyroBias, const double* accelBias,
                                      const double* gravity) const override;
};

// The full constraint for a map whose metric scale is still estimated: the pose translations and
// the velocities are multiplied by the scale block before the comparison (gravity, biases and
// increments stay metric). Always weighted with weight · the first square-root information;
// weightedMode is not read. At scale 1 it equals InertialFunctor in weighted mode.
class ScaledInertialFunctor : public InertialFunctorMembers
{
public:
    static constexpr int kResiduals = 9;

    explicit ScaledInertialFunctor(
        std::shared_ptr<const ImuPreintegration> preintegration, double weight = 1.0,
        bool weightedMode = true,
        const Se3Pose<double>& imuFromColor = Se3Pose<double>::identity());

    // ceres::AutoDiffCostFunction<ScaledInertialFunctor, 9, 7, 3, 7, 3, 1, 3, 3, 3>.
    static std::shared_ptr<ceres::CostFunction>
    makeCostFunction(std::unique_ptr<ScaledInertialFunctor> functor);

    template <typename T>
    bool operator()(const T* poseI, const T* velocityI, const T* poseJ, const T* velocityJ,
                    const T* scale, const T* gyroBias, const T* accelBias, const T* gravity,
                    T* residuals) const;

    // 9 values; every argument is read.
    Eigen::VectorXd evaluateResiduals(const double* poseI, const double* velocityI,
                                      const double* poseJ, const double* velocityJ, double scale,
                                      const double* gyroBias, const double* accelBias,
                                      const double* gravity) const override;
};

// Rotation and position errors only, for long intervals: frame j's velocity is left free.
// Weighted with the leading 6x6 block of the chosen square-root information, so it equals rows
// 0-5 of InertialFunctor only where that functor's velocity error is zero.
class InertialPoseFunctor : public InertialFunctorMembers
{
public:
    static constexpr int kResiduals = 6;

    explicit InertialPoseFunctor(
        std::shared_ptr<const ImuPreintegration> preintegration, double weight = 1.0,
        bool weightedMode = true,
        const Se3Pose<double>& imuFromColor = Se3Pose<double>::identity());

    // ceres::AutoDiffCostFunction<InertialPoseFunctor, 6, 7, 3, 7, 3, 3, 3>.
    static std::shared_ptr<ceres::CostFunction>
    makeCostFunction(std::unique_ptr<InertialPoseFunctor> functor);

    template <typename T>
    bool operator()(const T* poseI, const T* velocityI, const T* poseJ, const T* gyroBias,
                    const T* accelBias, const T* gravity, T* residuals) const;

    // 6 values; frame j's velocity and the scale are ignored.
    Eigen::VectorXd evaluateResiduals(const double* poseI, const double* velocityI,
                                      const double* poseJ, const double* velocityJ, double scale,
                                      const double* gyroBias, const double* accelBias,
                                      const double* gravity) const override;
};

// The gyroscope-only constraint: the rotation error, weighted with the inverse square root of
// the rotation block of the chosen covariance (K1 or K2 of the record), which differs from the
// top-left block of the 9x9 square-root information when rotation is correlated with position
// or velocity.
class InertialRotationFunctor : public InertialFunctorMembers
{
public:
    static constexpr int kResiduals = 3;

    explicit InertialRotationFunctor(
        std::shared_ptr<const ImuPreintegration> preintegration, double weight = 1.0,
        bool weightedMode = true,
        const Se3Pose<double>& imuFromColor = Se3Pose<double>::identity());

    // ceres::AutoDiffCostFunction<InertialRotationFunctor, 3, 7, 7, 3>.
    static std::shared_ptr<ceres::CostFunction>
    makeCostFunction(std::unique_ptr<InertialRotationFunctor> functor);

    template <typename T>
    bool operator()(const T* poseI, const T* poseJ, const T* gyroBias, T* residuals) const;

    // 9 values: the 3 residuals, then 6 zeros. Only the two poses and the gyroscope bias are read.
    Eigen::VectorXd evaluateResiduals(const double* poseI, const double* velocityI,
                                      const double* poseJ, const double* velocityJ, double scale,
                                      const double* gyroBias, const double* accelBias,
                                      const double* gravity) const override;
};

} // namespace slam
} // namespace bv
