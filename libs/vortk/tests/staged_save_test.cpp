#include <vortk/staged_save.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <atomic>
#include <functional>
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
        // A save into the dead process's folder that died too.
        const QString staleSave = QString("%1/.%2-%3_%4.saving-%3-0").arg(QDir::tempPath(), prefix).arg(ended).arg(round);
        QDir().mkpath(staleSave + "/meshes");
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
        EXPECT_FALSE(QDir(staleSave).exists());
        EXPECT_TRUE(QDir(live).exists());
        QDir(stale).removeRecursively();
    }
    QDir(live).removeRecursively();
}

} // namespace

namespace {

// Writes `text` to `path`, creating its folder.
void put(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(text), text.size());
}

QByteArray textOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

// A scan-like folder: what a save writes ("version", "meshes/m") saying `which`, plus the user's
// own file when `withUserFile`.
void makeSavedFolder(const QString& path, const QByteArray& which, bool withUserFile)
{
    put(path + "/version", which);
    put(path + "/meshes/m", which);
    if (withUserFile)
        put(path + "/mine.txt", "the user's");
}

QStringList besides(const QString& target)
{
    const QFileInfo info(target);
    return QDir(info.path()).entryList({"." + info.fileName() + ".*"},
                                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

// Whatever moment a folder save died at, the next save's clearing leaves the earlier or the new
// content in the target, and the file the user kept in the folder stays in it. The states are
// those a save leaves when killed there (the owner a process that has ended).
TEST(StagedFolderSave, ASaveThatDiedAnywhereNeverCostsTheUserTheirFiles)
{
    const QStringList saved{"version", "meshes", "index.txt", "properties.ini"};
    const QString root = QDir::tempPath() + QString("/staged-folder-%1").arg(::getpid());
    const QString target = root + "/t.mrvs";
    const QString dead = QString::number(endedProcessId());
    const QString savingName = root + "/.t.mrvs.saving-" + dead + "-0";
    const QString replacedName = root + "/.t.mrvs.replaced-" + dead + "-0";
    struct Case {
        const char* moment;
        std::function<void()> leave;
        const char* content; // what the target holds after the clearing
    };
    const Case cases[] = {
        {"while staging",
         [&] {
             makeSavedFolder(target, "old", true);
             put(savingName + "/version", "new");
         },
         "old"},
        // Killed while writing the index and the properties: their temporaries are no user files.
        {"while staging the index and the properties",
         [&] {
             makeSavedFolder(target, "old", true);
             put(savingName + "/version", "new");
             put(savingName + "/.index.txt.saving-" + dead + "-1", "frames 3");
             put(savingName + "/properties.ini.Ab3xY9", "[box]");
             put(savingName + "/properties.ini.lock", dead.toUtf8());
         },
         "old"},
        {"after taking the earlier folder's name, before the exchange",
         [&] {
             makeSavedFolder(target, "old", true);
             makeSavedFolder(replacedName, "new", false);
         },
         "old"},
        {"after the exchange",
         [&] {
             makeSavedFolder(target, "new", false);
             makeSavedFolder(replacedName, "old", true);
             put(replacedName + "/properties.ini.lock", dead.toUtf8());
         },
         "new"},
        {"after an exchange that left the earlier folder under the saving name",
         [&] {
             makeSavedFolder(target, "new", false);
             makeSavedFolder(savingName, "old", true);
         },
         "new"},
        {"between the two renames of a file system without the exchange",
         [&] {
             makeSavedFolder(replacedName, "old", true);
             put(replacedName + "/.index.txt.saving-" + dead + "-0", "frames 3");
             makeSavedFolder(savingName, "new", false);
         },
         "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        QDir(root).removeRecursively();
        c.leave();
        vortk::clearStaleSaveTemporaries(target, saved);
        EXPECT_EQ(textOf(target + "/version"), c.content);
        EXPECT_EQ(textOf(target + "/meshes/m"), c.content);
        EXPECT_EQ(textOf(target + "/mine.txt"), "the user's");
        EXPECT_EQ(besides(target), QStringList());
        // The user's file and the saved content, none of the saves' temporaries.
        EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                  (QStringList{"meshes", "mine.txt", "version"}));
    }

    // A save that runs to its end keeps the user's file too, and leaves nothing beside the target.
    QDir(root).removeRecursively();
    makeSavedFolder(target, "old", true);
    const QString staged = vortk::savingSibling(target);
    makeSavedFolder(staged, "new", false);
    QString error;
    ASSERT_TRUE(vortk::putFolderInPlace(staged, target, saved, &error)) << error.toStdString();
    EXPECT_EQ(textOf(target + "/version"), "new");
    EXPECT_EQ(textOf(target + "/mine.txt"), "the user's");
    EXPECT_EQ(besides(target), QStringList());

    // What a running save has beside the target is its own.
    makeSavedFolder(staged, "newer", false);
    EXPECT_EQ(vortk::clearStaleSaveTemporaries(target, saved), 0);
    EXPECT_TRUE(QFileInfo(staged).isDir());
    QDir(root).removeRecursively();
}

// What these saves leave beside a target is a folder or file of their own; a link under such a
// name (which could lead to any folder of the user's) is left alone: the folder it leads to keeps
// its files, nothing goes into the target, and it never takes the place of a missing target.
TEST(StagedFolderSave, ALinkUnderALeftoversNameIsLeftAlone)
{
    const QStringList saved{"version", "meshes"};
    const QString root = QDir::tempPath() + QString("/staged-link-%1").arg(::getpid());
    const QString target = root + "/t.mrvs";
    const QString documents = root + "/Documents";
    const QString dead = QString::number(endedProcessId());
    for (const char* mark : {".replaced-", ".saving-"}) {
        for (const bool targetThere : {true, false}) {
            SCOPED_TRACE(std::string(mark) + (targetThere ? " beside the scan" : " beside a missing scan"));
            QDir(root).removeRecursively();
            put(documents + "/letter.txt", "mine");
            put(documents + "/photo.jpg", "mine too");
            if (targetThere)
                makeSavedFolder(target, "old", true);
            const QString link = root + "/.t.mrvs" + mark + dead + "-0";
            ASSERT_TRUE(QFile::link(documents, link));
            EXPECT_EQ(vortk::clearStaleSaveTemporaries(target, saved), 0);
            EXPECT_EQ(QDir(documents).entryList(QDir::Files, QDir::Name), (QStringList{"letter.txt", "photo.jpg"}));
            EXPECT_TRUE(QFileInfo(link).isSymLink());
            if (targetThere) {
                EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                          (QStringList{"meshes", "mine.txt", "version"}));
            } else {
                EXPECT_FALSE(QFileInfo::exists(target) || QFileInfo(target).isSymLink());
            }
        }
    }
    QDir(root).removeRecursively();
}

// A save whose process dies stays noted; the next start clears what it left beside its target
// (here a file target, and a folder target with the user's file in the earlier folder) and drops
// the note. The notes of a running save are left alone.
TEST(PendingSaves, TheStartClearsBesideTheTargetsOfSavesThatDied)
{
    const QString root = QDir::tempPath() + QString("/pending-saves-%1").arg(::getpid());
    QDir(root).removeRecursively();
    const QString file = root + "/a.zip";
    const QString folder = root + "/t.mrvs";
    const QStringList saved{"version", "meshes"};
    makeSavedFolder(folder, "new", false);
    put(file, "earlier archive");
    const pid_t child = ::fork();
    if (child == 0) {
        // Dies in the middle of both saves: no destructor runs.
        new vortk::PendingSave(file);
        put(vortk::savingSibling(file) + "-XXXXXX", "cut archive");
        new vortk::PendingSave(folder, saved);
        makeSavedFolder(vortk::replacedSibling(folder), "old", true);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(besides(file).size(), 1);
    ASSERT_EQ(besides(folder).size(), 1);

    const vortk::PendingSave running(root + "/other.zip");
    const QString runningLeftover = vortk::savingSibling(root + "/other.zip");
    put(runningLeftover, "being written");
    const QString notes = vortk::pendingSavesFolder();
    ASSERT_FALSE(notes.isEmpty());
    EXPECT_EQ(vortk::clearSavesOfEndedRuns(), 2);
    EXPECT_EQ(besides(file), QStringList());
    EXPECT_EQ(textOf(file), "earlier archive");
    EXPECT_EQ(besides(folder), QStringList());
    EXPECT_EQ(textOf(folder + "/version"), "new");
    EXPECT_EQ(textOf(folder + "/mine.txt"), "the user's");
    EXPECT_EQ(QDir(notes).entryList({QString("%1-*").arg(child)}, QDir::Files), QStringList());
    EXPECT_EQ(QDir(notes).entryList({QString("%1-*").arg(::getpid())}, QDir::Files).size(), 1);
    EXPECT_TRUE(QFileInfo(runningLeftover).isFile());
    QDir(root).removeRecursively();
}
