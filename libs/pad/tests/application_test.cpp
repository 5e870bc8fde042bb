/*
 * Tests application start-up, the step workflow, window rebuilding, full-screen requests and the
 * QML module. Most cases write a small document to a temporary folder, pass its path as the
 * program argument and run the event loop until the application has started. Order is checked
 * through one shared log: C++ step hooks write to it directly, and the QML document writes to it
 * through a context property. Each case builds its own application object, while search paths and
 * resource bundles are process-wide and outlive it.
 */
#include "PadTestSupport.h"

#include <pad/application.h>
#include <pad/module.h>
#include <pad/resources.h>
#include <pad/view.h>

#include <testsupport/TempDir.h>

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// Notes what happens, in order, from the C++ hooks and from QML.
class Recorder : public QObject
{
    Q_OBJECT
public:
    QStringList log;
    Q_INVOKABLE void note(const QString& text) { log << text; }
};

// Logs its entry together with the window's state at that moment, as in "enter Starting (shown)",
// so that a test can tell whether the window was up before the first step ran.
class RecordingStep : public pad::Step
{
public:
    RecordingStep(const QString& name, Recorder& recorder, pad::Application& app)
        : pad::Step(name), m_recorder(recorder), m_app(app)
    {
    }

protected:
    void enter() override
    {
        // The view may be null, so it is tested before its visibility is read.
        const bool shown = m_app.view() && m_app.view()->isVisible();
        m_recorder.note("enter " + name() + (shown ? " (shown)" : " (hidden)"));
    }
    void leave() override { m_recorder.note("leave " + name()); }

private:
    Recorder& m_recorder;
    pad::Application& m_app;
};

class PreparingStep : public pad::AlternativeSteps
{
public:
    PreparingStep(Recorder& recorder, pad::Application& app)
    {
        addAlternative(new RecordingStep("Recording", recorder, app));
        addAlternative(new RecordingStep("Loading", recorder, app));
        // The group's own name, under which the tests find it in states(). Once the group is
        // entered, name() returns that of the selected alternative instead, "Recording" for index
        // 0 and "Loading" for index 1.
        setName("Preparing");
    }
};

// Three steps, the middle one choosing between two alternatives.
class TestApplication : public pad::LinearWorkflowApplication
{
public:
    TestApplication(int& argc, char** argv, pad::Resources* resources = nullptr)
        : pad::LinearWorkflowApplication("missing.qml", resources, argc, argv)
    {
        // The recorder is a member and so already constructed when the body runs; the steps keep a
        // reference to it.
        starting = new RecordingStep("Starting", recorder, *this);
        preparing = new PreparingStep(recorder, *this);
        reviewing = new RecordingStep("Reviewing", recorder, *this);
        workflow().addStep(starting);
        workflow().addStep(preparing);
        workflow().addStep(reviewing);
    }

    Recorder recorder;
    pad::Step* starting;
    PreparingStep* preparing;
    pad::Step* reviewing;

protected:
    void setContextProperties() override
    {
        // The recorder is added next to the context properties of the base class. The document
        // uses it as soon as it completes, so it has to be set before loading.
        pad::LinearWorkflowApplication::setContextProperties();
        view()->rootContext()->setContextProperty("recorder", &recorder);
    }
};

// Logs "loaded" on completion and then one line for each step entered. The inner function gives
// each handler its own name and step: a var in the loop is shared by all turns, so handlers made
// without it would all report the last key.
const char* const kTestDocument = R"(
import QtQuick 2.15
import pad 0.1
Rectangle {
    width: 320; height: 200
    Component.onCompleted: {
        recorder.note("loaded")
        for (var key in app.steps) {
            (function(name, step) {
                step.entered.connect(function() { recorder.note("qml entered " + name) })
            })(key, app.steps[key])
        }
    }
}
)";

// Asks the state machine itself rather than the log, so it holds whether or not QML has already
// heard of the entry.
bool isActive(TestApplication& app, QAbstractState* state)
{
    return app.workflow().machine().configuration().contains(state);
}

// Writes the test document as "test.qml" in `dir`; returns its path.
QString writeTestDocument(const testsupport::TempDir& dir)
{
    // The local file object is closed when the function returns, so the text is on disk before the
    // caller uses the path.
    QFile document(dir.file("test.qml"));
    EXPECT_TRUE(document.open(QIODevice::WriteOnly));
    document.write(kTestDocument);
    return dir.file("test.qml");
}

