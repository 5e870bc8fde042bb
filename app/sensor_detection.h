#pragma once

// Which sensors the program uses: the grabber factory's choice for the command-line options (a
// mobile device with "--remote", a sensor recording file with "--bvr", a folder of recorded frames
// with "--directory", else the attached sensors, with a mobile device as the fallback).

#include <marv/sensors/grabber_factory.h>
#include <marv/sensors/sensor_controller.h>

#include <functional>

namespace ntk {
class ParameterSet;
}

namespace marv {

struct GrabberOptions;

// The detection for the options in `parameters` (read once, now). `complete` adds, at each
// detection, what only the running program knows (the uplink controller and settings). The
// grabbers are connected in order (GrabberSet::connectGrabbers): the first that refuses is
// logged, and the detection gives the ones connected before it.
SensorDetection sensorDetectionFor(const ntk::ParameterSet& parameters,
                                   std::function<void(GrabberOptions&)> complete = {});

} // namespace marv
