/*
 * Turns a caller's name into the per-user names of shared objects and lock files, and a failure's
 * errno code into text. objectName() and lockFilePath() both pass the name through bareName(), so
 * one input gives the same stem in each; lockFilePath() first has lockDirectory() make or check
 * the folder.
 */
#include "ipc/Names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvipc {

std::string Failure::text() const { return code ? std::strerror(code) : "Unknown error"; }

std::string bareName(const std::string& name)
{
    std::string bare = name;
    // At most one prefix is dropped, because the loop stops at the first match: "Local\Global\X"
    // becomes "Global\X" here and "Global_X" after the replacement below.
    for (const char* prefix : {"Local\\", "Global\\"}) {
        const size_t length = std::strlen(prefix);
        if (bare.compare(0, length, prefix) == 0) {
            bare.erase(0, length);
            break;
        }
    }
    for (char& c : bare)
        if (c == '/' || c == '\\')
            c = '_';
    return bare;
}

std::string objectName(const std::string& name)
{
    return "/kv" + std::to_string(geteuid()) + "_" + bareName(name);
}

std::string lockDirectory(Failure& failure)
{
    std::string directory;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        directory = std::string(runtime) + "/kelvora";
    } else {
        // Not TMPDIR: every process of the user must find the same folder.
        directory = "/tmp/kelvora-" + std::to_string(geteuid());
    }
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        failure.set("mkdir", errno);
        return {};
    }
    struct stat info {};
    // lstat() describes a symbolic link itself, not its target, so a link fails the S_ISDIR test
    // below even when it points to a folder.
    if (lstat(directory.c_str(), &info) != 0) {
        failure.set("lstat", errno);
        return {};
    }
    // Someone else's folder, a link or one that others may write into: not ours to use.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 0077) != 0) {
        failure.set("lstat", EACCES);
        return {};
    }
    return directory;
}

std::string lockFilePath(const std::string& name, Failure& failure)
{
    const std::string directory = lockDirectory(failure);
    return directory.empty() ? std::string() : directory + "/" + bareName(name) + ".lock";
}

} // namespace kvipc
