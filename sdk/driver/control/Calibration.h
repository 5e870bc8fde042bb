#pragma once

// The sensor's factory calibration record, filled from its calibration text. Angles are radians,
// image coordinates and sizes pixels, translations metres.

#include <cstdint>

// One raw infrared camera. Slot 0 is the left camera, slot 1 the right one.
struct KCInfraredCameraCalibration
{
    double fx, fy, cx, cy;
    double k1, k2, k3; // radial distortion
    double p1, p2;     // tangential distortion
    double temperature;
    double tx, ty, tz, rx, ry, rz; // extrinsic
    std::uint8_t isReference;
};

// One visible camera.
struct KCVisibleCameraCalibration
{
    double fx, fy, cx, cy;
    double k1, k2, k3, k4, k5;
    double kb_fx, kb_fy, kb_cx, kb_cy, kb_k1, kb_k2, kb_k3, kb_k4; // Kannala-Brandt model
    double tx, ty, tz, rx, ry, rz;                                 // extrinsic
    double kb_tx, kb_ty, kb_tz, kb_rx, kb_ry, kb_rz;               // extrinsic of the KB model
    double p1, p2;
    double du, dv;
    double nx, ny; // image size
    std::uint8_t isReference;
    double m00, m01, m02, m10, m11, m12, m20, m21, m22; // colour correction, row-major
};

struct KCCalibration
{
    std::int32_t version; // -1 when the text has none

    // Rectified infrared stereo pair.
    double fc_left, fc_right, cc_left_x, cc_left_y, cc_right_x, cc_right_y, T, Nx, Ny, squint_k0,
        squint_k1;
    // Temperature-compensated focal lengths, written per frame by the frame streams.
    double fc_left_compensated, fc_right_compensated;
    double left_rectified_from_raw_rx, left_rectified_from_raw_ry, left_rectified_from_raw_rz,
        right_rectified_from_raw_rx, right_rectified_from_raw_ry, right_rectified_from_raw_rz;

    KCInfraredCameraCalibration infraredCameras[4];
    std::int32_t infraredCameraCount;
    KCVisibleCameraCalibration visibleCameras[4];
    std::int32_t visibleCameraCount;

    double imu_tx, imu_ty, imu_tz, imu_rx, imu_ry, imu_rz;

    double imu_scale_fac_accel_x, imu_scale_fac_accel_y, imu_scale_fac_accel_z;
    double imu_scale_fac_accel_off_diag_01, imu_scale_fac_accel_off_diag_02,
        imu_scale_fac_accel_off_diag_10, imu_scale_fac_accel_off_diag_12,
        imu_scale_fac_accel_off_diag_20, imu_scale_fac_accel_off_diag_21;
    double imu_bias_accel_x, imu_bias_accel_y, imu_bias_accel_z;
    double temp_imu_accel;

    double imu_scale_fac_gyro_x, imu_scale_fac_gyro_y, imu_scale_fac_gyro_z;
    double imu_scale_fac_gyro_off_diag_01, imu_scale_fac_gyro_off_diag_02,
        imu_scale_fac_gyro_off_diag_10, imu_scale_fac_gyro_off_diag_12,
        imu_scale_fac_gyro_off_diag_20, imu_scale_fac_gyro_off_diag_21;
    double imu_bias_gyro_x, imu_bias_gyro_y, imu_bias_gyro_z;
    double temp_imu_gyro;

    double dsr_left_yStartIn, dsr_left_initBuffFill, dsr_left_samplingIntervalX,
        dsr_left_samplingIntervalY, dsr_left_yOffsetOut, dsr_left_xOffsetOut;
    double dsr_right_yStartIn, dsr_right_initBuffFill, dsr_right_samplingIntervalX,
        dsr_right_samplingIntervalY, dsr_right_yOffsetOut, dsr_right_xOffsetOut;
};
