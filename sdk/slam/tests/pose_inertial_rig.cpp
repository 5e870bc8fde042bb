#include "pose_inertial_rig.h"

// The bodies of the fixture in pose_inertial_rig.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

std::unique_ptr<pose_scene::InertialScene> pose_scene::makeInertialScene(int imuMode)
{
    auto s = std::make_unique<InertialScene>();
    SceneSettings settings;
    settings.points = 16;
    settings.lines = 0;
    settings.outlierShare = 0.0;
    settings.pixelNoise = 1.0; // most points stay inside the 2.45 px inlier gate
    s->scene = makeScene(settings);
    bv::slam::FramePoseOptimizer& o = s->scene->optimizer;
    o.config.estimatedImuBiases = imuMode;

    const Eigen::Matrix3d imuRotation =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, 0.5, -0.2).normalized()).toRotationMatrix();
    s->state.imuFromColor = poseFrom(imuRotation, Eigen::Vector3d(0.02, -0.01, 0.03));

    const Pose3d endPose = s->scene->truePose;
    const Eigen::Vector3d endPosition = translationOf(endPose);
    const Eigen::Matrix3d startRotation =
        rotationOf(endPose) *
        Eigen::AngleAxisd(-0.05, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
    s->startPose = poseFrom(startRotation, endPosition - Eigen::Vector3d(0.05, 0.02, -0.04));

    // World-from-IMU at both ends; the IMU moves with the camera.
    const Pose3d colorFromImu = s->state.imuFromColor.inversed();
    const Pose3d imuStart = s->startPose * colorFromImu;
    const Pose3d imuEnd = endPose * colorFromImu;
    const double dt = kImuInterval;
    const Eigen::Vector3d p0 = translationOf(imuStart), p1 = translationOf(imuEnd);
    const Eigen::Matrix3d r0 = rotationOf(imuStart), r1 = rotationOf(imuEnd);
    // The start velocity is chosen; the end velocity follows from a constant acceleration.
    const Eigen::Vector3d acceleration =
        2.0 * (p1 - p0 - s->startVelocity * dt) / (dt * dt);
    s->endVelocity = s->startVelocity + acceleration * dt;

    bv::slam::ImuPreintegration& imu = s->live.preintegration;
    const Eigen::Quaterniond dq(r0.transpose() * r1);
    imu.deltaRotation = {dq.x(), dq.y(), dq.z(), dq.w()};
    const Eigen::Vector3d dv = r0.transpose() * (s->endVelocity - s->startVelocity - s->gravity * dt);
    const Eigen::Vector3d dp =
        r0.transpose() * (p1 - p0 - s->startVelocity * dt - 0.5 * s->gravity * dt * dt);
    imu.deltaVelocity = {dv.x(), dv.y(), dv.z()};
    imu.deltaPosition = {dp.x(), dp.y(), dp.z()};
    imu.startTime = 1.0;
    imu.endTime = 1.0 + dt;
    imu.valid = 1;
    imu.rotationSqrtInformation1.fill(0.0);
    imu.sqrtInformation1.fill(0.0);
    for (int i = 0; i < 3; ++i)
        imu.rotationSqrtInformation1[4 * i] = kRotationSqrtInfo;
    for (int i = 0; i < 9; ++i)
        imu.sqrtInformation1[10 * i] = kIncrementSqrtInfo;
    s->live.startPose = s->startPose;

    o.liveImu = &s->live;
    o.inertialState = &s->state;
    o.gravity = s->gravity;
    // The optimiser's velocity guesses start away from the truth.
    o.startVelocity = s->startVelocity + Eigen::Vector3d(0.05, -0.03, 0.02);
    o.endVelocity = s->endVelocity + Eigen::Vector3d(-0.04, 0.02, 0.05);
    return s;
}

