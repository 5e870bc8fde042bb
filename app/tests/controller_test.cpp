// The session controller's commands: which tasks they queue, with which labels and parameters,
// the one-task-at-a-time guard, the box edits and the step signal.

#include "application_settings.h"
#include "controller.h"
#include "sensor_detection.h"
#include "user_feedback.h"
#include "stored_scan.h"

#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_flat_directory.h>
#include <marv/scan/scan_serializer_zip.h>
#include <marv/scan/scanner/multi_scanner.h>
#include <marv/scan/scanner/task_manager.h>
#include <ntk/hub/hub.h>
#include <ntk/hub/outlet.h>
#include <ntk/mesh/mesh.h>
#include <pad/confirmation_dialog.h>
#include <marv/scan/rgbd_sequence.h>
#include <marv/sensors/file_grabber.h>
#include <testsupport/Eventually.h>
#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QSettings>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace {

using testsupport::WorkingDirectory;

// A task manager whose thread never starts: queued tasks stay queued (so the controller sees a
// task waiting), and every submission is recorded.
class RecordingTaskManager : public marv::TaskManager
{
public:
    // Records first and then queues for real, so submitted is in queueing order and the base class
    // still counts the task as waiting.
    void addTask(const marv::TaskPtr& task) override
    {
        submitted.push_back(task);
        marv::TaskManager::addTask(task);
    }
    // Entries aren't taken out again, so the size counts the submissions since construction. The
    // shared pointers also keep the tasks alive for inspection.
    std::vector<marv::TaskPtr> submitted;
};

// Collects the hub's error texts (the hub only keeps values that someone observes).
class ErrorOutlet : public ntk::hub::Outlet
{
public:
    // Observes from construction on, so an outlet must exist before the message it is meant to
    // catch.
    ErrorOutlet()
    {
        subscribe("error");
        activate();
    }
    void onRealChanged(const QString&, double) override {}
    void onStringChanged(const QString& name, const QString& value) override
    {
        // Appends instead of overwriting, so a message that is said twice shows up as two entries.
        if (name == "error")
            errors << value;
    }
    void onStringsChanged(const QString&, const QStringList&) override {}
    void onImageChanged(const QString&, const QImage&) override {}
    void onMeshChanged(const QString&, const ntk::hub::MeshConstPtr&) override {}
    QStringList errors;
};

// The two things that the command tests compare for a task.
struct Queued
{
    QString action;
    QString label;
};

// A task can carry its action in one of two places. The QObject property is tried first;
// property() gives an invalid QVariant when it isn't set, and then the task parameter is read,
// with an empty string as the fallback.
QString actionOf(const marv::TaskPtr& task)
{
    const QVariant action = task->property("action");
    return action.isValid() ? action.toString() : task->getParameter("action", QString()).toString();
}

// A controller on a multi-scanner whose thread does not run, with a recording task manager.
struct Session
{
    // Takes a scanner from the caller when a test needs a special one, as the test of the resume
    // order does, and otherwise makes a plain one.
    explicit Session(ntk::Ptr<marv::MultiScanner> given = nullptr)
        : dir("controller"), settings(dir.file("settings.conf"))
    {
        // Qt allows one application object per process, so one is made just when none exists. The
        // optional then ends it with this session.
        if (!QCoreApplication::instance())
            app.emplace(argc, argv);
        scanner = given ? given : ntk::Ptr<marv::MultiScanner>(new marv::MultiScanner);
        auto tasks = std::make_unique<RecordingTaskManager>();
        // The raw pointer has to be taken before the move. Afterwards the controller holds the
        // manager, and recorder is usable as long as the controller lives.
        recorder = tasks.get();
        controller = std::make_unique<marv::Controller>(scanner, &settings, nullptr, std::move(tasks));
        // Made after the controller, so it serves for errors from commands. The test of the
        // unreadable box file needs an error that comes without a command and therefore makes its
        // outlet before its controller.
        errors = std::make_unique<ErrorOutlet>();
    }

