/*
 * Gives the inertial-factor tests two routes to the same residuals: makeFunctor and
 * makeCostFunction build the functors under test, while referenceErrors and then
 * referenceResiduals work out the expected values with Eigen's geometry. Inputs come from
 * randomRecord and then randomBlocks, which needs that record to place pose j and the biases near
 * it. Each draw advances the caller's generator, so the order of the draws fixes the values a seed
 * yields.
 */
#include "inertial_factor_rig.h"

// The bodies of the fixture in inertial_factor_rig.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

const char* inertial_rig::kindName(FactorKind kind)
{
    switch (kind) {
    case FactorKind::Full: return "InertialFunctor";
    case FactorKind::Scaled: return "ScaledInertialFunctor";
    case FactorKind::Pose: return "InertialPoseFunctor";
    case FactorKind::Rotation: return "InertialRotationFunctor";
    }
    return "?";
}

int inertial_rig::residualCount(FactorKind kind)
{
    // Errors are ordered rotation, position, velocity, three values each: the pose kind keeps the
    // first two groups, 3 + 3 = 6, and the rotation kind just the first.
    switch (kind) {
    case FactorKind::Pose: return 6;
    case FactorKind::Rotation: return 3;
    default: return 9;
    }
}

std::unique_ptr<bv::slam::InertialFunctorBase> inertial_rig::makeFunctor(FactorKind kind,
                                                                         const FunctorSetup& s)
{
    switch (kind) {
    case FactorKind::Full: return makeTyped<bv::slam::InertialFunctor>(s);
    case FactorKind::Scaled: return makeTyped<bv::slam::ScaledInertialFunctor>(s);
    case FactorKind::Pose: return makeTyped<bv::slam::InertialPoseFunctor>(s);
    case FactorKind::Rotation: return makeTyped<bv::slam::InertialRotationFunctor>(s);
    }
    return nullptr;
}

std::shared_ptr<ceres::CostFunction> inertial_rig::makeCostFunction(FactorKind kind,
                                                                    const FunctorSetup& s)
{
    using namespace bv::slam;
    switch (kind) {
    case FactorKind::Full:
        return InertialFunctor::makeCostFunction(makeTyped<InertialFunctor>(s));
    case FactorKind::Scaled:
        return ScaledInertialFunctor::makeCostFunction(makeTyped<ScaledInertialFunctor>(s));
    case FactorKind::Pose:
        return InertialPoseFunctor::makeCostFunction(makeTyped<InertialPoseFunctor>(s));
    case FactorKind::Rotation:
        return InertialRotationFunctor::makeCostFunction(makeTyped<InertialRotationFunctor>(s));
    }
    return nullptr;
}

// The pointers lead into b itself, so b must outlive the list, and a write through a pointer
// changes what evaluate reads from b.
std::vector<double*> inertial_rig::blocksOf(FactorKind kind, PairBlocks& b)
{
    switch (kind) {
    case FactorKind::Full:
        return {b.poseI, b.velocityI, b.poseJ, b.velocityJ, b.gyroBias, b.accelBias, b.gravity};
    case FactorKind::Scaled:
        return {b.poseI,    b.velocityI, b.poseJ,     b.velocityJ,
                b.scale,    b.gyroBias,  b.accelBias, b.gravity};
    case FactorKind::Pose:
        return {b.poseI, b.velocityI, b.poseJ, b.gyroBias, b.accelBias, b.gravity};
    case FactorKind::Rotation: return {b.poseI, b.poseJ, b.gyroBias};
    }
    return {};
}

void inertial_rig::storeBlock(const Eigen::Isometry3d& pose, double* block)
{
    const Eigen::Quaterniond q(pose.linear());
    block[0] = q.x();
    block[1] = q.y();
    block[2] = q.z();
    block[3] = q.w();
    for (int i = 0; i < 3; ++i)
        block[4 + i] = pose.translation()[i];
}

