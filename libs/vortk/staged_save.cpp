#include "staged_save.h"

#include "file_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vortk {

namespace {

const char* const kSavingMark = ".saving-";
const char* const kReplacedMark = ".replaced-";

std::atomic<int> g_stagedSaves{0};
std::atomic<int> g_replacedFolders{0};
std::atomic<int> g_pendingSaves{0};

QString hiddenSibling(const QString& target, const char* mark, const QString& tail)
{
    const QFileInfo info(QFileInfo(target).absoluteFilePath());
    return info.path() + "/." + info.fileName() + mark + tail;
}

// The process id a leftover's name carries after `prefix` ("<pid>" or "<pid>-<more>"), or -1.
qint64 ownerOf(const QString& name, const QString& prefix)
{
    if (!name.startsWith(prefix))
        return -1;
    const QString rest = name.mid(prefix.size());
    const int dash = rest.indexOf('-');
    bool ok = false;
    const qint64 pid = (dash < 0 ? rest : rest.left(dash)).toLongLong(&ok);
    return ok && pid > 0 ? pid : -1;
}

// Removes `path` and, for a folder, all below it; an entry that is already gone counts as
// removed. Two processes may clear the same leftover at once (two starts of the program each
// clearing the temporary folder): each then finds entries the other has just removed, and a
// removal that gave up on them would leave the folder to both.
bool removeTree(const QByteArray& path)
{
    struct stat status;
    if (::lstat(path.constData(), &status) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return ::unlink(path.constData()) == 0 || errno == ENOENT;
    bool removed = true;
    if (DIR* folder = ::opendir(path.constData())) {
        while (const dirent* entry = ::readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            removed = removeTree(path + "/" + entry->d_name) && removed;
        }
        ::closedir(folder);
    } else if (errno == ENOENT) {
        return true;
    }
    return (::rmdir(path.constData()) == 0 || errno == ENOENT) && removed;
}

bool removeEntry(const QString& path)
{
    return removeTree(QFile::encodeName(path));
}

bool exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Whether `name` is a temporary that writing the file or folder `saved` makes beside it: the
// hidden siblings of these saves and of the toolkit's file output (".<saved>.saving-<pid>-...",
// ".<saved>.replaced-<pid>-..."), and the settings file's lock and staged copy ("<saved>.lock",
// "<saved>.XXXXXX" with six letters or digits).
bool isTemporaryOf(const QString& name, const QString& saved)
{
    for (const char* mark : {kSavingMark, kReplacedMark})
        if (ownerOf(name, "." + saved + mark) > 0)
            return true;
    if (name == saved + ".lock")
        return true;
    constexpr int kStagedCopyTail = 6;
    if (name.size() != saved.size() + 1 + kStagedCopyTail || !name.startsWith(saved + "."))
        return false;
    for (const QChar c : name.right(kStagedCopyTail))
        if (!(c.isLetterOrNumber() && c.unicode() < 128))
            return false;
    return true;
}

// Moves the entries of `from` that `replaced` does not name into `to`, where `to` has none of
// that name. The temporaries of the entries `replaced` names are the saves' own, no files of the
// user's: they stay behind (and go with `from`).
void carryOver(const QString& from, const QString& to, const QStringList& replaced)
{
    for (const QString& name :
         QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (replaced.contains(name))
            continue;
        if (std::any_of(replaced.begin(), replaced.end(),
                        [&name](const QString& saved) { return isTemporaryOf(name, saved); }))
            continue;
        const QString source = from + "/" + name;
        const QString destination = to + "/" + name;
        if (exists(source) && !exists(destination))
            std::rename(QFile::encodeName(source).constData(), QFile::encodeName(destination).constData());
    }
}

// Removes from `folder` the temporaries of the entries `replaced` names that a save killed while
// writing them left there.
void dropTemporaries(const QString& folder, const QStringList& replaced)
{
    for (const QString& name :
         QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (std::any_of(replaced.begin(), replaced.end(),
                        [&name](const QString& saved) { return isTemporaryOf(name, saved); }))
            removeEntry(folder + "/" + name);
}

} // namespace

QString savingSibling(const QString& target)
{
    return hiddenSibling(target, kSavingMark,
                         QString("%1-%2").arg(qint64(::getpid())).arg(g_stagedSaves.fetch_add(1)));
}

QString replacedSibling(const QString& target)
{
    return hiddenSibling(target, kReplacedMark,
                         QString("%1-%2").arg(qint64(::getpid())).arg(g_replacedFolders.fetch_add(1)));
}

bool replaceFileContent(const QString& target, const QByteArray& bytes, QString* error)
{
    const PendingSave pending(target);
    clearStaleSaveTemporaries(target);
    const QString staged = savingSibling(target);
    FileWriter file;
    QString why;
    bool written = file.open(staged, true) && file.write(bytes.constData(), bytes.size()) && file.close();
    if (!written) {
        why = file.error();
    } else if (std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) != 0) {
        written = false;
        why = QString("Could not write %1: %2").arg(target, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (written)
        return true;
    file.close();
    QFile::remove(staged);
    if (error)
        *error = why;
    return false;
}

bool processIsRunning(qint64 pid)
{
    if (pid <= 0)
        return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

int clearStaleSaveTemporaries(const QString& target, const QStringList& replaced)
{
    const QFileInfo info(QFileInfo(target).absoluteFilePath());
    const QDir folder(info.path());
    const QString saving = "." + info.fileName() + kSavingMark;
    const QString earlier = "." + info.fileName() + kReplacedMark;
    int cleared = 0;
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QString& name : folder.entryList({saving + "*", earlier + "*"}, all)) {
        const qint64 savingOwner = ownerOf(name, saving);
        const qint64 replacedOwner = ownerOf(name, earlier);
        const qint64 owner = savingOwner > 0 ? savingOwner : replacedOwner;
        if (owner <= 0 || processIsRunning(owner))
            continue;
        const QString path = folder.filePath(name);
        // Only what these saves make is recovered: a folder or file of this user (an earlier
        // folder only a folder), never a link, which could lead anywhere: following it would move
        // the files it leads to into the target, or put it in the target's place.
        struct stat status;
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || status.st_uid != ::getuid()
            || !(S_ISDIR(status.st_mode) || (S_ISREG(status.st_mode) && savingOwner > 0)))
            continue;
        // Nothing is carried into a target that is a link either.
        const QFileInfo targetNow(info.absoluteFilePath());
        const bool targetIsFolder = targetNow.isDir() && !targetNow.isSymLink();
        if (savingOwner > 0 && S_ISDIR(status.st_mode) && targetIsFolder) {
            // A cut save holds only what a save writes; a folder that holds more is an earlier
            // folder that a save of an older kind exchanged with the target and died holding:
            // what the user kept in it goes back into the target.
            carryOver(path, info.absoluteFilePath(), replaced);
        }
        if (replacedOwner > 0) {
            // The earlier folder of an exchange whose save died before removing it.
            if (!exists(info.absoluteFilePath())) {
                if (std::rename(QFile::encodeName(path).constData(),
                                QFile::encodeName(info.absoluteFilePath()).constData()) == 0) {
                    dropTemporaries(info.absoluteFilePath(), replaced);
                    ++cleared;
                    continue;
                }
            } else if (targetIsFolder) {
                carryOver(path, info.absoluteFilePath(), replaced);
            }
        }
        if (removeEntry(path))
            ++cleared;
    }
    return cleared;
}

bool putFolderInPlace(const QString& staged, const QString& target, const QStringList& replaced, QString* error)
{
    const QByteArray from = QFile::encodeName(QFileInfo(staged).absoluteFilePath());
    const QString targetPath = QFileInfo(target).absoluteFilePath();
    const QByteArray to = QFile::encodeName(targetPath);
    auto fail = [error, &targetPath](const QString& what) {
        if (error)
            *error = QString("Could not put the new %1 in place: %2").arg(targetPath, what);
        return false;
    };
    if (!exists(targetPath)) {
        if (std::rename(from.constData(), to.constData()) != 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        return true;
    }
    if (!QFileInfo(targetPath).isDir() || QFileInfo(targetPath).isSymLink())
        return fail("it is not a folder");
    // The staged folder takes the name of an earlier folder first and is then exchanged with the
    // target: whenever the save dies, the folder beside the target carries that name, whether it
    // still holds the new scan (which the next save drops, keeping the target) or already the
    // earlier one (whose own files the next save moves into the new target).
    const QString earlier = replacedSibling(targetPath);
    const QByteArray earlierPath = QFile::encodeName(earlier);
    if (std::rename(from.constData(), earlierPath.constData()) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (::renameat2(AT_FDCWD, earlierPath.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) != 0) {
        const int exchangeError = errno;
        if (std::rename(earlierPath.constData(), from.constData()) != 0)
            return fail(QString::fromLocal8Bit(std::strerror(exchangeError)));
        if (exchangeError != EINVAL && exchangeError != ENOSYS && exchangeError != ENOTSUP)
            return fail(QString::fromLocal8Bit(std::strerror(exchangeError)));
        // A file system without the exchange: two renames, with the earlier folder under the
        // replaced name between them (a later save puts it back if this one dies there).
        if (std::rename(to.constData(), earlierPath.constData()) != 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        if (std::rename(from.constData(), to.constData()) != 0) {
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            std::rename(earlierPath.constData(), to.constData());
            return fail(why);
        }
    }
    carryOver(earlier, targetPath, replaced);
    removeEntry(earlier);
    return true;
}

QString pendingSavesFolder()
{
    const QString folder = QString("%1/.pending-saves-%2").arg(QDir::tempPath()).arg(qint64(::getuid()));
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    // Another user could have made it first: only a folder of our own, no link, is used.
    struct stat status;
    if (::lstat(path.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
        return QString();
    return folder;
}

PendingSave::PendingSave(const QString& target, const QStringList& replaced)
{
    const QString folder = pendingSavesFolder();
    if (folder.isEmpty())
        return;
    const QString note = QString("%1/%2-%3").arg(folder).arg(qint64(::getpid())).arg(g_pendingSaves.fetch_add(1));
    const QByteArray text = (QStringList{QFileInfo(target).absoluteFilePath()} + replaced).join('\n').toUtf8();
    // A save that cannot be noted (a full disk) still runs; its leftovers wait for its target's
    // next save.
    if (writeFileContent(note, text.constData(), text.size(), nullptr))
        m_note = note;
    else
        QFile::remove(note);
}

PendingSave::~PendingSave()
{
    if (!m_note.isEmpty())
        QFile::remove(m_note);
}

int clearSavesOfEndedRuns()
{
    const QString folder = pendingSavesFolder();
    if (folder.isEmpty())
        return 0;
    int cleared = 0;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        const qint64 owner = ownerOf(name, QString());
        if (owner <= 0 || processIsRunning(owner))
            continue;
        QFile note(folder + "/" + name);
        // A note is a path and a few names.
        constexpr qint64 kMaxNoteBytes = 64 << 10;
        if (note.size() <= kMaxNoteBytes && note.open(QIODevice::ReadOnly)) {
            const QStringList lines = QString::fromUtf8(note.read(kMaxNoteBytes)).split('\n');
            note.close();
            if (!lines.isEmpty() && QFileInfo(lines[0]).isAbsolute())
                cleared += clearStaleSaveTemporaries(lines[0], lines.mid(1));
        }
        QFile::remove(folder + "/" + name);
    }
    return cleared;
}

QString temporaryPrefix(const QString& prefix)
{
    return QString("%1-%2").arg(prefix).arg(qint64(::getpid()));
}

int clearStaleTemporaryDirectories(const QString& prefix, const QString& keepMark)
{
    const QDir folder(QDir::tempPath());
    const QString start = prefix + "-";
    int cleared = 0;
    // "<prefix>-<pid>_XXXXXX", and what saves into such a folder left beside it
    // (".<prefix>-<pid>_XXXXXX.saving-<pid>-<n>", ".replaced-"): a folder of the same owner.
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QString& name : folder.entryList({start + "*", "." + start + "*"}, all)) {
        const QString rest = name.mid(start.size() + (name.startsWith('.') ? 1 : 0));
        const int underscore = rest.indexOf('_');
        bool ok = false;
        const qint64 pid = underscore > 0 ? rest.left(underscore).toLongLong(&ok) : -1;
        if (!ok || pid <= 0 || processIsRunning(pid))
            continue;
        if (!name.startsWith('.') && !QFileInfo(folder.filePath(name)).isDir())
            continue;
        if (!keepMark.isEmpty() && exists(folder.filePath(name) + "/" + keepMark))
            continue;
        if (removeEntry(folder.filePath(name)))
            ++cleared;
    }
    return cleared;
}

} // namespace vortk
