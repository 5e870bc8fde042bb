// The live source's rules that need no sensor: control ranges, camera type, status names,
// firmware check, IMU extrinsics and records, the IMU order filter and the statistics.

#include "capture/live/LiveSourceRules.h"

#include "base/geometry/Rotations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <cmath>
#include <cstring>
#include <thread>

namespace {

void expectPoseNear(const Pose3f& actual, const Pose3f& expected, float tolerance = 1e-5f)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tolerance) << "element " << i;
}

KCCalibration identityCalibration()
{
    KCCalibration c;
    std::memset(&c, 0, sizeof(c));
    c.version = 3;
    return c;
}

} // namespace

TEST(LiveSourceRules, VisibleAndInfraredControlsClampAndConvert)
{
    const struct {
        float exposure, gain, writtenExposure, writtenGain;
        size_t warnings;
    } visible[] = {
        {0.01f, 0.5f, 0.01f, 1.0f, 1},
        {0.05f, 2.0f, 0.03f, 2.0f, 1},
        {-0.01f, 9.0f, 0.0f, 8.0f, 2},
        {0.02f, 4.0f, 0.02f, 4.0f, 0},
    };
    for (const auto& row : visible) {
        const KV::ClampedControl c = KV::clampVisibleControl(row.exposure, row.gain);
        EXPECT_FLOAT_EQ(c.exposure, row.writtenExposure);
        EXPECT_FLOAT_EQ(c.gain, row.writtenGain);
        EXPECT_EQ(c.warnings.size(), row.warnings);
    }
    EXPECT_NE(KV::clampVisibleControl(0.01f, 0.5f).warnings[0].find("Minimum visible gain is 1.0"), std::string::npos);

    const struct {
        float gain, written;
        int step;
        size_t warnings;
    } infrared[] = {
        {2.4f, 4.0f, 2, 0},
        {3.6f, 8.0f, 3, 1},
        {-0.3f, 1.0f, 0, 0},
        {-2.0f, 1.0f, 0, 1},
        {0.6f, 2.0f, 1, 0},
    };
    for (const auto& row : infrared) {
        SCOPED_TRACE(row.gain);
        const KV::ClampedControl c = KV::clampInfraredControl(0.01f, row.gain);
        EXPECT_FLOAT_EQ(c.gain, row.written);
        EXPECT_EQ(c.gainStep, row.step);
        EXPECT_EQ(c.warnings.size(), row.warnings);
        EXPECT_FLOAT_EQ(KV::infraredGainStepFromDevice(c.gain), float(row.step));
    }
    EXPECT_NE(KV::clampInfraredControl(0.01f, 3.6f).warnings[0].find("(trying to set it to 3.600000)"),
              std::string::npos);
    EXPECT_FLOAT_EQ(KV::clampInfraredControl(0.5f, 1).exposure, 0.03f);
}

TEST(LiveSourceRules, CameraTypeAndStatusNames)
{
    const uint32_t sixEight[] = {6, 8}, eightSix[] = {8, 6}, other[] = {5, 4};
    EXPECT_EQ(KV::cameraTypeFromFormats(sixEight, 2), 1);
    EXPECT_EQ(KV::cameraTypeFromFormats(eightSix, 2), 0);
    EXPECT_EQ(KV::cameraTypeFromFormats(other, 2), -1);
    EXPECT_EQ(KV::cameraTypeFromFormats(nullptr, 0), -1);
    EXPECT_STREQ(KV::kcStatusName(0), "KCStatus_Success");
    EXPECT_STREQ(KV::kcStatusName(9), "KCStatus_DoesNotExist");
    EXPECT_STREQ(KV::kcStatusName(10), "KCStatus_Unknown");
    EXPECT_STREQ(KV::kcStatusName(-1), "KCStatus_Unknown");
}

TEST(LiveSourceRules, FirmwareCheckComparesMajorVersions)
{
    const uint32_t driver[3] = {1, 0, 1};
    const struct {
        uint32_t fw[3];
        bool ok;
        const char* second;
    } rows[] = {
        {{1, 4, 2}, true, nullptr},
        {{0, 9, 9}, false, "Please upgrade the firmware on your sensor to 1.0.1."},
        {{2, 0, 0}, false,
         "Please use an updated version of this application that supports firmware 1.0.1, or downgrade the "
         "firmware on your sensor."},
    };
    for (const auto& row : rows) {
        std::vector<std::string> messages;
        EXPECT_EQ(KV::firmwareMatchesDriver(row.fw, driver, &messages), row.ok);
        if (row.ok) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], "Device firmware version (" + std::to_string(row.fw[0]) + "." +
                                   std::to_string(row.fw[1]) + "." + std::to_string(row.fw[2]) +
                                   ") does not match the driver version (1.0.1).");
        EXPECT_EQ(messages[1], row.second);
    }
}

