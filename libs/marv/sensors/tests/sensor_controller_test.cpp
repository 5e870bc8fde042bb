// The sensor controller: background detection, the texts of sensor 0, the depth range to the
// scanner, then the scanner and the grabbers start; a retry replaces the grabber set.

#include <marv/sensors/grabber_set.h>
#include <marv/sensors/sensor_controller.h>

#include <ntk/camera/rgbd_calibration.h>

#include <marv/sensors/bvr_file_grabber.h>
#include <marv/sensors/file_grabber.h>

#include <testsupport/BvrRecordingWriter.h>
#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/HubRecorder.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/SimulatedGrabber.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace {

// Plays the part of the scanner's owner: it keeps the grabber set the controller hands over and
// logs the pause, switch and start calls as text in the order they arrive, so a test can compare
// the whole sequence at once. The controller gets this object's address, so each test declares the
// host before the controller, which makes the host the last of the two to be destroyed.
struct Host : marv::SensorHost
{
    ntk::Ptr<marv::GrabberSet> grabberSet() const override { return set; }
    void setGrabberSet(const ntk::Ptr<marv::GrabberSet>& grabbers) override
    {
        set = grabbers;
        ++setsGiven;
    }
    bool noSensors() const override { return noSensorsOption; }
    void setModelingPaused(bool paused) override { calls.push_back(paused ? "modeling paused" : "modeling"); }
    void setCapturePaused(bool paused) override { calls.push_back(paused ? "capture paused" : "capture"); }
    void switchScanner(float minDepth, float maxDepth) override
    {
        // std::to_string prints a float with six decimals, so 0.4 gives "0.400000" and the first
        // three characters leave "0.4"; 5.0 gives "5.0". The cut suits ranges below ten metres, as
        // 10.0 would come out as "10.".
        calls.push_back("switch " + std::to_string(minDepth).substr(0, 3) + " " + std::to_string(maxDepth).substr(0, 3));
        // Sampled during the call itself: once the detection has ended the grabbers run, and the
        // order could no longer be told from their state.
        grabbersRunningAtSwitch = anyRunning();
    }
    void startScanner() override
    {
        calls.push_back("scanner");
        grabbersRunningAtScanner = anyRunning();
    }
    bool anyRunning() const
    {
        // A host that has not been given a set yet counts as having nothing running.
        for (int i = 0; set && i < set->numSensors(); ++i)
            if (set->grabberAt(i)->isRunning())
                return true;
        return false;
    }

    ntk::Ptr<marv::GrabberSet> set;
    int setsGiven = 0;
    bool noSensorsOption = false;
    std::vector<std::string> calls;
    // Both flags start as true, so a test that expects false also fails when the controller never
    // made the call.
    bool grabbersRunningAtSwitch = true;
    bool grabbersRunningAtScanner = true;
};

// Builds a connected simulated grabber that holds one empty image and reports the given type key.
// The two depths go into its calibration, which is where the range expected in the host's switch
// call comes from.
ntk::Ptr<ntk::RGBDGrabber> grabberOf(const std::string& type, float minDepth = 0.4f, float maxDepth = 5.0f)
{
    auto grabber = ntk::makePtr<testsupport::SimulatedGrabber>(std::vector<ntk::RGBDImage>{ntk::RGBDImage()}, 0.0, type);
    auto calibration = ntk::makePtr<ntk::RGBDCalibration>();
    calibration->min_depth_in_meters = minDepth;
    calibration->max_depth_in_meters = maxDepth;
    grabber->setCalibration(calibration);
    grabber->connectToDevice();
    return grabber;
}

// Runs the event loop until the detection has ended.
void waitForDetection(marv::SensorController& controller)
{
    // The deadline keeps a detection that never ends from hanging the test run; the steady clock
    // is not moved by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (controller.isDetectionActive() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // A fatal assertion leaves only this helper: after a timeout the failure is recorded, but the
    // calling test goes on with its next line.
    ASSERT_FALSE(controller.isDetectionActive());
}

