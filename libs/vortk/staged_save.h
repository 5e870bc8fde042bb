#pragma once

// Saves that replace a file or folder without ever leaving a cut one in its place. The new
// content is written beside the target under a hidden name that carries the writing process's id
// (".<name>.saving-<pid>"), then put in place by one rename: a file replaces the old one, a folder
// is exchanged with it (the earlier folder then sits at ".<name>.replaced-<pid>-<n>" until it is
// removed). Whenever the writing process dies, the target is the earlier whole file or folder or
// the new whole one; what it left beside the target is cleared by the next save of that target
// (clearStaleSaveTemporaries) or at the program's next start (clearStaleTemporaryDirectories for
// the temporary folder).

#include <QString>
#include <QStringList>

namespace vortk {

// The hidden sibling a save of `target` by this process writes into.
QString savingSibling(const QString& target);
// Where the earlier folder goes when a staged folder is exchanged with it.
QString replacedSibling(const QString& target);

// Writes `bytes` as the whole content of `target` through its saving sibling, renamed over it
// once written and closed: a failure leaves the earlier file and returns false with `error` naming
// the file and the reason. What saves of `target` by dead processes left beside it goes first.
bool replaceFileContent(const QString& target, const QByteArray& bytes, QString* error);

// Whether the process `pid` still runs (a process of another user counts as running).
bool processIsRunning(qint64 pid);

// Clears what saves of `target` by processes that no longer run left beside it: a saving sibling
// (a cut save) is removed; a replaced sibling (the earlier folder of a save killed after the
// exchange, or the new one of a save killed just before it) is put back when the target is gone,
// else its entries that the target lacks and `replaced` does not name are moved into the target
// and the rest is removed. Whatever a folder left beside a folder target holds besides the names
// `replaced` lists (the user's own files) is never removed: it goes into the target; the
// temporaries of the entries `replaced` names (".<name>.saving-<pid>-...", "<name>.lock",
// "<name>.XXXXXX", left by a save killed while it wrote them) are the saves' own and go. Only
// what these saves make is recovered: an entry that is a link, or that is not this user's, is
// left alone, and nothing is carried into a target that is a link. Returns the number of
// leftovers cleared.
int clearStaleSaveTemporaries(const QString& target, const QStringList& replaced = {});

// Puts the folder `staged` (a sibling of `target` on the same file system) in place of `target`:
// renamed when there is no target, else exchanged with it in one step; then the entries of the
// earlier folder that `replaced` does not name and the new one lacks are moved into it (what a
// folder holds beside the saved content stays), and the earlier
// folder is removed. False with a message when the folder could not be put in place (the earlier
// target is then unchanged and `staged` is left to the caller).
bool putFolderInPlace(const QString& staged, const QString& target, const QStringList& replaced,
                      QString* error);

// Notes a save of `target` in progress in the program's list of pending saves (a private folder
// in the temporary folder, one small file per save naming its target and `replaced`) while it
// lives: a save whose process dies stays listed, and the next start clears beside its target
// (clearSavesOfEndedRuns), whether or not that target is ever written again.
class PendingSave
{
public:
    explicit PendingSave(const QString& target, const QStringList& replaced = {});
    ~PendingSave();

    PendingSave(const PendingSave&) = delete;
    PendingSave& operator=(const PendingSave&) = delete;

private:
    QString m_note; // empty when the save could not be noted
};

// The folder of the pending saves' notes: "<temporary folder>/.pending-saves-<uid>" (created,
// mode 0700); empty when it cannot be made or is not this user's own folder.
QString pendingSavesFolder();

// For each save noted by a process that no longer runs: clears what it left beside its target
// (clearStaleSaveTemporaries) and drops the note. Returns the number of leftovers cleared.
int clearSavesOfEndedRuns();

// Removes the folders below the temporary folder (QDir::tempPath()) that a process which no longer
// runs made through temporaryPrefix(prefix), with what saves into them left beside them; a folder
// that holds an entry named `keepMark` (when given) stays. Returns the number of entries removed.
int clearStaleTemporaryDirectories(const QString& prefix, const QString& keepMark = QString());
// A TemporaryDirectory prefix that names this process: "<prefix>-<pid>".
QString temporaryPrefix(const QString& prefix);

} // namespace vortk
