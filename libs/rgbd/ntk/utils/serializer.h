#pragma once

// The load and save interface of the program's storage objects (scans, RGB-D frames): a
// serializer reads a value from, or writes it to, a target that names a file or a directory.

#include <QDir>
#include <QFileInfo>

namespace ntk {

// Where a serializer reads or writes. `kind` tells which of the two places is meant.
struct SerializerTarget
{
    enum Kind {
        NoTarget = 0,
        FileTarget = 3,      // `file` is meant
        DirectoryTarget = 4, // `directory` is meant
    };

    QFileInfo file;
    QDir directory;
    int kind = NoTarget;

    static SerializerTarget forFile(const QString& path)
    {
        SerializerTarget target;
        target.file = QFileInfo(path);
        target.kind = FileTarget;
        return target;
    }

    static SerializerTarget forDirectory(const QString& path)
    {
        SerializerTarget target;
        target.directory = QDir(path);
        target.kind = DirectoryTarget;
        return target;
    }
};

// Reads and writes values of type T. Failures are raised as ntk::exception (or another
// std::exception) with a message a user can act on.
template <class T>
class Serializer
{
public:
    virtual ~Serializer() = default;

    virtual T load(const SerializerTarget& target) = 0;
    virtual void save(const SerializerTarget& target, const T& value) = 0;

    // Whether load and save accept a target of the given kind (SerializerTarget::Kind).
    virtual bool canLoadFrom(int /*kind*/) const { return false; }
    virtual bool canSaveTo(int /*kind*/) const { return false; }
};

} // namespace ntk