    // Hub deliveries posted to an application that goes away would be lost to later tests: drain
    // them while it exists.
    ~Session()
    {
        // The controller goes first so that messages it sends while closing are drained too. The
        // application is a member and is destroyed after this body, so the event calls below still
        // have one.
        controller.reset();
        errors.reset();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    // Puts an empty scan into the scanner and keeps a pointer to it, so that tests can later tell
    // whether it is still the current one. A failed ASSERT leaves just this helper, not the
    // calling test.
    void giveScan()
    {
        scanner->newScan(QDir(dir.file("scan.mrvs")));
        scan = scanner->scan();
        ASSERT_TRUE(scan);
    }

    // Built anew from the recorder on each call, so a test can ask again after a further command.
    std::vector<Queued> queued() const
    {
        std::vector<Queued> result;
        for (const marv::TaskPtr& task : recorder->submitted)
            result.push_back({actionOf(task), task->name()});
        return result;
    }

    // Hub messages arrive as posted events, hence the processing before reading. The list is the
    // whole history since construction and isn't cleared; to look at new messages, remember the
    // size and use mid().
    QStringList hubErrors()
    {
        QCoreApplication::processEvents();
        return errors->errors;
    }

    // QCoreApplication keeps references to argc and argv, so they are members declared before app
    // and outlive it. "maravel" is seven characters, which with the closing null fills the eight.
    int argc = 1;
    char arg0[8] = "maravel";
    char* argv[2] = {arg0, nullptr};
    std::optional<QCoreApplication> app;
    testsupport::TempDir dir;
    // Declared before the controller, which is given its address and so must be gone first.
    marv::ApplicationSettings settings;
    ntk::Ptr<marv::MultiScanner> scanner;
    ntk::Ptr<marv::Scan> scan;
    // Not owned: it points at the manager that was handed to the controller.
    RecordingTaskManager* recorder = nullptr;
    std::unique_ptr<marv::Controller> controller;
    std::unique_ptr<ErrorOutlet> errors;
};

struct CommandCase
{
    const char* name;
    // The command's own return value, true meaning that it was accepted. A lambda fits here
    // because the commands differ in their arguments.
    std::function<bool(marv::Controller&)> command;
    std::vector<Queued> expected;
};

TEST(ControllerTest, CommandsQueueTheirActionsWithTheirLabelsInOrder)
{
    const QString inpaint = "Inpainting missing colors";
    // The first argument of both colourings asks for inpainting and adds one task. The seamless
    // colouring takes no such choice and queues three: colouring, inpainting, then the conversion
    // to per-vertex colours.
    const std::vector<CommandCase> cases = {
        {"advanced with inpainting", [](marv::Controller& c) { return c.advancedColorize(true, 0.5, true); },
         {{"advanced_colorize", "Advanced colorizing"}, {"inpaint_missing_colors", inpaint}}},
        {"advanced without inpainting", [](marv::Controller& c) { return c.advancedColorize(false, 0.5, false); },
         {{"advanced_colorize", "Advanced colorizing"}}},
        {"simple with inpainting", [](marv::Controller& c) { return c.simpleColorize(true, 1.0); },
         {{"simple_colorize", "Simple colorizing"}, {"inpaint_missing_colors", inpaint}}},
        {"simple without inpainting", [](marv::Controller& c) { return c.simpleColorize(false, 1.0); },
         {{"simple_colorize", "Simple colorizing"}}},
        {"seamless", [](marv::Controller& c) { return c.seamlessColorize(); },
         {{"seamless_colorize", "Seamless colorizing"},
          {"inpaint_missing_colors", inpaint},
          {"convert_to_per_vertex_colors", "Converting to per-vertex colors"}}},
        {"inpaint", [](marv::Controller& c) { return c.inpaintMissingColors(); },
         {{"inpaint_missing_colors", inpaint}}},
        {"per-vertex", [](marv::Controller& c) { return c.vertexColorize(); },
         {{"convert_to_per_vertex_colors", "Converting to per-vertex colors"}}},
        {"reconstruct", [](marv::Controller& c) { return c.reconstruct(); }, {{"reconstruct", "Reconstructing"}}},
        {"export", [](marv::Controller& c) { return c.exportMesh("/tmp/x.ply", QString()); }, {{"export_mesh", "Exporting"}}},
        {"reset", [](marv::Controller& c) { return c.finalizeCurrentScanAndStartNewScan(); },
         {{"save_all_changes", "Saving all changes"}, {"new scan", "Starting a new scan"}}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own session. The tasks here don't run, so on a shared controller the
        // second command would be refused as busy.
        Session fresh;
        fresh.giveScan();
        ASSERT_TRUE(c.command(*fresh.controller));
        const std::vector<Queued> got = fresh.queued();
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same number.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].action, c.expected[i].action) << i;
            EXPECT_EQ(got[i].label, c.expected[i].label) << i;
        }
        // Waiting tasks count as active, which is why the controller is busy although nothing
        // runs.
        EXPECT_EQ(fresh.controller->taskManager()->numActiveTasks(), int(c.expected.size()));
        EXPECT_TRUE(fresh.controller->isBusy());
    }
}

