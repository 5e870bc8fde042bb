#pragma once

// Small helpers shared by the framework's tests.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtMessageHandler>

#include <vector>

namespace padtest {

// Collects Qt's messages (warnings, QML errors) while it exists.
class MessageCatcher
{
public:
    MessageCatcher();
    ~MessageCatcher();
    QStringList messages() const;
    bool contains(const QString& text) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QtMessageHandler m_previous;
};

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
