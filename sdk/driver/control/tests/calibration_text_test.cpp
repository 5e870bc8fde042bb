// The calibration text: both layouts, the version rules, the stereo convention, malformed text
// and the writer's round trip.

#include "ControlFixture.h"

#include "base/StagedFiles.h"
#include "base/geometry/Pose3.h"
#include "base/geometry/Rotations.h"
#include "driver/control/CalibrationText.h"
#include "driver/control/DriverState.h"
#include "kvtest/CalibrationFixtures.h"
#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

KCCalibration parse(const std::string& text)
{
    KCCalibration c{};
    EXPECT_EQ(KCCalibrationParser_ParseString(text.c_str(), &c), KCStatus_Success);
    return c;
}

std::string tempDir()
{
    const char* dir = std::getenv("MARAVEL_TEST_TMP");
    std::string path = dir ? dir : "/tmp";
    std::string cmd = "mkdir -p '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return path;
}

} // namespace

TEST(CalibrationText, InfraredStereoFixtureGivesItsFields)
{
    kvtest::LogCapture log;
    const KCCalibration c = parse(kvtest::kInfraredStereoCalibration);
    EXPECT_EQ(c.version, 6);
    EXPECT_EQ(c.infraredCameraCount, 2);
    EXPECT_EQ(c.visibleCameraCount, 1);
    EXPECT_DOUBLE_EQ(c.fc_left, 421.5);
    EXPECT_DOUBLE_EQ(c.cc_right_y, 239.5);
    EXPECT_DOUBLE_EQ(c.squint_k1, -0.002);
    EXPECT_DOUBLE_EQ(c.right_rectified_from_raw_rz, 0.006);
    EXPECT_DOUBLE_EQ(c.visibleCameras[0].kb_k4, 0.04);
    EXPECT_DOUBLE_EQ(c.visibleCameras[0].kb_rz, 0.031);
    EXPECT_DOUBLE_EQ(c.visibleCameras[0].m21, -0.3);
    EXPECT_EQ(c.visibleCameras[0].isReference, 0);
    EXPECT_DOUBLE_EQ(c.infraredCameras[0].fx, 425);
    EXPECT_DOUBLE_EQ(c.infraredCameras[1].k3, -0.002);
    EXPECT_DOUBLE_EQ(c.infraredCameras[0].temperature, 38.5);
    EXPECT_DOUBLE_EQ(c.infraredCameras[1].temperature, 39.5);
    EXPECT_DOUBLE_EQ(c.imu_scale_fac_accel_off_diag_21, -0.006);
    EXPECT_DOUBLE_EQ(c.imu_bias_gyro_z, 0.0003);
    EXPECT_DOUBLE_EQ(c.imu_rz, 0.3);
    EXPECT_DOUBLE_EQ(c.temp_imu_gyro, 37);
    EXPECT_DOUBLE_EQ(c.dsr_right_xOffsetOut, 12);
    // The text's right-from-left extrinsic becomes the record's left camera extrinsic.
    EXPECT_DOUBLE_EQ(c.infraredCameras[0].tx, -0.05);
    EXPECT_NEAR(c.infraredCameras[0].rz, -0.1, 1e-7);
    EXPECT_NEAR(c.infraredCameras[0].rx, 0.0, 1e-12);
    EXPECT_EQ(c.infraredCameras[0].isReference, 0);
    EXPECT_EQ(c.infraredCameras[1].isReference, 1);
    EXPECT_EQ(c.infraredCameras[1].tx, 0.0);
    EXPECT_TRUE(std::isnan(c.fc_left_compensated) || c.fc_left_compensated == 0.0);
    EXPECT_TRUE(log.contains("Calibrated on 2021-03-04_10:11:12, version: 6"));
}

TEST(CalibrationText, DualVisibleFixtureGivesItsFields)
{
    kvtest::LogCapture log;
    KCCalibration c{};
    c.infraredCameras[0].fx = 7.0;
    c.infraredCameraCount = 3;
    ASSERT_EQ(KCCalibrationParser_ParseString(kvtest::kDualVisibleCalibration, &c), KCStatus_Success);
    EXPECT_EQ(c.version, 5000);
    EXPECT_EQ(c.visibleCameraCount, 2);
    EXPECT_EQ(c.infraredCameraCount, 3); // not part of this layout
    EXPECT_EQ(c.infraredCameras[0].fx, 7.0);
    EXPECT_EQ(c.visibleCameras[0].isReference, 1);
    EXPECT_EQ(c.visibleCameras[1].isReference, 0);
    EXPECT_DOUBLE_EQ(c.visibleCameras[0].fx, 500.5);
    EXPECT_DOUBLE_EQ(c.visibleCameras[1].kb_k1, 0.12);
    EXPECT_DOUBLE_EQ(c.visibleCameras[1].tx, 0.064);
    EXPECT_TRUE(std::isnan(c.visibleCameras[1].k5));
    EXPECT_DOUBLE_EQ(c.imu_scale_fac_accel_z, 0.9);
    EXPECT_DOUBLE_EQ(c.imu_rz, 0.6);
    EXPECT_TRUE(log.contains("Calibrated on 2020-02-02, version: 5000"));
}

