/*
 * Captures Qt's messages, grabs rendered frames and builds argument vectors for the tests. The
 * message list is global because Qt's handler is a plain function; a mutex guards it, since
 * messages may come from other threads.
 */
#include "PadTestSupport.h"

#include <QQuickWindow>
#include <QSignalSpy>

#include <mutex>

namespace padtest {

namespace {

std::mutex g_mutex;
QStringList g_messages;

} // namespace

MessageCatcher::MessageCatcher()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The list is shared by all catchers, so a new one also empties what an earlier one collected.
    g_messages.clear();
    m_previous = qInstallMessageHandler(&MessageCatcher::handler);
}

MessageCatcher::~MessageCatcher()
{
    qInstallMessageHandler(m_previous);
}

QStringList MessageCatcher::messages() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_messages;
}

QStringList MessageCatcher::qmlMessages() const
{
    QStringList found;
    for (const QString& line : messages()) {
        if (line.contains(".qml") || line.contains("QML") || line.contains("pad.js"))
            found << line;
    }
    return found;
}

QImage grabNextFrame(QQuickWindow& view)
{
    // The spy exists before the update is requested, so the swap cannot be missed. A timeout is
    // not reported: the grab follows either way.
    QSignalSpy swapped(&view, &QQuickWindow::frameSwapped);
    view.update();
    swapped.wait(2000);
    return view.grabWindow();
}

bool MessageCatcher::contains(const QString& text) const
{
    for (const QString& message : messages()) {
        if (message.contains(text))
            return true;
    }
    return false;
}

void MessageCatcher::handler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages << message;
}

Arguments::Arguments(const QStringList& args)
{
    for (const QString& arg : args)
        m_storage.push_back(arg.toUtf8());
    // By reference: data() of a copy would point into a buffer that dies with the loop turn.
    for (QByteArray& arg : m_storage)
        m_pointers.push_back(arg.data());
    // The terminating null is not counted in argc.
    m_pointers.push_back(nullptr);
    m_argc = int(args.size());
}

} // namespace padtest
