/*
 * Gives an IMU pre-integration record its empty state, its copies and moves, and the release of
 * its postponed samples. The constructor body sets the quaternion and the matrices to NaN, while
 * the member initialisers cover the other fields. A move copies the fixed-size values and
 * transfers just the two sample vectors, so the source keeps its numbers but loses its samples.
 */
#include "slam/records/ImuPreintegration.h"

#include <utility>

namespace bv {
namespace slam {

ImuPreintegration::ImuPreintegration()
{
    // The arrays filled here have no initialiser in the class and would otherwise hold
    // indeterminate values.
    deltaRotation.fill(kNaN);
    for (Matrix9Values* m : {&covariance1, &covariance2, &sqrtInformation1, &sqrtInformation2})
        m->fill(kNaN);
    for (Matrix3Values* m : {&jRotationGyroBias, &jVelocityGyroBias, &jPositionGyroBias,
                             &jVelocityAccelBias, &jPositionAccelBias, &rotationSqrtInformation1,
                             &rotationSqrtInformation2})
        m->fill(kNaN);
}

ImuPreintegration::ImuPreintegration(const ImuPreintegration& other) = default;
ImuPreintegration& ImuPreintegration::operator=(const ImuPreintegration& other) = default;
ImuPreintegration::~ImuPreintegration() = default;

// Starts with indeterminate arrays and relies on the move assignment to set them, so a field added
// to the record must be added there too.
ImuPreintegration::ImuPreintegration(ImuPreintegration&& other) noexcept
{
    *this = std::move(other);
}

ImuPreintegration& ImuPreintegration::operator=(ImuPreintegration&& other) noexcept
{
    // Without this test a self-move would reach the clear() calls below and lose the record's own
    // samples.
    if (this == &other)
        return *this;
    deltaRotation = other.deltaRotation;
    deltaRotationVector = other.deltaRotationVector;
    deltaVelocity = other.deltaVelocity;
    deltaPosition = other.deltaPosition;
    covariance1 = other.covariance1;
    covariance2 = other.covariance2;
    startTime = other.startTime;
    endTime = other.endTime;
    valid = other.valid;
    jRotationGyroBias = other.jRotationGyroBias;
    jVelocityGyroBias = other.jVelocityGyroBias;
    jPositionGyroBias = other.jPositionGyroBias;
    jVelocityAccelBias = other.jVelocityAccelBias;
    jPositionAccelBias = other.jPositionAccelBias;
    rotationSqrtInformation1 = other.rotationSqrtInformation1;
    rotationSqrtInformation2 = other.rotationSqrtInformation2;
    sqrtInformation1 = other.sqrtInformation1;
    sqrtInformation2 = other.sqrtInformation2;
    accelBias = other.accelBias;
    gyroBias = other.gyroBias;
    // A moved-from vector is only promised to be valid: empty the source explicitly.
    pendingSamples.gyroscope = std::move(other.pendingSamples.gyroscope);
    pendingSamples.accelerometer = std::move(other.pendingSamples.accelerometer);
    other.pendingSamples.gyroscope.clear();
    other.pendingSamples.accelerometer.clear();
    pendingBiases = other.pendingBiases;
    integratedLate = other.integratedLate;
    return *this;
}

void ImuPreintegration::assign(const ImuPreintegration& other)
{
    if (this != &other)
        *this = other;
}

void ImuPreintegration::clearSamples()
{
    // clear() alone would keep the capacity; the swapped temporary takes the storage and frees it
    // at the end of the statement. The pending biases stay as they are.
    std::vector<ImuEventValues>().swap(pendingSamples.gyroscope);
    std::vector<ImuEventValues>().swap(pendingSamples.accelerometer);
}

} // namespace slam
} // namespace bv
