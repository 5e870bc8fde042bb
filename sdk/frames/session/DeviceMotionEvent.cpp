/*
 * Gives a device-motion record defaults that mean nothing was measured, NaN readings with negative
 * accuracies, and applies them to each newly built event.
 */
#include "frames/session/DeviceMotionEvent.h"

#include <cmath>

namespace bv {

void deviceMotionRecordInit(DeviceMotionRecord& record)
{
    for (double& v : record.attitudeAngles)
        v = NAN;
    for (double& v : record.attitudeQuaternion)
        v = NAN;
    for (double& v : record.rotationMatrix)
        v = NAN;
    for (double& v : record.rotationRate)
        v = NAN;
    record.rotationRateAccuracy = -1;
    for (double& v : record.gravity)
        v = NAN;
    record.gravityAccuracy = -1;
    for (double& v : record.userAcceleration)
        v = NAN;
    record.userAccelerationAccuracy = -1;
    for (double& v : record.magneticField)
        v = NAN;
    // The magnetic field's mark is -2, unlike the -1 of the other groups, so a test for -1 alone
    // misses it.
    record.magneticFieldAccuracy = -2;
}

DeviceMotionEvent::DeviceMotionEvent()
    : timestamp(NAN)
{
    deviceMotionRecordInit(motion);
}

} // namespace bv