TEST(LiveSourceRules, ImuExtrinsicsFromDeviceTableOrNothing)
{
    KV::BuiltInImuTable table;
    // D = V = identity: both extrinsics are the identity, the mounting rotation cancels.
    KCCalibration c = identityCalibration();
    KV::ImuExtrinsicsResult r = KV::computeImuExtrinsics(&c, false, "S1", "S1", table);
    ASSERT_TRUE(r.found);
    EXPECT_FALSE(r.fromTable);
    expectPoseNear(r.imuFromDepth, Pose3f::identity());
    expectPoseNear(r.imuFromVisible, Pose3f::identity());
    EXPECT_NE(r.logLine.find("[FROM DEVICE]"), std::string::npos);

    // A rotation about z in D turns into one about -z (180 degrees about y conjugates it).
    c.imu_rz = 0.3;
    c.imu_tx = 0.01;
    r = KV::computeImuExtrinsics(&c, false, "S1", "S1", table);
    const Pose3f expected = Pose3f::fromRotationAndTranslation(rotationMatrixFromEulerAngles3f({0, 0, -0.3f}),
                                                                {-0.01f, 0, 0});
    expectPoseNear(r.imuFromDepth, expected);
    // V = D: IMU-from-visible becomes the identity.
    c.visibleCameras[0].rz = 0.3;
    c.visibleCameras[0].tx = 0.01;
    r = KV::computeImuExtrinsics(&c, false, "S1", "S1", table);
    expectPoseNear(r.imuFromVisible, Pose3f::identity());

    // Version -1 falls back to the table, on the standard model too.
    c.version = -1;
    r = KV::computeImuExtrinsics(&c, false, "S1", "S1", table);
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.logLine, "Could not find IMU calibration for sensor ID S1, assuming identity");
    table.add("S1", {{0, 0, 90}, {0.1f, 0, 0}});
    r = KV::computeImuExtrinsics(&c, false, "S1", "S1", table);
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(r.fromTable);
    const Pose3f rowPose = Pose3f::fromRotationAndTranslation(
        rotationMatrixFromEulerAngles3f({0, 0, float(M_PI / 2)}), {0.1f, 0, 0});
    expectPoseNear(r.imuFromDepth, rowPose);
    expectPoseNear(r.imuFromVisible, rowPose);
    // The stereo-visible model never uses the device's calibration.
    c.version = 3;
    table.remove("S1");
    r = KV::computeImuExtrinsics(&c, true, "S1", "S1", table);
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(r.error);

    const KV::Matrix4 m = KV::matrixFromPose(rowPose);
    EXPECT_NEAR(m.m[12], 0.1f, 1e-6);
    EXPECT_NEAR(m.m[4], -1.0f, 1e-6); // row 0, column 1 of a +90 degree turn about z
    EXPECT_FLOAT_EQ(m.m[15], 1.0f);
    EXPECT_FLOAT_EQ(m.m[3], 0.0f);
}

TEST(LiveSourceRules, CrossAxisTerms)
{
    double scale[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_FALSE(KV::hasCrossAxisTerms(scale));
    scale[5] = 1e-9;
    EXPECT_TRUE(KV::hasCrossAxisTerms(scale));
    EXPECT_EQ(KV::crossAxisText(true, false), "Gyro YES. Accel NO.");
    EXPECT_EQ(KV::crossAxisText(false, true), "Gyro NO. Accel YES.");
}

// The head-up display report of a calibration file's IMU scaling, from its 4x4 matrices.
TEST(LiveSourceRules, ImuScalingReport)
{
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float crossed[16] = {1.5f, 0, 0, 0, 0, 2, 1e-9f, 0, 0, 0, 0.25f, 0, 0, 0, 0, 1};
    float missing[16];
    std::copy(identity, identity + 16, missing);
    missing[10] = NAN;
    const double offsets[3] = {0.1, 0.2, 0.3};
    using Lines = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const float* gyro;
        const float* accel;
        Lines lines;
    } rows[] = {
        {identity, identity,
         {{"IMU Scaling", "Gyro: [1.00, 1.00, 1.00] Accel: [1.00, 1.00, 1.00]"},
          {"IMU Scaling Cross Axis Present", "Gyro NO. Accel NO."}}},
        {crossed, identity,
         {{"IMU Scaling", "Gyro: [1.50, 2.00, 0.25] Accel: [1.00, 1.00, 1.00]"},
          {"IMU Scaling Cross Axis Present", "Gyro YES. Accel NO."}}},
        {identity, crossed,
         {{"IMU Scaling", "Gyro: [1.00, 1.00, 1.00] Accel: [1.50, 2.00, 0.25]"},
          {"IMU Scaling Cross Axis Present", "Gyro NO. Accel YES."}}},
        // A missing factor shows the error alone.
        {identity, missing,
         {{"IMU Scaling", "ERROR: IMU scaling missing in factory calibration."},
          {"IMU Scaling Cross Axis Present", "ERROR: NO"}}},
    };
    for (const auto& row : rows) {
        const KV::ImuScalingRecord record = KV::makeImuScalingRecord(row.gyro, offsets, row.accel, offsets);
        EXPECT_EQ(KV::imuScalingReport(record), row.lines);
    }
    // The record keeps the upper-left blocks row by row and the offsets.
    const KV::ImuScalingRecord record = KV::makeImuScalingRecord(crossed, offsets, identity, offsets);
    EXPECT_DOUBLE_EQ(record.gyroscopeScale[5], double(1e-9f));
    EXPECT_DOUBLE_EQ(record.gyroscopeScale[8], 0.25);
    EXPECT_DOUBLE_EQ(record.gyroscopeOffsets[2], 0.3);
    const KV::Matrix4 m = KV::matrixFromRowMajor(crossed);
    EXPECT_FLOAT_EQ(m.m[4 * 2 + 1], 1e-9f); // row 1, column 2
}

