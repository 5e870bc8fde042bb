/*
 * Reads and writes small files for the tests and diverts the ntk log into a file of its own while
 * a LogCapture lives. Captures may be nested, but must end in reverse order, since each puts back
 * the log path it found.
 */
#include "scan_test_frames.h"

#include <ntk/utils/debug.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cstdlib>

namespace scantest {

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// A file that cannot be opened gives the same empty result as an empty one.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

LogCapture::LogCapture() : m_previous(ntk::logFilePath())
{
    const char* base = std::getenv("MARAVEL_TEST_TMP");
    const QString root = base && *base ? QString::fromUtf8(base) : QDir::tempPath();
    QDir().mkpath(root);
    m_path = root + "/log-" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".txt";
    ntk::setLogFile(m_path.toUtf8().toStdString());
}

LogCapture::~LogCapture()
{
    ntk::setLogFile(m_previous);
    QFile::remove(m_path);
}

QString LogCapture::text() const
{
    return QString::fromUtf8(readFile(m_path));
}

} // namespace scantest