// Closes the window on the next turn of the event loop and runs the application until it
// quits (exit code 7 if it has not within ten seconds).
int closeWindowAndRun(pad::Application& app)
{
    // The close is queued because exec() must be running for the resulting quit to end it. The
    // second timer turns a hang into a failure, as callers expect 0.
    QTimer::singleShot(0, app.view(), [&] { app.view()->close(); });
    QTimer::singleShot(10000, &app, [&] { app.exit(7); });
    return app.exec();
}

} // namespace

// documentUrl is called on the class, so this case needs no application object. Two local
// arguments fall back to the default document without a refusal, while a single network URL falls
// back to it and also fills in the refusal text.
TEST(PadApplication, DocumentComesFromASingleLocalArgumentOnly)
{
    struct Case
    {
        QStringList args;
        QString expected;
        bool refused;
    };
    const Case cases[] = {
        {{"prog"}, "qrc:/qml/main.qml", false},
        {{"prog", "/tmp/page.qml"}, "file:///tmp/page.qml", false},
        {{"prog", "qrc:/qml/other.qml"}, "qrc:/qml/other.qml", false},
        {{"prog", "/tmp/a.qml", "/tmp/b.qml"}, "qrc:/qml/main.qml", false},
        {{"prog", "http://example.com/page.qml"}, "qrc:/qml/main.qml", true},
        {{"prog", "ftp://example.com/page.qml"}, "qrc:/qml/main.qml", true},
    };
    for (const Case& c : cases) {
        padtest::Arguments args(c.args);
        QString refusal;
        // The refusal string is declared inside the loop, so text from one case cannot leak into
        // the next.
        const QUrl url = pad::Application::documentUrl("main.qml", args.argc(), args.argv(), &refusal);
        EXPECT_EQ(url.toString(), c.expected) << c.args.join(' ').toStdString();
        EXPECT_EQ(!refusal.isEmpty(), c.refused) << c.args.join(' ').toStdString();
    }
}

TEST(PadApplication, StartsTheDocumentBeforeTheFirstStepAndWalksTheWorkflow)
{
    testsupport::TempDir dir("pad-app");
    padtest::Arguments args({"prog", writeTestDocument(dir)});
    TestApplication app(args.argc(), args.argv());
    Recorder& recorder = app.recorder;

    // Waits for the last of the first three log lines; the exact order is then compared in one go.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.log.contains("qml entered starting"); }, 10000))
        << recorder.log.join(" | ").toStdString();
    EXPECT_TRUE(app.isStarted());
    // The document is complete and the window visible before the first step's hook runs, and QML
    // hears of the entry after the hook.
    EXPECT_EQ(recorder.log.mid(0, 3),
              (QStringList{"loaded", "enter Starting (shown)", "qml entered starting"}));

    // The registries: lower-case, sorted names; the alternative step under its selection.
    EXPECT_EQ(app.stateNames(), (QStringList{"loading", "preparing", "recording", "reviewing", "starting"}));
    // The steps registry lists the group under its first alternative, "recording", whereas the
    // states registry also has it as "preparing".
    EXPECT_TRUE(app.stepNames().contains("recording"));
    EXPECT_FALSE(app.stepNames().contains("preparing"));
    EXPECT_EQ(app.states().value("preparing").value<QObject*>(), app.preparing);

    // No step before the first.
    emit app.workflow().previousStep();
    QTest::qWait(50);
    EXPECT_TRUE(isActive(app, app.starting));

    emit app.workflow().nextStep();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.log.contains("qml entered recording"); }, 5000));
    EXPECT_EQ(app.preparing->name(), "Recording");
    // Changing the index while the group is active moves at once to the other alternative's name,
    // and QML is told of the new entry without any nextStep.
    app.preparing->setIndex(1);
    EXPECT_EQ(app.preparing->name(), "Loading");
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.log.contains("qml entered loading"); }, 5000));

    emit app.workflow().nextStep();
    ASSERT_TRUE(QTest::qWaitFor([&] { return isActive(app, app.reviewing); }, 5000));
    // No step after the last.
    emit app.workflow().nextStep();
    QTest::qWait(50);
    EXPECT_TRUE(isActive(app, app.reviewing));

    // Every hook ran before QML heard of the entry.
    for (const QString& line : recorder.log) {
        if (!line.startsWith("qml entered "))
            continue;
        // "qml entered " has 12 characters, so "qml entered starting" leaves "starting".
        const QString name = line.mid(12);
        if (name == "recording")
            continue; // the key of the Preparing step, whose own hooks are empty
        const int heard = recorder.log.indexOf(line);
        int hook = -1;
        for (int i = 0; i < recorder.log.size(); ++i) {
            // The log keeps the hooks' capital letters while QML uses lower-case keys, hence
            // toLower(). The space after the name makes it match as a whole word: "enter starting
            // " is found in "enter starting (shown)".
            if (recorder.log[i].toLower().startsWith("enter " + name + " "))
                hook = i;
            // Stops at the first entry of that name; hook stays at -1 if there is none, which the
            // check below reports.
            if (hook >= 0)
                break;
        }
        EXPECT_GE(hook, 0) << name.toStdString();
        EXPECT_LT(hook, heard) << name.toStdString();
    }

    // Closing the window stops the workflow, which quits the application.
    QSignalSpy stopped(&app.workflow(), &pad::Workflow::stopped);
    EXPECT_EQ(closeWindowAndRun(app), 0);
    EXPECT_GE(stopped.count(), 1);
    EXPECT_EQ(app.view(), nullptr); // shut down
}

