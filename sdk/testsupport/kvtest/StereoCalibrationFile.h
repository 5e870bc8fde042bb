#pragma once

// The per-device calibration file of a stereo-visible sensor, as the live source reads it from
// "[AppDocuments]/heron-<serial>.json": two cameras side by side (the second 5 cm to the right of
// the first, fisheye focal lengths 100 + n and pinhole ones 110 + n for camera n), black level 64,
// and the IMU 1, 2 and 3 cm off the first camera with scale factors (accelerometer 1.01, 1.02,
// 1.03 with one cross-axis term 0.001; gyroscope 0.99, 0.98, 0.97 without) and biases
// (accelerometer 0.1, 0.2, 0.3; gyroscope 0.01, 0.02, 0.03).

#include <string>

namespace kvtest {

struct StereoCalibrationFile {
    std::string serial = "SIMSV01";
    int cameras = 2;
    int cameraWidth = 160; // of one camera image
    int cameraHeight = 240;
    bool withImu = true;

    // The file name in the documents folder.
    std::string fileName() const;
    std::string text() const;
};

} // namespace kvtest
