/*
 * Reads synthetic IMU error options from JSON and converts them into the units and signs of the
 * engine's record. The reader first lets the option group fill local variables that start as NaN,
 * then copies them into an input record and hands that to the conversion step. NaN is the "not
 * given" mark along the whole path, so an absent option leaves the record's earlier value alone.
 * Three options need no conversion and are bound straight to the record, so they are written while
 * the JSON is being assigned.
 */
#include "evaluation/ImuSyntheticErrors.h"

#include "base/options/OptionEntries.h"
#include "base/options/OptionSet.h"

#include <Eigen/Geometry>

#include <cmath>
#include <limits>

namespace bv {

namespace {

constexpr float kUnsetFloat = std::numeric_limits<float>::quiet_NaN();
constexpr double kUnsetDouble = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegreesToRadians = 0.017453292519943295;
// The bias conversion's factor, applied in single precision.
constexpr float kDegreesToRadiansFloat = 0.017453292f;
// Rotations smaller than this (radians) are the identity.
constexpr double kMinRotationAngle = 1e-8;

// One NaN component is enough to make the whole vector count as unset; a partly given vector is
// never half applied.
bool anyUnset(const std::array<float, 3>& v)
{
    return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]);
}

std::array<float, 3> unsetVector() { return {kUnsetFloat, kUnsetFloat, kUnsetFloat}; }

std::array<float, 3> toArray(const Eigen::Vector3f& v) { return {v.x(), v.y(), v.z()}; }

// The unit quaternion of a turn by angle (radians) about axis.
Eigen::Quaterniond turn(double angle, const Eigen::Vector3d& axis)
{
    // Besides skipping needless work, the identity here means that a zero delta angle leaves the
    // axis exactly as it was, with no rounding.
    if (std::abs(angle) <= kMinRotationAngle)
        return Eigen::Quaterniond::Identity();
    // A unit quaternion holds the half angle, and the axis is normalised so that its length cannot
    // leak into the result. Eigen's constructor takes w first, then x, y, z.
    const Eigen::Vector3d u = axis.normalized() * std::sin(angle / 2);
    return Eigen::Quaterniond(std::cos(angle / 2), u.x(), u.y(), u.z());
}

} // namespace

ImuSyntheticErrors::ImuSyntheticErrors()
    : gyroNoiseStdDev(kUnsetFloat), gyroBias(unsetVector()), gyroTimeOffset(kUnsetFloat),
      accelNoiseStdDev(kUnsetFloat), accelBias(unsetVector()), accelTimeOffset(kUnsetFloat)
{
    // A std::array of doubles has no default value of its own, so both axis matrices are filled
    // here to read as unset until delta angles are given.
    gyroAxes.fill(kUnsetDouble);
    accelAxes.fill(kUnsetDouble);
}

// The sign stays that of the record: a body bias of 0.981 m/s² is stored as -0.1 and comes back as
// -0.981. An unset bias comes back as NaN.
std::array<float, 3> ImuSyntheticErrors::accelBiasMetersPerSecondSquared() const
{
    const float g = float(kStandardGravity);
    return {accelBias[0] * g, accelBias[1] * g, accelBias[2] * g};
}

ImuSyntheticErrorInputs::ImuSyntheticErrorInputs()
    : gyroNoiseDegreesPerSecond(kUnsetFloat), accelNoiseMetersPerSecondSquared(kUnsetFloat),
      gyroBiasDegreesPerSecond(unsetVector()), bodyAccelBiasMetersPerSecondSquared(unsetVector()),
      gyroDeltaAnglesDegrees(unsetVector()), accelDeltaAnglesDegrees(unsetVector())
{
}

// Each column is turned on its own, both times by the same angle, so the three results are unit
// vectors but need not be perpendicular to each other. For a first angle of 90 degrees, x turns
// about z into y, and the turn about y then leaves it there, which gives the column (0, 1, 0).
std::array<double, 9> misalignedAxes(const std::array<float, 3>& deltaAnglesDegrees)
{
    const Eigen::Vector3d ex = Eigen::Vector3d::UnitX();
    const Eigen::Vector3d ey = Eigen::Vector3d::UnitY();
    const Eigen::Vector3d ez = Eigen::Vector3d::UnitZ();
    const double ax = deltaAnglesDegrees[0] * kDegreesToRadians;
    const double ay = deltaAnglesDegrees[1] * kDegreesToRadians;
    const double az = deltaAnglesDegrees[2] * kDegreesToRadians;
    // The right-hand factor of each product turns first.
    const Eigen::Vector3d columns[3] = {
        (turn(ax, ey) * turn(ax, ez)) * ex,
        (turn(ay, ex) * turn(ay, ez)) * ey,
        (turn(az, ex) * turn(az, ey)) * ez,
    };
    std::array<double, 9> axes{};
    // Column-major layout: row 2 of column 1 lands at index 5.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            axes[size_t(3 * c + r)] = columns[c][r];
    return axes;
}