namespace pad_startup_engine_test {

// Notes the engine the start-up makes its window on, and the import paths it had by then.
class EngineRecordingApplication : public TestApplication
{
public:
    using TestApplication::TestApplication;

    // A QPointer turns null when its object is destroyed, which lets the test see the end of the
    // engine without owning it.
    QPointer<QQmlEngine> engine;
    QStringList importPaths;

protected:
    pad::View* createView(QQmlEngine* startupEngine) override
    {
        // Both are noted before the base class makes the view, so the import paths are those the
        // engine had when loading began and not ones added with the window.
        engine = startupEngine;
        importPaths = startupEngine->importPathList();
        return TestApplication::createView(startupEngine);
    }
};

} // namespace pad_startup_engine_test

// The document starts loading on an engine of its own before the window is made; the window is
// made on that engine, and takes it over.
TEST(PadApplication, TheStartUpWindowIsMadeOnTheEngineLoadingTheDocument)
{
    testsupport::TempDir dir("pad-app");
    padtest::Arguments args({"prog", writeTestDocument(dir)});
    pad_startup_engine_test::EngineRecordingApplication app(args.argc(), args.argv());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.recorder.log.contains("loaded"); }, 10000))
        << app.recorder.log.join(" | ").toStdString();
    // Still alive after loading, and the very object the window uses, so the document was not
    // loaded on a second engine.
    ASSERT_FALSE(app.engine.isNull());
    EXPECT_EQ(app.view()->engine(), app.engine.data());
    // Modules resolve through the "qml" search path from the first load on.
    EXPECT_TRUE(app.importPaths.contains("qrc:/qml")) << app.importPaths.join(" ").toStdString();

    EXPECT_EQ(closeWindowAndRun(app), 0);
    EXPECT_TRUE(app.engine.isNull()); // gone with the window
}

