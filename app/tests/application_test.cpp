// The program's application in this process: steps, context, the window's step bar.

#include "application_settings.h"
#include "command_line.h"
#include "controller.h"
#include "maravel_application.h"
#include "qml_stats.h"
#include "steps.h"
#include "user_feedback.h"

#include <marv/scan/scanner/multi_scanner.h>
#include <ntk/utils/parameter_set.h>
#include <ntk/hub/hub_functions.h>
#include <pad/module.h>
#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>

#include <opencv2/core.hpp>

#include <QImage>
#include <QMetaType>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kStartTimeoutMs = 60000;
// How long a requested frame may take to appear, and animations to end, on a loaded machine.
constexpr int kFrameTimeoutMs = 5000;
constexpr int kAnimationTimeoutMs = 60000;

// An application started from `args` (the options are parsed like the program does), with its
// settings in a scratch folder and no log file.
class StartedApplication
{
public:
    explicit StartedApplication(std::vector<const char*> args)
        : dir("app"), settings(dir.file("settings.conf"))
    {
        args.insert(args.begin(), "maravel");
        args.push_back("--no-log-to-file");
        for (const char* arg : args)
            storage.push_back(QByteArray(arg));
        for (QByteArray& arg : storage)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        argc = int(storage.size());
        char** argv = pointers.data();
        options.parse(&argc, &argv);
        options.copyInto(settings);
        app = std::make_unique<maravel::Application>(&settings, argc, argv);
        finished = std::make_unique<QSignalSpy>(app.get(), &marv::Application::startupFinished);
    }

    bool waitForStartup() { return finished->count() > 0 || finished->wait(kStartTimeoutMs); }

    testsupport::TempDir dir;
    marv::ApplicationSettings settings;
    maravel::CommandLine options;
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
    int argc = 0;
    std::unique_ptr<maravel::Application> app;
    std::unique_ptr<QSignalSpy> finished;
};

QVariant contextValue(marv::Application& app, const char* name)
{
    return app.view()->rootContext()->contextProperty(name);
}

} // namespace

TEST(MaravelApplication, WorkflowOfSevenStepsFromStartingWithRecordingChosen)
{
    StartedApplication started({"--no-sensors"});
    maravel::Application& app = *started.app;
    ASSERT_TRUE(started.waitForStartup());

    const QStringList expected = {"Starting",   "Recording", "Reviewing", "Reconstructing",
                                  "Processing", "Editing",   "Sharing"};
    QStringList names;
    for (int i = 0; i < app.workflow().stepCount(); ++i)
        names << app.workflow().stepName(i);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(app.preparing()->index(), maravel::PreparingStep::kRecording);
    EXPECT_EQ(app.preparing()->objectName(), "Preparing");
    EXPECT_TRUE(app.states().contains("preparing"));
    EXPECT_TRUE(app.workflow().machine().configuration().contains(app.workflowSteps().front()));
    EXPECT_TRUE(app.view()->isVisible());
}

TEST(MaravelApplication, QmlSeesTheApplicationObjectsAndTheScaledTheme)
{
    StartedApplication started({"--no-sensors", "--gui-scaling", "2", "--roadshow"});
    marv::Application& app = *started.app;
    ASSERT_TRUE(started.waitForStartup());
    // The framework's own theme values, for comparison.
    QQmlEngine plain;
    pad::publishFramework(plain);
    auto base = [&plain](const char* name) { return plain.rootContext()->contextProperty(name).toDouble(); };
    for (const char* name : {"scaling", "offset", "padding", "roundness"})
        EXPECT_DOUBLE_EQ(contextValue(app, name).toDouble(), 2 * base(name)) << name;
    EXPECT_EQ(contextValue(app, "roadshow"), QVariant(true));
    EXPECT_EQ(contextValue(app, "controller").value<QObject*>(), app.controller());
    EXPECT_EQ(contextValue(app, "scanner").value<QObject*>(), app.scanner().get());
    EXPECT_EQ(contextValue(app, "stats").value<QObject*>(), app.stats());
    EXPECT_EQ(contextValue(app, "settings").value<QObject*>(), app.settings());
    ASSERT_NE(app.controller(), nullptr);
    EXPECT_EQ(app.controller()->scanner(), app.scanner());
    EXPECT_NE(app.view()->engine()->imageProvider("hub"), nullptr);
    // The hub's value types are known by their names from the start.
    EXPECT_EQ(QMetaType::type("Real"), int(QMetaType::Double));
    EXPECT_EQ(QMetaType::type("Strings"), int(QMetaType::QStringList));
    EXPECT_NE(QMetaType::type("MeshConstPtr"), int(QMetaType::UnknownType));

    QQuickItem* root = app.view()->rootObject();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->property("debugging"), QVariant(false));
    EXPECT_EQ(root->property("tracing"), QVariant(false));
}

