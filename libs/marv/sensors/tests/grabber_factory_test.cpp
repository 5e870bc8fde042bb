// The grabber factory's choice of source, its calibration look-up and the discovery fallback, and
// a grabber set filled and connected from it, on temporary folder trees.

#include <marv/sensors/grabber_factory.h>
#include <marv/sensors/grabber_set.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/utils/parameter_set.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/LogCapture.h>
#include <testsupport/SyntheticSensor.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <fstream>

namespace {

// A calibration file whose depth focal length tells which file was loaded.
void writeCalibration(const QString& path, double fx)
{
    // Both focal lengths get the same value, so reading fx back through depthFx is enough to
    // identify the file.
    testsupport::SyntheticSensor sensor;
    sensor.depthIntrinsics.fx = sensor.depthIntrinsics.fy = fx;
    sensor.makeCalibration()->saveToFile(path);
}

// A recorded sensor: a folder with `frames` empty frame folders, the first one holding the
// calibration it was recorded with (focal length `recordedFx`) unless that is 0.
void makeSensorFolder(const QString& path, int frames, double recordedFx = 500)
{
    // View folders are numbered with four digits, view0000 onwards. A calibration goes into
    // view0000, so asking for one takes at least one frame.
    QDir().mkpath(path);
    for (int i = 0; i < frames; ++i)
        QDir().mkpath(path + QString("/view%1").arg(i, 4, 10, QChar('0')));
    if (recordedFx > 0)
        writeCalibration(path + "/view0000/calibration.yml", recordedFx);
}

double depthFx(const ntk::RGBDGrabber& grabber)
{
    // -1 cannot be a real focal length, so a grabber without calibration fails a comparison
    // instead of crashing the test.
    return grabber.calibration() ? grabber.calibration()->depth_intrinsics.at<double>(0, 0) : -1.0;
}

std::vector<std::string> serials(const std::vector<ntk::Ptr<ntk::RGBDGrabber>>& grabbers)
{
    // Keeps the order of the grabbers, so comparing the result checks their order as well as their
    // names.
    std::vector<std::string> result;
    for (const auto& g : grabbers)
        result.push_back(g->cameraSerial());
    return result;
}

// No sensor runtime answers: discovery falls back to a mobile device.
struct NoAttachedSensors
{
    NoAttachedSensors()
    {
        // The answers go into the factory's shared instance and stay there after this object is
        // gone, until another test installs its own.
        marv::GrabberFactory::Discovery none;
        none.kelvora = [] { return std::vector<ntk::Ptr<ntk::RGBDGrabber>>(); };
        none.kinectAvailable = [] { return false; };
        none.openni2Available = [] { return false; };
        marv::GrabberFactory::instance().setDiscovery(none);
    }
};

TEST(GrabberFactory, TakesItsGrabbersFromTheFirstSourceThatApplies)
{
    testsupport::qtApplication();
    NoAttachedSensors discovery;
    testsupport::TempDir dir("factory");
    makeSensorFolder(dir.file("frames/a"), 2);
    makeSensorFolder(dir.file("frames/c"), 1);
    // Sensor folder b has a subfolder but no view folder, so it must be skipped with a warning
    // while a and c are still played.
    QDir().mkpath(dir.file("frames/b/empty"));
    makeSensorFolder(dir.file("grabs/grab1-x"), 1);
    makeSensorFolder(dir.file("grabs/grab2-y"), 1);
    // Created after grab2-y but expected before it, so the cases see whether the folders come back
    // sorted by name.
    makeSensorFolder(dir.file("grabs/grab1-z"), 1);
    {
        // The content is no valid recording, yet the case below expects a bvr-kr1 grabber:
        // choosing the source does not depend on what the file holds.
        std::ofstream(dir.fileUtf8("take.bvr")) << "not really a recording";
    }
    // Empty types leave the grabber types unchecked, and a null log leaves the log unchecked. When
    // types and serials are both empty, the case expects no grabbers at all.
    struct Case
    {
        const char* name;
        bool remote;
        QString bvr;
        QString directory;
        std::vector<std::string> types;
        std::vector<std::string> serials;
        const char* log;
        // Last and with a default, so that cases without a prefix can leave it out.
        QString prefix = QString();
    };
    const QString frames = dir.file("frames");
    const QString missing = dir.file("gone.bvr");
    // Rows set lower-ranking sources as well, so that precedence is what they test: the first one
    // gives a recording and a folder next to remote. The missing recording also comes with a
    // playable folder, and must still yield nothing instead of falling through to it.
    const Case cases[] = {
        {"remote wins", true, dir.file("take.bvr"), frames, {"uplink"}, {}, nullptr},
        {"recording before folders", false, dir.file("take.bvr"), frames, {"bvr-kr1"}, {}, nullptr},
        {"missing recording", false, missing, frames, {}, {},
         "ERROR: Bvr file '"},
        {"folders, one per recorded sensor", false, QString(), frames, {}, {"a", "c"},
         "WARNING: Warning, directory "},
        {"one sensor's folder given directly", false, QString(), dir.file("frames/a"), {}, {"a"}, nullptr},
        {"discovery falls back to a mobile device", false, QString(), QString(), {"uplink"}, {}, nullptr},
        {"the sensors of the prefix", false, QString(), dir.file("grabs"), {}, {"grab1-x", "grab1-z"},
         "INFO: Playing the 2 recorded sensor folders whose names begin with grab1.", "grab1"},
        {"no sensor of the prefix: all of them", false, QString(), frames, {}, {"a", "c"}, nullptr, "grab1"},
        {"no prefix: all of them", false, QString(), dir.file("grabs"), {}, {"grab1-x", "grab1-z", "grab2-y"}, nullptr},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so a message from an earlier case cannot satisfy this one.
        testsupport::LogCapture log;
        marv::GrabberOptions options;
        options.remote = c.remote;
        options.bvrFile = c.bvr;
        options.directory = c.directory;
        options.prefix = c.prefix;
        const auto grabbers = marv::GrabberFactory::instance().createGrabbers(options);
        if (!c.types.empty()) {
            // Stops the test on a wrong count, because the loop below indexes both lists by the
            // same number.
            ASSERT_EQ(grabbers.size(), c.types.size()) << c.name;
            for (size_t i = 0; i < grabbers.size(); ++i)
                EXPECT_EQ(grabbers[i]->grabberType(), c.types[i]) << c.name;
        }
        // Also runs when neither list is given, which is how an empty result gets checked.
        if (!c.serials.empty() || c.types.empty()) {
            EXPECT_EQ(serials(grabbers), c.serials) << c.name;
        }
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << ": " << log.text();
        }
    }
    // The table matched only the beginnings of these messages; here they are compared in full,
    // with the paths.
    testsupport::LogCapture log;
    marv::GrabberOptions options;
    options.bvrFile = missing;
    marv::GrabberFactory::instance().createGrabbers(options);
    EXPECT_NE(log.text().find("ERROR: Bvr file '" + missing.toStdString() + "'' does not exists."), std::string::npos);
    // Starts from fresh options: a recording left set would win over the folder.
    options = marv::GrabberOptions();
    options.directory = frames;
    marv::GrabberFactory::instance().createGrabbers(options);
    EXPECT_NE(log.text().find("WARNING: Warning, directory " + QDir(dir.file("frames/b")).absolutePath().toStdString()
                              + " has no images, skipping."),
              std::string::npos);
    // A folder in the TUM RGB-D layout is named as such, with the command that makes it playable.
    const QString tum = dir.file("tum");
    // The layout is made of the folders rgb and depth and a text list for each. Every list file is
    // closed at the end of its loop turn, before the factory looks at the folder.
    ASSERT_TRUE(QDir().mkpath(tum + "/rgb") && QDir().mkpath(tum + "/depth"));
    for (const char* list : {"rgb.txt", "depth.txt"}) {
        QFile file(tum + "/" + list);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("# timestamp filename\n");
    }
    // Has to come before the call on the TUM folder, while the log holds only the missing
    // recording and the plain frame folders.
    EXPECT_EQ(log.text().find("TUM RGB-D layout"), std::string::npos) << "frame folders are no TUM folder";
    // Said on screen too: without it the user sees only that there is no sensor.
    testsupport::RecordingOutlet outlet;
    // Observation starts before the call that raises the error, so the message is there to be
    // collected.
    outlet.observe({"error"});
    options.directory = tum;
    EXPECT_TRUE(marv::GrabberFactory::instance().createGrabbers(options).empty());
    // The message names the absolute path, and names it twice: as the folder and as the argument
    // of the command.
    const std::string absolute = QDir(tum).absolutePath().toStdString();
    const std::string tumReason = "The folder " + absolute + " is in the TUM RGB-D layout, not recorded frame "
                                  "folders: make it a recording with kv_tum_recording_writer " + absolute +
                                  " OUT.bvr and play that with --bvr OUT.bvr.";
    EXPECT_NE(log.text().find("ERROR: " + tumReason), std::string::npos) << log.text();
    testsupport::processHubEvents(); // the hub passes on the newest value of a name
    // A folder of neither kind says it holds nothing to play.
    options.directory = dir.file("frames/b");
    EXPECT_TRUE(marv::GrabberFactory::instance().createGrabbers(options).empty());
    testsupport::processHubEvents();
    const auto errors = outlet.of("error");
    // Two entries depend on the events being processed between the two calls; otherwise the second
    // message would replace the first before it was passed on.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].string.toStdString(), tumReason);
    EXPECT_EQ(errors[1].string, "The folder " + QDir(dir.file("frames/b")).absolutePath() +
                                    " holds no recorded frame folders (view*) to play.");
}

