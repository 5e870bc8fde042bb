#pragma once

// The program's working folders in the temporary folder and what it clears of them: the folders
// new scans are recorded into ("maravel-<pid>_XXXXXX", see createDefaultScanDirectory) and the
// private copies of scan archives (marv::ScanSerializerZip) carry the id of the process that made
// them. A run removes its working scan folders when it ends cleanly (WorkingScanFolders); the next
// start removes those of runs that died, with what saves into them left beside them, and what
// their unfinished saves left beside their targets (clearLeftoversOfEndedRuns). A working folder
// whose scan the user saved in place is kept (keepWorkingScanFolderOf).

#include <QString>

namespace marv {

// The prefix of the program's folders in the temporary folder (before "-<pid>_XXXXXX").
extern const char* const kWorkingFolderPrefix;

// Creates a fresh private working folder ("<prefix>-<pid>_XXXXXX", mode 0700) that outlives the
// call and goes with the other working scan folders of this run; empty (and `error` set) when it
// cannot be created.
QString createWorkingScanFolder(QString* error);

// A scan saved into its own folder ("save all changes") is the user's: the working folder it lies
// in, if it is one of this run's, is marked (kSavedScanMark) and kept from then on, at the exit
// and at later starts.
extern const char* const kSavedScanMark;
void keepWorkingScanFolderOf(const QString& scanDirectory);

// Removes the working scan folders this process made, but those kept; the number removed.
int removeWorkingScanFolders();

// Removes what runs of the program that no longer run left: in the temporary folder their working
// scan folders (but those kept), their copies of scan archives and the hidden folders of saves into them; beside
// the targets of their saves that never ended (vortk::PendingSave), what those saves left. The
// number of entries removed.
int clearLeftoversOfEndedRuns();

// Held by the program for its whole run (made before the application, so that it goes after it):
// at a clean exit, once every scan is gone, the run's working scan folders go too.
class WorkingScanFolders
{
public:
    WorkingScanFolders() = default;
    ~WorkingScanFolders() { removeWorkingScanFolders(); }

    WorkingScanFolders(const WorkingScanFolders&) = delete;
    WorkingScanFolders& operator=(const WorkingScanFolders&) = delete;
};

} // namespace marv
