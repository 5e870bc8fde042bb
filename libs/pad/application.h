#pragma once

// The application object of every program built on the framework: one QML window (pad::View),
// the theme values and the `pad` utility object published to QML, the registries of named states
// and steps, and the rebuild of the window when a resource bundle reports a changed source file.

#include <pad/workflow.h>

#include <QApplication>
#include <QUrl>
#include <QVariantMap>

class QMenuBar;
class QQmlEngine;

namespace pad {

class Resources;
class View;

class Application : public QApplication
{
    Q_OBJECT
    Q_PROPERTY(QVariantMap states READ states CONSTANT)
    Q_PROPERTY(QVariantMap steps READ steps CONSTANT)
    Q_PROPERTY(QStringList stateNames READ stateNames CONSTANT)
    Q_PROPERTY(QStringList stepNames READ stepNames CONSTANT)

public:
    // `qmlFile` is the main document's name in the "qml" folder of the resource tree; `argc` and
    // `argv` are what option parsing left (argv must outlive the application).
    Application(const QString& qmlFile, Resources* resources, int& argc, char** argv);
    ~Application() override;

    // The main document: the single leftover argument when there is exactly one and it names a
    // local file or a "qrc:" URL, else "qrc:/qml/" + qmlFile. A refused argument is described in
    // `refusal`.
    static QUrl documentUrl(const QString& qmlFile, int argc, char** argv, QString* refusal = nullptr);

    void registerState(const QString& name, QObject* state);
    void registerStep(const QString& name, QObject* step);

    QVariantMap states() const { return m_states; }
    QVariantMap steps() const { return m_steps; }
    QStringList stateNames() const { return m_states.keys(); }
    QStringList stepNames() const { return m_steps.keys(); }

    QUrl url() const { return m_url; }
    View* view() const { return m_view; }
    bool isStarted() const { return m_started; }

public slots:
    void centerOnScreen();
    void toggleFullScreen();
    void showFullScreen();

protected slots:
    virtual void onStartup();
    virtual void onShutdown();
    virtual void reloadResource(const QString& root, const QString& path);
    virtual void setupView();

protected:
    virtual View* createView();
    // The window of the start-up, on `engine` (which is loading the document already).
    virtual View* createView(QQmlEngine* engine);
    virtual void setContextProperties();
    virtual void onSourceLoaded() {}
    virtual void setupMenuBar(QMenuBar* bar) { Q_UNUSED(bar); }
    virtual void reloadView(const QString& root, const QString& path);

private:
    bool m_fullScreenRequested = false;
    bool m_started = false;
    QUrl m_url;
    QString m_qmlFile;
    int m_argc;
    char** m_argv;
    Resources* m_resources;
    View* m_view = nullptr;
    QVariantMap m_states;
    QVariantMap m_steps;
    QMenuBar* m_menuBar = nullptr;
};

// An application with one linear workflow: the workflow starts with the application, stops when
// the last window closes or the application quits, and its stop quits the application.
class LinearWorkflowApplication : public Application
{
    Q_OBJECT

public:
    LinearWorkflowApplication(const QString& qmlFile, Resources* resources, int& argc, char** argv);

    LinearWorkflow& workflow() { return m_workflow; }

protected slots:
    void onStartup() override;
    void onShutdown() override;

private:
    LinearWorkflow m_workflow;
};

} // namespace pad