TEST(GrabberFactory, DiscoveryLogsEachBackEndAndMakesOneGrabberPerKinect)
{
    testsupport::qtApplication();
    // Kinect discovery reports two devices while the other back ends find nothing, so both
    // grabbers must come from the Kinect branch.
    marv::GrabberFactory::Discovery two;
    two.kelvora = [] { return std::vector<ntk::Ptr<ntk::RGBDGrabber>>(); };
    two.kinectAvailable = [] { return true; };
    two.kinectDeviceCount = [] { return 2; };
    two.openni2Available = [] { return false; };
    marv::GrabberFactory::instance().setDiscovery(two);
    testsupport::LogCapture log;
    const auto grabbers = marv::GrabberFactory::instance().createGrabbers(marv::GrabberOptions());
    // The fallback would show up as an extra or different grabber; the exact count also guards the
    // index below.
    ASSERT_EQ(grabbers.size(), 2u) << "no fallback when a sensor was found";
    EXPECT_EQ(grabbers[0]->grabberType(), "kin4win");
    const std::string text = log.text();
    const char* lines[] = {"INFO: Trying Kelvora Core backend", "INFO: No support for Kinect One SDK.",
                           "INFO: Number of Kinect for Windows devices found: 2.", "WARNING: OpenNI2: No dll found.",
                           "INFO: No support for softkinetic, skipping."};
    // Each search begins where the previous line was found, so a line logged too early counts as
    // missing. This checks the order in which the back ends are tried.
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in order, in:\n" << text;
        at = found;
    }

    // With "no_openni2" the OpenNI2 runtime is not even asked.
    bool asked = false;
    marv::GrabberFactory::Discovery none;
    none.kelvora = [] { return std::vector<ntk::Ptr<ntk::RGBDGrabber>>(); };
    none.kinectAvailable = [] { return false; };
    none.openni2Available = [&] { return asked = true, false; };
    marv::GrabberFactory::instance().setDiscovery(none);
    marv::GrabberOptions options;
    // The other back ends report nothing either, so the run must end in the mobile fallback
    // without calling openni2Available.
    options.noOpenni2 = true;
    const auto fallback = marv::GrabberFactory::instance().createGrabbers(options);
    EXPECT_FALSE(asked);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0]->grabberType(), "uplink");
}

