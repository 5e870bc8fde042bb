#include "marv_application.h"

#include "application_settings.h"
#include "controller.h"
#include "hub_image_provider.h"
#include "module.h"
#include "qml_stats.h"
#include "resources.h"
#include "sensor_detection.h"
#include "user_feedback.h"

#include <KV/Version.h>
#include <marv/reconstruct/gpu_fusion_check.h>
#include <marv/scan/scanner/multi_scanner.h>
#include <marv/sensors/grabber_factory.h>
#include <marv/sensors/uplink_session_config.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/hub/outlet.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/parameter_set.h>

#include <QDir>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace marv {

namespace {

// The start time in a log file's name, UTC.
const char* const kLogFileTimeFormat = "yyyy-MM-dd_hh_mm_ss";

// Theme values that the GUI scaling multiplies (published by the framework first).
const char* const kScaledThemeValues[] = {"offset", "padding", "roundness"};

// The log level from the command line when given, else from the settings; clamped to the levels
// the log knows.
int logLevelFor(const ApplicationSettings& settings)
{
    const QVariant given = settings.parameterSet()->getParameter("verbosity");
    const int level = given.isValid() ? given.toInt() : settings.verbosity();
    return std::clamp(level, int(ntk::LogError), int(ntk::LogVerbose));
}

} // namespace

// Answers the hub's commands: "reset" saves the scan and starts a new one.
class Application::CommandOutlet : public ntk::hub::Outlet
{
public:
    explicit CommandOutlet(Controller* controller) : m_controller(controller) { activate(); }
    ~CommandOutlet() override { deactivate(); }

    bool runCommand(const QString& command) override
    {
        if (command != QLatin1String("reset"))
            return false;
        m_controller->finalizeCurrentScanAndStartNewScan();
        return true;
    }
    void onRealChanged(const QString&, double) override {}
    void onStringChanged(const QString&, const QString&) override {}
    void onStringsChanged(const QString&, const QStringList&) override {}
    void onImageChanged(const QString&, const QImage&) override {}
    void onMeshChanged(const QString&, const ntk::hub::MeshConstPtr&) override {}

private:
    Controller* m_controller;
};

View::View(QWindow* parent) : pad::View(parent)
{
    setTitle(QStringLiteral("Maravel"));
}

View::View(QQmlEngine* engine, QWindow* parent) : pad::View(engine, parent)
{
    setTitle(QStringLiteral("Maravel"));
}

Application::Application(const QString& qmlFile, Resources* resources, ApplicationSettings* settings, int& argc,
                         char** argv)
    : pad::LinearWorkflowApplication(qmlFile, resources, argc, argv), m_settings(settings)
{
    ntk::ParameterSet& parameters = *m_settings->parameterSet();
    ntk::logLevel = logLevelFor(*m_settings);
    ntk::debugLevel = parameters.getParameter("debug", 0).toInt();
    const double scaling = parameters.getParameter("gui_scaling", 1.0).toDouble();
    m_guiScaling = std::isfinite(scaling) && scaling > 0 ? scaling : 1.0;

    if (!parameters.getParameter("no_log_to_file", false).toBool()) {
        const QString path = logFilePath(QDateTime::currentDateTimeUtc());
        QDir().mkpath(QFileInfo(path).absolutePath());
        ntk::setLogFile(path.toStdString());
        if (!ntk::logFileIsOpen())
            std::fprintf(stderr, "maravel: cannot open the log file %s, logging to the console\n", qPrintable(path));
    }
    ntk_log_info("Starting %s", qPrintable(QStringLiteral("Maravel %1, with Kelvora %2.")
                                               .arg(QLatin1String(MARAVEL_VERSION), QLatin1String(KV::versionString()))));
    ntk_log_info("Settings: %s", qPrintable(m_settings->fileName()));

    m_gpuFusion = checkGpuFusionSupport(KinectFusion::Params());
    ntk_log_info("Fusion back end: %s.", m_gpuFusion ? "GPU" : "CPU");

    // The hub's value types under their names, for signals that cross threads.
    ntk::hub::registerMetaTypes();
    initResources();
    registerQmlModule();
}