// The controller starts the grabbers it detected, so a test that got some ends by stopping them
// and waiting, while the host and the controller still exist. A host without a set is left alone.
void stopAll(Host& host)
{
    for (int i = 0; host.set && i < host.set->numSensors(); ++i)
        host.set->grabberAt(i)->stopAndWait();
}

TEST(SensorController, NoSensorsOptionNeverDetects)
{
    // The application object has to exist before the event loop is run, so every test here asks
    // for it first.
    testsupport::qtApplication();
    Host host;
    host.noSensorsOption = true;
    // Atomic because the detection may call the function on another thread than the one that reads
    // the count.
    std::atomic<int> detections{0};
    marv::SensorController controller(&host, [&] {
        ++detections;
        return std::vector<ntk::Ptr<ntk::RGBDGrabber>>{};
    });
    controller.initializeSensorsAndScanner();
    EXPECT_TRUE(host.set) << "the scanner gets an empty set";
    EXPECT_FALSE(controller.isDetectionActive());
    // Gives a detection that was merely queued the chance to run before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(detections, 0);
    EXPECT_EQ(controller.getStatus(), "No Sensor");
    EXPECT_EQ(controller.getModel(), "Sensor Unavailable");
}

TEST(SensorController, DescribesSensorZeroByItsTypeKey)
{
    testsupport::qtApplication();
    struct Case
    {
        std::string key;
        QString status, driver, model;
        bool openni, gain, onlyAutoOrLocked, uplink;
    };
    // The two gain columns are independent: openni2 has both, kin4win only the first, bvr-kr1 only
    // the second. An unlisted key such as "mystery" falls back to the unknown texts, with a
    // lower-case status, and the uplink's model is its bare name without "Sensor" added.
    const Case cases[] = {
        {"openni2", "OpenNI2", "OpenNI 2", "OpenNI 2 Sensor", true, true, true, false},
        {"kin4win", "Microsoft Kinect", "Kinect for Windows", "Kinect for Windows Sensor", false, true, false, false},
        {"bvr-kr1", "KR1", "Bvr KR1", "Bvr KR1 Sensor", false, false, true, false},
        {"kelvoracore", "Kelvora Core", "Kelvora Core", "Kelvora Core Sensor", false, true, false, false},
        {"uplink", "Kelvora Sensor Uplink", "Kelvora Sensor Uplink", "Kelvora Sensor Uplink", false, false, true, true},
        {"mystery", "unknown", "Unknown", "Unknown Sensor", false, false, true, false},
    };
    for (const Case& c : cases) {
        Host host;
        marv::SensorController controller(&host, [&] {
            // Sensor 1 is an openni2 in every case, so texts or flags taken from the wrong sensor
            // show up, for instance as isOpenNI() being true for kin4win.
            return std::vector<ntk::Ptr<ntk::RGBDGrabber>>{grabberOf(c.key), grabberOf("openni2", 1.f, 2.f)};
        });
        controller.initializeSensorsAndScanner();
        // Even with a detection function this quick, the controller must still report activity
        // here, before the event loop has run.
        EXPECT_TRUE(controller.isDetectionActive()) << c.key;
        waitForDetection(controller);
        EXPECT_EQ(controller.getStatus(), c.status) << c.key;
        EXPECT_EQ(controller.getDriver(), c.driver) << c.key;
        EXPECT_EQ(controller.getModel(), c.model) << c.key;
        EXPECT_EQ(controller.isOpenNI(), c.openni) << c.key;
        EXPECT_EQ(controller.gainControlSupported(), c.gain) << c.key;
        EXPECT_EQ(controller.onlyAutoOrLockedGainControlSupported(), c.onlyAutoOrLocked) << c.key;
        EXPECT_EQ(controller.isUplink(), c.uplink) << c.key;
        EXPECT_TRUE(controller.isAvailable()) << c.key;
        stopAll(host);
    }
}