TEST(PadApplication, ChangedSourceRebuildsTheWindowFromTheSourceFolders)
{
    testsupport::TempDir dir("pad-reload");
    QFile document(dir.file("test.qml"));
    ASSERT_TRUE(document.open(QIODevice::WriteOnly));
    document.write(kTestDocument);
    document.close();

    // The resources object is declared before the application that is given a pointer to it, and
    // so outlives it.
    padtest::Arguments args({"prog", dir.file("test.qml")});
    pad::Resources resources;
    TestApplication app(args.argc(), args.argv(), &resources);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.isStarted(); }, 10000));
    // The starting point: documents come from the compiled-in tree until a change is reported.
    EXPECT_EQ(QDir::searchPaths("qml"), QStringList{":/qml"});
    pad::View* before = app.view();
    const QRect placed(40, 50, 300, 180);
    before->setGeometry(placed);
    // The window system may confirm the placement after the call: the view reports it once it has.
    EXPECT_TRUE(QTest::qWaitFor([&] { return before->geometry() == placed; }, 60000))
        << before->geometry().x() << "," << before->geometry().y() << " " << before->geometry().width() << "x"
        << before->geometry().height();
    // Read back from the window, so that the rebuilt one is compared with what was really in
    // effect.
    const QRect geometry = before->geometry();
    // With the log emptied, a later "loaded" can only come from the second load.
    app.recorder.log.clear();

    pad::ResourceBundle& qml = pad::ResourceBundle::padQml();
    // The bundle is process-wide: a fresh clock forgets what earlier cases reported, which would
    // otherwise still be inside its quiet period.
    qml.setClock(&QDateTime::currentDateTimeUtc);
    // Calls the change handler directly, so no file has to be touched and no watcher is needed.
    // The listeners run within the call, which is why the new view can be read on the next line.
    qml.resourceChanged(qml.roots().value(0) + "/qml/pad/qmldir");
    pad::View* after = app.view();
    // The old pointer serves only for this comparison; the checks that follow use the new view.
    ASSERT_NE(after, before);
    EXPECT_TRUE(after->isVisible());
    EXPECT_EQ(after->geometry(), geometry);
    EXPECT_FALSE(after->windowState() & Qt::WindowFullScreen);
    EXPECT_EQ(after->url(), app.url());
    EXPECT_TRUE(app.recorder.log.contains("loaded")); // the document was loaded again
    // The prefixes now lead to the source folders alone. The bundle reported a QML file, yet the
    // script path is switched as well.
    EXPECT_EQ(QDir::searchPaths("qml"), QStringList{qml.roots().value(0) + "/qml"});
    EXPECT_EQ(QDir::searchPaths("js"), QStringList{pad::ResourceBundle::padJs().roots().value(0) + "/js"});
}

TEST(PadApplication, FullScreenRequestsFollowTheStartUp)
{
    testsupport::TempDir dir("pad-fullscreen");
    QFile document(dir.file("page.qml"));
    ASSERT_TRUE(document.open(QIODevice::WriteOnly));
    document.write("import QtQuick 2.15\nRectangle { width: 200; height: 100 }\n");
    document.close();

    padtest::Arguments args({"prog", dir.file("page.qml")});
    pad::Application app("missing.qml", nullptr, args.argc(), args.argv());
    // Neither request may be remembered: the window checked after start-up must not be full
    // screen.
    app.showFullScreen();   // no view yet: nothing
    app.toggleFullScreen(); // nothing before start-up
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.isStarted(); }, 10000));
    pad::View* view = app.view();
    EXPECT_FALSE(view->windowState() & Qt::WindowFullScreen);
    EXPECT_TRUE(view->isVisible());

    app.showFullScreen(); // after start-up: at once
    EXPECT_TRUE(view->windowState() & Qt::WindowFullScreen);
    app.toggleFullScreen();
    EXPECT_FALSE(view->windowState() & Qt::WindowFullScreen);

    // Setting the current size does not resize.
    QTest::qWait(50);
    // The pause lets resizes left over from leaving full screen arrive first, so the spy counts
    // only those caused below.
    QSignalSpy resized(view, &pad::View::viewResized);
    view->setSize(view->size());
    QTest::qWait(50);
    EXPECT_EQ(resized.count(), 0);
    // The counterpart to the check above: a real change must be signalled, which shows that the
    // spy would have caught one.
    view->setSize(view->size() + QSize(10, 10));
    EXPECT_TRUE(QTest::qWaitFor([&] { return resized.count() > 0; }, 5000));
}

TEST(PadApplication, FullScreenAskedWhileLoadingOpensTheWindowFullScreen)
{
    // Asked after the view exists and before start-up ends, the window opens full screen.
    class LoadingApplication : public pad::Application
    {
    public:
        using pad::Application::Application;

    protected:
        // Runs while the view exists but start-up is not finished. Unlike a request made before
        // there is a view, this one must be kept until the window opens.
        void onSourceLoaded() override { showFullScreen(); }
    };
    testsupport::TempDir dir("pad-fullscreen-loading");
    QFile document(dir.file("page.qml"));
    ASSERT_TRUE(document.open(QIODevice::WriteOnly));
    document.write("import QtQuick 2.15\nRectangle { width: 200; height: 100 }\n");
    document.close();
    padtest::Arguments args({"prog", dir.file("page.qml")});
    LoadingApplication app("missing.qml", nullptr, args.argc(), args.argv());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.isStarted(); }, 10000));
    EXPECT_TRUE(app.view()->windowState() & Qt::WindowFullScreen);
}

