#pragma once

// marv::Application: the application layer on the framework's linear-workflow application. Its
// constructor sets the log level, opens the run's log file, checks the GPU for fusion and
// registers the QML module "marv" 0.1; its start-up creates the multi-scanner and the controller
// before the workflow starts and the window loads. QML sees "controller", "scanner", "stats",
// "settings", "feedback" (the hub values shown to the user) and "roadshow", the theme values scaled by the GUI scaling, and the "hub" image
// provider. GUI thread.

#include <pad/application.h>
#include <pad/view.h>

#include <marv/scan/scanner/scanner_task.h>
#include <ntk/thread/ptr.h>

#include <QDateTime>

#include <atomic>
#include <memory>

class QQuickItem;

namespace marv {

class ApplicationSettings;
class Controller;
class MultiScanner;
class QmlStats;
class Resources;
class UserFeedback;

// The application's window.
class View : public pad::View
{
    Q_OBJECT

public:
    explicit View(QWindow* parent = nullptr);
    explicit View(QQmlEngine* engine, QWindow* parent = nullptr);
};

class Application : public pad::LinearWorkflowApplication, public ApplicationCommands
{
    Q_OBJECT

public:
    // `settings` (not owned) must outlive the application; the options are already in its
    // parameter set.
    Application(const QString& qmlFile, Resources* resources, ApplicationSettings* settings, int& argc,
                char** argv);
    ~Application() override;

    ApplicationSettings* settings() const { return m_settings; }
    Controller* controller() const { return m_controller; }
    const ntk::Ptr<MultiScanner>& scanner() const { return m_scanner; }
    QmlStats* stats() const { return m_stats; }
    UserFeedback* feedback() const { return m_feedback; }

    // "<data folder>/logs/maravel-<yyyy-MM-dd_hh_mm_ss>.log", the start time in UTC.
    static QString logFilePath(const QDateTime& start);

    // Asks the main document to start a new scan (its function "startNewScan").
    void requestNewScan() override;

signals:
    // Start-up is complete: the first step was entered, the window has shown a frame and what
    // that frame did not show (the other steps' pages, the overlays) has been built.
    void startupFinished();
    // The window is loaded and the sensors are about to be looked for.
    void sensorsStarting();

protected slots:
    void onStartup() override;
    void onShutdown() override;

protected:
    pad::View* createView() override;
    pad::View* createView(QQmlEngine* engine) override;
    void setContextProperties() override;
    void onSourceLoaded() override;

private slots:
    void onCurrentStepChanged(int step, const QString& name);
    void onFirstStepEntered();
    void onFirstFrameSwapped();
    void onDeferredContentsBuilt();

private:
    class CommandOutlet;

    void checkStartupFinished();
    // Builds what the first frame did not show (the main document's "deferredContents"
    // loaders); start-up finishes once all of it is built.
    void buildDeferredContentsAfterFirstFrame();
    static QList<QObject*> deferredContents(const QQuickItem& root);
    static void buildDeferredContents(const QQuickItem& root);
    void invokeOnRoot(const char* method, const QVariant& argument = QVariant());

    ApplicationSettings* m_settings;
    ntk::Ptr<MultiScanner> m_scanner;
    Controller* m_controller = nullptr;
    QmlStats* m_stats = nullptr;
    UserFeedback* m_feedback = nullptr;
    double m_guiScaling = 1.0;
    bool m_gpuFusion = false;
    bool m_firstStepEntered = false;
    bool m_firstFrameSwapped = false;
    // Set on the render thread at the first swap, which it logs.
    std::atomic<bool> m_firstFrameShown{false};
    QMetaObject::Connection m_frameSwapped;
    bool m_deferredBuilt = false;
    bool m_startupFinished = false;
    bool m_shutDown = false;
    std::unique_ptr<CommandOutlet> m_commands;
};

} // namespace marv