// A sensor 0 without colour (a recording of depth alone) says so in its status, after its name.
TEST(SensorController, ASensorWithoutColourSaysSoInItsStatus)
{
    testsupport::qtApplication();
    // Shares the type key "bvr-kr1" with the coloured grabber, so the two statuses can differ only
    // by the notice.
    struct DepthOnlyGrabber : testsupport::SimulatedGrabber
    {
        DepthOnlyGrabber() : SimulatedGrabber(std::vector<ntk::RGBDImage>{ntk::RGBDImage()}, 0.0, "bvr-kr1") {}
        bool deliversColor() const override { return false; }
        std::string sourceNotice() const override { return "No colour here."; }
    };
    for (bool colour : {true, false}) {
        Host host;
        marv::SensorController controller(&host, [&] {
            // The two branches have different pointer types, so the second is converted explicitly
            // to give the conditional one common type.
            ntk::Ptr<ntk::RGBDGrabber> grabber =
                colour ? grabberOf("bvr-kr1") : ntk::Ptr<ntk::RGBDGrabber>(ntk::makePtr<DepthOnlyGrabber>());
            grabber->connectToDevice();
            return std::vector<ntk::Ptr<ntk::RGBDGrabber>>{grabber};
        });
        controller.initializeSensorsAndScanner();
        waitForDetection(controller);
        EXPECT_EQ(controller.hasColor(), colour);
        EXPECT_EQ(controller.getStatus(), colour ? QString("KR1") : QString("KR1: No colour here."));
        EXPECT_TRUE(controller.isAvailable());
        stopAll(host);
    }
}

