#include <vortk/staged_save.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <atomic>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// The id of a process that has just ended (and been reaped): nothing runs under it.
qint64 endedProcessId()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return qint64(child);
}

// A folder below the temporary folder as a process `pid` that died left it: a few hundred files
// over nested folders.
QString makeStaleFolder(const QString& prefix, qint64 pid, int round)
{
    const QString path = QString("%1/%2-%3_%4").arg(QDir::tempPath(), prefix).arg(pid).arg(round);
    for (int a = 0; a < 12; ++a)
        for (int b = 0; b < 4; ++b) {
            const QString folder = QString("%1/a%2/b%3").arg(path).arg(a).arg(b);
            QDir().mkpath(folder);
            for (int f = 0; f < 6; ++f) {
                QFile file(QString("%1/f%2").arg(folder).arg(f));
                if (file.open(QIODevice::WriteOnly))
                    file.write("x");
            }
        }
    return path;
}

// Two starts of the program may clear the temporary folder at the same moment; each then meets
// entries the other has just removed. Whichever way the two interleave, the dead process's folder
// is gone once both have returned, and neither touches a folder of a running process.
TEST(StaleTemporaryDirectories, TwoClearingsAtOnceLeaveNoFolderOfADeadProcess)
{
    const QString prefix = QString("vortk-clear-%1").arg(::getpid());
    const qint64 ended = endedProcessId();
    ASSERT_FALSE(vortk::processIsRunning(ended));
    const QString live = makeStaleFolder(prefix, ::getpid(), 0);
    for (int round = 1; round <= 30; ++round) {
        SCOPED_TRACE(round);
        const QString stale = makeStaleFolder(prefix, ended, round);
        std::atomic<int> waiting{2};
        auto clear = [&] {
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            vortk::clearStaleTemporaryDirectories(prefix);
        };
        std::thread first(clear), second(clear);
        first.join();
        second.join();
        EXPECT_FALSE(QDir(stale).exists());
        EXPECT_TRUE(QDir(live).exists());
        QDir(stale).removeRecursively();
    }
    QDir(live).removeRecursively();
}

} // namespace
