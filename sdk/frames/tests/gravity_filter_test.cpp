// Gravity filter: smoothing over the sample ring and the mapping into the depth camera, with the
// built-in rotation and with published slot-0 extrinsics.

#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/gravity/GravityFilter.h"
#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

class GravityFilterTest : public ::testing::Test
{
protected:
    kvtest::CalibrationRegistryScope m_registry;
};

GravitySample sample(double x, double y, double z)
{
    return {x, y, z, -1, 0};
}

// The built-in mapping: (x, y, z) → (−y, −x, −z) of the normalised vector.
void expectDefaultMapped(const BVVector3<float>& result, double x, double y, double z)
{
    const double length = std::sqrt(x * x + y * y + z * z);
    EXPECT_NEAR(result.x, -y / length, 1e-5);
    EXPECT_NEAR(result.y, -x / length, 1e-5);
    EXPECT_NEAR(result.z, -z / length, 1e-5);
}

TEST_F(GravityFilterTest, EmptyFilterGivesNaN)
{
    GravityFilter filter;
    const BVVector3<float> g = filter.gravityInDepthCamera();
    EXPECT_TRUE(std::isnan(g.x) && std::isnan(g.y) && std::isnan(g.z));
}

TEST_F(GravityFilterTest, SmoothingWithTheBuiltInRotation)
{
    {
        GravityFilter filter;
        filter.addSample(sample(0, 0, -9.81));
        const BVVector3<float> g = filter.gravityInDepthCamera();
        EXPECT_NEAR(g.x, 0.0f, 1e-6f);
        EXPECT_NEAR(g.y, 0.0f, 1e-6f);
        EXPECT_NEAR(g.z, 1.0f, 1e-6f);
    }
    {
        // a then b: 0.1·b + 0.9·a.
        GravityFilter filter;
        filter.addSample(sample(1, 0, -9));
        filter.addSample(sample(-3, 2, -8));
        expectDefaultMapped(filter.gravityInDepthCamera(), 0.1 * -3 + 0.9 * 1, 0.1 * 2,
                            0.1 * -8 + 0.9 * -9);
    }
    {
        // Sixteen samples: the first (far off) has left the ring; smoothing starts at the second.
        GravityFilter filter;
        filter.addSample(sample(100, 100, 0));
        for (int i = 0; i < 15; ++i)
            filter.addSample(sample(0, i == 0 ? 5.0 : 0.0, -9.81));
        double y = 5.0;
        for (int i = 1; i < 15; ++i)
            y = 0.9 * y;
        expectDefaultMapped(filter.gravityInDepthCamera(), 0.0, y, -9.81);
    }
}

TEST_F(GravityFilterTest, PublishedSlotZeroExtrinsicsApply)
{
    // A record of another slot is not used.
    DeviceCalibrationRecord other;
    other.slot = 2;
    other.kind = kImuExtrinsicsRecordKind;
    other.firstPose = Pose3f::identity();
    DeviceCalibrationRegistry::instance().publish(other);
    GravityFilter filter;
    filter.addSample(sample(0, 3, -4));
    expectDefaultMapped(filter.gravityInDepthCamera(), 0, 3, -4);

    // Slot 0: rotation of 90° about z (x → y) and a translation; the result is Rᵀ·(ĝ − t).
    DeviceCalibrationRecord record;
    record.slot = 0;
    record.kind = kImuExtrinsicsRecordKind;
    BVMatrix3<float> rotation{{0, 1, 0, -1, 0, 0, 0, 0, 1}};
    record.firstPose = Pose3f::fromRotationAndTranslation(rotation, {0.5f, 0.0f, 0.0f});
    DeviceCalibrationRegistry::instance().publish(record);
    const BVVector3<float> g = filter.gravityInDepthCamera();
    // ĝ = (0, 0.6, −0.8); ĝ − t = (−0.5, 0.6, −0.8); Rᵀ maps it to (0.6, 0.5, −0.8).
    EXPECT_NEAR(g.x, 0.6f, 1e-6f);
    EXPECT_NEAR(g.y, 0.5f, 1e-6f);
    EXPECT_NEAR(g.z, -0.8f, 1e-6f);
}

} // namespace