TEST(GrabberFactory, LoadsTheCalibrationThatFitsEachGrabber)
{
    testsupport::qtApplication();
    testsupport::TempDir dir("factory-calibration");
    // Each calibration gets its own focal length, so the value loaded tells its origin: 505 from
    // the recording itself, 510 from beside the sensor folders, 520 and 530 from the calibration
    // folder, 540 from the single file.
    makeSensorFolder(dir.file("frames/a"), 1, 505);
    // Sensor c has a frame but no recorded calibration, and none lies beside its folder, so it
    // depends on the options to supply one.
    makeSensorFolder(dir.file("frames/c"), 1, 0);
    QDir().mkpath(dir.file("calibrations"));
    // Stays empty: a calibration folder that is given but has no match.
    QDir().mkpath(dir.file("nothing"));
    writeCalibration(dir.file("frames/calibration-a.yml"), 510);
    writeCalibration(dir.file("calibrations/calibration-a.yml"), 520);
    writeCalibration(dir.file("calibrations/calibration-c.yml"), 530);
    writeCalibration(dir.file("one.yml"), 540);

    const int savedLevel = ntk::logLevel;
    // The message about missing calibration data is logged at verbose level and would not reach
    // the capture otherwise. The level is global, so the old value is put back at the end.
    ntk::logLevel = ntk::LogVerbose;
    struct Case
    {
        const char* name;
        QString calibrationDir;
        QString calibrationFile;
        double fxA, fxC; // -1: the sensor is refused
    };
    // From first to last, each row takes away the source that won before. In the last one the
    // calibration folder is given but empty, and the 510 file beside the recordings is then not
    // used: a falls back to its recorded 505.
    const Case cases[] = {
        {"the one file for every grabber", dir.file("calibrations"), dir.file("one.yml"), 540, 540},
        {"the calibration folder by serial", dir.file("calibrations"), QString(), 520, 530},
        {"else the recording's own folder", QString(), QString(), 510, -1},
        {"else the calibration it was recorded with", dir.file("nothing"), QString(), 505, -1},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        marv::GrabberOptions options;
        options.directory = dir.file("frames");
        options.calibrationDir = c.calibrationDir;
        options.calibrationFile = c.calibrationFile;
        const auto grabbers = marv::GrabberFactory::instance().createGrabbers(options);
        // A refused sensor is left out of the result, not returned without calibration, so the
        // count is 1 or 2 and a is at index 0 either way.
        ASSERT_EQ(grabbers.size(), c.fxC < 0 ? 1u : 2u) << c.name;
        EXPECT_DOUBLE_EQ(depthFx(*grabbers[0]), c.fxA) << c.name;
        if (c.fxC > 0) {
            EXPECT_DOUBLE_EQ(depthFx(*grabbers[1]), c.fxC) << c.name;
        } else {
            // Nothing calibrates c: the scanner would drop its frames one by one, so it is refused.
            EXPECT_NE(log.text().find("ERROR: Cannot play the frame folder " + dir.file("frames/c").toStdString()
                                      + ": it has no calibration."),
                      std::string::npos)
                << log.text();
            EXPECT_NE(log.text().find("VERBOSE: Warning: sensor calibration data is missing."), std::string::npos);
        }
    }
    ntk::logLevel = savedLevel;
}

