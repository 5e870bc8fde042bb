#pragma once

// A unique scratch directory for one test, below $MARAVEL_TEST_TMP (or the system temp
// directory), removed with its contents when the object goes.

#include <QDir>
#include <QString>

#include <string>

namespace testsupport {

class TempDir
{
public:
    // `prefix` starts the directory's name.
    explicit TempDir(const std::string& prefix = "ntk");
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const QString& path() const { return m_path; }
    // path() + "/" + name.
    QString file(const QString& name) const;
    std::string fileUtf8(const QString& name) const;

private:
    QString m_path;
};

// Makes `path` the working directory while it lives, then restores the previous one (code that
// writes into the working directory, such as the recording grabber's debug files, stays in the
// test's scratch folder).
class WorkingDirectory
{
public:
    explicit WorkingDirectory(const QString& path) : m_previous(QDir::currentPath()) { QDir::setCurrent(path); }
    ~WorkingDirectory() { QDir::setCurrent(m_previous); }

    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    QString m_previous;
};

} // namespace testsupport
