#pragma once

// Shared pieces of the inertial-factor tests: the four functors behind one kind switch, the
// blocks of a frame pair, pre-integration records with random increments, Jacobians and coupled
// covariances, and an independent reference of the errors written with Eigen's isometries and
// angle-axis conversions (not with the pose operations the functors use).

#include "slam/inertial/ImuPreintegrator.h"
#include "slam/inertial/InertialFunctors.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <ceres/cost_function.h>

#include <memory>
#include <random>
#include <vector>

namespace inertial_rig {

using bv::Se3Pose;
using bv::slam::ImuPreintegration;
using bv::slam::InertialFunctorBase;

using Vector9 = Eigen::Matrix<double, 9, 1>;

enum class FactorKind { Full, Scaled, Pose, Rotation };
constexpr FactorKind kAllKinds[] = {FactorKind::Full, FactorKind::Scaled, FactorKind::Pose,
                                    FactorKind::Rotation};

const char* kindName(FactorKind kind);

// The residual count of the cost function (the rotation factor reports 9 values through
// evaluateResiduals, its last 6 zero).
int residualCount(FactorKind kind);

// Every block a frame pair can have.
struct PairBlocks {
    double poseI[7];
    double velocityI[3];
    double poseJ[7];
    double velocityJ[3];
    double scale[1];
    double gyroBias[3];
    double accelBias[3];
    double gravity[3];
};

struct FunctorSetup {
    std::shared_ptr<ImuPreintegration> record;
    double weight = 1.0;
    bool weightedMode = true;
    Se3Pose<double> imuFromColor = Se3Pose<double>::identity();
};

template <typename Functor>
std::unique_ptr<Functor> makeTyped(const FunctorSetup& s)
{
    return std::make_unique<Functor>(s.record, s.weight, s.weightedMode, s.imuFromColor);
}

std::unique_ptr<InertialFunctorBase> makeFunctor(FactorKind kind, const FunctorSetup& s);

std::shared_ptr<ceres::CostFunction> makeCostFunction(FactorKind kind,
                                                      const FunctorSetup& s);

// The blocks of a factor kind, in its parameter order.
std::vector<double*> blocksOf(FactorKind kind, PairBlocks& b);

inline Eigen::VectorXd evaluate(const InertialFunctorBase& functor, const PairBlocks& b)
{
    return functor.evaluateResiduals(b.poseI, b.velocityI, b.poseJ, b.velocityJ, b.scale[0],
                                     b.gyroBias, b.accelBias, b.gravity);
}

// --- Independent reference -----------------------------------------------------------------

inline Eigen::Quaterniond quaternionOf(const double* xyzw)
{
    return Eigen::Quaterniond(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);
}

inline Eigen::Isometry3d isometryOf(const double* block, double translationScale = 1.0)
{
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    out.linear() = quaternionOf(block).normalized().toRotationMatrix();
    out.translation() = translationScale * Eigen::Vector3d(block[4], block[5], block[6]);
    return out;
}

void storeBlock(const Eigen::Isometry3d& pose, double* block);

inline Eigen::Quaterniond expOf(const Eigen::Vector3d& v)
{
    const double angle = v.norm();
    if (angle == 0.0)
        return Eigen::Quaterniond::Identity();
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, v / angle));
}

inline Eigen::Vector3d logOf(const Eigen::Quaterniond& q)
{
    const Eigen::AngleAxisd aa(q);
    return aa.angle() * aa.axis();
}

inline Eigen::Map<const Eigen::Matrix3d> matrix3(const bv::slam::Matrix3Values& m)
{
    return Eigen::Map<const Eigen::Matrix3d>(m.data());
}

// [rR; rp; rv] before weighting; scaled multiplies the pose translations and the velocities by
// the scale block.
Vector9 referenceErrors(const ImuPreintegration& r, const Se3Pose<double>& imuFromColor,
                        const PairBlocks& b, bool scaled);

// What each functor makes of the errors: its weighting matrix and weight.
Eigen::VectorXd referenceResiduals(FactorKind kind, const FunctorSetup& s,
                                   const Vector9& e);

// --- Random records and states -------------------------------------------------------------

inline double uniform(std::mt19937& rng, double range)
{
    return std::uniform_real_distribution<double>(-range, range)(rng);
}

inline Eigen::Vector3d randomVector(std::mt19937& rng, double range)
{
    return Eigen::Vector3d(uniform(rng, range), uniform(rng, range), uniform(rng, range));
}

inline Eigen::Quaterniond randomRotation(std::mt19937& rng, double maxAngle)
{
    const Eigen::Vector3d axis = randomVector(rng, 1.0).normalized();
    return Eigen::Quaterniond(Eigen::AngleAxisd(uniform(rng, maxAngle), axis));
}

inline void fillRandom(std::mt19937& rng, bv::slam::Matrix3Values& m, double range)
{
    for (double& v : m)
        v = uniform(rng, range);
}

// A record of a 0.3 s interval with random increments, linearisation biases and Jacobians, and
// covariances that couple rotation, position and velocity, with their square-root informations.
std::shared_ptr<ImuPreintegration> randomRecord(std::mt19937& rng);

// A random unit pose block (rotation of any angle, translation within ±range).
inline void randomPose(std::mt19937& rng, double range, double* block)
{
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = randomRotation(rng, 3.0).toRotationMatrix();
    pose.translation() = randomVector(rng, range);
    storeBlock(pose, block);
}

// Pose j whose relative rotation undoes the record's increment (a zero rotation error at the
// linearisation biases), then turned by a random rotation of up to maxAngle: keeps the rotation
// error well inside (−π, π).
void poseJNearIncrement(std::mt19937& rng, const ImuPreintegration& r,
                        const Se3Pose<double>& imuFromColor, const double* poseI,
                        double maxAngle, double* poseJ);

// Random blocks around a record: biases near its linearisation point, gravity near 9.81 m/s².
PairBlocks randomBlocks(std::mt19937& rng, const ImuPreintegration& r,
                        const Se3Pose<double>& imuFromColor);

// An extrinsic with a rotation and a translation, unit quaternion.
Se3Pose<double> sampleExtrinsic();

} // namespace inertial_rig