TEST(CalibrationText, VersionDecidesTemperaturesAndCrossAxisTerms)
{
    const struct
    {
        const char* version; // the text's version line ("" for none)
        double temperature;
        double crossAxis;
    } cases[] = {
        {"version 2\n", 45.0, 0.0},
        {"version 4\n", 33.0, 0.0},
        {"version 5\n", 33.0, 0.25},
        {"", 45.0, 0.0},
    };
    kvtest::LogCapture log;
    for (const auto& c : cases)
    {
        const std::string text = std::string(c.version) +
                                 "calib_date=x\ntemp_left=33\ntemp_right=33\n"
                                 "imu_scale_fac_gyro_off_diag_12=0.25\n"
                                 "imu_scale_fac_accel_off_diag_20=0.25\n";
        const KCCalibration r = parse(text);
        EXPECT_EQ(r.infraredCameras[0].temperature, c.temperature) << c.version;
        EXPECT_EQ(r.infraredCameras[1].temperature, c.temperature) << c.version;
        EXPECT_EQ(r.imu_scale_fac_gyro_off_diag_12, c.crossAxis) << c.version;
        EXPECT_EQ(r.imu_scale_fac_accel_off_diag_20, c.crossAxis) << c.version;
    }
    EXPECT_EQ(parse("fc_left=3").version, -1);
}

TEST(CalibrationText, EdgeCasesOfTheReader)
{
    kvtest::LogCapture log;
    // A version pair of 4999 selects the stereo layout, which has no vis_0_ keys.
    KCCalibration r = parse("version=4999\ncalib_date=2020-02-02\nvis_0_fx=12\n");
    EXPECT_EQ(r.version, 4999);
    EXPECT_TRUE(std::isnan(r.visibleCameras[0].fx));

    // The other stereo spelling is only read when raw_rightFromLeft_tx is absent.
    r = parse("version 6\ncalib_date=d\nraw_rightFromLeft_tx=0.05\nraw_right_from_left_ty=1\n"
              "raw_right_from_left_rz=1\n");
    EXPECT_DOUBLE_EQ(r.infraredCameras[0].tx, -0.05);
    EXPECT_TRUE(std::isnan(r.infraredCameras[0].ty));
    r = parse("version 6\ncalib_date=d\nraw_right_from_left_tx=0.05\nraw_right_from_left_ty=1\n");
    EXPECT_DOUBLE_EQ(r.infraredCameras[0].tx, -0.05);
    EXPECT_DOUBLE_EQ(r.infraredCameras[0].ty, -1.0);

    // "version 1" directly followed by a pair: that pair's value becomes the date.
    log.clear();
    r = parse("version 1\nfc_left=421.5\nfc_right=3\n");
    EXPECT_EQ(r.version, 1);
    EXPECT_TRUE(std::isnan(r.fc_left));
    EXPECT_EQ(r.fc_right, 3.0);
    EXPECT_TRUE(log.contains("Calibrated on 421.5, version: 1"));

    // Over-long keys and values are skipped whole; the next pair is still read.
    log.clear();
    const std::string longKey(70, 'k');
    const std::string longValue(100, '7');
    r = parse("version 6\ncalib_date=" + longValue + "\n" + longKey + "=1\nfc_left=" + longValue +
              "\nfc_right=2.5\n");
    EXPECT_TRUE(std::isnan(r.fc_left));
    EXPECT_EQ(r.fc_right, 2.5);
    EXPECT_TRUE(log.contains("Calibrated on <Unknown date and time>, version: 6"));

    // A rest without "=" ends the reading; malformed numbers convert by their leading part.
    r = parse("version 6\ncalib_date=d\nfc_left=12abc\nT=x\nthis rest has no pair");
    EXPECT_EQ(r.fc_left, 12.0);
    EXPECT_EQ(r.T, 0.0);

    EXPECT_EQ(KCCalibrationParser_ParseString("version 6", nullptr), KCStatus_InvalidParameter);
}

TEST(CalibrationText, InvertedStereoAnglesComposeToIdentity)
{
    const double angles[][3] = {{0, 0, 0.1}, {0.2, -0.3, 0.4}, {-1.0, 0.5, 2.5}};
    for (const auto& a : angles)
    {
        double x, y, z;
        KCCalibrationParser_InvertEulerAngles(a[0], a[1], a[2], &x, &y, &z);
        const auto r = rotationMatrixFromEulerAngles3d({a[0], a[1], a[2]});
        const auto q = rotationMatrixFromEulerAngles3d({x, y, z});
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
            {
                double product = 0;
                for (int k = 0; k < 3; ++k)
                    product += q(i, k) * r(k, j);
                EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-6);
            }
    }
}