TEST(MaravelApplication, TheWindowShowsTheStepBar)
{
    StartedApplication started({"--no-sensors"});
    marv::Application& app = *started.app;
    ASSERT_TRUE(started.waitForStartup());
    // The bar is the top band: chevrons and labels, unlike the plain page below it. Its colours
    // animate in after the start, so frames are taken until one shows the whole bar.
    const QColor page("#303038");
    const int band = 48;
    int bar = 0;
    int runs = 0;
    auto barShown = [&] {
        QSignalSpy swapped(app.view(), &QQuickWindow::frameSwapped);
        app.view()->update();
        swapped.wait(kFrameTimeoutMs);
        const QImage shot = app.view()->grabWindow();
        if (shot.isNull())
            return false;
        bar = 0;
        for (int y = 0; y < band; ++y)
            for (int x = 0; x < shot.width(); ++x)
                bar += QColor(shot.pixel(x, y)) != page;
        // Seven chevrons: at least seven light label or icon runs along the bar's middle line.
        runs = 0;
        bool inRun = false;
        for (int x = 0; x < shot.width(); ++x) {
            const bool light = qGray(shot.pixel(x, band / 2)) > 200;
            runs += light && !inRun;
            inRun = light;
        }
        return bar > shot.width() * band / 4 && runs >= 7;
    };
    EXPECT_TRUE(QTest::qWaitFor(barShown, kAnimationTimeoutMs)) << "no step bar: " << bar << " bar pixels, " << runs
                                                                 << " light runs";
}

TEST(MaravelApplication, ANewScanRequestReachesTheDocumentAndTheControllerFollowsTheStep)
{
    StartedApplication started({"--no-sensors"});
    marv::Application& app = *started.app;
    ASSERT_TRUE(started.waitForStartup());
    QSignalSpy steps(app.controller(), &marv::Controller::currentStepChanged);
    app.requestNewScan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.controller()->currentStep() == 1; }, 5000));
    ASSERT_GE(steps.count(), 1);
    EXPECT_EQ(steps.last().at(1).toString(), "Recording");
}

TEST(MaravelApplication, ClosingTheWindowShutsDownCleanly)
{
    StartedApplication started({"--no-sensors"});
    marv::Application& app = *started.app;
    ASSERT_TRUE(started.waitForStartup());
    QSignalSpy quitting(&app, &QCoreApplication::aboutToQuit);
    QTimer::singleShot(0, app.view(), &QWindow::close);
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(quitting.count(), 1);
    EXPECT_FALSE(app.scanner()->isRunning());
}

namespace {

QQuickItem* itemNamed(marv::Application& app, const char* name)
{
    return app.view()->rootObject()->findChild<QQuickItem*>(name);
}

} // namespace

