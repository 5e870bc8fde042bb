#include "sensor_detection.h"

#include <marv/sensors/grabber_factory.h>
#include <marv/sensors/grabber_set.h>
#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/parameter_set.h>


namespace marv {

SensorDetection sensorDetectionFor(const ntk::ParameterSet& parameters, std::function<void(GrabberOptions&)> complete)
{
    const GrabberOptions given = GrabberOptions::fromParameters(parameters);
    return [given, complete]() {
        GrabberOptions options = given;
        if (complete)
            complete(options);
        // Connected in order; the first sensor that refuses ends the detection, and only those
        // connected before it are used.
        GrabberSet set;
        set.createGrabbers(options);
        if (!set.connectGrabbers()) {
            const ntk::RGBDGrabber* refused = set.grabberAt(set.numSensors());
            ntk_log_error("Cannot connect the %s sensor %s%s.", refused->grabberType().c_str(),
                          refused->cameraSerial().c_str(),
                          set.numGrabbers() > set.numSensors() + 1 ? ": the sensors after it are not connected" : "");
        }
        return set.connectedGrabbers();
    };
}

} // namespace marv