inertial_rig::Vector9 inertial_rig::referenceErrors(const ImuPreintegration& r,
                                                    const Se3Pose<double>& imuFromColor,
                                                    const PairBlocks& b, bool scaled)
{
    const double s = scaled ? b.scale[0] : 1.0;
    const Eigen::Isometry3d extrinsic = isometryOf(imuFromColor.values);
    // The scale multiplies the pose's translation before the extrinsic is applied; scaling the
    // product instead would stretch the extrinsic's own offset as well.
    const Eigen::Isometry3d ai = extrinsic * isometryOf(b.poseI, s);
    const Eigen::Isometry3d aj = extrinsic * isometryOf(b.poseJ, s);
    const Eigen::Vector3d pi = ai.inverse().translation();
    const Eigen::Vector3d pj = aj.inverse().translation();
    // The turn from IMU frame i to IMU frame j. It cancels deltaRotation when the pair matches the
    // record, and the logarithm below is then zero.
    const Eigen::Quaterniond qc((aj * ai.inverse()).linear());
    const Eigen::Vector3d dbg = Eigen::Vector3d(b.gyroBias) - Eigen::Vector3d(r.gyroBias.data());
    const Eigen::Vector3d dba =
        Eigen::Vector3d(b.accelBias) - Eigen::Vector3d(r.accelBias.data());
    // Bias changes enter to first order through the record's Jacobians, without integrating again.
    // At the record's own biases dbg and dba are zero and the raw increments remain.
    const Eigen::Quaterniond corrected =
        quaternionOf(r.deltaRotation.data()) * expOf(matrix3(r.jRotationGyroBias) * dbg);
    const Eigen::Vector3d dp = Eigen::Vector3d(r.deltaPosition.data()) +
                               matrix3(r.jPositionGyroBias) * dbg +
                               matrix3(r.jPositionAccelBias) * dba;
    const Eigen::Vector3d dv = Eigen::Vector3d(r.deltaVelocity.data()) +
                               matrix3(r.jVelocityGyroBias) * dbg +
                               matrix3(r.jVelocityAccelBias) * dba;
    const double dt = r.endTime - r.startTime;
    const Eigen::Vector3d vi = s * Eigen::Vector3d(b.velocityI);
    const Eigen::Vector3d vj = s * Eigen::Vector3d(b.velocityJ);
    const Eigen::Vector3d g(b.gravity);
    Vector9 e;
    e.segment<3>(0) = logOf(qc * corrected);
    // Gravity is the acceleration of free fall in the world frame and takes no scale. With 9.81
    // and dt = 0.3 it accounts for 0.5 · 9.81 · 0.09 ≈ 0.44 m of position and 2.94 m/s of
    // velocity.
    e.segment<3>(3) = ai.linear() * (pj - pi - vi * dt - 0.5 * g * dt * dt) - dp;
    e.segment<3>(6) = ai.linear() * (vj - vi - g * dt) - dv;
    return e;
}

Eigen::VectorXd inertial_rig::referenceResiduals(FactorKind kind, const FunctorSetup& s,
                                                 const Vector9& e)
{
    const ImuPreintegration& r = *s.record;
    // The scaled kind ignores weightedMode. With weight 2 and weightedMode false it still
    // multiplies by 2 and uses sqrtInformation1, whereas the full kind takes weight 1 and
    // sqrtInformation2.
    const bool weighted = kind == FactorKind::Scaled || s.weightedMode;
    const double w = weighted ? s.weight : 1.0;
    const Eigen::Matrix<double, 9, 9> l =
        bv::slam::asMatrix(weighted ? r.sqrtInformation1 : r.sqrtInformation2);
    switch (kind) {
    case FactorKind::Full:
    case FactorKind::Scaled: return w * (l * e);
    case FactorKind::Pose: return w * (l.topLeftCorner<6, 6>() * e.head<6>());
    case FactorKind::Rotation: {
        // The rotation kind has a 3×3 matrix of its own in the record; it is not a corner of l.
        const Eigen::Matrix3d k =
            matrix3(weighted ? r.rotationSqrtInformation1 : r.rotationSqrtInformation2);
        Eigen::VectorXd out = Eigen::VectorXd::Zero(9);
        out.head<3>() = w * (k * e.head<3>());
        return out;
    }
    }
    return {};
}

