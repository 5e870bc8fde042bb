// Runs the component library's QML tests (tst_*.qml in this folder) with the framework's module,
// resources and theme published, and a log capture that tests read as `log`.

#include <pad/module.h>

#include <QDir>
#include <QMutex>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStringList>
#include <QtQuickTest>

namespace {

QMutex g_mutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_mutex);
        g_lines << message;
    }
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

// What the tests logged (console lines, QML warnings), taken and cleared by take().
class LogCapture : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE QStringList take()
    {
        // Installed at the first call, after the test library's own handler, which it forwards to.
        static const bool installed = [] {
            g_previous = qInstallMessageHandler(&capture);
            return true;
        }();
        Q_UNUSED(installed);
        QMutexLocker lock(&g_mutex);
        const QStringList lines = g_lines;
        g_lines.clear();
        return lines;
    }
};

class Setup : public QObject
{
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        pad::registerModule();
        QDir::setSearchPaths("gfx", {":/gfx"});
        QDir::setSearchPaths("qml", {":/qml"});
        QDir::setSearchPaths("js", {":/js"});
    }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        engine->addImportPath("qrc:/qml");
        pad::publishFramework(*engine);
        engine->rootContext()->setContextProperty("log", &m_log);
    }

private:
    LogCapture m_log;
};

QUICK_TEST_MAIN_WITH_SETUP(pad_qml, Setup)

#include "pad_qml_tests.moc"
