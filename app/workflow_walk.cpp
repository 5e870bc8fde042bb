#include "workflow_walk.h"

#include "controller.h"
#include "marv_application.h"

#include <marv/scan/scanner/multi_scanner.h>
#include <ntk/utils/debug.h>

#include <cstdio>

#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QQuickItem>

namespace maravel {

namespace {

constexpr int kPollMs = 100;

} // namespace

WorkflowWalk::WorkflowWalk(marv::Application* application, const QString& folder)
    : QObject(application), m_app(application), m_folder(folder)
{
    m_poll.setSingleShot(true);
    connect(&m_poll, &QTimer::timeout, this, &WorkflowWalk::runStage);
}

void WorkflowWalk::start()
{
    // The controller exists once the application has started up.
    marv::Controller* c = m_app->controller();
    auto idle = [c] { return !c->isBusy(); };
    const QString ply = m_folder.absoluteFilePath("scan.ply");
    const QString obj = m_folder.absoluteFilePath("scan.obj");
    m_stages = {
        {"1-preparing", "", 0, [c] { return c->sensor()->isAvailable() && c->scanner()->isRunning(); }},
        {"2-recording", "", kRecordingMs, [c] { return c->sensor()->isAvailable() && c->scanUpdates() > 0; }},
        {"3-stopped", "recordButton", 500, idle},
        {"4-reviewing", "next", 500, nullptr},
        {"5-reconstructed", "next", 0, nullptr},
        {"5-reconstructed", "reconstructButton", 500, idle},
        {"6-processing", "next", 0, nullptr},
        {"6-processed", "cleanButton", 500, idle},
        {"7-editing", "next", 0, nullptr},
        {"7-coloured", "colorizeButton", 500, idle},
        {"8-sharing", "next", 0, nullptr},
        {"8-exported-ply", "exportPlyButton", 500, [idle, ply] { return idle() && QFileInfo::exists(ply); }},
        {"8-exported", "exportObjButton", 500, [idle, obj] { return idle() && QFileInfo::exists(obj); }},
    };
    QDir().mkpath(m_folder.absolutePath());
    m_app->controller()->setExportFolder(m_folder.absolutePath());
    ntk_log_info("Walking the workflow into %s.", qPrintable(m_folder.absolutePath()));
    m_poll.start(0);
}

void WorkflowWalk::recordFromTheStart()
{
    // A recording plays once, from the moment it is found: Record is pressed before the sensors
    // are looked for, so that every frame reaches the scan.
    if (!press(QStringLiteral("next")) || !press(QStringLiteral("recordButton")))
        fail(QStringLiteral("cannot press Record"));
}

void WorkflowWalk::runStage()
{
    if (m_next >= m_stages.size()) {
        ntk_log_info("The workflow walk is complete.");
        QCoreApplication::quit();
        return;
    }
    Stage& stage = m_stages[m_next];
    if (m_waitedMs == 0 && !stage.button.isEmpty()) {
        if (!press(stage.button))
            return fail(QStringLiteral("no button %1").arg(stage.button));
        if (stage.after)
            stage.after();
    }
    if (m_waitedMs < stage.settleMs || (stage.done && !stage.done())) {
        m_waitedMs += kPollMs;
        if (m_waitedMs > kStepTimeoutMs)
            return fail(QStringLiteral("%1 did not finish").arg(stage.name));
        m_poll.start(kPollMs);
        return;
    }
    if (m_next + 1 >= m_stages.size() || m_stages[m_next + 1].name != stage.name)
        screenshot(stage.name);
    ++m_next;
    m_waitedMs = 0;
    m_poll.start(0);
}

bool WorkflowWalk::press(const QString& objectName)
{
    QQuickItem* root = m_app->view() ? m_app->view()->rootObject() : nullptr;
    if (!root)
        return false;
    if (objectName == QLatin1String("next"))
        return QMetaObject::invokeMethod(root, "nextStep");
    for (QQuickItem* button : root->findChildren<QQuickItem*>(objectName)) {
        if (!button->isVisible())
            continue;
        ntk_log_info("Pressing %s.", qPrintable(objectName));
        return QMetaObject::invokeMethod(button, "click");
    }
    return false;
}

void WorkflowWalk::screenshot(const QString& name)
{
    const QString path = m_folder.absoluteFilePath(name + ".png");
    const QImage shot = m_app->view()->grabWindow();
    if (shot.isNull() || !shot.save(path))
        ntk_log_error("Cannot save the screenshot %s.", qPrintable(path));
    else
        std::printf("maravel: %s\n", qPrintable(path));
    std::fflush(stdout);
}

void WorkflowWalk::fail(const QString& why)
{
    m_failed = true;
    std::fprintf(stderr, "maravel: the workflow walk stopped: %s\n", qPrintable(why));
    screenshot(QStringLiteral("failed"));
    QCoreApplication::exit(1);
}

} // namespace maravel
