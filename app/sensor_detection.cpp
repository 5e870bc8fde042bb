#include "sensor_detection.h"

#include <marv/sensors/grabber_factory.h>
#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/parameter_set.h>

#include <exception>

namespace marv {

SensorDetection sensorDetectionFor(const ntk::ParameterSet& parameters, std::function<void(GrabberOptions&)> complete)
{
    const GrabberOptions given = GrabberOptions::fromParameters(parameters);
    return [given, complete]() {
        GrabberOptions options = given;
        if (complete)
            complete(options);
        std::vector<ntk::Ptr<ntk::RGBDGrabber>> connected;
        for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : GrabberFactory::instance().createGrabbers(options)) {
            bool ok = false;
            try {
                ok = grabber->connectToDevice();
            } catch (const std::exception& e) {
                ntk_log_error("Sensor connection failed: %s", e.what());
            }
            if (ok)
                connected.push_back(grabber);
            else
                ntk_log_error("Cannot connect the %s sensor %s.", grabber->grabberType().c_str(),
                              grabber->cameraSerial().c_str());
        }
        return connected;
    };
}

} // namespace marv
