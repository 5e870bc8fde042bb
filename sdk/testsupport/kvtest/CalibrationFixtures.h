#pragma once

// Calibration texts as sensors deliver them, one per layout, with known values.

namespace kvtest {

// Infrared-stereo layout, version 6: version line, date, then key=value lines.
inline constexpr const char* kInfraredStereoCalibration =
    "version 6\n"
    "calib_date=2021-03-04_10:11:12\n"
    "fc_left=421.5\n"
    "fc_right=421.75\n"
    "cc_left_x=320.25\n"
    "cc_left_y=240.5\n"
    "cc_right_x=321\n"
    "cc_right_y=239.5\n"
    "T=0.05\n"
    "squint_k0=0.001\n"
    "squint_k1=-0.002\n"
    "Nx=640\n"
    "Ny=480\n"
    "vis_fx=600.5\nvis_fy=601.5\nvis_cx=330\nvis_cy=245\n"
    "vis_k1=0.1\nvis_k2=-0.2\nvis_k3=0.03\nvis_k4=0\nvis_k5=0\n"
    "vis_kb_fx=590\nvis_kb_fy=591\nvis_kb_cx=329\nvis_kb_cy=244\n"
    "vis_kb_k1=0.01\nvis_kb_k2=0.02\nvis_kb_k3=0.03\nvis_kb_k4=0.04\n"
    "vis_p1=0.001\nvis_p2=0.002\n"
    "vis_tx=0.02\nvis_ty=0.001\nvis_tz=-0.002\nvis_rx=0.01\nvis_ry=-0.02\nvis_rz=0.03\n"
    "vis_du=0.5\nvis_dv=0.25\nvis_nx=1280\nvis_ny=960\n"
    "vis_kb_tx=0.021\nvis_kb_ty=0.0011\nvis_kb_tz=-0.0021\nvis_kb_rx=0.011\nvis_kb_ry=-0.021\n"
    "vis_kb_rz=0.031\n"
    "imu_scale_fac_gyro_x=1.01\nimu_scale_fac_gyro_y=1.02\nimu_scale_fac_gyro_z=1.03\n"
    "imu_scale_fac_accel_x=0.99\nimu_scale_fac_accel_y=0.98\nimu_scale_fac_accel_z=0.97\n"
    "imu_scale_fac_gyro_off_diag_01=0.001\nimu_scale_fac_gyro_off_diag_02=0.002\n"
    "imu_scale_fac_gyro_off_diag_10=0.003\nimu_scale_fac_gyro_off_diag_12=0.004\n"
    "imu_scale_fac_gyro_off_diag_20=0.005\nimu_scale_fac_gyro_off_diag_21=0.006\n"
    "imu_scale_fac_accel_off_diag_01=-0.001\nimu_scale_fac_accel_off_diag_02=-0.002\n"
    "imu_scale_fac_accel_off_diag_10=-0.003\nimu_scale_fac_accel_off_diag_12=-0.004\n"
    "imu_scale_fac_accel_off_diag_20=-0.005\nimu_scale_fac_accel_off_diag_21=-0.006\n"
    "imu_bias_gyro_x=0.0001\nimu_bias_gyro_y=0.0002\nimu_bias_gyro_z=0.0003\n"
    "imu_bias_accel_x=0.01\nimu_bias_accel_y=0.02\nimu_bias_accel_z=0.03\n"
    "imu_tx=0.008\nimu_ty=-0.006\nimu_tz=0.0085\nimu_rx=0.1\nimu_ry=0.2\nimu_rz=0.3\n"
    "raw_left_fx=425\nraw_left_fy=426\nraw_left_cx=319\nraw_left_cy=241\nraw_left_k1=-0.05\n"
    "raw_left_k2=0.01\nraw_left_p1=0.0001\nraw_left_p2=0.0002\nraw_left_k3=-0.001\n"
    "raw_right_fx=427\nraw_right_fy=428\nraw_right_cx=322\nraw_right_cy=238\nraw_right_k1=-0.06\n"
    "raw_right_k2=0.02\nraw_right_p1=0.0003\nraw_right_p2=0.0004\nraw_right_k3=-0.002\n"
    "raw_rightFromLeft_tx=0.05\nraw_rightFromLeft_ty=0\nraw_rightFromLeft_tz=0\n"
    "raw_rightFromLeft_rx=0\nraw_rightFromLeft_ry=0\nraw_rightFromLeft_rz=0.1\n"
    "left_rectified_from_raw_rx=0.001\nleft_rectified_from_raw_ry=0.002\n"
    "left_rectified_from_raw_rz=0.003\nright_rectified_from_raw_rx=0.004\n"
    "right_rectified_from_raw_ry=0.005\nright_rectified_from_raw_rz=0.006\n"
    "dsr_left_yStartIn=1\ndsr_left_initBuffFill=2\ndsr_left_samplingIntervalX=3\n"
    "dsr_left_samplingIntervalY=4\ndsr_left_yOffsetOut=5\ndsr_left_xOffsetOut=6\n"
    "dsr_right_yStartIn=7\ndsr_right_initBuffFill=8\ndsr_right_samplingIntervalX=9\n"
    "dsr_right_samplingIntervalY=10\ndsr_right_yOffsetOut=11\ndsr_right_xOffsetOut=12\n"
    "temp_left=38.5\ntemp_right=39.5\ntemp_imu_accel=36\ntemp_imu_gyro=37\n"
    "color_correction_matrix_m00=1.5\ncolor_correction_matrix_m01=-0.25\n"
    "color_correction_matrix_m02=-0.25\ncolor_correction_matrix_m10=-0.2\n"
    "color_correction_matrix_m11=1.4\ncolor_correction_matrix_m12=-0.2\n"
    "color_correction_matrix_m20=-0.1\ncolor_correction_matrix_m21=-0.3\n"
    "color_correction_matrix_m22=1.4\n";

// Dual-visible layout, version 5000.
inline constexpr const char* kDualVisibleCalibration =
    "version 5000\n"
    "calib_date=2020-02-02\n"
    "vis_0_fx=500.5\nvis_0_fy=501.5\nvis_0_cx=320\nvis_0_cy=240\nvis_0_kb_k1=0.11\n"
    "vis_0_tx=0\nvis_0_rz=0\nvis_0_nx=640\nvis_0_ny=480\n"
    "vis_1_fx=502.5\nvis_1_fy=503.5\nvis_1_cx=321\nvis_1_cy=241\nvis_1_kb_k1=0.12\n"
    "vis_1_tx=0.064\nvis_1_rz=0.01\nvis_1_nx=640\nvis_1_ny=480\n"
    "imu_scale_fac_gyro_x=1.1\nimu_scale_fac_accel_z=0.9\n"
    "imu_bias_gyro_z=0.003\nimu_bias_accel_x=0.04\n"
    "imu_tx=0.01\nimu_ty=0.02\nimu_tz=0.03\nimu_rx=0.4\nimu_ry=0.5\nimu_rz=0.6\n"
    "raw_left_fx=999\n";

} // namespace kvtest