// A box file that cannot be read is said once, with the reader's reason in one sentence.
TEST(ControllerTest, ABoxFileThatCannotBeReadIsNamedWithTheReason)
{
    // Set up by hand, because the outlet has to observe before the controller is built and Session
    // makes them the other way round.
    int argc = 1;
    char arg0[8] = "maravel";
    char* argv[2] = {arg0, nullptr};
    std::optional<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app.emplace(argc, argv);
    testsupport::TempDir dir("controller-box");
    marv::ApplicationSettings settings(dir.file("settings.conf"));
    // The file is named but not created, and the parameter is set before the controller exists, as
    // the box is read without any command from the test.
    settings.parameterSet()->setParameter("bbox", dir.file("box.yml"));
    ErrorOutlet outlet;
    {
        marv::Controller controller(ntk::Ptr<marv::MultiScanner>(new marv::MultiScanner), &settings, nullptr,
                                    std::make_unique<RecordingTaskManager>());
        // The error is a posted event, so it has to be delivered before the outlet's list is
        // compared.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    // Comparing the whole list checks the wording and, through its length of one, that the error
    // isn't repeated.
    EXPECT_EQ(outlet.errors,
              QStringList{"Cannot read the bounding box " + dir.file("box.yml") + ": Could not find bounding box file."});
}

TEST(ControllerTest, ColourCommandsSetTheirTaskParameters)
{
    Session session;
    auto& controller = session.controller;
    auto& recorder = session.recorder;
    auto& scanner = session.scanner;
    (void)recorder; (void)scanner;
    session.giveScan();
    // The arguments are inpainting, smallest resolution and face mode, so 0.25 and true must come
    // back as task parameters. Leaving out the inpainting makes the colouring the sole task.
    ASSERT_TRUE(controller->advancedColorize(false, 0.25, true));
    ASSERT_EQ(recorder->submitted.size(), 1u);
    EXPECT_DOUBLE_EQ(recorder->submitted[0]->getParameter("min_resolution").toDouble(), 0.25);
    EXPECT_TRUE(recorder->submitted[0]->getParameter("face_mode").toBool());

    // A second session is needed, because the first still has its colouring waiting and would
    // refuse another.
    Session other;
    other.giveScan();
    ASSERT_TRUE(other.controller->simpleColorize(false, 2.0));
    ASSERT_EQ(other.recorder->submitted.size(), 1u);
    EXPECT_DOUBLE_EQ(other.recorder->submitted[0]->getParameter("min_resolution").toDouble(), 2.0);
    // The simple colouring passes no face mode at all, which reads as an invalid QVariant and not
    // as false.
    EXPECT_FALSE(other.recorder->submitted[0]->getParameter("face_mode").isValid());
}

TEST(ControllerTest, ACommandWhileATaskWaitsIsRefused)
{
    Session session;
    auto& controller = session.controller;
    auto& recorder = session.recorder;
    auto& scanner = session.scanner;
    (void)recorder; (void)scanner;
    session.giveScan();
    // This task stays in the queue, since the recorder's thread doesn't run, and so blocks what
    // follows.
    ASSERT_TRUE(controller->reconstruct());
    EXPECT_TRUE(session.hubErrors().isEmpty());

    EXPECT_FALSE(controller->seamlessColorize());
    EXPECT_EQ(session.hubErrors(), QStringList{marv::Controller::kAlreadyRunning});
    EXPECT_FALSE(controller->startRecording());
    EXPECT_FALSE(controller->isRecording());
    // Starting a new scan is held back as well, as it would queue a save and a new scan behind the
    // waiting task.
    EXPECT_FALSE(controller->finalizeCurrentScanAndStartNewScan());
    EXPECT_EQ(recorder->submitted.size(), 1u);
}

// A command's own follow-ups (the inpainting and per-vertex steps of the colourings) pass the
// guard; the next command does not.
TEST(ControllerTest, TheCommandAfterAColouringWithFollowUpsIsRefused)
{
    Session session;
    session.giveScan();
    // One command queues three tasks, so its second and third are submitted while the first
    // already waits. They must get through without the busy error.
    ASSERT_TRUE(session.controller->seamlessColorize());
    ASSERT_EQ(session.recorder->submitted.size(), 3u);
    EXPECT_TRUE(session.hubErrors().isEmpty());

    EXPECT_FALSE(session.controller->vertexColorize());
    EXPECT_EQ(session.hubErrors(), QStringList{marv::Controller::kAlreadyRunning});
    EXPECT_FALSE(session.controller->inpaintMissingColors());
    EXPECT_EQ(session.recorder->submitted.size(), 3u);
}

TEST(ControllerTest, ScanCommandsWithoutAScanQueueNothing)
{
    Session session;
    auto& controller = session.controller;
    auto& recorder = session.recorder;
    auto& scanner = session.scanner;
    (void)recorder; (void)scanner;
    // There is no giveScan here, so the refusal comes from the absent scan and not from a waiting
    // task: nothing is queued and the controller isn't busy.
    EXPECT_FALSE(controller->advancedColorize(true, 1.0, true));
    EXPECT_FALSE(controller->cleanMesh());
    EXPECT_TRUE(recorder->submitted.empty());
    EXPECT_FALSE(controller->isBusy());
}

TEST(ControllerTest, BoxEditsMoveAndScaleAroundTheCentreAndNeedAScan)
{
    Session session;
    auto& controller = session.controller;
    auto& recorder = session.recorder;
    auto& scanner = session.scanner;
    (void)recorder; (void)scanner;
    controller->moveReconstructionBoundingBox(1, 2, 3); // no scan: nothing to read, nothing happens
    controller->scaleReconstructionBoundingBox(2.0f);

    session.giveScan();
    marv::BoundingBox box;
    // Corner first, then width, height and depth. The three sizes differ, so swapped axes would
    // show.
    box.box = ntk::Box3f(0.f, 0.f, 0.f, 1.f, 2.f, 4.f);
    session.scan->setBoundingBox(box);

    // The arguments are added to the corner, giving (0.5, -1, 2), while the size stays as it was.
    controller->moveReconstructionBoundingBox(0.5, -1, 2);
    ntk::Box3f moved = session.scan->boundingBox().box;
    EXPECT_FLOAT_EQ(moved.x, 0.5f);
    EXPECT_FLOAT_EQ(moved.y, -1.f);
    EXPECT_FLOAT_EQ(moved.z, 2.f);
    EXPECT_FLOAT_EQ(moved.depth, 4.f);

    // Doubles the size and shifts the corner so that the centre stays put. For x the centre is 0.5
    // + 1/2 = 1, so with width 2 the corner moves to 0; for y it is -1 + 2/2 = 0, so with height 4
    // the corner moves to -2.
    controller->scaleReconstructionBoundingBox(2.0f);
    const ntk::Box3f scaled = session.scan->boundingBox().box;
    EXPECT_FLOAT_EQ(scaled.width, 2.f);
    EXPECT_FLOAT_EQ(scaled.height, 4.f);
    EXPECT_FLOAT_EQ(scaled.depth, 8.f);
    EXPECT_FLOAT_EQ(scaled.x + scaled.width / 2, moved.x + moved.width / 2);
    EXPECT_FLOAT_EQ(scaled.y + scaled.height / 2, moved.y + moved.height / 2);
    EXPECT_FLOAT_EQ(scaled.z + scaled.depth / 2, moved.z + moved.depth / 2);
}

TEST(ControllerTest, StepSignalFollowsTheWorkflowOnce)
{
    Session session;
    auto& controller = session.controller;
    auto& recorder = session.recorder;
    auto& scanner = session.scanner;
    (void)recorder; (void)scanner;
    QSignalSpy steps(controller.get(), &marv::Controller::currentStepChanged);
    controller->setCurrentStep(1, "Recording");
    // The same step again must not emit: three calls, two signals.
    controller->setCurrentStep(1, "Recording");
    controller->setCurrentStep(2, "Reviewing");
    ASSERT_EQ(steps.count(), 2);
    // The spy keeps a list of arguments per signal, so at(1) is the second signal, then its step
    // number and its name.
    EXPECT_EQ(steps.at(1).at(0).toInt(), 2);
    EXPECT_EQ(steps.at(1).at(1).toString(), QString("Reviewing"));
    EXPECT_EQ(controller->currentStep(), 2);
}

TEST(ControllerTest, RecordingResumesCaptureAndModelling)
{
    Session session;
    auto& controller = session.controller;
    auto& recorder = session.recorder;
    auto& scanner = session.scanner;
    (void)recorder; (void)scanner;
    session.giveScan();
    // Both are paused first, so that the resuming by Record is a visible change.
    controller->setCapturePaused(true);
    controller->setModelingPaused(true);
    // The spies are attached after the pausing, so its signals aren't counted and one of each
    // comes from startRecording.
    QSignalSpy recording(controller.get(), &marv::Controller::recordingChanged);
    QSignalSpy modeling(controller.get(), &marv::Controller::modelingChanged);
    ASSERT_TRUE(controller->startRecording());
    EXPECT_TRUE(controller->isRecording());
    EXPECT_FALSE(scanner->isCapturePaused());
    EXPECT_FALSE(scanner->isModelingPaused());
    EXPECT_EQ(recording.count(), 1);
    EXPECT_EQ(modeling.count(), 1);
    EXPECT_FALSE(controller->isReadyToRecord()); // the scanner's thread is not running

    // Recording ends at once for the controller, while the rest of the stop is left to a queued
    // task, which here stays in the queue.
    ASSERT_TRUE(controller->stopRecording());
    EXPECT_FALSE(controller->isRecording());
    ASSERT_EQ(session.queued().size(), 1u);
    EXPECT_EQ(session.queued()[0].action, QString("stop"));
}

// Stop pressed again while the first stop still waits in the queue is the same command: refused
// without the busy error and without a second stop task; any other command is still refused with
// it.
TEST(ControllerTest, ASecondStopWhileTheFirstIsQueuedIsRefusedSilently)
{
    Session session;
    marv::Controller& controller = *session.controller;
    session.giveScan();
    ASSERT_TRUE(controller.startRecording());
    ASSERT_TRUE(controller.stopRecording());
    ASSERT_TRUE(session.recorder->isStopTaskQueued());
    // hubErrors returns the whole history, so its length is noted here and the checks below look
    // just at what came later.
    const int errorsBefore = session.hubErrors().size();

    EXPECT_FALSE(controller.stopRecording());
    EXPECT_EQ(session.hubErrors().mid(errorsBefore), QStringList());
    EXPECT_EQ(session.queued().size(), 1u);

    // Shows that the silence belongs to a repeated stop: another command in the same state still
    // gets the busy error.
    EXPECT_FALSE(controller.cleanMesh());
    EXPECT_EQ(session.hubErrors().mid(errorsBefore), QStringList{marv::Controller::kAlreadyRunning});
    EXPECT_EQ(session.queued().size(), 1u);
}

namespace {

// Notes the order in which the pause switches are turned off.
class SwitchOrderScanner : public marv::MultiScanner
{
public:
    // Notes the resuming and then passes the call on, so the scanner still behaves normally.
    // Pausing isn't noted.
    void setCapturePaused(bool paused) override
    {
        if (!paused)
            resumed.push_back("capture");
        marv::MultiScanner::setCapturePaused(paused);
    }
    void setModelingPaused(bool paused) override
    {
        if (!paused)
            resumed.push_back("modelling");
        marv::MultiScanner::setModelingPaused(paused);
    }
    // The order of entries is the order of calls, which the scanner's final state could not show.
    std::vector<std::string> resumed;
};

} // namespace

// Resuming capture asks a lock-step sensor for its next frame: Record turns modelling on first,
// so that this frame is modelled, not taken for a preview that asks for nothing more.
TEST(ControllerTest, RecordResumesModellingBeforeCapture)
{
    // Kept under its own type so that the test can read resumed, while Session uses the same
    // object as a plain multi-scanner.
    auto scanner = ntk::makePtr<SwitchOrderScanner>();
    Session session(scanner);
    session.giveScan();
    session.controller->setCapturePaused(true);
    session.controller->setModelingPaused(true);
    // Drops what the set-up may have noted, so the comparison covers startRecording alone.
    scanner->resumed.clear();
    ASSERT_TRUE(session.controller->startRecording());
    EXPECT_EQ(scanner->resumed, (std::vector<std::string>{"modelling", "capture"}));
}

TEST(ControllerTest, TheUplinkControllerFollowsTheWorkflowAndTheUplinkSettings)
{
    Session session;
    marv::Controller& controller = *session.controller;
    marv::UplinkController& uplink = *controller.uplink();
    session.giveScan();
    // The uplink follows the workflow step as well as the recording, so the step is set before
    // Record is pressed.
    controller.setCurrentStep(marv::UplinkController::kRecordingStep, "Recording");
    QSignalSpy states(&uplink, &marv::UplinkController::currentStateChanged);
    ASSERT_TRUE(controller.startRecording());
    EXPECT_EQ(uplink.state(), marv::UplinkController::RecordingState) << "recording reaches the uplink controller";
    ASSERT_TRUE(controller.stopRecording());
    EXPECT_NE(uplink.state(), marv::UplinkController::RecordingState);
    // At least two, for entering and leaving the recording state. Further changes on the way are
    // allowed.
    EXPECT_GE(states.count(), 2);

    // Changing the setting is enough: the uplink controller picks it up without a call from the
    // test.
    session.settings.setUplinkSessionConfig(marv::SessionConfig_OnDemandHighResColor);
    EXPECT_EQ(uplink.sessionConfig(), marv::SessionConfig_OnDemandHighResColor);
    session.settings.setUplinkColorGainMode(marv::ColorGainMode_AlwaysAutomatic);
    EXPECT_EQ(uplink.colorGainMode(), marv::ColorGainMode_AlwaysAutomatic);
}

// QML reaches the uplink controller through the session controller and reads the device session's
// state from its properties; writing a property takes the path the setters take.
TEST(ControllerTest, QmlSeesTheUplinkSessionThroughTheController)
{
    Session session;
    marv::Controller& controller = *session.controller;
    marv::UplinkController& uplink = *controller.uplink();
    // Declared after the session, so the engine is destroyed before the controller that its
    // context refers to. The session also provides the application object.
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("controller", &controller);
    // Evaluates the text in the root context, where "controller" is known. A QML error fails the
    // test with the expression in the message, so a mistyped or unexposed name isn't mistaken for
    // an empty value.
    const auto eval = [&](const char* expression) {
        QQmlExpression e(engine.rootContext(), nullptr, QString::fromLatin1(expression));
        const QVariant value = e.evaluate();
        EXPECT_FALSE(e.hasError()) << expression << ": " << e.error().toString().toStdString();
        return value;
    };
    // The values are read both as a property and through the getter call, as QML may use either
    // form.
    EXPECT_EQ(eval("controller.uplink.status").toString(), QStringLiteral("No Uplink"));
    EXPECT_EQ(eval("controller.uplink.getStatus()").toString(), QStringLiteral("No Uplink"));
    EXPECT_TRUE(eval("controller.uplink.available").toBool());
    EXPECT_TRUE(eval("controller.uplink.isAvailable()").toBool());
    EXPECT_FALSE(eval("controller.uplink.connected").toBool()) << "no device streams";
    EXPECT_FALSE(eval("controller.uplink.isConnected()").toBool());
    EXPECT_EQ(eval("controller.uplink.state").toInt(), int(marv::UplinkController::UnavailableState));
    EXPECT_EQ(eval("controller.uplink.sessionConfig").toInt(), uplink.sessionConfig());
    EXPECT_EQ(eval("controller.uplink.colorGainMode").toInt(), uplink.colorGainMode());

    QSignalSpy states(&uplink, &marv::UplinkController::currentStateChanged);
    // Assigns the plain number, as QML code can. The check below shows that 2 arrives as
    // ReadyState and is announced once with the new value.
    eval("controller.uplink.state = 2");
    EXPECT_EQ(uplink.state(), marv::UplinkController::ReadyState);
    ASSERT_EQ(states.count(), 1);
    EXPECT_EQ(states.at(0).at(0).toInt(), int(marv::UplinkController::ReadyState));
    eval("controller.uplink.state = 2");
    EXPECT_EQ(states.count(), 1) << "an unchanged state is not announced again";

    QSignalSpy configs(&uplink, &marv::UplinkController::sessionConfigChanged);
    // Here 0 stands for the depth-only session, and the signal must carry the same number.
    eval("controller.uplink.sessionConfig = 0");
    EXPECT_EQ(uplink.sessionConfig(), marv::SessionConfig_DepthOnly);
    ASSERT_EQ(configs.count(), 1);
    EXPECT_EQ(configs.at(0).at(0).toInt(), int(marv::SessionConfig_DepthOnly));
    QSignalSpy gains(&uplink, &marv::UplinkController::colorGainModeChanged);
    eval("controller.uplink.colorGainMode = 1");
    EXPECT_EQ(uplink.colorGainMode(), marv::ColorGainMode_AlwaysAutomatic);
    EXPECT_EQ(gains.count(), 1);
}

} // namespace

