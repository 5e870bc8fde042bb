#include "fuzz_common.h"

#include <ntk/utils/debug.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

namespace fuzz {

QString freshFolder()
{
    // In memory when the system offers it: every input goes through files.
    static const QString base = QFileInfo("/dev/shm").isDir() && QFileInfo("/dev/shm").isWritable()
                                    ? QString("/dev/shm")
                                    : QDir::tempPath();
    static const QString root = base + QString("/maravel-fuzz-%1").arg(getpid());
    static bool once = [] {
        // The loaders log every refusal; a fuzz run would be all log.
        ntk::logLevel = -1;
        // Temporary folders of the loaders (a zipped scan is extracted into one) go beside the
        // inputs, in memory too, and with them.
        const QString temporary = root + "-tmp";
        QDir().mkpath(temporary);
        setenv("TMPDIR", QFile::encodeName(temporary).constData(), 1);
        // The folders go with the process.
        std::atexit([] {
            QDir(root).removeRecursively();
            QDir(root + "-tmp").removeRecursively();
        });
        return true;
    }();
    (void)once;
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    return root;
}

QString writeInput(const QString& folder, const QString& name, const uint8_t* data, size_t size)
{
    const QString path = folder + "/" + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && size > 0)
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    return path;
}

void writePackedFiles(const QString& folder, const uint8_t* data, size_t size,
                      const char* const* names, size_t count)
{
    size_t pos = 0;
    while (pos + 3 <= size) {
        const size_t index = data[pos] % count;
        const size_t length =
            std::min<size_t>(size_t(data[pos + 1]) | (size_t(data[pos + 2]) << 8), size - pos - 3);
        writeInput(folder, names[index], data + pos + 3, length);
        pos += 3 + length;
    }
}

} // namespace fuzz
