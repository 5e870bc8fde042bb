/*
 * Maps a 64-bit request key to a file in one private folder and moves whole payloads in and out of
 * it. open() must succeed first: it builds the folder path, creates and checks each level from the
 * root down, and only then sets m_folder, the one member that the other methods depend on. Until
 * then read() and write() return false without touching the disk. Neither changes the object, so
 * what passes between a write and a later read is the file alone.
 */
#include "inference/InferenceReplyCache.h"

#include "slam/records/InferenceRequest.h"

#include "base/Log.h"
#include "base/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace bv {
namespace inference {

const char* const kUnspecifiedCacheModel = "unspecified";

namespace {

constexpr const char* kTemporaryToken = "[Temp]";
constexpr mode_t kFolderMode = 0700;

// The root with its smart-path token replaced: "[Temp]" by the temporary folder, the others by
// the library's smart-path expansion.
std::string resolvedRoot(const std::string& root)
{
    const std::string token = kTemporaryToken;
    // A root shorter than the token compares unequal and falls through. "[Temp]/replies" becomes
    // the temporary folder followed by "/replies".
    if (root.compare(0, token.size(), token) == 0) {
        const std::string temporary = knownFolderPath(KnownFolder::Temporary);
        return temporary + root.substr(token.size());
    }
    return resolveSmartPath(root);
}

[[noreturn]] void throwFolderError(const std::string& path, int error)
{
    throw std::filesystem::filesystem_error("create_directories", path,
                                            std::error_code(error, std::generic_category()));
}

// Creates a folder with mode 0700 when it is missing.
void makeFolder(const std::string& path)
{
    // mkdir makes a single level, so callers pass parents first. EEXIST also covers a plain file
    // of that name, which unsafeFolder then reports as not a folder.
    if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST)
        throwFolderError(path, errno);
}

// Why a folder on the way to the cache is not safe, or empty when it is: a folder above the cache
// (or a link to one) must belong to this user or to root and, unless its sticky bit keeps others
// from replacing its entries, be closed to others' writes; the cache's own folders must belong
// to this user and be closed to others' writes.
std::string unsafeFolder(const std::string& path, bool own)
{
    struct stat link;
    struct stat folder;
    // lstat describes the path itself and stat what it leads to, so a link's owner and its
    // target's owner are both checked.
    if (::lstat(path.c_str(), &link) != 0 || ::stat(path.c_str(), &folder) != 0)
        return "cannot be examined";
    if (!S_ISDIR(folder.st_mode))
        return "is not a folder";
    const uid_t me = ::geteuid();
    if (S_ISLNK(link.st_mode) && link.st_uid != me && link.st_uid != 0)
        return "is a link owned by another user";
    if (own) {
        if (folder.st_uid != me)
            return "is owned by another user";
        if (folder.st_mode & S_IWOTH)
            return "is writable by others";
        return std::string();
    }
    if (folder.st_uid != me && folder.st_uid != 0)
        return "is owned by another user";
    // A shared temporary folder of mode 1777 passes because of its sticky bit; mode 0777 does not.
    if ((folder.st_mode & S_IWOTH) && !(folder.st_mode & S_ISVTX))
        return "is writable by others";
    return std::string();
}

} // namespace

bool isPlainCacheName(const std::string& name)
{
    return isPlainFileName(name) && name.front() != '.';
}