namespace {

// Processes the GUI thread's events until `done` or the deadline.
bool eventuallyWithEvents(const std::function<bool()>& done, int seconds = 120)
{
    // Hub messages and signals queued from other threads are delivered when this thread processes
    // events, and no event loop runs in a test. A plain wait would therefore time out, so events
    // are processed before each look at the condition.
    return testsupport::eventually(
        [&] {
            // The 50 milliseconds limit one round, so a steady stream of events can't keep the
            // condition from being tested.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            return done();
        },
        std::chrono::seconds(seconds));
}

// Counts 0 when there is no scan or the scan has no sequence yet, so a wait can call it before
// anything has started.
int recordedFrames(const ntk::Ptr<marv::MultiScanner>& scanner)
{
    // Takes the pointer once, so that the checks and the size refer to the same scan even if a
    // retry swaps the scanner's scan meanwhile.
    const auto scan = scanner->scan();
    return scan && scan->sequence() ? scan->sequence()->size() : 0;
}

// A controller on a multi-scanner whose sensor detection plays a generated frame folder in
// lock-step, with the recording's box, run from a scratch working directory.
struct PlayedSession
{
    // The comma expression creates the folder first and then yields its path, because a working
    // directory has to exist before it can be entered.
    PlayedSession() : dir("played"), cwd((QDir().mkpath(dir.file("cwd")), dir.file("cwd")))
    {
        if (!QCoreApplication::instance())
            app.emplace(argc, argv);
        const testsupport::SyntheticRecording r = testsupport::bodyRecording(kFrames, 20.0);
        const auto calibration = r.sensor.makeCalibration();
        // Frame i is stamped i times the frame interval. Its folder number is padded to four
        // digits, so frame 3 goes to view0003 and sorting by name matches the order in time.
        for (int i = 0; i < kFrames; ++i)
            testsupport::writeFrameDirectory(
                r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, i * r.frameIntervalMsecs, r.options),
                dir.file(QStringLiteral("frames/view%1").arg(i, 4, 10, QChar('0'))));
        testsupport::writeBoundingBoxFile(r.box, dir.file("box.yml"));
        settings = std::make_unique<marv::ApplicationSettings>(dir.file("settings.conf"));
        // Has to be set before the controller is built below, as in the test of the unreadable box
        // file.
        settings->parameterSet()->setParameter("bbox", dir.file("box.yml"));
        const QString framesPath = dir.file("frames");
        // Stands in for the search for real devices. The path is captured by value, so the
        // function doesn't refer back to a local of this constructor when it is called later.
        marv::SensorDetection detection = [framesPath] {
            auto grabber = ntk::makePtr<ntk::FileGrabber>(framesPath);
            std::vector<ntk::Ptr<ntk::RGBDGrabber>> grabbers;
            // The calibration is tried just after a successful connection. If either fails the
            // list stays empty, which means that no sensor was found.
            if (grabber->connectToDevice() && marv::calibrateRecordedSensor(*grabber, framesPath, QString())) {
                // In lock-step the next frame waits until it is asked for, so the playback doesn't
                // run ahead of the scanner.
                grabber->setSynchronous(true);
                grabbers.push_back(grabber);
            }
            return grabbers;
        };
        scanner = ntk::Ptr<marv::MultiScanner>(new marv::MultiScanner);
        // Passes no recording task manager, unlike Session. Tests on this fixture wait for the
        // effects of a command instead of looking at its queued tasks.
        controller = std::make_unique<marv::Controller>(scanner, settings.get(), nullptr, nullptr, detection);
    }
    // Hub deliveries posted to an application that goes away would be lost to later tests: drain
    // them while it exists.
    ~PlayedSession()
    {
        // The controller goes before the events are drained, so what it posts while closing is
        // delivered too.
        controller.reset();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    // Tests use the folder to tell one scan from the next. It is empty as long as there is no
    // scan.
    QString scanPath() const
    {
        const auto scan = scanner->scan();
        return scan ? scan->directory().absolutePath() : QString();
    }
    bool workingDirectoryIsEmpty() const
    {
        // Without NoDotAndDotDot the entries "." and ".." would be listed and the folder would not
        // count as empty.
        return QDir(dir.file("cwd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
    }

    static constexpr int kFrames = 8;
    int argc = 1;
    char arg0[8] = "maravel";
    char* argv[2] = {arg0, nullptr};
    std::optional<QCoreApplication> app;
    // Must stay before cwd, whose initialiser asks it for a path.
    testsupport::TempDir dir;
    WorkingDirectory cwd;
    // The controller is given a raw pointer to these settings, so they are declared first and
    // destroyed after it.
    std::unique_ptr<marv::ApplicationSettings> settings;
    ntk::Ptr<marv::MultiScanner> scanner;
    std::unique_ptr<marv::Controller> controller;
};

} // namespace

// Record pressed before the sensors are found arms the recording: the played frames that arrive
// once they are found are recorded. Detecting the sensors again starts a scan in a fresh folder,
// keeps the earlier scan's frames and never writes into the working directory.
TEST(ControllerTest, RecordPressedBeforeTheSensorsAreFoundRecordsTheirFrames)
{
    PlayedSession session;
    auto& controller = session.controller;
    auto& scanner = session.scanner;
    // Accepted although no sensor exists yet. The recording state stays on until the detection
    // below delivers frames.
    ASSERT_TRUE(controller->startRecording());
    EXPECT_TRUE(controller->isRecording());
    controller->sensor()->initializeSensorsAndScanner();
    // Frames are recorded with the pose the live fusion gives them; on a loaded machine the live
    // fusion may lose a few, so only their arrival is checked here.
    ASSERT_TRUE(eventuallyWithEvents([&] { return recordedFrames(scanner) >= 2; }))
        << recordedFrames(scanner) << " frames recorded";
    EXPECT_TRUE(controller->sensor()->isAvailable());
    EXPECT_TRUE(controller->isRecording());
    // Remembered so that the retry can be recognised by a different folder.
    const QString first = session.scanPath();

    // A retry: capture resumes in a new scan of its own.
    controller->sensor()->retryInitializeSensors();
    // All three conditions are needed. The old scan also has frames, so their number alone proves
    // nothing, and a new folder alone doesn't show that capture has resumed into it.
    ASSERT_TRUE(eventuallyWithEvents([&] {
        return !controller->sensor()->isDetectionActive() && session.scanPath() != first
               && recordedFrames(scanner) > 0;
    }));
    EXPECT_FALSE(scanner->isCapturePaused());
    EXPECT_FALSE(QDir(first + "/images").entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
        << "the earlier scan keeps its frames";
    // Stops the work first, so that the look into the working directory comes after the writing is
    // over.
    controller->stop();
    EXPECT_TRUE(session.workingDirectoryIsEmpty()) << "nothing is written into the working directory";
}

// Without Record, found sensors show in Preparing: the scanner previews, records nothing, and its
// scan (like the one of a retry) is made in a fresh folder, not as "new_scan.mrvs" in the working
// directory.
TEST(ControllerTest, FoundSensorsPreviewInAFreshScanOutsideTheWorkingDirectory)
{
    PlayedSession session;
    auto& controller = session.controller;
    controller->sensor()->initializeSensorsAndScanner();
    // Scan updates without Record show that the preview is running; the number of recorded frames
    // would stay 0.
    ASSERT_TRUE(eventuallyWithEvents([&] { return controller->scanUpdates() > 0; }));
    EXPECT_TRUE(controller->isReadyToRecord());
    const QString first = session.scanPath();
    EXPECT_TRUE(QDir::isAbsolutePath(first));
    controller->sensor()->retryInitializeSensors();
    // Doesn't wait for frames as the recording test does, since a preview records none.
    ASSERT_TRUE(eventuallyWithEvents(
        [&] { return !controller->sensor()->isDetectionActive() && session.scanPath() != first; }));
    EXPECT_FALSE(session.scanner->isCapturePaused()) << "the retry's pause is lifted";
    // Even after the retry the frames were just shown, not stored.
    EXPECT_EQ(recordedFrames(session.scanner), 0);
    controller->stop();
    EXPECT_TRUE(session.workingDirectoryIsEmpty());
}

TEST(ControllerTest, ColouriseChoicesPickTheColouringAndItsFaceMode)
{
    // The two choices from the user and the task that must come out of them.
    struct ChoiceCase
    {
        bool highestQuality;
        bool firstFrame;
        const char* colouring;
        QVariant faceMode; // invalid: not passed
    };
    // The first-frame choice matters for the highest quality alone, where it becomes the face
    // mode. In the lower two rows it changes nothing and must not be passed on.
    const ChoiceCase cases[] = {
        {true, true, "advanced_colorize", true},
        {true, false, "advanced_colorize", false},
        {false, true, "simple_colorize", QVariant()},
        {false, false, "simple_colorize", QVariant()},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.highestQuality << c.firstFrame);
        Session session;
        session.giveScan();
        ASSERT_TRUE(session.controller->colorize(c.highestQuality, c.firstFrame, 0.005));
        const std::vector<Queued> got = session.queued();
        // This command asks for inpainting in each of the four rows, so two tasks are expected.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].action, c.colouring);
        EXPECT_EQ(got[1].action, QString("inpaint_missing_colors"));
        const marv::TaskPtr& task = session.recorder->submitted[0];
        EXPECT_DOUBLE_EQ(task->getParameter("min_resolution").toDouble(), 0.005);
        // Tells false from absent: the second row must pass false, while the last two compare
        // equal just when the parameter is missing.
        EXPECT_EQ(task->getParameter("face_mode"), c.faceMode);
    }
}

namespace {

// Answers the controller's questions as scripted (no when nothing is left) and keeps them.
class ScriptedRelay : public vortk::ConfirmationDialog::Relay
{
public:
    // Takes the answers from the front, one per question. When they run out it says no, so a
    // question that the test didn't expect can't lead to a replaced file.
    bool ask(const QString& question) override
    {
        // Noted before the answer is chosen, so questions without a scripted answer are kept too.
        questions << question;
        if (answers.empty())
            return false;
        const bool answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    std::vector<bool> answers;
    QStringList questions;
};

struct RelayInstalled
{
    // The relay is set for the whole process, so it is installed for the lifetime of this object
    // and taken out by the destructor. Otherwise later tests would get these answers.
    RelayInstalled() : relay(std::make_shared<ScriptedRelay>()) { vortk::ConfirmationDialog::installRelay(relay); }
    ~RelayInstalled() { vortk::ConfirmationDialog::installRelay(nullptr); }
    std::shared_ptr<ScriptedRelay> relay;
};

// Gives an empty array when the file can't be opened, so a lost file shows up as different
// content.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(ControllerTest, SharingReplacesAnExistingFileOnlyWhenConfirmed)
{
    Session session;
    session.giveScan();
    RelayInstalled installed;
    // Exists before the refusal, so that it is there to receive the notice.
    marv::UserFeedback feedback;
    const QString existing = session.dir.file("scan.ply");
    {
        // The inner scope closes the file, which writes its buffer out before the controller looks
        // at it.
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("first export");
    }

    // Refused: nothing queued, the file as it was, and the window says so.
    installed.relay->answers = {false};
    EXPECT_FALSE(session.controller->exportMeshAs(existing, "per-vertex"));
    EXPECT_TRUE(session.recorder->submitted.empty());
    EXPECT_EQ(contentOf(existing), QByteArray("first export"));
    EXPECT_EQ(installed.relay->questions, QStringList{existing + " already exists. Replace it?"});
    // The notice reaches the feedback object as an event and would not be there yet without this.
    QCoreApplication::processEvents();
    EXPECT_EQ(feedback.notice(), existing + " was kept.");

    // Confirmed: the export is queued to that file.
    installed.relay->answers = {true};
    ASSERT_TRUE(session.controller->exportMeshAs(existing, "per-vertex"));
    // The refused attempt left nothing behind, so the confirmed export is the first task.
    ASSERT_EQ(session.recorder->submitted.size(), 1u);
    EXPECT_EQ(session.recorder->submitted[0]->getParameter("export_path").toString(), existing);
    EXPECT_EQ(session.recorder->submitted[0]->getParameter("coloring_method").toString(), QString("per-vertex"));

    // A new name asks nothing; a scan name gets the scan suffix, and an existing scan is asked for.
    Session other;
    other.giveScan();
    // Takes over as the installed relay, so questions from here on go to this one, which has no
    // answers scripted.
    RelayInstalled again;
    // The folder "elsewhere" doesn't exist, and the command is accepted all the same, as it just
    // queues the export.
    ASSERT_TRUE(other.controller->exportMeshAs(other.dir.file("elsewhere/new.obj"), "texture"));
    EXPECT_TRUE(again.relay->questions.isEmpty());
    ASSERT_TRUE(QDir().mkpath(other.dir.file("kept.mrvs")));
    Session third;
    third.giveScan();
    // The suffix is added before the check for an existing target: "kept" becomes "kept.mrvs",
    // which is the folder made above. With no answer scripted the relay says no.
    EXPECT_FALSE(third.controller->saveScanAs(other.dir.file("kept")));
    EXPECT_EQ(again.relay->questions, QStringList{other.dir.file("kept.mrvs") + " already exists. Replace it?"});
    EXPECT_TRUE(third.recorder->submitted.empty());
    // Works on the same session, because a refused command leaves no task that would block it.
    ASSERT_TRUE(third.controller->saveScanAs(other.dir.file("copy.zip")));
    EXPECT_EQ(third.queued().front().label, QString("Saving the scan"));
}

TEST(ControllerTest, ScanTargetsAreScanFoldersOrZipArchives)
{
    // A scan or zip suffix is kept, whatever its case. Another suffix counts as part of the name,
    // so desk.v2 becomes desk.v2.mrvs, and an empty name stays empty instead of turning into a
    // bare suffix.
    const std::pair<const char*, const char*> cases[] = {
        {"/data/desk", "/data/desk.mrvs"},       {"/data/desk.mrvs", "/data/desk.mrvs"},
        {"/data/desk.MRVS", "/data/desk.MRVS"}, {"/data/desk.zip", "/data/desk.zip"},
        {"/data/desk.v2", "/data/desk.v2.mrvs"}, {"", ""},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(marv::Controller::scanTargetFor(given), QString(expected)) << given;
}

namespace {

// A scan with one triangle as its reconstructed mesh, saved as a folder and as a zip archive.
void writeStoredScan(const testsupport::TempDir& dir)
{
    // Made in a folder of its own and then saved twice, so both stored forms hold the same scan.
    auto scan = ntk::makePtr<marv::Scan>(QDir(dir.file("made.mrvs")), marv::Scan::CreateNew);
    ntk::Mesh triangle;
    triangle.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // The single face is what the tests look for later, as a face count of 1.
    triangle.faces.push_back(ntk::Face(0, 1, 2));
    scan->setReconstructedMesh(ntk::makePtr<marv::Mesh>(triangle));
    marv::ScanSerializerFlatDirectory().save(ntk::SerializerTarget::forDirectory(dir.file("stored.mrvs")), scan);
    marv::ScanSerializerZip().save(ntk::SerializerTarget::forFile(dir.file("stored.zip")), scan);
}

// Runs the tasks the recorder holds on this thread, as the task manager would.
void runQueuedTasks(Session& session)
{
    // Skips finished tasks, so the helper can be called again after more commands on the same
    // session.
    for (const marv::TaskPtr& task : session.recorder->submitted)
        if (!task->isFinished())
            task->run(task);
    // Delivers what the tasks posted, so that signals and errors are in place when the helper
    // returns.
    QCoreApplication::processEvents();
}

} // namespace

TEST(ControllerTest, AStoredScanOpensAsTheCurrentScanAndGoesToReviewing)
{
    testsupport::TempDir stored("stored");
    writeStoredScan(stored);
    for (const char* name : {"stored.mrvs", "stored.zip"}) {
        SCOPED_TRACE(name);
        Session session;
        // Attached before the command, so a step request can't be missed.
        QSignalSpy steps(session.controller.get(), &marv::Controller::gotoStepRequested);
        // Just queues the opening. The scanner keeps its old state until the tasks are run below.
        ASSERT_TRUE(session.controller->openScan(stored.file(name)));
        EXPECT_EQ(session.queued().front().label, QString("Opening the scan"));
        runQueuedTasks(session);
        const ntk::Ptr<marv::Scan> opened = session.scanner->scan();
        ASSERT_TRUE(opened);
        // Marks the scan as coming from disk, which is what later keeps Record from writing into
        // it.
        EXPECT_TRUE(opened->isLoadedFromDisk());
        ASSERT_TRUE(opened->reconstructedMesh());
        EXPECT_EQ(session.controller->meshFaces(), 1);
        ASSERT_EQ(steps.count(), 1);
        EXPECT_EQ(steps.at(0).at(0).toInt(), marv::Controller::kReviewingStep);
        // Capture is paused so that live frames don't mix with the opened scan.
        EXPECT_TRUE(session.scanner->isCapturePaused());
        EXPECT_TRUE(session.hubErrors().isEmpty());
    }
}

TEST(ControllerTest, AScanThatCannotBeOpenedLeavesTheCurrentScan)
{
    testsupport::TempDir stored("broken");
    QFile garbage(stored.file("broken.zip"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    // 512 equal bytes exist as a file but are no zip archive, so the failure comes from reading
    // and not from a missing path.
    garbage.write(QByteArray(512, 'x'));
    garbage.close();

    Session session;
    session.giveScan();
    // A path that doesn't exist is refused at once and queues nothing, which leaves the session
    // free for the next attempt.
    EXPECT_FALSE(session.controller->openScan(stored.file("missing.mrvs")));
    EXPECT_EQ(session.hubErrors(), QStringList{stored.file("missing.mrvs") + " does not exist."});

    QSignalSpy steps(session.controller.get(), &marv::Controller::gotoStepRequested);
    // Accepted, because the file exists. That it can't be read comes out when the task runs.
    ASSERT_TRUE(session.controller->openScan(stored.file("broken.zip")));
    runQueuedTasks(session);
    // Compares pointers: it must be the very same scan, not an equal one.
    EXPECT_EQ(session.scanner->scan(), session.scan);
    EXPECT_EQ(steps.count(), 0);
    const QStringList errors = session.hubErrors();
    // The list still holds the message about the missing scan, so the broken archive's message is
    // the second.
    ASSERT_EQ(errors.size(), 2);
    EXPECT_TRUE(errors[1].startsWith("Could not open the scan " + stored.file("broken.zip"))) << errors[1].toStdString();
}

// A stored scan that lost part of what its index names opens with a message saying what is
// missing; one whose index is gone is refused, naming it, and the current scan stays; a scan
// saved before scans had an index opens without a word.
TEST(ControllerTest, AStoredScanThatLostPartOfItselfSaysWhatOrIsRefused)
{
    struct Case {
        const char* what;
        // Alters the saved folder before it is opened.
        std::function<void(const QString& folder)> damage;
        // Whether the scan becomes the current one. It may do so and still carry a message, as the
        // first row shows.
        bool opens;
        const char* message; // empty: no message
    };
    const Case cases[] = {
        {"a mesh gone", [](const QString& folder) { QFile::remove(folder + "/meshes/reconstructed.ply"); }, true,
         "is damaged: the mesh meshes/reconstructed.ply is missing."},
        {"the index gone", [](const QString& folder) { QFile::remove(folder + "/index.txt"); }, false,
         "is damaged: its index index.txt is missing"},
        {"an older scan",
         [](const QString& folder) {
             // Both traces of the index have to go. With the mark left in the properties the scan
             // would count as one that lost its index, which is the row before. The QSettings
             // object writes its change when the lambda ends, before the scan is opened.
             QFile::remove(folder + "/index.txt");
             QSettings properties(folder + "/properties.ini", QSettings::IniFormat);
             properties.remove("saved-with-index");
         },
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new stored scan for each case, since the damage changes the folder for good.
        testsupport::TempDir stored("stored");
        writeStoredScan(stored);
        const QString folder = stored.file("stored.mrvs");
        // Makes sure that there was an index to lose. Otherwise the rows that remove it would
        // prove nothing.
        ASSERT_TRUE(QFileInfo(folder + "/index.txt").isFile());
        c.damage(folder);

        Session session;
        session.giveScan();
        // True even for the row that is refused: the folder exists, and the damage is found when
        // the task runs.
        ASSERT_TRUE(session.controller->openScan(folder));
        runQueuedTasks(session);
        // A different pointer means that the stored scan took over; the same one means that the
        // current scan stayed.
        EXPECT_EQ(session.scanner->scan() != session.scan, c.opens);
        const QStringList errors = session.hubErrors();
        if (*c.message == 0) {
            EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
            continue;
        }
        ASSERT_EQ(errors.size(), 1) << errors.join("\n").toStdString();
        // The beginning depends on the outcome: a scan that opened is named as damaged, while a
        // refused one is reported as not opened, followed by the reason.
        EXPECT_TRUE(errors[0].startsWith(c.opens ? "The scan " + folder : "Could not open the scan " + folder + ": "))
            << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(c.message)) << errors[0].toStdString();
    }
}

TEST(ControllerTest, AnOpenedScanIsNotRecordedInto)
{
    testsupport::TempDir stored("stored");
    writeStoredScan(stored);
    Session session;
    session.giveScan();
    // Hands the loaded scan straight to the scanner, so no task is waiting and the refusal can't
    // come from the busy guard.
    session.scanner->setScan(
        marv::ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forDirectory(stored.file("stored.mrvs"))));
    EXPECT_FALSE(session.controller->startRecording());
    EXPECT_FALSE(session.controller->isRecording());
    EXPECT_EQ(session.hubErrors(), QStringList{"This scan was opened from disk: start a new scan to record."});
}

// A stored scan opened with loadScan (what "--load" does) becomes the current scan with its
// recorded frames and its model, capture and modelling pause, and the workflow is asked to show
// the model; a path without a scan is refused with a hub error.
TEST(ControllerTest, ALoadedScanBecomesTheCurrentScanWithItsFramesAndModel)
{
    PlayedSession session;
    auto& controller = session.controller;
    const QString stored = session.dir.file("stored.mrvs");
    ASSERT_TRUE(maraveltest::storeScan(testsupport::bodyRecording(PlayedSession::kFrames, 20.0), PlayedSession::kFrames,
                                       stored));

    // This fixture has no outlet of its own, so one is made before the first command that should
    // fail.
    ErrorOutlet errors;
    // The refusal is returned at once, but its message comes through the event queue, hence the
    // wait of up to 20 seconds for it.
    EXPECT_FALSE(controller->loadScan(session.dir.file("nowhere.mrvs")));
    const QString refusal = QStringLiteral("There is no stored scan at %1.").arg(session.dir.file("nowhere.mrvs"));
    EXPECT_TRUE(eventuallyWithEvents([&] { return errors.errors.contains(refusal); }, 20)) << errors.errors.join('\n').toStdString();

    QSignalSpy steps(controller.get(), &marv::Controller::gotoStepRequested);
    ASSERT_TRUE(controller->loadScan(stored));
    // Waits for the step request, the sign that loading is done; the checks below rely on it.
    ASSERT_TRUE(eventuallyWithEvents([&] { return steps.count() > 0; }));
    EXPECT_EQ(steps.front().front().toInt(), marv::Controller::kReviewingStep);
    // Comparing QDir objects instead of strings lets two spellings of the same folder match.
    EXPECT_EQ(QDir(session.scanPath()), QDir(stored));
    // All eight stored frames must be there, since these are read from disk and don't depend on
    // the live fusion.
    EXPECT_EQ(recordedFrames(session.scanner), PlayedSession::kFrames);
    ASSERT_NE(controller->mesh(), nullptr);
    EXPECT_EQ(controller->meshFaces(), 1);
    EXPECT_TRUE(session.scanner->isCapturePaused());
    EXPECT_FALSE(controller->isRecording());
    controller->stop();
}
