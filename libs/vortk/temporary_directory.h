#pragma once

// A private scratch directory in the system's temporary folder: created with a unique name and
// owner-only permissions, removed with everything in it when the object goes (unless kept).

#include <QString>

#include <memory>

class QTemporaryDir;

namespace vortk {

class TemporaryDirectory
{
public:
    // Creates "<temporary folder>/<prefix>_XXXXXX" (six unique characters), mode 0700. Check
    // isValid: creation can fail (full disk, unwritable temporary folder).
    explicit TemporaryDirectory(const QString& prefix);
    ~TemporaryDirectory();

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    bool isValid() const;
    // Why creation failed; empty when it succeeded.
    QString errorString() const;
    // Absolute path; empty when not valid.
    QString path() const;

    // With false, the directory outlives this object.
    void setAutoRemove(bool remove);

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

} // namespace vortk