TEST(CalibrationText, RandomAndCutTextsNeverCrash)
{
    kvtest::LogCapture log;
    const std::string valid = kvtest::kInfraredStereoCalibration;
    kvtest::fuzzReader(std::vector<std::uint8_t>(valid.begin(), valid.end()), [](const ByteBuffer& bytes) {
        const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        KCCalibration c{};
        KCCalibrationParser_ParseString(text.c_str(), &c);
    });
}

TEST(CalibrationText, WrittenTextReadsBackEqual)
{
    kvtest::LogCapture log;
    const KCCalibration device = parse(kvtest::kInfraredStereoCalibration);
    const std::string text = KCCalibration_formatText(device, Pose3f::identity(), "2024-05-06");
    EXPECT_EQ(text.rfind("version 1\ncalib_date=2024-05-06\nfc_left=421.5\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nvis_nx=640\nvis_ny=480\n"), std::string::npos);
    EXPECT_NE(text.find("\nvis_p1=0\nvis_p2=0\n"), std::string::npos);
    EXPECT_NE(text.find("\nimu_tx=0.00812\nimu_ty=-0.00604\nimu_tz=0.00845\n"), std::string::npos);

    const KCCalibration back = parse(text);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.fc_left, device.fc_left);
    EXPECT_EQ(back.fc_right, device.fc_right);
    EXPECT_EQ(back.T, device.T);
    const auto& v = device.visibleCameras[0];
    const auto& w = back.visibleCameras[0];
    EXPECT_EQ(w.fx, v.fx);
    EXPECT_EQ(w.kb_fx, v.kb_fx); // Kannala-Brandt fields under their own keys
    EXPECT_EQ(w.kb_cy, v.kb_cy);
    EXPECT_EQ(w.kb_rz, v.kb_rz);
    EXPECT_EQ(w.rz, v.rz);
    EXPECT_EQ(back.imu_bias_accel_z, device.imu_bias_accel_z);
    EXPECT_EQ(back.imu_scale_fac_gyro_y, device.imu_scale_fac_gyro_y);
    EXPECT_NEAR(back.imu_tx, 0.00812, 1e-9);

    // The IMU rotation: 180 degrees about y after the visible camera's rotation.
    const auto written = rotationMatrixFromEulerAngles3d({back.imu_rx, back.imu_ry, back.imu_rz});
    const auto vis = rotationMatrixFromEulerAngles3d({v.rx, v.ry, v.rz});
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            const double sign = i == 1 ? 1.0 : -1.0; // Ry(pi) = diag(-1, 1, -1)
            EXPECT_NEAR(written(i, j), sign * vis(i, j), 1e-4) << i << "," << j;
        }
}

using controltest::ControlFixture;

TEST_F(ControlFixture, WriterUsesTheDeviceCalibrationOnlyWhenItCanBeRead)
{
    sim.setCalibrationText(kvtest::kInfraredStereoCalibration);
    startClient();
    const std::string path = tempDir() + "/written_calibration.txt";
    std::remove(path.c_str());

    // Not ready: nothing is read, nothing written.
    EXPECT_FALSE(writeCalibrationTextWithUpdatedImuExtrinsics(path, Pose3f::identity()));
    EXPECT_FALSE(std::ifstream(path).good());

    KCInternal_SetDeviceState(KCDeviceState_Ready);
    ASSERT_TRUE(writeCalibrationTextWithUpdatedImuExtrinsics(path, Pose3f::identity()));
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    const KCCalibration back = parse(content.str());
    EXPECT_EQ(back.fc_left, 421.5);
    EXPECT_EQ(back.visibleCameras[0].kb_fx, 590.0);

    EXPECT_FALSE(writeCalibrationTextWithUpdatedImuExtrinsics("/proc/no/such/dir/c.txt",
                                                             Pose3f::identity()));

    // A write that fails (the file beside the target is a full device) keeps the earlier file.
    if (access("/dev/full", W_OK) == 0)
    {
        const std::string partial = bv::partialPathOf(path);
        ASSERT_EQ(symlink("/dev/full", partial.c_str()), 0);
        EXPECT_FALSE(writeCalibrationTextWithUpdatedImuExtrinsics(path, Pose3f::identity()));
        std::stringstream after;
        after << std::ifstream(path).rdbuf();
        EXPECT_EQ(after.str(), content.str());
        EXPECT_FALSE(std::ifstream(partial).good()) << "the failed write's file stays";
        std::remove(partial.c_str());
    }
    std::remove(path.c_str());
}