Application::~Application()
{
    onShutdown();
    if (ApplicationCommands::instance() == this)
        ApplicationCommands::setInstance(nullptr);
    ntk_log_info("Maravel stopped.");
    ntk::setLogFile(std::string());
}

QString Application::logFilePath(const QDateTime& start)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    return folder + QStringLiteral("/logs/maravel-%1.log").arg(start.toUTC().toString(kLogFileTimeFormat));
}

void Application::requestNewScan()
{
    // Also called on the task manager's thread: the automatic connection queues it to the root's.
    invokeOnRoot("startNewScan");
}

void Application::invokeOnRoot(const char* method, const QVariant& argument)
{
    QQuickItem* root = view() ? view()->rootObject() : nullptr;
    if (!root)
        return;
    if (argument.isValid())
        QMetaObject::invokeMethod(root, method, Qt::AutoConnection, Q_ARG(QVariant, argument));
    else
        QMetaObject::invokeMethod(root, method, Qt::AutoConnection);
}

void Application::onStartup()
{
    ntk_log_info("Starting up.");
    // Observing first: what the controller and the scanner report from now on reaches the window.
    m_feedback = new UserFeedback(this);
    m_scanner = ntk::Ptr<MultiScanner>(new MultiScanner);
    // The uplink controller and settings join the options at each detection: a mobile device may
    // be the sensor (asked for with "--remote", or as the fallback when nothing is attached).
    // Detection runs on a worker thread: it reads the configuration through the uplink
    // controller's locked getter, and the two fixed settings are read here.
    auto complete = [this, listen = m_settings->uplinkListenAddress(), qvga = m_settings->forcePrimesenseQVGA(),
                     site = m_settings->kelvoraDownloadsSite()](GrabberOptions& options) {
        UplinkController* uplink = m_controller ? m_controller->uplink() : nullptr;
        options.uplinkController = uplink;
        if (uplink)
            options.uplinkSettings = uplinkSessionSettingsForConfig(uplink->sessionConfig());
        options.uplinkListenAddress = listen;
        options.primesenseForceQvga = qvga;
        options.kelvoraDownloadsSite = site;
    };
    m_controller = new Controller(m_scanner, m_settings, this, {},
                                  sensorDetectionFor(*m_settings->parameterSet(), complete));
    connect(m_controller, &Controller::currentStepChanged, m_feedback, &UserFeedback::enterStep);
    connect(m_controller, &Controller::gotoStepRequested, this,
            [this](int step) { invokeOnRoot("gotoStep", step); });
    connect(m_controller, &Controller::nextStepRequested, this, [this] { invokeOnRoot("nextStep"); });
    m_commands = std::make_unique<CommandOutlet>(m_controller);
    ApplicationCommands::setInstance(this);
    m_stats = new QmlStats(this);
    if (auto* first = workflow().machine().initialState())
        connect(first, &QAbstractState::entered, this, &Application::onFirstStepEntered, Qt::UniqueConnection);
    pad::LinearWorkflowApplication::onStartup();
    if (view()) {
        // The first frame is logged by the render thread as soon as it is swapped: the GUI thread
        // may by then be waiting for the next frame (the first step's animations), and would hear
        // of the swap only after that.
        m_frameSwapped = connect(
            view(), &QQuickWindow::frameSwapped, this,
            [this] {
                if (m_firstFrameShown.exchange(true))
                    return;
                ntk_log_info("First frame shown.");
                QMetaObject::invokeMethod(this, &Application::onFirstFrameSwapped, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        ntk_log_info("Window shown: %s.", qPrintable(view()->source().toString()));
    }
    // The document is loaded and the window shown: the workflow's queued start enters the first
    // step now, so that the first frame draws the page entered instead of the window's first
    // frames being drawn (and waited for) before the start comes out of the event queue.
    QCoreApplication::sendPostedEvents(&workflow().machine(), QEvent::MetaCall);
    emit sensorsStarting();
    m_controller->sensor()->initializeSensorsAndScanner();
}

void Application::onShutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    m_commands.reset();
    if (m_controller)
        m_controller->stop();
    ntk_log_info("Shut down.");
}

pad::View* Application::createView()
{
    return new View;
}

pad::View* Application::createView(QQmlEngine* engine)
{
    return new View(engine);
}

void Application::setContextProperties()
{
    pad::LinearWorkflowApplication::setContextProperties();
    QQmlEngine& engine = *view()->engine();
    QQmlContext& context = *engine.rootContext();
    context.setContextProperty("roadshow", m_settings->roadshow());
    context.setContextProperty("scaling", QVariant::fromValue(float(context.contextProperty("scaling").toDouble() * m_guiScaling)));
    for (const char* name : kScaledThemeValues)
        context.setContextProperty(name, int(std::lround(context.contextProperty(name).toDouble() * m_guiScaling)));
    engine.addImageProvider("hub", new HubImageProvider); // the engine owns it
    context.setContextProperty("controller", m_controller);
    context.setContextProperty("scanner", m_scanner.get());
    context.setContextProperty("stats", m_stats);
    context.setContextProperty("settings", m_settings);
    context.setContextProperty("feedback", m_feedback);
}

void Application::onSourceLoaded()
{
    QQuickItem* root = view()->rootObject();
    if (!root) {
        ntk_log_error("The main document did not load: %s", qPrintable(view()->source().toString()));
        return;
    }
    connect(root, SIGNAL(currentStepChanged(int, QString)), this, SLOT(onCurrentStepChanged(int, QString)));
    if (m_deferredBuilt) // a reloaded document: its first frame is not waited for
        buildDeferredContents(*root);
}

void Application::onCurrentStepChanged(int step, const QString& name)
{
    ntk_log_verbose("Current step: %d (%s)", step, qPrintable(name));
    if (m_controller)
        m_controller->setCurrentStep(step, name);
}

void Application::onFirstStepEntered()
{
    m_firstStepEntered = true;
    checkStartupFinished();
}

void Application::onFirstFrameSwapped()
{
    if (m_firstFrameSwapped)
        return;
    m_firstFrameSwapped = true;
    disconnect(m_frameSwapped);
    buildDeferredContentsAfterFirstFrame();
    checkStartupFinished();
}

QList<QObject*> Application::deferredContents(const QQuickItem& root)
{
    return root.findChildren<QObject*>(QStringLiteral("deferredContents"));
}

void Application::buildDeferredContents(const QQuickItem& root)
{
    for (QObject* contents : deferredContents(root))
        contents->setProperty("building", true);
}

void Application::buildDeferredContentsAfterFirstFrame()
{
    QQuickItem* root = view() ? view()->rootObject() : nullptr;
    if (!root) {
        m_deferredBuilt = true;
        return;
    }
    for (QObject* contents : deferredContents(*root)) {
        if (!contents->property("built").toBool())
            connect(contents, SIGNAL(builtChanged()), this, SLOT(onDeferredContentsBuilt()), Qt::UniqueConnection);
    }
    buildDeferredContents(*root);
    onDeferredContentsBuilt();
}

void Application::onDeferredContentsBuilt()
{
    if (m_deferredBuilt)
        return;
    QQuickItem* root = view() ? view()->rootObject() : nullptr;
    const QList<QObject*> all = root ? deferredContents(*root) : QList<QObject*>();
    if (std::any_of(all.begin(), all.end(), [](QObject* contents) { return !contents->property("built").toBool(); }))
        return;
    m_deferredBuilt = true;
    ntk_log_verbose("Deferred contents built: %d.", int(all.size()));
    checkStartupFinished();
}

void Application::checkStartupFinished()
{
    if (m_startupFinished || !m_firstStepEntered || !m_firstFrameSwapped || !m_deferredBuilt)
        return;
    m_startupFinished = true;
    ntk_log_info("Start-up finished.");
    emit startupFinished();
    if (m_settings->parameterSet()->getParameter("exit_after_startup", false).toBool())
        QTimer::singleShot(0, this, &QCoreApplication::quit);
}

} // namespace marv
