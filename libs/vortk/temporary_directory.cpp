#include "temporary_directory.h"

#include <QDir>
#include <QTemporaryDir>

namespace vortk {

TemporaryDirectory::TemporaryDirectory(const QString& prefix)
    : m_dir(new QTemporaryDir(QDir::tempPath() + "/" + prefix + "_XXXXXX"))
{
    // QTemporaryDir creates the directory owner-only (0700) and removes it recursively without
    // following symbolic links out of it.
}

TemporaryDirectory::~TemporaryDirectory() = default;

bool TemporaryDirectory::isValid() const
{
    return m_dir->isValid();
}

QString TemporaryDirectory::errorString() const
{
    return m_dir->isValid() ? QString() : m_dir->errorString();
}

QString TemporaryDirectory::path() const
{
    return m_dir->isValid() ? m_dir->path() : QString();
}

void TemporaryDirectory::setAutoRemove(bool remove)
{
    m_dir->setAutoRemove(remove);
}

} // namespace vortk
