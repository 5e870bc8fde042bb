#pragma once

// Synthetic IMU errors described by the engine options: the object "imu" inside
// "syntheticErrors", the option group "IMU Synthetic Errors". The options speak in degrees and
// metres per second squared; the record holds the engine's own units (radians per second, and
// multiples of g, 9.81 m/s², with the body accelerometer bias's sign inverted). The tracking back
// end keeps the two biases as the truth its IMU-fusion statistics are scored against; nothing
// here changes IMU samples.

#include "base/geometry/Pose3.h"

#include <json/Json.h>

#include <array>
#include <cstdint>

namespace bv {

// Every member starts unset (NaN) but the three integers, which no option sets.
struct ImuSyntheticErrors {
    float gyroNoiseStdDev;              // rad/s
    std::array<float, 3> gyroBias;      // rad/s
    float gyroTimeOffset;               // as given
    float accelNoiseStdDev;             // g
    std::array<float, 3> accelBias;     // g, the body bias negated
    float accelTimeOffset;              // as given
    std::array<int32_t, 3> integers{{42, 51, 64}};
    Pose3f extrinsicsCalibrationError;  // unset: all NaN
    std::array<double, 9> gyroAxes;     // sensor axes, 3 x 3 column-major
    std::array<double, 9> accelAxes;

    ImuSyntheticErrors();

    // The accelerometer bias in m/s² as the IMU fusion estimates it: accelBias times 9.81.
    std::array<float, 3> accelBiasMetersPerSecondSquared() const;
};

// The values of the option group as written, before conversion. Unset: NaN.
struct ImuSyntheticErrorInputs {
    float gyroNoiseDegreesPerSecond;
    float accelNoiseMetersPerSecondSquared;
    std::array<float, 3> gyroBiasDegreesPerSecond;
    std::array<float, 3> bodyAccelBiasMetersPerSecondSquared;
    std::array<float, 3> gyroDeltaAnglesDegrees;
    std::array<float, 3> accelDeltaAnglesDegrees;

    ImuSyntheticErrorInputs();
};

inline constexpr const char* kImuSyntheticErrorsGroup = "IMU Synthetic Errors";
inline constexpr double kStandardGravity = 9.81; // m/s² a g, as the options count it

// Fills `errors` from the value of "imu": the nine options assigned from the JSON object (an
// unknown key raises "Option key `<key>' is not supported", a value of the wrong form the
// invalid-value error, both as the option exceptions), then the conversions. Absent options leave
// their members as they were.
void readImuSyntheticErrors(ImuSyntheticErrors& errors, const kvjson::Json& imu);

// Converts what was read into the record. Each conversion is skipped when its input is unset (a
// 3-vector when any component is NaN), so the member keeps its value.
void applyImuSyntheticErrorInputs(const ImuSyntheticErrorInputs& inputs, ImuSyntheticErrors& errors);

// The sensor axes after per-axis misalignment by the delta angles (degrees): column j is the unit
// axis j turned by its angle about the next axis and then about the one after (x: about z, then
// y; y: about z, then x; z: about y, then x). Column-major 3 x 3.
std::array<double, 9> misalignedAxes(const std::array<float, 3>& deltaAnglesDegrees);

} // namespace bv