// No application object is made and no event loop runs, so the count of 1 shows that stop() emits
// the signal within the call, even for a workflow that never started.
TEST(PadWorkflow, StopBeforeStartStillEmitsStopped)
{
    pad::Workflow workflow(nullptr);
    QSignalSpy stopped(&workflow, &pad::Workflow::stopped);
    workflow.stop();
    EXPECT_EQ(stopped.count(), 1);
}

TEST(PadModule, PadObjectAndTypesReachQml)
{
    padtest::Arguments args({"prog"});
    QApplication app(args.argc(), args.argv());
    // The types must be registered before a component imports the module.
    pad::registerModule();
    pad::View view;
    QQmlEngine& engine = *view.engine();

    struct Expression
    {
        const char* code;
        QVariant expected;
    };
    // Alphas are scaled and rounded in the script, so that the limited precision of a colour
    // channel does not matter: the default 0.8 x 255 is 204, 0.25 x 255 = 63.75 rounds to 64, and
    // 0.5 x 0.5 x 100 is 25.
    const Expression expressions[] = {
        {"Math.round(pad.randomColor().a * 255)", 204},
        {"Math.round(pad.randomColor(0.25).a * 255)", 64},
        {"pad.Undefined", -1},
        {"pad.isTransparentColor(Qt.rgba(1, 0, 0, 0))", true},
        {"pad.isTransparentColor(Qt.rgba(1, 0, 0, 0.01))", false},
        {"Math.round(pad.colorWithMultipliedAlpha(Qt.rgba(1, 0, 0, 0.5), 0.5).a * 100)", 25},
        {"Direction.East", 2},
        {"Corner.BottomRight", 3},
        {"Docking.Over", 1},
        {"Edge.Undefined", -1},
    };
    for (const Expression& e : expressions) {
        QQmlComponent component(&engine);
        component.setData(QByteArray("import QtQuick 2.15\nimport pad 0.1\nQtObject { property var v: ") +
                              e.code + " }",
                          QUrl());
        std::unique_ptr<QObject> object(component.create());
        ASSERT_TRUE(object) << e.code << component.errorString().toStdString();
        // Compared as text, because a script number may arrive as an integer or as a double; 204
        // reads the same either way.
        EXPECT_EQ(object->property("v").toString(), e.expected.toString()) << e.code;
    }

    struct Type
    {
        const char* name;
        bool creatable;
    };
    // False marks names that QML may refer to, for enumerations or as property types, but must not
    // instantiate.
    const Type types[] = {
        {"FileSelector", true},   {"ImageItem", true},      {"VideoNoise", true},
        {"TestCube", true},       {"RandomImages", true},   {"Canvas", true},
        {"Context2D", true},      {"Transform2D", true},    {"CanvasImage", false},
        {"CanvasGradient", false}, {"Painting", true},      {"Painter", false},
        {"PaintTransform", true}, {"PaintImage", false},    {"PaintGradient", false},
        {"Pad", false},           {"Direction", false},     {"Edge", false},
        {"Corner", false},        {"Docking", false},       {"QAbstractState", false},
        {"AppState", false},      {"AppStep", false},
    };
    for (const Type& t : types) {
        QQmlComponent component(&engine);
        // An Item is the host because its default property takes visual items and plain objects
        // alike, so one template serves the whole table.
        component.setData(QByteArray("import QtQuick 2.15\nimport pad 0.1\nItem { ") + t.name + " {} }",
                          QUrl());
        std::unique_ptr<QObject> object(component.create());
        EXPECT_EQ(object != nullptr, t.creatable) << t.name << " " << component.errorString().toStdString();
        if (!t.creatable) {
            // An unknown name would fail to load too; the wording of the error shows that the type
            // is registered and that only its creation is refused.
            EXPECT_TRUE(component.errorString().contains("is not creatable"))
                << t.name << " " << component.errorString().toStdString();
        }
    }
}

#include "application_test.moc"
