/*
 * Brings up a QML window in two phases: the constructor picks the document URL and queues the
 * start-up, and the running event loop then creates the view, publishes the context properties,
 * loads the document and shows the window. A changed resource replaces the whole view but keeps
 * its geometry. The methods share the current view through m_view, which is null before start-up
 * and after shutdown, so the window slots check it. LinearWorkflowApplication ties a workflow to
 * the same start and shutdown steps.
 */
#include "application.h"

#include <pad/image_provider.h>
#include <pad/module.h>
#include <pad/resources.h>
#include <pad/view.h>

#include <QDir>
#include <QFileInfo>
#include <QMenuBar>
#include <QMetaType>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>
#include <QtGlobal>

namespace pad {

namespace {

void setSearchPaths(const QString& prefix, const QStringList& folders)
{
    QDir::setSearchPaths(prefix, folders);
}

QStringList withSuffix(const QStringList& roots, const QString& suffix)
{
    QStringList folders;
    for (const QString& root : roots)
        folders << root + suffix;
    return folders;
}

} // namespace

Application::Application(const QString& qmlFile, Resources* resources, int& argc, char** argv)
    : QApplication(argc, argv), m_qmlFile(qmlFile), m_argc(argc), m_argv(argv), m_resources(resources)
{
    QString refusal;
    m_url = documentUrl(qmlFile, m_argc, m_argv, &refusal);
    if (!refusal.isEmpty())
        qWarning("%s", qPrintable(refusal));

    // Deferred to the event loop, so a derived constructor has finished and its onStartup override
    // is the one called, and the caller can still register states and steps first.
    QTimer::singleShot(0, this, &Application::onStartup);
    connect(this, &QCoreApplication::aboutToQuit, this, &Application::onShutdown);

    qRegisterMetaType<quint64>("vortk::Id");
    registerModule();
}

Application::~Application()
{
    // Both are null when start-up never ran, and onShutdown has already cleared m_view after a
    // normal quit; deleting null does nothing.
    delete m_menuBar;
    delete m_view;
}

QUrl Application::documentUrl(const QString& qmlFile, int argc, char** argv, QString* refusal)
{
    const QUrl builtIn("qrc:/qml/" + qmlFile);
    // argv[0] is the program, so a count of 2 means exactly one argument is left.
    if (argc != 2 || !argv || !argv[1])
        return builtIn;
    const QString argument = QString::fromUtf8(argv[1]);
    // Only documents of this machine are loaded: a remote document could run any script.
    const QUrl url = QUrl::fromUserInput(argument, QDir::currentPath(), QUrl::AssumeLocalFile);
    if (url.isLocalFile() || url.scheme() == QLatin1String("qrc"))
        return url;
    if (refusal)
        *refusal = QStringLiteral("Refusing to load the QML document \"%1\": only local files and "
                                  "qrc: URLs are loaded.")
                       .arg(argument);
    return builtIn;
}

void Application::registerState(const QString& name, QObject* state)
{
    // Lower-cased keys make names that differ only in case share one entry, the later registration
    // replacing the earlier.
    m_states.insert(name.toLower(), QVariant::fromValue(state));
}

void Application::registerStep(const QString& name, QObject* step)
{
    m_steps.insert(name.toLower(), QVariant::fromValue(step));
}

void Application::centerOnScreen()
{
    if (m_view)
        m_view->centerOnScreen();
}

void Application::showFullScreen()
{
    if (!m_view)
        return;
    // Remembered for setupView when the call comes while the document is still loading; before a
    // view exists the call does nothing.
    m_fullScreenRequested = true;
    if (m_started)
        m_view->showFullScreen();
}

void Application::toggleFullScreen()
{
    if (!m_view || !m_started)
        return;
    if (m_view->windowState() & Qt::WindowFullScreen)
        m_view->showNormal();
    else
        m_view->showFullScreen();
}

void Application::onStartup()
{
    setSearchPaths("js", {":/js"});
    setSearchPaths("gfx", {":/gfx"});
    setSearchPaths("qml", {":/qml"});
    // The document starts loading on the QML loader thread before the window is made: making
    // it loads the OpenGL driver, tens of milliseconds on this thread, and setSource then finds
    // the document's types loaded, or waits for the rest.
    auto* engine = new QQmlEngine;
    View::addQmlImportFolders(*engine);
    auto* loading = new QQmlComponent(engine, m_url, QQmlComponent::Asynchronous);
    m_view = createView(engine);
    if (m_resources)
        connect(m_resources, &Resources::resourceChanged, this, &Application::reloadResource);
    qWarning() << m_url;
    m_menuBar = new QMenuBar;
    setupMenuBar(m_menuBar);
    // Must come before setSource, because bindings in the document can read "app" as soon as it is
    // created.
    setContextProperties();
    m_view->setSource(m_url);
    delete loading;
    onSourceLoaded();
    setupView();
    m_started = true;
}

void Application::onShutdown()
{
    // The window goes while the application object still exists; the null keeps the destructor
    // from deleting it again.
    delete m_view;
    m_view = nullptr;
}

void Application::reloadResource(const QString& root, const QString& path)
{
    reloadView(root, path);
}

void Application::setupView()
{
    if (m_fullScreenRequested) {
        m_view->showFullScreen();
    } else {
        m_view->show();
        m_view->centerOnScreen();
    }
}

View* Application::createView()
{
    return new View;
}

View* Application::createView(QQmlEngine* engine)
{
    return new View(engine);
}

void Application::setContextProperties()
{
    m_view->rootContext()->setContextProperty("app", this);
    publishFramework(*m_view->engine());
}

void Application::reloadView(const QString& root, const QString& path)
{
    Q_UNUSED(root);
    Q_UNUSED(path);
    if (m_resources) {
        QStringList js, gfx, qml;
        setSearchPaths("js", withSuffix(m_resources->jsResourceFiles(js), "/js"));
        setSearchPaths("gfx", withSuffix(m_resources->gfxResourceFiles(gfx), "/gfx"));
        setSearchPaths("qml", withSuffix(m_resources->qmlResourceFiles(qml), "/qml"));
    }
    View* old = m_view;
    const QRect geometry = old ? old->geometry() : QRect();
    // m_view must switch before setContextProperties, which writes to the current view. The old
    // document is unloaded before the new one loads, and the old window is deleted later from the
    // event loop.
    m_view = createView();
    setContextProperties();
    if (old)
        old->setSource(QUrl());
    m_view->setSource(m_url);
    onSourceLoaded();
    if (old) {
        m_view->setGeometry(geometry);
        old->deleteLater();
    }
    m_view->show();
}

LinearWorkflowApplication::LinearWorkflowApplication(const QString& qmlFile, Resources* resources,
                                                     int& argc, char** argv)
    : Application(qmlFile, resources, argc, argv), m_workflow(this)
{
    // Closing the last window stops the workflow, its stopped signal quits the application, and
    // quitting runs onShutdown, which calls stop once more; stop can therefore run more than once.
    connect(this, &QGuiApplication::lastWindowClosed, &m_workflow, &Workflow::stop);
    connect(&m_workflow, &Workflow::stopped, this, &QCoreApplication::quit);
}

void LinearWorkflowApplication::onStartup()
{
    m_workflow.start();
    Application::onStartup();
}

void LinearWorkflowApplication::onShutdown()
{
    Application::onShutdown();
    m_workflow.stop();
}

} // namespace pad
