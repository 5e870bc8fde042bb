// The uplink controller with a simulated device on loopback and a scripted workflow: the device's
// screen follows the workflow, its buttons drive it, and the colour camera is locked while
// recording.

#include <marv/sensors/uplink_controller.h>
#include <marv/sensors/uplink_grabber.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/LogCapture.h>

#include <device_simulator.h>

#include <testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <ntk/hub/hub_functions.h>

#include <opencv2/core.hpp>

#include <QSignalSpy>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

struct ScriptedWorkflow : marv::UplinkWorkflow
{
    int currentStep() const override { return step; }
    bool isRecording() const override { return recording; }
    bool isReadyToRecord() const override { return ready; }
    void gotoRecordingStep() override { step = 1; }
    void nextStep() override { ++nextSteps; }
    bool roadshow() const override { return roadshowMode; }
    int uplinkSessionConfig() const override { return config; }
    int uplinkColorGainMode() const override { return gainMode; }

    std::atomic<int> step{0};
    bool recording = false;
    bool ready = true;
    std::atomic<int> nextSteps{0};
    bool roadshowMode = false;
    int config = marv::SessionConfig_SporadicColor;
    int gainMode = marv::ColorGainMode_LockedOnRecord;
};

template <class Predicate>
bool controllerEventually(Predicate done)
{
    return testsupport::eventually(done, std::chrono::seconds(20));
}

bool hasCommand(const uplinktest::DeviceSimulator& device, const std::string& command)
{
    for (const std::string& c : device.commands())
        if (c == command)
            return true;
    return false;
}

bool hasButton(const uplinktest::DeviceSimulator& device, int position, const std::string& name)
{
    std::string prefix = "button:create:";
    prefix.push_back(char(position));
    prefix += name;
    prefix.push_back('\0');
    for (const std::string& c : device.commands())
        if (c.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// The first preview of the given size whose every pixel passes `pixel` (r, g, b), or null.
template <class Pixel>
bool hasPreview(const uplinktest::DeviceSimulator& device, int width, int height, Pixel pixel)
{
    for (const uplinktest::ReceivedPreview& p : device.previews()) {
        if (p.width != width || p.height != height || p.rgb.size() != size_t(width * height * 3))
            continue;
        bool all = true;
        for (size_t i = 0; all && i < p.rgb.size(); i += 3)
            all = pixel(p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]);
        if (all)
            return true;
    }
    return false;
}

bool black(int r, int g, int b) { return r < 8 && g < 8 && b < 8; }
bool red(int r, int g, int b) { return r > 200 && g < 60 && b < 60; }

// A grabber listening on loopback with the controller as its session listener.
struct ControllerRig
{
    ControllerRig()
    {
        sink = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length);
        controller = std::make_unique<marv::UplinkController>(&workflow);
        ntk::UplinkGrabberSettings settings;
        settings.port = 0;
        grabber = std::make_unique<ntk::UplinkGrabber>(
            controller.get(), settings, [](const std::string&) { return true; }, "127.0.0.1", ntohs(address.sin_port));
        grabber->server().setAnnouncementRoutes({uplink::AnnouncementRoute{"127.0.0.1", "127.0.0.1"}});
        EXPECT_TRUE(grabber->connectToDevice());
    }
    ~ControllerRig()
    {
        grabber->disconnectFromDevice();
        grabber.reset();
        controller.reset();
        ::close(sink);
    }
    int sink = -1;
    ScriptedWorkflow workflow;
    std::unique_ptr<marv::UplinkController> controller;
    std::unique_ptr<ntk::UplinkGrabber> grabber;
};

