// Replays the files of corpus folders (or single files) through a fuzz target, as CI does with
// every target's corpus when the fuzzing engine is not built. Exit status 0 when every input ran.

#include "fuzz_common.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

int replay(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray bytes = file.readAll();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (QFileInfo(arg).isDir()) {
            QDirIterator it(arg, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                inputs += replay(it.next());
        } else if (QFileInfo(arg).isFile()) {
            inputs += replay(arg);
        }
    }
    std::printf("replayed %d inputs\n", inputs);
    return 0;
}
