#include "sensor_detection.h"

#include <marv/sensors/bvr_file_grabber.h>
#include <marv/sensors/file_grabber.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/parameter_set.h>

namespace marv {

SensorDetection sensorDetectionFor(const ntk::ParameterSet& parameters)
{
    const QString directory = parameters.getParameter("directory", QString()).toString();
    const QString recording = parameters.getParameter("bvr_file", QString()).toString();
    return [directory, recording]() {
        std::vector<ntk::Ptr<ntk::RGBDGrabber>> grabbers;
        if (!directory.isEmpty()) {
            auto grabber = ntk::makePtr<ntk::FileGrabber>(directory);
            if (grabber->connectToDevice())
                grabbers.push_back(grabber);
            else
                ntk_log_error("Cannot play the frame folder %s: %s", qPrintable(directory),
                              grabber->errorMessage().c_str());
        } else if (!recording.isEmpty()) {
            auto grabber = ntk::makePtr<ntk::BvrFileGrabber>(recording.toStdString());
            if (grabber->connectToDevice())
                grabbers.push_back(grabber);
        }
        return grabbers;
    };
}

} // namespace marv