TEST(UplinkController, LeadsTheDeviceToTheRecordStepAndLocksColourWhileRecording)
{
    testsupport::qtApplication();
    ControllerRig rig;
    marv::UplinkController& controller = *rig.controller;
    uplinktest::DeviceSimulator device(rig.grabber->server().port());
    ASSERT_TRUE(device.connect());
    ASSERT_TRUE(device.waitForSetups(1, 10000));
    ASSERT_TRUE(controllerEventually([&] { return controller.isConnected(); }));
    // The workflow is elsewhere: the device is sent to the 'Record' screen.
    ASSERT_TRUE(controllerEventually([&] { return hasButton(device, 3, "goto_record"); }));
    // The button carries its picture from the program's resources.
    for (const std::string& c : device.commands())
        if (c.rfind("button:create:", 0) == 0) {
            const std::string image = c.substr(c.find('\0') + 1);
            EXPECT_EQ(image.compare(0, 4, "\x89PNG"), 0) << "a PNG picture follows the command name";
        }
    EXPECT_TRUE(hasCommand(device, "message:Uplink only works in Maravel's 'Record' screen.\nPlease activate it before proceeding."));
    EXPECT_TRUE(hasCommand(device, "button:clear:*"));
    // Off the recording step the device's preview is black. Images sent while the endpoint resets
    // its channels for a set-up reply are lost, as on a real network: another accepted set-up
    // sends the screen again.
    int polls = 0;
    ASSERT_TRUE(controllerEventually([&] {
        if (++polls % 250 == 0)
            controller.onRemoteSessionSetupSucceeded();
        return hasPreview(device, 640, 480, black);
    }));
    // ... and the rendered view is not forwarded there.
    const cv::Mat rendered(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)); // red, in OpenCV's BGR order
    ntk::hub::setImage("marvfu", rendered);
    testsupport::processHubEvents();

    ASSERT_TRUE(device.sendCommand("goto_record"));
    ASSERT_TRUE(controllerEventually([&] { return rig.workflow.step == 1; }));
    controller.refreshState();
    EXPECT_EQ(controller.state(), marv::UplinkController::ReadyState);
    ASSERT_TRUE(controllerEventually([&] { return hasButton(device, 0, "record"); }));
    EXPECT_TRUE(hasCommand(device, "message:OK, now point the sensor at your target,\nthen press 'Rec.'."));
    EXPECT_FALSE(hasPreview(device, 64, 48, red)) << "the view rendered off the recording step never left";
    // Ready to record: the modeler's rendered view becomes the device's live preview.
    // The modeler renders again and again; one of its images reaching the device is enough.
    polls = 0;
    ASSERT_TRUE(controllerEventually([&] {
        if (polls++ % 50 == 0)
            ntk::hub::setImage("marvfu", rendered);
        testsupport::processHubEvents();
        return hasPreview(device, 64, 48, red);
    }));

    // Locked on record: exposure and white balance locked when recording starts, automatic again
    // when it stops.
    const int setups = device.setupCount();
    rig.workflow.recording = true;
    controller.onRecordingChanged(true);
    EXPECT_EQ(controller.state(), marv::UplinkController::RecordingState);
    ASSERT_TRUE(device.waitForSetups(setups + 1, 10000));
    uplink::SessionSettings locked;
    uplink::SessionSetup lockSetup = device.lastSetup();
    EXPECT_EQ(lockSetup.actions.size(), 2u);
    ASSERT_TRUE(lockSetup.applyTo(locked));
    EXPECT_EQ(locked.colorCameraExposureMode.value, uplink::ColorCameraExposureMode_Locked);
    EXPECT_EQ(locked.colorCameraWhiteBalanceMode.value, uplink::ColorCameraWhiteBalanceMode_Locked);
    ASSERT_TRUE(controllerEventually([&] { return hasButton(device, 1, "stop"); }));

    rig.workflow.recording = false;
    rig.workflow.ready = false;
    controller.onRecordingChanged(false);
    ASSERT_TRUE(device.waitForSetups(setups + 2, 10000));
    uplink::SessionSettings automatic;
    uplink::SessionSetup unlockSetup = device.lastSetup();
    ASSERT_TRUE(unlockSetup.applyTo(automatic));
    EXPECT_EQ(automatic.colorCameraExposureMode.value, uplink::ColorCameraExposureMode_ContinuousAuto);
    EXPECT_EQ(controller.state(), marv::UplinkController::RecordedState);
    ASSERT_TRUE(controllerEventually([&] { return hasButton(device, 2, "reset"); }));

    // Always automatic: recording sends nothing.
    controller.setColorGainMode(marv::ColorGainMode_AlwaysAutomatic);
    controller.onRecord();
    controller.onStop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(device.setupCount(), setups + 2);

    // A refused set-up: the device is told to try depth-only.
    controller.onRemoteSessionSetupFailed();
    EXPECT_EQ(controller.state(), marv::UplinkController::FailedState);
    ASSERT_TRUE(controllerEventually([&] {
        return hasCommand(device, "message:Depth & color streaming failed to start.\nTry changing the Uplink mode "
                                  "setting to depth-only.");
    }));
    controller.onRemoteSessionSetupSucceeded();
    EXPECT_EQ(controller.state(), marv::UplinkController::RecordedState);

    // Error texts.
    controller.sendErrorMessage("disk full");
    controller.sendErrorMessage("An ERROR happened");
    ASSERT_TRUE(controllerEventually([&] { return hasCommand(device, "message:An ERROR happened"); }));
    EXPECT_TRUE(hasCommand(device, "message:Error: disk full"));
    device.disconnect();
}