bool InferenceReplyCache::open(const std::string& task, const std::string& modelName,
                               const std::string& cacheRoot, const std::string& suffix,
                               std::string& error)
{
    // Cleared first, so a failed or throwing reopen leaves the cache unusable instead of still
    // pointing at the earlier folder.
    m_folder.clear();
    if (task.empty() || modelName.empty() || cacheRoot.empty()) {
        error = "the reply cache needs a task, a model and a root folder";
        return false;
    }
    // Task and suffix are checked as joined, since together they form one path component: "depth"
    // and "_a" give "depth_a".
    const std::string leaf = task + suffix;
    if (!isPlainCacheName(leaf)) {
        error = "the task and endpoint tail \"" + leaf + "\" are not a plain file name; no reply cache";
        return false;
    }
    // Models with unusable names share this one folder, unlike a bad task, which ends the setup.
    const std::string model = isPlainCacheName(modelName) ? modelName : kUnspecifiedCacheModel;
    const std::string root = resolvedRoot(cacheRoot);
    if (root.empty()) {
        error = "the reply cache root \"" + cacheRoot + "\" names no folder";
        return false;
    }
    const std::string modelFolder = root + "/" + model;
    const std::string folder = modelFolder + "/" + leaf;

    // The root and its missing parents, then the cache's own two folders, all 0700 when new.
    std::vector<std::pair<std::string, bool>> folders;
    // Collects each prefix of the root, skipping empty parts: "/a//b/" gives "/a" and "/a/b",
    // while a relative "a/b" gives "a" and "a/b".
    std::string prefix = root.front() == '/' ? "/" : "";
    size_t at = prefix.size();
    while (at < root.size()) {
        const size_t slash = root.find('/', at);
        const std::string part = root.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? root.size() : slash + 1;
        if (part.empty())
            continue;
        prefix += (prefix.empty() || prefix.back() == '/' ? "" : "/") + part;
        folders.emplace_back(prefix, false);
    }
    folders.emplace_back(modelFolder, true);
    folders.emplace_back(folder, true);
    // Parents come first, and each is checked before anything is created inside it.
    for (const auto& [path, own] : folders) {
        makeFolder(path);
        const std::string why = unsafeFolder(path, own);
        if (!why.empty()) {
            error = "the reply cache folder \"" + path + "\" " + why + "; no reply cache";
            BV_LOG_WARNING("remote inference: %s", error.c_str());
            return false;
        }
    }
    m_folder = folder;
    return true;
}

std::string InferenceReplyCache::filePath(uint64_t key) const
{
    // Zero padding keeps names at a fixed length: key 255 becomes "00000000000000ff".
    return m_folder + "/" + formatString("%016llx", static_cast<unsigned long long>(key));
}

bool InferenceReplyCache::read(uint64_t key, std::vector<uint8_t>& payload, uint64_t maxBytes) const
{
    payload.clear();
    if (!usable())
        return false;
    // O_NOFOLLOW makes a link standing in the file's place a miss.
    const int fd = ::open(filePath(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat info;
    // Type and size come from the open descriptor, so they describe the file being read, and the
    // limit applies before memory is reserved. The test for a positive size precedes the unsigned
    // cast.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
              uint64_t(info.st_size) <= maxBytes;
    if (ok) {
        payload.resize(size_t(info.st_size));
        size_t done = 0;
        while (ok && done < payload.size()) {
            const ssize_t got = ::read(fd, payload.data() + done, payload.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            // Zero bytes here means the file ended before the size fstat gave, so the partial
            // payload is dropped as a miss.
            ok = got > 0;
            done += ok ? size_t(got) : 0;
        }
    }
    ::close(fd);
    if (!ok)
        payload.clear();
    return ok;
}

bool InferenceReplyCache::write(uint64_t key, const uint8_t* payload, size_t size,
                                std::string& error) const
{
    // error stays untouched here, so false with an empty error can mean that no cache is open.
    if (!usable())
        return false;
    static std::atomic<uint64_t> sequence{0};
    const std::string path = filePath(key);
    // The process id and counter keep concurrent writers apart, even for one key. Sharing the
    // final file's folder keeps the rename within one file system.
    const std::string temporary = path + ".tmp" + std::to_string(::getpid()) + "-" +
                                  std::to_string(sequence.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "the reply cache file \"" + temporary + "\" cannot be made: " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    // A short write continues from done. With size 0 the loop is skipped and an empty file is put
    // in place, which read() treats as a miss.
    while (ok && done < size) {
        const ssize_t put = ::write(fd, payload + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        ok = put > 0;
        done += ok ? size_t(put) : 0;
    }
    // close comes first in the expression so that it runs even after a failed write; its own
    // failure also counts.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        error = "the reply cache file \"" + temporary + "\" cannot be written";
        ::unlink(temporary.c_str());
        return false;
    }
    // rename replaces an earlier reply in one step, so a reader opens either the old file or the
    // complete new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "the reply cache file \"" + path + "\" cannot be put in place: " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace inference
} // namespace bv
