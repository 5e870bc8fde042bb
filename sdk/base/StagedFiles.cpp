/*
 * Names staged copies, swaps staged folders into place and clears what dead writers left. The
 * process id in the name ties the parts together: partialPathOf writes it, and clearStalePartials
 * reads it back and asks processIsRunning about the writer. As the state lies in file names alone,
 * a later process can undo or remove what an earlier one left.
 */
#include "base/StagedFiles.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace bv {

namespace {

// clearStalePartials parses names built from these marks, so a change here orphans staged files
// already on disk.
const char* const kPartialMark = ".partial-";
const char* const kEarlierMark = "-earlier";

} // namespace

std::string partialPathOf(const std::string& path) { return path + kPartialMark + std::to_string(::getpid()); }

bool processIsRunning(long pid)
{
    // To kill(), zero and negative numbers mean process groups, not one process. Signal 0 below
    // delivers nothing and just tests for existence.
    if (pid <= 0)
        return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

int clearStalePartials(const std::string& path)
{
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string prefix = target.filename().string() + kPartialMark;
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // For "a.partial-123-earlier" this gives the digits "123" and the tail "-earlier"; without
        // a second dash the tail is empty. The limit of ten digits keeps stol within a 64-bit
        // long.
        const std::string rest = name.substr(prefix.size());
        const std::string digits = rest.substr(0, rest.find('-'));
        const std::string tail = rest.substr(digits.size());
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
            (!tail.empty() && tail != kEarlierMark))
            continue;
        if (processIsRunning(std::stol(digits)))
            continue;
        std::error_code ignored;
        // The earlier folder of a swap that died between its two renames goes back in place.
        if (tail == kEarlierMark && !fs::exists(fs::symlink_status(target, ignored)) &&
            std::rename(it->path().c_str(), target.c_str()) == 0) {
            ++removed;
            continue;
        }
        if (fs::remove_all(it->path(), ignored) > 0)
            ++removed;
    }
    return removed;
}

bool putFolderInPlace(const std::string& staged, const std::string& target, std::string* error)
{
    namespace fs = std::filesystem;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = "Could not put the new " + target + " in place: " + why;
        return false;
    };
    std::error_code ignored;
    // The link itself is examined, so a symbolic link to a folder is refused as a target.
    const fs::file_status status = fs::symlink_status(target, ignored);
    if (!fs::exists(status)) {
        if (std::rename(staged.c_str(), target.c_str()) != 0)
            return fail(std::strerror(errno));
        return true;
    }
    if (!fs::is_directory(status))
        return fail("it is not a folder");
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        // A file system without the exchange: the earlier folder steps aside first (under the
        // staged name of this process, which a later write clears should this one die here).
        const std::string earlier = staged + kEarlierMark;
        if (std::rename(target.c_str(), earlier.c_str()) != 0)
            return fail(std::strerror(errno));
        if (std::rename(staged.c_str(), target.c_str()) != 0) {
            // The text is taken before the rollback, whose own rename may overwrite errno.
            const std::string why = std::strerror(errno);
            std::rename(earlier.c_str(), target.c_str());
            return fail(why);
        }
        fs::remove_all(earlier, ignored);
        return true;
    }
    // The earlier folder is now where the staged one was.
    fs::remove_all(staged, ignored);
    return true;
}

} // namespace bv
