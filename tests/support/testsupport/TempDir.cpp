/*
 * Builds a scratch path from a base folder, the caller's prefix and a fresh UUID, creates it on
 * construction and deletes the whole tree on destruction.
 */
#include "TempDir.h"

#include <QDir>
#include <QUuid>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir(const std::string& prefix)
{
    const char* base = std::getenv("MARAVEL_TEST_TMP");
    // An empty variable counts as unset; otherwise the path would start at the filesystem root.
    const QString root = base && *base ? QString::fromUtf8(base) : QDir::tempPath();
    m_path = root + "/" + QString::fromStdString(prefix) + "-"
             + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!QDir().mkpath(m_path))
        throw std::runtime_error("cannot create scratch directory " + m_path.toStdString());
}

TempDir::~TempDir()
{
    QDir(m_path).removeRecursively();
}

QString TempDir::file(const QString& name) const
{
    return m_path + "/" + name;
}

std::string TempDir::fileUtf8(const QString& name) const
{
    return file(name).toUtf8().toStdString();
}

} // namespace testsupport
