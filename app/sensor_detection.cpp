#include "sensor_detection.h"

#include <marv/sensors/bvr_file_grabber.h>
#include <marv/sensors/grabber_factory.h>
#include <marv/sensors/grabber_set.h>
#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/parameter_set.h>


namespace marv {

namespace {

// A grabber's serial until its sensor has told one.
constexpr const char* kSerialNotTold = "unknown";

} // namespace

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
            const char* after = set.numGrabbers() > set.numSensors() + 1 ? ": the sensors after it are not connected" : "";
            // The grabber said why it refused; this names it. A recording by its file; a sensor
            // by its serial once it has told one (until then it has the grabbers' default).
            if (const auto* file = dynamic_cast<const ntk::BvrFileGrabber*>(refused))
                ntk_log_error("Cannot play the recording %s%s.", file->path().c_str(), after);
            else if (refused->cameraSerial() != kSerialNotTold)
                ntk_log_error("Cannot connect the %s sensor %s%s.", refused->grabberType().c_str(),
                              refused->cameraSerial().c_str(), after);
            else
                ntk_log_error("Cannot connect the %s sensor%s.", refused->grabberType().c_str(), after);
        }
        return set.connectedGrabbers();
    };
}

} // namespace marv