TEST(GrabberSet, ConnectsUntilTheFirstRefusalAndKeepsTheEarlierDescriptions)
{
    testsupport::qtApplication();
    testsupport::TempDir dir("set-connect");
    // The default focal length gives these folders a recorded calibration; without one the factory
    // would refuse them.
    makeSensorFolder(dir.file("first/a"), 1);
    makeSensorFolder(dir.file("first/b"), 1);
    makeSensorFolder(dir.file("last/z"), 1);
    {
        // The file exists, so the factory makes a grabber for it; the refusal comes when that
        // grabber is connected.
        std::ofstream(dir.fileUtf8("broken.bvr")) << "garbage";
    }
    marv::GrabberSet set;
    EXPECT_TRUE(set.connectGrabbers()) << "an empty set connects";
    EXPECT_EQ(set.numSensors(), 0);

    ntk::ParameterSet parameters;
    parameters.setParameter("directory", dir.file("first"));
    // The three calls add to the same set in this order: a and b, then the broken recording, then
    // z. The grabber that fails therefore has good ones on both sides.
    set.createGrabbers(marv::GrabberOptions::fromParameters(parameters));
    ntk::ParameterSet broken;
    broken.setParameter("bvr_file", dir.file("broken.bvr"));
    set.createGrabbers(marv::GrabberOptions::fromParameters(broken));
    ntk::ParameterSet last;
    last.setParameter("directory", dir.file("last"));
    set.createGrabbers(marv::GrabberOptions::fromParameters(last));
    // Two folders, one recording and one folder make 4, which shows that later calls append and
    // that the broken recording is not dropped yet.
    ASSERT_EQ(set.numGrabbers(), 4);

    // a and b connect, the recording refuses, and z is not tried, so two sensor descriptions
    // remain although the set holds four grabbers.
    EXPECT_FALSE(set.connectGrabbers());
    ASSERT_EQ(set.numSensors(), 2) << "nothing after the refusal is connected";
    EXPECT_EQ(set.sensorAt(0).serial, "a");
    EXPECT_EQ(set.sensorAt(1).serial, "b");
    // Valid indexes are 0 to 3; one past the end gives null.
    EXPECT_EQ(set.grabberAt(4), nullptr);

    // A connected set runs its grabbers between start and stop, and a started set stops them when
    // it goes.
    auto running = std::make_unique<marv::GrabberSet>();
    // A second set from the good folders alone, since the first one could not connect. It is held
    // by pointer so that the test can choose the moment it is destroyed.
    running->createGrabbers(marv::GrabberOptions::fromParameters(parameters));
    ASSERT_TRUE(running->connectGrabbers());
    running->start();
    EXPECT_TRUE(running->isStarted());
    EXPECT_TRUE(running->grabberAt(0)->isRunning());
    // stop() must have ended the grabber's thread by the time it returns, as the thread is checked
    // right after it.
    running->stop();
    EXPECT_FALSE(running->isStarted());
    EXPECT_FALSE(running->grabberAt(0)->isRunning());
    // A running QThread that is destroyed ends the program: the set must stop it first.
    running->start();
    // Started again and destroyed without stop(), so the destructor has to end the threads. The
    // check is that the test program survives this line.
    running.reset();
}

} // namespace