TEST(UplinkController, AnswersDeviceCommands)
{
    testsupport::qtApplication();
    struct Case
    {
        const char* command;
        bool roadshow;
        bool understood;
        int nextSteps;
    };
    const Case cases[] = {
        {"record", false, true, 0}, {"stop", false, true, 0}, {"stop", true, true, 1},
        {"toggle", false, true, 0}, {"reset", false, true, 0}, {"Record", false, false, 0},
        {"launch", false, false, 0},
    };
    for (const Case& c : cases) {
        ScriptedWorkflow workflow;
        workflow.roadshowMode = c.roadshow;
        marv::UplinkController controller(&workflow);
        testsupport::LogCapture log;
        EXPECT_EQ(controller.handleDeviceCommand(c.command), c.understood) << c.command;
        EXPECT_EQ(workflow.nextSteps, c.nextSteps) << c.command;
        if (!c.understood) {
            EXPECT_NE(log.text().find(std::string("WARNING: Unknown command: ") + c.command), std::string::npos);
        }
    }
}

// A grabber made for the controller registers itself: the controller hands it the settings of its
// configuration at once. Whichever of the two goes first, the other no longer reaches it.
TEST(UplinkController, GrabberRegistersItselfUntilEitherGoes)
{
    testsupport::qtApplication();
    ntk::UplinkGrabberSettings continuous;
    continuous.colorMode = 1;
    continuous.port = 0;
    const auto confirm = [](const std::string&) { return true; };
    {
        ScriptedWorkflow workflow;
        marv::UplinkController controller(&workflow);
        {
            ntk::UplinkGrabber grabber(&controller, continuous, confirm, "127.0.0.1", 0);
            EXPECT_EQ(grabber.server().settings().colorMode, 2) << "sporadic colour from the controller";
        }
        // These reach the grabber while one is registered.
        workflow.config = marv::SessionConfig_ContinuousColor;
        controller.refreshSessionConfig();
        controller.onRecordingChanged(true);
        EXPECT_FALSE(controller.isConnected());

        ntk::UplinkGrabber next(&controller, continuous, confirm, "127.0.0.1", 0);
        EXPECT_EQ(next.server().settings().colorMode, 1) << "a later grabber registers in its turn";
    }
    {
        ScriptedWorkflow workflow;
        auto controller = std::make_unique<marv::UplinkController>(&workflow);
        ntk::UplinkGrabber grabber(controller.get(), continuous, confirm, "127.0.0.1", 0);
        EXPECT_EQ(grabber.server().settings().colorMode, 2);
        controller.reset();
    }
    // A controller that goes while a device is connected ends the session first: the session's
    // end does not reach a controller that is gone.
    {
        ControllerRig rig;
        uplinktest::DeviceSimulator device(rig.grabber->server().port());
        ASSERT_TRUE(device.connect());
        ASSERT_TRUE(device.waitForSetups(1, 10000));
        ASSERT_TRUE(controllerEventually([&] { return rig.controller->isConnected(); }));
        rig.controller.reset();
        EXPECT_FALSE(rig.grabber->server().hasConnectedClient());
        device.disconnect();
    }
}

TEST(UplinkController, HandsTheGrabberTheSettingsOfTheChosenConfiguration)
{
    testsupport::qtApplication();
    ControllerRig rig;
    marv::UplinkController& controller = *rig.controller;
    EXPECT_EQ(rig.grabber->server().settings().colorMode, 2) << "sporadic colour from the settings";
    uplinktest::DeviceSimulator device(rig.grabber->server().port());
    ASSERT_TRUE(device.connect());
    ASSERT_TRUE(device.waitForSetups(1, 10000));
    ASSERT_TRUE(controllerEventually([&] { return controller.isConnected(); }));

    QSignalSpy changed(&controller, &marv::UplinkController::sessionConfigChanged);
    rig.workflow.config = marv::SessionConfig_ContinuousHighResColor;
    controller.refreshSessionConfig();
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toInt(), 4);
    const ntk::UplinkGrabberSettings s = rig.grabber->server().settings();
    EXPECT_EQ(s.colorMode, 1);
    EXPECT_TRUE(s.highResolution);
    EXPECT_EQ(s.port, 6666);
    EXPECT_TRUE(device.waitForSetups(2, 10000)) << "the new set-up reaches the device";
    device.disconnect();
}

} // namespace