void applyImuSyntheticErrorInputs(const ImuSyntheticErrorInputs& in, ImuSyntheticErrors& errors)
{
    if (!std::isnan(in.gyroNoiseDegreesPerSecond))
        errors.gyroNoiseStdDev = float(double(in.gyroNoiseDegreesPerSecond) * kDegreesToRadians);
    if (!std::isnan(in.accelNoiseMetersPerSecondSquared))
        errors.accelNoiseStdDev = float(double(in.accelNoiseMetersPerSecondSquared) / kStandardGravity);
    if (!anyUnset(in.gyroBiasDegreesPerSecond))
        for (size_t i = 0; i < 3; ++i)
            errors.gyroBias[i] = in.gyroBiasDegreesPerSecond[i] * kDegreesToRadiansFloat;
    // The sign flips along with the unit: a body bias of 9.81 m/s² becomes -1 g.
    if (!anyUnset(in.bodyAccelBiasMetersPerSecondSquared))
        for (size_t i = 0; i < 3; ++i)
            errors.accelBias[i] = -(in.bodyAccelBiasMetersPerSecondSquared[i] / float(kStandardGravity));
    // Given zero angles store the identity axes, whereas unset angles leave the member as it was,
    // NaN in a fresh record.
    if (!anyUnset(in.gyroDeltaAnglesDegrees))
        errors.gyroAxes = misalignedAxes(in.gyroDeltaAnglesDegrees);
    if (!anyUnset(in.accelDeltaAnglesDegrees))
        errors.accelAxes = misalignedAxes(in.accelDeltaAnglesDegrees);
}

void readImuSyntheticErrors(ImuSyntheticErrors& errors, const kvjson::Json& imu)
{
    float gyroNoise = kUnsetFloat;
    float accelNoise = kUnsetFloat;
    const Eigen::Vector3f unset = Eigen::Vector3f::Constant(kUnsetFloat);
    // These must start as NaN: an option that is absent from the JSON leaves its variable
    // untouched, and the NaN then makes the conversion skip it.
    Eigen::Vector3f gyroBias = unset, accelBias = unset, gyroDelta = unset, accelDelta = unset;

    OptionSet group(kImuSyntheticErrorsGroup);
    group.addOptions({
        makeFloatOptionEntry("gyroNoiseStandardDeviationInDegreesPerSec", &gyroNoise, kUndocumentedOption),
        makeFloatOptionEntry("accelNoiseStandardDeviationInMetersPerSecSquared", &accelNoise, kUndocumentedOption),
        Option("extrinsicsCalibrationError", kUndocumentedOption, OptionValue(&errors.extrinsicsCalibrationError)),
        makeFloatOptionEntry("gyroTimeOffset", &errors.gyroTimeOffset, kUndocumentedOption),
        makeFloatOptionEntry("accelTimeOffset", &errors.accelTimeOffset, kUndocumentedOption),
        Option("gyroBiasInDegreesPerSec", kUndocumentedOption, OptionValue(&gyroBias)),
        Option("bodyAccelBiasInMetersPerSecSquared", kUndocumentedOption, OptionValue(&accelBias)),
        Option("gyroPerAxisDeltaAngleDegrees", kUndocumentedOption, OptionValue(&gyroDelta)),
        Option("accelPerAxisDeltaAngleDegrees", kUndocumentedOption, OptionValue(&accelDelta)),
    });
    // Must run before the locals are copied below, since it writes through the pointers registered
    // above. If it throws, none of the conversions take place.
    group.assignFromJson(imu);

    ImuSyntheticErrorInputs inputs;
    inputs.gyroNoiseDegreesPerSecond = gyroNoise;
    inputs.accelNoiseMetersPerSecondSquared = accelNoise;
    inputs.gyroBiasDegreesPerSecond = toArray(gyroBias);
    inputs.bodyAccelBiasMetersPerSecondSquared = toArray(accelBias);
    inputs.gyroDeltaAnglesDegrees = toArray(gyroDelta);
    inputs.accelDeltaAnglesDegrees = toArray(accelDelta);
    applyImuSyntheticErrorInputs(inputs, errors);
}

} // namespace bv
