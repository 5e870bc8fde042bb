#pragma once

// Which sensors the program plays: a folder of recorded frame folders ("--directory") or a
// sensor recording file ("--bvr"), else none (live devices are not attached on this platform).

#include <marv/sensors/sensor_controller.h>

namespace ntk {
class ParameterSet;
}

namespace marv {

// The detection for the options in `parameters` (read once, now). Grabbers that fail to connect
// are logged and left out.
SensorDetection sensorDetectionFor(const ntk::ParameterSet& parameters);

} // namespace marv
