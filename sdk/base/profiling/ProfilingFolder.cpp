#include "base/profiling/ProfilingFolder.h"

#include "base/Paths.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace bv {

namespace {

constexpr const char* kProfilingParent = "[AppDocuments]/Borvane/";
constexpr const char* kLocalTimeFormat = "%Y-%m-%d_%H-%M-%S";
// Runs of one executable started within the same second that can each get a folder.
constexpr int kMaxFolderAttempts = 1000;
constexpr mode_t kFolderMode = 0777;

} // namespace

std::string profilingFolderName(const std::string& localTime, const std::string& executable)
{
    return "profiling-" + localTime + "-" + executable;
}

std::string createFreshDirectory(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        createDirectoryTree(parent.string());
    for (int attempt = 1; attempt <= kMaxFolderAttempts; ++attempt) {
        const std::string candidate = attempt == 1 ? path : path + "-" + std::to_string(attempt);
        if (::mkdir(candidate.c_str(), kFolderMode) == 0)
            return candidate;
        if (errno != EEXIST)
            throw std::filesystem::filesystem_error("create_directory", candidate,
                                                    std::error_code(errno, std::generic_category()));
    }
    throw std::filesystem::filesystem_error("create_directory", path,
                                            std::make_error_code(std::errc::file_exists));
}

namespace {

// Never destroyed, so the texts stay valid during exit. A forgotten folder's text is kept too: a
// caller may still hold it.
struct FolderSlot
{
    std::mutex mutex;
    std::string* folder = new std::string;
    std::vector<std::string*> forgotten;
};

FolderSlot& folderSlot()
{
    static FolderSlot* slot = new FolderSlot;
    return *slot;
}

} // namespace

const std::string& profilingFolder()
{
    FolderSlot& slot = folderSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.folder->empty()) {
        const std::string name = profilingFolderName(formattedStringFromLocaltime(kLocalTimeFormat),
                                                     executableFileName());
        *slot.folder = createFreshDirectory(resolveSmartPath(kProfilingParent + name));
    }
    return *slot.folder;
}

void forgetProfilingFolder()
{
    FolderSlot& slot = folderSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.folder->empty())
        return;
    slot.forgotten.push_back(slot.folder);
    slot.folder = new std::string;
}

} // namespace bv
