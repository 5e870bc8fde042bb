/*
 * Builds the calibration text by joining strings: an opening with the black level, one block per
 * camera in order, the optional IMU block, and the serial last. The camera and IMU blocks end in a
 * comma and the serial line has none, so the commas come out right for any number of cameras, with
 * or without the IMU.
 */
#include "kvtest/StereoCalibrationFile.h"

namespace kvtest {

namespace {

std::string cameraBlock(int n, int width, int height)
{
    // Camera 1 is the reference and has the identity; other numbers get the same 5 cm offset along
    // x.
    const std::string extrinsics = n == 1 ? "[1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  0, 0, 0, 1]"
                                          : "[1, 0, 0, 0.05,  0, 1, 0, 0,  0, 0, 1, 0,  0, 0, 0, 1]";
    // Integer division: a width of 160 gives cx 79, a height of 240 gives cy 119.
    const std::string cx = std::to_string(width / 2 - 1), cy = std::to_string(height / 2 - 1);
    return "\"cam_" + std::to_string(n) + R"(": {
        "intrinsics": {"fx": )" + std::to_string(100 + n) + R"(, "fy": 101, "cx": )" + cx + R"(, "cy": )" + cy + R"(,
                       "k1": 0.1, "k2": 0.2, "k3": 0.3, "k4": 0.4},
        "poly3Intrinsics": {"fx": )" + std::to_string(110 + n) + R"(, "fy": 111, "cx": )" + cx + R"(, "cy": )" + cy + R"(,
                            "k1": 0.01, "k2": 0.02, "k3": 0.03},
        "width": )" + std::to_string(width) + R"(, "height": )" + std::to_string(height) + R"(,
        "extrinsics": )" + extrinsics + "},\n";
}

} // namespace

std::string StereoCalibrationFile::fileName() const
{
    return "heron-" + serial + ".json";
}

std::string StereoCalibrationFile::text() const
{
    // The // comment goes beyond strict JSON, so a reader of this text has to accept comments.
    std::string text = "{ // stereo-visible sensor\n\"blackLevel\": 64,\n";
    for (int n = 1; n <= cameras; ++n)
        text += cameraBlock(n, cameraWidth, cameraHeight);
    if (withImu)
        text += R"("imu": {"extrinsics": [1, 0, 0, 0.01,  0, 1, 0, 0.02,  0, 0, 1, 0.03,  0, 0, 0, 1],
                  "scaleFactors_accel": [1.01, 1.02, 1.03], "scaleFactors_gyro": [0.99, 0.98, 0.97],
                  "scaleFactorsCrossAxis_accel": [0.001, 0, 0, 0, 0, 0],
                  "scaleFactorsCrossAxis_gyro": [0, 0, 0, 0, 0, 0],
                  "bias_accel": [0.1, 0.2, 0.3], "bias_gyro": [0.01, 0.02, 0.03]},
)";
    text += "\"deviceSerial\": \"" + serial + "\"\n}\n";
    return text;
}

} // namespace kvtest
