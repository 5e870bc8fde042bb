// Runs the component library's QML tests (tst_*.qml in this folder) with the framework's module,
// resources and theme published, and a log capture that tests read as `log`.

#include "../TestMarvModule.h"

#include <pad/module.h>

#include <QDir>
#include <QImage>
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

// Makes images for image items (QML cannot construct a QImage).
class ImageMaker : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE QImage make(int width, int height) const
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkGray);
        return image;
    }
};

class Setup : public QObject
{
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        pad::registerModule();
        registerTestMarvModule();
        QDir::setSearchPaths("gfx", {":/gfx"});
        QDir::setSearchPaths("qml", {":/qml"});
        QDir::setSearchPaths("js", {":/js"});
    }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        engine->addImportPath("qrc:/qml");
        pad::publishFramework(*engine);
        engine->rootContext()->setContextProperty("log", &m_log);
        engine->rootContext()->setContextProperty("controller", &m_controller);
        engine->rootContext()->setContextProperty("images", &m_images);
    }

private:
    LogCapture m_log;
    RecordingController m_controller;
    ImageMaker m_images;
};

QUICK_TEST_MAIN_WITH_SETUP(pad_qml, Setup)

#include "pad_qml_tests.moc"
