// The private API's multi-camera IMU extrinsics in the device calibration registry, and the
// lighthouse delta pose of a public matrix.

#include "xr/engine/ImuExtrinsics.h"

#include <kvtest/CalibrationRegistryScope.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(MultiCameraImuExtrinsics, InverseTransformInTheNamedDevicesSlot)
{
    kvtest::CalibrationRegistryScope registry;
    KV::Extrinsics extrinsics;
    // Half a turn about z, then 1 m along x.
    extrinsics.setExtrinsics(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);

    const DeviceCalibrationRecord record =
        PE::multiCameraImuExtrinsicsRecord("Controller", extrinsics, true);
    EXPECT_EQ(record.slot, 6);
    EXPECT_EQ(record.kind, 4);
    EXPECT_TRUE(record.refined);
    EXPECT_TRUE(record.secondPose.hasNaN());
    // The inverse of (R_z(pi), t = (1, 0, 0)) maps (1, 0, 0) to the origin.
    const BVVector3<float> origin = record.firstPose * BVVector3<float>{1.0f, 0.0f, 0.0f};
    EXPECT_NEAR(origin.x, 0.0f, 1e-6f);
    EXPECT_NEAR(origin.y, 0.0f, 1e-6f);

    ASSERT_TRUE(PE::setMultiCameraImuExtrinsics("heron", extrinsics, false));
    DeviceCalibrationRecord stored;
    ASSERT_TRUE(DeviceCalibrationRegistry::instance().extrinsicsForSlot(1, &stored));
    EXPECT_EQ(stored.kind, 4);
    EXPECT_FALSE(stored.firstPose.hasNaN());

    // A valid entry stays; an unknown name reaches no slot.
    KV::Extrinsics other;
    other.setExtrinsics(0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_FALSE(PE::setMultiCameraImuExtrinsics("HERON", other, false));
    ASSERT_TRUE(DeviceCalibrationRegistry::instance().extrinsicsForSlot(1, &stored));
    EXPECT_NEAR(stored.firstPose.m[9], 1.0f, 1e-6f); // R_z(pi)ᵀ·(−1, 0, 0) = (1, 0, 0)
    EXPECT_FALSE(PE::setMultiCameraImuExtrinsics("toaster", other, false));
    EXPECT_FALSE(PE::setMultiCameraImuExtrinsics(nullptr, other, false));

    // Unset extrinsics make no valid entry, so a later one replaces them.
    EXPECT_TRUE(PE::setMultiCameraImuExtrinsics("osprey", KV::Extrinsics(), false));
    EXPECT_TRUE(PE::setMultiCameraImuExtrinsics("osprey", other, false));
}

TEST(LighthouseDeltaPose, RigidPartOfTheMatrix)
{
    const KV::Matrix4 matrix =
        KV::Matrix4::identity().translated(0.5f, -1.0f, 2.0f).rotated(KV::Vector3<float>{0, 0, 1.0f});
    const Pose3d pose = PE::lighthouseDeltaPoseOf(matrix);
    EXPECT_DOUBLE_EQ(pose.m[9], 0.5);
    EXPECT_DOUBLE_EQ(pose.m[10], -1.0);
    EXPECT_DOUBLE_EQ(pose.m[11], 2.0);
    EXPECT_NEAR(pose.m[0], std::cos(1.0), 1e-6);
    EXPECT_NEAR(pose.m[1], std::sin(1.0), 1e-6);
    EXPECT_TRUE(PE::lighthouseDeltaPoseOf(KV::Matrix4::nan()).hasNaN());
}

} // namespace