// A played recording or frame folder is named as what it is, not as the sensor kind that
// recorded it (a folder of frames is no OpenNI2 sensor).
TEST(SensorController, APlayedSourceIsNamedAsWhatItIs)
{
    testsupport::qtApplication();
    testsupport::TempDir dir("played-source");
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(2);
    // The number is padded to four digits, which names the folders view0000 and view0001.
    for (int i = 0; i < 2; ++i)
        testsupport::writeFrameDirectory(
            r.sensor.capture(r.scene, r.cameras[size_t(i)], r.sensor.makeCalibration(), i * 33, r.options),
            dir.file(QStringLiteral("desk-frames/view%1").arg(i, 4, 10, QChar('0'))));
    // The folder and the recording come from the same synthetic frames, so the expected names
    // differ only through the kind of source.
    testsupport::writeSyntheticRecording(r, 2, dir.file("desk.bvr"));
    struct Case
    {
        ntk::Ptr<ntk::RGBDGrabber> grabber;
        QString status, model;
    };
    // The status carries the last part of the path, without the temporary directory. The model
    // still names the sensor kind, but ends in what the source is instead of "Sensor".
    const Case cases[] = {
        {ntk::makePtr<ntk::FileGrabber>(dir.file("desk-frames")), "Frame folder desk-frames",
         "OpenNI 2 frame folder"},
        {ntk::makePtr<ntk::BvrFileGrabber>(dir.file("desk.bvr").toStdString()), "Recording desk.bvr",
         "Bvr KR1 recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        Host host;
        marv::SensorController controller(&host, [&] {
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and
            // would not compile in a lambda that returns the grabbers.
            EXPECT_TRUE(c.grabber->connectToDevice());
            return std::vector<ntk::Ptr<ntk::RGBDGrabber>>{c.grabber};
        });
        controller.initializeSensorsAndScanner();
        waitForDetection(controller);
        EXPECT_EQ(controller.getStatus(), c.status);
        EXPECT_EQ(controller.getModel(), c.model);
        stopAll(host);
    }
}

TEST(SensorController, SignalsInOrderThenStartsTheScannerAndTheGrabbers)
{
    testsupport::qtApplication();
    Host host;
    marv::SensorController controller(&host, [] {
        return std::vector<ntk::Ptr<ntk::RGBDGrabber>>{grabberOf("openni2", 0.4f, 5.0f), grabberOf("kin4win", 1.f, 2.f)};
    });
    std::vector<std::string> signalsSeen;
    // Makes one slot per signal; the name is captured by value because the parameter is gone once
    // the outer lambda has returned.
    auto record = [&](const char* name) { return [&signalsSeen, name] { signalsSeen.push_back(name); }; };
    using C = marv::SensorController;
    // Connected before the detection starts, since the first round of signals is part of the
    // expected sequence.
    QObject::connect(&controller, &C::statusChanged, record("status"));
    QObject::connect(&controller, &C::driverChanged, record("driver"));
    QObject::connect(&controller, &C::modelChanged, record("model"));
    QObject::connect(&controller, &C::openniChanged, record("openni"));
    QObject::connect(&controller, &C::uplinkChanged, record("uplink"));
    QObject::connect(&controller, &C::gainControlSupportedChanged, record("gain"));
    QObject::connect(&controller, &C::onlyAutoOrLockedGainControlSupportedChanged, record("autoOrLocked"));
    QObject::connect(&controller, &C::detectionActivityChanged, record("detection"));
    QObject::connect(&controller, &C::availabilityChanged, record("available"));

    controller.initializeSensorsAndScanner();
    waitForDetection(controller);
    // Two rounds: seven description signals and "detection" when it starts, then "detection" when
    // it ends and the same seven again. "available" comes last, so whoever reacts to it finds the
    // descriptions already announced.
    const std::vector<std::string> expected{"status", "driver", "model",        "openni",    "uplink",
                                            "gain",   "autoOrLocked", "detection", "detection", "status",
                                            "driver", "model",  "openni",       "uplink",    "gain",
                                            "autoOrLocked", "available"};
    EXPECT_EQ(signalsSeen, expected);
    // Sensor 0's default range, then the scanner, then the grabbers.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"switch 0.4 5.0", "scanner"}));
    EXPECT_FALSE(host.grabbersRunningAtSwitch);
    EXPECT_FALSE(host.grabbersRunningAtScanner);
    // Fatal, because the next lines index both grabbers.
    ASSERT_EQ(host.set->numSensors(), 2);
    EXPECT_TRUE(host.set->grabberAt(0)->isRunning());
    EXPECT_TRUE(host.set->grabberAt(1)->isRunning());

    // A retry stops the running grabbers and gives the scanner a fresh set.
    const ntk::Ptr<marv::GrabberSet> old = host.set;
    // The old set is held in a local pointer across the retry, so its grabbers can still be asked
    // and its address cannot be reused by the new set. The check that follows runs before any
    // event is processed, so the retry must have stopped them by the time it returns.
    controller.retryInitializeSensors();
    EXPECT_FALSE(old->grabberAt(0)->isRunning());
    EXPECT_NE(host.set.get(), old.get());
    waitForDetection(controller);
    EXPECT_EQ(host.set->numSensors(), 2) << "the new detection's grabbers only";
    // Entries 0 and 1 are the switch and the scanner start of the first detection, so the pauses
    // must be the first calls the retry makes.
    EXPECT_EQ(host.calls[2], "modeling paused");
    EXPECT_EQ(host.calls[3], "capture paused");
    stopAll(host);
}

TEST(SensorController, NoSensorFoundStartsNothing)
{
    testsupport::qtApplication();
    Host host;
    marv::SensorController controller(&host, [] { return std::vector<ntk::Ptr<ntk::RGBDGrabber>>{}; });
    controller.setGain(40); // before any detection: stored, signalled
    EXPECT_EQ(controller.gain(), 40);
    controller.initializeSensorsAndScanner();
    waitForDetection(controller);
    EXPECT_EQ(controller.getStatus(), "No Sensor");
    EXPECT_EQ(controller.getModel(), "Sensor Unavailable");
    EXPECT_FALSE(controller.isAvailable());
    // Without a grabber there is no depth range to pass on, so neither the switch nor the scanner
    // start may be logged, nor any pause.
    EXPECT_TRUE(host.calls.empty());
}

} // namespace