// The hub values reach the window: the status bar while a task reports, a notice until it is read,
// and the tracking advice over the live view while recording. The played folder jumps half way
// (frames 6 to 13 are left out, a 60 degree turn), which the live tracking cannot follow.
TEST(MaravelApplication, TheWindowShowsProgressNoticesAndTrackingAdvice)
{
    testsupport::TempDir frames("jump");
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(24, 180.0);
    const auto calibration = r.sensor.makeCalibration();
    int written = 0;
    for (int i = 0; i < 24; ++i) {
        if (i >= 6 && i < 14)
            continue;
        testsupport::writeFrameDirectory(
            r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, written * r.frameIntervalMsecs, r.options),
            frames.file(QStringLiteral("view%1").arg(written, 4, 10, QChar('0'))));
        ++written;
    }
    testsupport::writeBoundingBoxFile(r.box, frames.file("box.yml"));
    const QByteArray folder = frames.path().toUtf8();
    const QByteArray box = frames.file("box.yml").toUtf8();
    StartedApplication started({"--sync", "--directory", folder.constData(), "--bbox", box.constData()});
    marv::Application& app = *started.app;
    ASSERT_TRUE(started.waitForStartup());
    QQuickItem* statusBar = itemNamed(app, "statusBar");
    QQuickItem* notices = itemNamed(app, "notices");
    QQuickItem* liveView = itemNamed(app, "liveView");
    ASSERT_TRUE(statusBar && notices && liveView);

    ntk::hub::setStatusAndProgress("Computing colors...", 0.3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusBar->isVisible(); }, 5000));
    EXPECT_EQ(statusBar->property("caption").toString(), "Computing colors...");
    EXPECT_DOUBLE_EQ(statusBar->property("value").toDouble(), 30.0);
    ntk::hub::finish();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !statusBar->isVisible(); }, 5000));

    ntk::hub::setError("Could not save to /read-only/scan.ply");
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices->isVisible(); }, 5000));
    QQuickItem* text = itemNamed(app, "noticeText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->property("text").toString().startsWith("Could not save to /read-only/scan.ply"));
    QTest::qWait(1000); // still there: kept until read
    EXPECT_TRUE(notices->isVisible());
    QMetaObject::invokeMethod(itemNamed(app, "dismissNoticeButton"), "click");
    EXPECT_FALSE(notices->isVisible());

    marv::Controller& controller = *app.controller();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.isReadyToRecord(); }, kStartTimeoutMs));
    EXPECT_EQ(liveView->property("message").toString(), "") << "no advice before recording";
    ASSERT_TRUE(controller.startRecording());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.feedback()->advice().isEmpty(); }, kStartTimeoutMs));
    EXPECT_EQ(liveView->property("message").toString(), app.feedback()->advice());
    // Tracking lost for good: the failure is on screen as an error, not only in the log.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return text->property("text").toString().contains("tracking failed: "); }, kStartTimeoutMs))
        << text->property("text").toString().toStdString();
    EXPECT_TRUE(notices->isVisible());
    controller.stopRecording();
    EXPECT_EQ(liveView->property("message").toString(), "") << "the advice is for the person recording";
}

// What the first frame does not show is built after it: when the window is shown the other
// steps' pages and the overlays do not exist yet, a page entered then is built at once, and the
// rest is built before start-up finishes. A sensor image published before its page was built is
// on the page (a folder played in lock-step publishes its first frame once).
TEST(MaravelApplication, WhatTheFirstFrameDoesNotShowIsBuiltAfterIt)
{
    StartedApplication started({"--no-sensors"});
    marv::Application& app = *started.app;
    const char* const deferred[] = {"recordButton", "openScanChooser", "reviewScene", "cleanButton",
                                    "colorizeButton", "exportPlyButton", "statusBar", "notices"};
    std::vector<std::string> builtEarly;
    bool enteredPageBuilt = false;
    QObject::connect(&app, &marv::Application::sensorsStarting, &app, [&] {
        for (const char* name : deferred) {
            if (itemNamed(app, name))
                builtEarly.push_back(name);
        }
        QMetaObject::invokeMethod(app.view()->rootObject(), "gotoStep", Q_ARG(QVariant, 3));
        enteredPageBuilt = itemNamed(app, "reconstructButton") != nullptr;
        ntk::hub::setImage(marv::Controller::kSensorImage, cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 128, 255)));
    });
    ASSERT_TRUE(started.waitForStartup());
    EXPECT_EQ(builtEarly, std::vector<std::string>()) << "built before the first frame";
    EXPECT_TRUE(enteredPageBuilt) << "the entered page waits for the background";
    for (const char* name : deferred)
        EXPECT_NE(itemNamed(app, name), nullptr) << name;

    QQuickItem* frame = itemNamed(app, "sensorImage");
    ASSERT_NE(frame, nullptr);
    QQuickItem* image = frame->findChild<QQuickItem*>("hubImage");
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !image->property("image").value<QImage>().isNull(); }, 5000));
}
