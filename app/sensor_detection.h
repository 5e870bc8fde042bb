#pragma once

// Which sensors the program plays: a sensor recording file ("--bvr"), recorded frame folders
// ("--directory"), else none (live devices are not attached on this platform).
//
// "--directory" names a folder of recorded sensors, one sub-folder of "view*" frame folders per
// sensor, named after the sensor; a folder that holds "view????*" frame folders itself is played
// as one sensor. Each played sensor takes the calibration "calibration-<folder name>.yml" of the
// calibration folder ("--calibration", else the "--directory" folder), or "calibration_file" when
// that is set, else the "calibration.yml" its first frame was recorded with. "synchronous"
// ("--sync") makes the grabbers deliver one frame per request of the scanner, so that a slow
// pipeline sees every recorded frame.

#include <marv/sensors/sensor_controller.h>

#include <QString>

namespace ntk {
class FileGrabber;
class ParameterSet;
}

namespace marv {

// The detection for the options in `parameters` (read once, now). Grabbers that fail to connect
// are logged and left out.
SensorDetection sensorDetectionFor(const ntk::ParameterSet& parameters);

// The recorded-sensor folders that "--directory" `directory` names, in name order (see above);
// each folder without a frame folder gets the warning "Warning, directory %s has no images,
// skipping.".
QStringList recordedSensorFolders(const QString& directory);

// Gives a frame-folder grabber its calibration, in the order above; false (with a log line) when
// none could be loaded.
bool calibrateRecordedSensor(ntk::FileGrabber& grabber, const QString& calibrationDir,
                             const QString& calibrationFile);

} // namespace marv