TEST(LiveSourceRules, ImuRecordsSignAxesByModel)
{
    KCImuSample s{};
    s.sensor = 0;
    s.deviceTime = 2500000000ull;
    s.hostTime = 3000000000ll;
    s.x = 9.81f;
    s.y = 9.81f;
    s.z = 19.62f;
    KV::ImuEventRecord a = KV::makeAccelerometerRecord(s, false, nullptr);
    EXPECT_NEAR(a.values.x, 1.0, 1e-6);
    EXPECT_NEAR(a.values.y, -1.0, 1e-6);
    EXPECT_NEAR(a.values.z, 2.0, 1e-6);
    EXPECT_DOUBLE_EQ(a.values.correctedTimestamp, 2.5);
    EXPECT_DOUBLE_EQ(a.arrivalTimestamp, 3.0);
    a = KV::makeAccelerometerRecord(s, true, nullptr);
    EXPECT_NEAR(a.values.x, -1.0, 1e-6);
    EXPECT_NEAR(a.values.y, 1.0, 1e-6);
    EXPECT_NEAR(a.values.correctedTimestamp, 2.5 - 0.0013, 1e-9);
    s.sensor = 1;
    s.x = 0.5f;
    s.y = 0.25f;
    const KV::ImuEventRecord g = KV::makeGyroscopeRecord(s, false, nullptr);
    EXPECT_FLOAT_EQ(float(g.values.x), 0.5f);
    EXPECT_FLOAT_EQ(float(g.values.y), -0.25f);
}

TEST(LiveSourceRules, ImuOrderFilterDropsShortStepsBackAndResets)
{
    KV::ImuOrderFilter filter;
    const uint64_t t = 5000000000ull;
    EXPECT_TRUE(filter.accept(0, t));
    EXPECT_TRUE(filter.accept(0, t));          // equal time passes
    EXPECT_FALSE(filter.accept(0, t - 1));     // 1 ns back
    EXPECT_TRUE(filter.accept(1, t - 1));      // the other kind has its own time
    EXPECT_FALSE(filter.accept(0, t - 1000000002ull)); // relative to the dropped sample: 1,000,000,001 back
    EXPECT_TRUE(filter.accept(0, t - 3000000000ull));  // a clock reset (more than a second back)
    filter.reset();
    EXPECT_TRUE(filter.accept(0, 1));          // a new run starts afresh

    // Two sources' filters are independent: a second session's samples are not dropped.
    KV::ImuOrderFilter other;
    EXPECT_TRUE(other.accept(0, 10));
}

TEST(LiveSourceRules, TransmissionStatisticsIgnoreLongLatenciesAndTakeConcurrentUpdates)
{
    KV::TransmissionStatistics& s = KV::TransmissionStatistics::instance();
    s.reset();
    EXPECT_FALSE(s.add(KV::TransmissionStatistics::Depth, 12000, 1.0));
    EXPECT_EQ(s.snapshot(KV::TransmissionStatistics::Depth).count, 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s, t] {
            for (int i = 0; i < 1000; ++i)
                s.add(KV::TransmissionStatistics::Depth, 10 + t, 1.0 + i * 0.001);
        });
    for (auto& thread : threads)
        thread.join();
    const auto snap = s.snapshot(KV::TransmissionStatistics::Depth);
    EXPECT_EQ(snap.count, 4000u);
    EXPECT_DOUBLE_EQ(snap.minimum, 10);
    EXPECT_DOUBLE_EQ(snap.maximum, 13);
    EXPECT_NEAR(snap.average, 11.5, 1e-6);
    s.reset();
}
