/*
 * Corrects a copy of an IMU event, first its values by the attached calibration, then its time
 * offset.
 */
#include "xr/engine/ImuEventCorrection.h"

#include "capture/live/LiveSourceRules.h"

#include <cmath>

namespace PE {

KV::ImuEventRecord correctedImuEvent(const KV::ImuEventRecord& event, ImuEventKind kind,
                                     double configuredOffset)
{
    KV::ImuEventRecord copy = event;
    ImuEventValues& v = copy.values;
    if (copy.sourceData) {
        const auto& calibration = *static_cast<const KV::ImuScalingRecord*>(copy.sourceData.get());
        const bool accelerometer = kind == ImuEventKind::Accelerometer;
        const double* m = accelerometer ? calibration.accelerometerScale : calibration.gyroscopeScale;
        const double* b = accelerometer ? calibration.accelerometerOffsets : calibration.gyroscopeOffsets;
        // Read before the first assignment, because each output row needs all three raw values.
        const double x = v.x, y = v.y, z = v.z;
        v.x = m[0] * x + m[1] * y + m[2] * z - b[0];
        v.y = m[3] * x + m[4] * y + m[5] * z - b[1];
        v.z = m[6] * x + m[7] * y + m[8] * z - b[2];
        // Without this, a second pass would apply the calibration again.
        copy.sourceData.reset();
    }
    // NaN means no configured offset. An event offset of 0.002 with 0.010 configured gives 0.012.
    if (!std::isnan(configuredOffset))
        v.setTimestamp(v.deviceTimestamp, v.offset + configuredOffset);
    return copy;
}

} // namespace PE
