#pragma once

// Small helpers shared by the framework's tests.

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QtMessageHandler>

#include <vector>

class QQuickWindow;

namespace padtest {

// Collects Qt's messages (warnings, QML errors) while it exists.
class MessageCatcher
{
public:
    MessageCatcher();
    ~MessageCatcher();
    QStringList messages() const;
    bool contains(const QString& text) const;
    // QML's own messages: warnings from documents, components and the script library.
    QStringList qmlMessages() const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QtMessageHandler m_previous;
};

// Asks `view` for a new frame, waits (two seconds at most) until it is on screen and grabs it.
QImage grabNextFrame(QQuickWindow& view);

// An argument vector that lives as long as the object (QApplication keeps the pointers).
class Arguments
{
public:
    explicit Arguments(const QStringList& args);
    int& argc() { return m_argc; }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char*> m_pointers;
    int m_argc;
};

} // namespace padtest
