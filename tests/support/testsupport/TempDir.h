#pragma once

// A unique scratch directory for one test, below $MARAVEL_TEST_TMP (or the system temp
// directory), removed with its contents when the object goes.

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

} // namespace testsupport
