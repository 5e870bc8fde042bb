#pragma once

// Per-user names of the channel's objects. A Windows-style name ("Local\X", "Global\X" or plain
// "X") becomes "/kv<uid>_X" for shared memory and semaphores, and "<dir>/X.lock" for lock files,
// where <dir> is $XDG_RUNTIME_DIR/kelvora (or /tmp/kelvora-<uid> without a runtime folder).
// Slashes and backslashes inside X become underscores, so no name leaves its namespace.

#include "ipc/Failure.h"

#include <string>

namespace kvipc {

// "X" of "Local\X" or "Global\X", with '/' and '\' replaced by '_'.
std::string bareName(const std::string& name);
// "/kv<uid>_X".
std::string objectName(const std::string& name);
// The folder of the lock files, created 0700 when missing; empty with `failure` set when it cannot
// be made or is not a folder of this user reachable only by this user.
std::string lockDirectory(Failure& failure);
// "<lockDirectory>/X.lock"; empty when the folder is unusable.
std::string lockFilePath(const std::string& name, Failure& failure);

} // namespace kvipc
