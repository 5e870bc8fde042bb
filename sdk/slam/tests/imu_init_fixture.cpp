/*
 * Builds initialisation intervals from the generator's analytic motion, so that a solver's error
 * is not mixed with integration error. For each interval it takes the true increments, removes the
 * effect the biases would have through chosen Jacobians, and stores both. A solver that applies
 * the Jacobians to the right biases gets the truth back.
 */
#include "imu_init_fixture.h"

// The bodies of the fixture in imu_init_fixture.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

std::vector<bv::slam::ImuInitInterval> imuinit::exactIntervals(const kvtest::VisualInertialGenerator& g,
                                                              double t0, double length, int count,
                                                              const IntervalRecipe& recipe)
{
    std::vector<ImuInitInterval> out;
    Eigen::Matrix3d jr = Eigen::Matrix3d::Zero(), jv = jr, jp = jr, jva = jr, jpa = jr;
    for (int k = 0; k < count; ++k) {
        const double ta = t0 + k * length;
        const double tb = ta + length;
        // Otherwise these Jacobians stay zero and a gyroscope bias has no effect on the
        // increments.
        if (recipe.randomJacobians || !recipe.gyroBiasOffset.isZero()) {
            jr = 0.1 * Eigen::Matrix3d::Random();
            jv = 0.1 * Eigen::Matrix3d::Random();
            jp = 0.1 * Eigen::Matrix3d::Random();
        }
        // Near the values for an unturned sensor: at 0.4 s, -0.4 and -0.08 on the diagonals. The
        // small random part fills the other entries.
        jva = -length * Eigen::Matrix3d::Identity() + 0.01 * Eigen::Matrix3d::Random();
        jpa = -0.5 * length * length * Eigen::Matrix3d::Identity() + 0.001 * Eigen::Matrix3d::Random();
        Eigen::Matrix3d dr;
        Eigen::Vector3d dv, dp;
        g.truthIncrement(ta, tb, dr, dv, dp);
        const Eigen::Vector3d& d = recipe.gyroBiasOffset;
        Eigen::Quaterniond correction;
        bv::quaternionExpMap(correction, Eigen::Vector3d(jr * d));
        // Multiplying by the inverse on the right means that stored * correction gives dr again;
        // the order matters, as rotations do not commute.
        const Eigen::Quaterniond stored = Eigen::Quaterniond(dr) * correction.inverse();
        // The stored increments lack the accelerometer bias's effect and the gyroscope offset's.
        dv -= jv * d + jva * recipe.accelBias;
        dp -= jp * d + jpa * recipe.accelBias;

        ImuInitInterval interval;
        bv::slam::ImuPreintegration& p = interval.preintegration;
        p.deltaRotation = {stored.x(), stored.y(), stored.z(), stored.w()};
        p.deltaVelocity = valuesOf(dv);
        p.deltaPosition = valuesOf(dp);
        p.startTime = ta;
        p.endTime = tb;
        p.valid = 1;
        storeMatrix(jr, p.jRotationGyroBias);
        storeMatrix(jv, p.jVelocityGyroBias);
        storeMatrix(jp, p.jPositionGyroBias);
        storeMatrix(jva, p.jVelocityAccelBias);
        storeMatrix(jpa, p.jPositionAccelBias);
        p.gyroBias = valuesOf(recipe.integrationGyroBias);
        p.accelBias = {0.0, 0.0, 0.0};
        // Only positions take the map's scale. The increments stay metric, and this mismatch is
        // what reveals the scale.
        interval.startPose = poseOf(g.imuRotationAt(ta), recipe.mapScale * g.imuPositionAt(ta));
        interval.endPose = poseOf(g.imuRotationAt(tb), recipe.mapScale * g.imuPositionAt(tb));
        interval.startTime = ta;
        interval.endTime = tb;
        out.push_back(interval);
    }
    return out;
}