std::shared_ptr<bv::slam::ImuPreintegration> inertial_rig::randomRecord(std::mt19937& rng)
{
    auto r = std::make_shared<ImuPreintegration>();
    const Eigen::Quaterniond dq = randomRotation(rng, 0.5);
    r->deltaRotation = {dq.x(), dq.y(), dq.z(), dq.w()};
    for (int i = 0; i < 3; ++i) {
        r->deltaVelocity[i] = uniform(rng, 1.0);
        r->deltaPosition[i] = uniform(rng, 0.3);
        r->gyroBias[i] = uniform(rng, 0.05);
        r->accelBias[i] = uniform(rng, 0.2);
    }
    r->startTime = 20.0;
    r->endTime = 20.3;
    for (bv::slam::Matrix3Values* m : {&r->jRotationGyroBias, &r->jVelocityGyroBias,
                                       &r->jPositionGyroBias, &r->jVelocityAccelBias,
                                       &r->jPositionAccelBias})
        fillRandom(rng, *m, 0.5);
    // a · aᵀ is symmetric with no negative eigenvalue, and the 1e-3 on the diagonal lifts them all
    // clear of zero, so the matrix can be inverted. The two covariances are separate draws and
    // differ, so using the wrong one changes the residuals. Both must be filled before the square
    // roots are computed from them.
    for (bv::slam::Matrix9Values* c : {&r->covariance1, &r->covariance2}) {
        Eigen::Matrix<double, 9, 9> a;
        for (int k = 0; k < 81; ++k)
            a.data()[k] = uniform(rng, 0.05);
        bv::slam::asMatrix(*c) = a * a.transpose() + 1e-3 * Eigen::Matrix<double, 9, 9>::Identity();
    }
    bv::slam::computePreintegrationSqrtInformation(*r);
    r->valid = 1;
    return r;
}

void inertial_rig::poseJNearIncrement(std::mt19937& rng, const ImuPreintegration& r,
                                      const Se3Pose<double>& imuFromColor, const double* poseI,
                                      double maxAngle, double* poseJ)
{
    const Eigen::Isometry3d extrinsic = isometryOf(imuFromColor.values);
    const Eigen::Isometry3d ai = extrinsic * isometryOf(poseI);
    Eigen::Isometry3d c = Eigen::Isometry3d::Identity();
    // In referenceErrors (R · dq⁻¹) · dq leaves R, so at the record's biases the error is the
    // random turn alone. With the 0.4 that randomBlocks passes, and a bias correction of at most
    // √3 · 3 · 0.5 · 0.02 ≈ 0.05 rad, the angle stays below about 0.46.
    c.linear() = (randomRotation(rng, maxAngle) * quaternionOf(r.deltaRotation.data()).inverse())
                     .toRotationMatrix();
    c.translation() = randomVector(rng, 0.5);
    // c stands for aj · ai⁻¹, so aj = c · ai, and the inverse extrinsic turns that IMU pose back
    // into the camera pose a block stores.
    storeBlock(extrinsic.inverse() * c * ai, poseJ);
}

inertial_rig::PairBlocks inertial_rig::randomBlocks(std::mt19937& rng, const ImuPreintegration& r,
                                                    const Se3Pose<double>& imuFromColor)
{
    PairBlocks b;
    randomPose(rng, 2.0, b.poseI);
    poseJNearIncrement(rng, r, imuFromColor, b.poseI, 0.4, b.poseJ);
    b.scale[0] = 1.0 + uniform(rng, 0.5);
    for (int i = 0; i < 3; ++i) {
        b.velocityI[i] = uniform(rng, 1.0);
        b.velocityJ[i] = uniform(rng, 1.0);
        b.gyroBias[i] = r.gyroBias[i] + uniform(rng, 0.02);
        b.accelBias[i] = r.accelBias[i] + uniform(rng, 0.1);
        b.gravity[i] = uniform(rng, 0.5);
    }
    b.gravity[1] += 9.81;
    return b;
}

bv::Se3Pose<double> inertial_rig::sampleExtrinsic()
{
    Eigen::Isometry3d e = Eigen::Isometry3d::Identity();
    // AngleAxisd expects a unit axis, hence the normalisation. As the result is not the identity,
    // swapping the order of extrinsic and pose changes the errors.
    e.linear() =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, -1.0, 0.4).normalized()).toRotationMatrix();
    e.translation() = Eigen::Vector3d(0.05, -0.02, 0.01);
    Se3Pose<double> out;
    storeBlock(e, out.values);
    return out;
}

