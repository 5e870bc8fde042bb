#pragma once

// The per-run profiling folder behind KV::createdProfilingFolder().

#include <string>

namespace bv {

// "profiling-<localTime>-<executable>".
std::string profilingFolderName(const std::string& localTime, const std::string& executable);

// Creates a new, empty directory at `path`, creating its parents first. When `path` exists
// already (made by another run), tries "<path>-2", "<path>-3", ... instead; each attempt is one
// atomic creation, so two processes never get the same directory and neither empties the
// other's. Returns the directory made. Throws std::filesystem::filesystem_error when the parents
// or the directory cannot be created.
std::string createFreshDirectory(const std::string& path);

// The process's profiling folder, made on the first successful call (thread-safe); throws like
// createFreshDirectory, and the next call tries again. The reference stays valid until exit.
const std::string& profilingFolder();

// Makes the next profilingFolder() call create a new folder (tests that change the home folder).
// Texts returned before stay valid.
void forgetProfilingFolder();

} // namespace bv
