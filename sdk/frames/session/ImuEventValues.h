#pragma once

// One IMU sample as capture sources deliver it and recordings carry it.

#include <cmath>
#include <cstdint>

// Gyroscope rates (rad/s) or accelerometer values, with the device timestamp and the clock
// offset that maps it onto the session clock.
struct ImuEventValues {
    double x = NAN, y = NAN, z = NAN;
    double deviceTimestamp = NAN;
    double offset = NAN;
    double correctedTimestamp = NAN;
    int32_t deviceCode = -1;
    double saturationThreshold = NAN;
    double auxiliary = NAN;
    double temperature = NAN;

    // Stores the device timestamp and offset; the corrected time is timestamp − offset, or the
    // timestamp itself when the offset is NaN.
    void setTimestamp(double timestamp, double clockOffset);
};
