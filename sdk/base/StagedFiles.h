#pragma once

// Files and folders written beside their target and put in place once whole. A writer writes
// "<target>.partial-<pid>" (the process id of the writer) and renames it over the target when
// it is complete, so that whenever the writer dies the target is the earlier whole file or the
// new one. What a writer that died left is cleared by the next write of the same target
// (clearStalePartials).

#include <string>

namespace bv {

// "<path>.partial-<pid>" for this process.
std::string partialPathOf(const std::string& path);

// Whether the process `pid` still runs (a process of another user counts as running).
bool processIsRunning(long pid);

// Removes "<path>.partial-<pid>" files and folders beside `path` whose process no longer runs.
// Returns the number removed.
int clearStalePartials(const std::string& path);

// Puts the folder `staged` (on the same file system) in place of the folder `target`: renamed
// when there is no target, else exchanged with it in one step and the earlier folder removed.
// False with a message in `error` when it could not be put in place; `target` is then as it was.
bool putFolderInPlace(const std::string& staged, const std::string& target, std::string* error);

} // namespace bv
