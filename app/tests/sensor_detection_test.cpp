// The program's sensor detection: the factory's grabbers for the options, connected in order by
// the grabber set.

#include "sensor_detection.h"

#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/utils/parameter_set.h>
#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two recorded sensor folders, "grab1a" and "grab1b", of two frames each, calibrated beside them.
// A folder whose frames are not named "view" and four digits has no frame to play, and refuses
// to connect.
void writeSensorFolders(const testsupport::TempDir& dir, bool firstPlayable, bool secondPlayable)
{
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(2);
    const auto calibration = r.sensor.makeCalibration();
    const std::pair<QString, bool> sensors[] = {{"grab1a", firstPlayable}, {"grab1b", secondPlayable}};
    for (const auto& sensor : sensors) {
        for (int i = 0; i < 2; ++i) {
            const QString frame = sensor.second ? QStringLiteral("view%1").arg(i, 4, 10, QChar('0'))
                                                : QStringLiteral("view%1").arg(i);
            testsupport::writeFrameDirectory(r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, i * 33, r.options),
                                             dir.file("frames/" + sensor.first + "/" + frame));
        }
        const QString first = sensor.second ? QStringLiteral("view0000") : QStringLiteral("view0");
        ASSERT_TRUE(QFile::copy(dir.file("frames/" + sensor.first + "/" + first + "/calibration.yml"),
                                dir.file("frames/calibration-" + sensor.first + ".yml")));
    }
}

std::vector<std::string> serialsOf(const std::vector<ntk::Ptr<ntk::RGBDGrabber>>& grabbers)
{
    std::vector<std::string> serials;
    for (const auto& grabber : grabbers)
        serials.push_back(grabber->cameraSerial());
    return serials;
}

} // namespace

// The grabbers connect in order and the first that refuses ends the detection: the sensors
// before it are used, those after it are not (a sensor that may be needed beside the one that
// failed is not scanned with alone).
TEST(SensorDetection, TheFirstSensorThatRefusesEndsTheConnection)
{
    struct Case
    {
        bool firstPlayable, secondPlayable;
        std::vector<std::string> used;
    };
    const Case cases[] = {
        {true, true, {"grab1a", "grab1b"}},
        {true, false, {"grab1a"}},
        {false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstPlayable) + std::to_string(c.secondPlayable));
        testsupport::TempDir dir("detection");
        writeSensorFolders(dir, c.firstPlayable, c.secondPlayable);
        ntk::ParameterSet parameters;
        parameters.setParameter("directory", dir.file("frames"));
        EXPECT_EQ(serialsOf(marv::sensorDetectionFor(parameters)()), c.used);
    }
}
