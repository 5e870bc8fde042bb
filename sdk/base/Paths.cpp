/*
 * Turns bracketed folder tokens in path texts into real folders and gathers the file helpers this
 * needs. resolveSmartPath picks the token to expand and takes the folder from dropboxFolder or
 * knownFolderPath, and dropboxFolder itself asks knownFolderPath where the information file may
 * lie. Nothing is cached: the environment, the password database and the disk are consulted afresh
 * on each call. Folder lookups report failure with an empty text, smart paths with a named
 * exception, and the directory operations with filesystem_error.
 */
#include "base/Paths.h"

#include "base/Exception.h"
#include "base/Log.h"

#include <json/Json.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppDocumentsToken = "[AppDocuments]";
constexpr const char* kDropboxToken = "[Dropbox]";
// Dropbox's information file, below the local or the machine-wide application data folder.
constexpr const char* kDropboxInfoFile = "/Dropbox/info.json";
constexpr const char* kPassiveTokens[] = {"[BundleResources]", "[KelvoraApps]", "[Temp]"};
// Longest executable path that is read, in bytes.
constexpr std::size_t kMaxModulePathLength = 4096;
// Attempts at removing a directory entry that another process keeps refilling.
constexpr int kRemoveAttempts = 10;

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Unset, empty and relative values all come back as empty text, so callers need a single test
// before falling back. HOME=work, for example, counts as no home at all.
std::string environmentPath(const char* name)
{
    const char* value = std::getenv(name);
    return value && isAbsolute(value) ? std::string(value) : std::string();
}

std::string homeFolder()
{
    std::string home = environmentPath("HOME");
    if (!home.empty())
        return home;
    // Without a usable HOME the password entry of the real user id decides. The call also returns
    // 0 when there is no such entry and then leaves `found` null, so both are tested. The entry's
    // texts lie in `buffer`, and the return copies them out before it goes out of scope.
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir
        && isAbsolute(found->pw_dir))
        return found->pw_dir;
    return std::string();
}

// The documents folder named in the user's "user-dirs.dirs", or empty.
std::string documentsFromUserDirs(const std::string& home)
{
    // `home` must not be empty here; knownFolderPath checks that first. A missing configuration
    // file simply yields no lines and so an empty result.
    std::string config = environmentPath("XDG_CONFIG_HOME");
    if (config.empty())
        config = home + "/.config";
    std::ifstream in(config + "/user-dirs.dirs");
    const std::string key = "XDG_DOCUMENTS_DIR=";
    std::string line;
    std::string result;
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
            continue;
        std::string value = line.substr(start + key.size());
        // Trailing blanks and a carriage return go first, because they would hide the closing
        // quote from the next test. With home "/home/u", the value "$HOME/Docs/" in quotes becomes
        // $HOME/Docs/, then /home/u/Docs/, and finally /home/u/Docs.
        const std::size_t end = value.find_last_not_of(" \t\r");
        value = end == std::string::npos ? std::string() : value.substr(0, end + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.compare(0, 5, "$HOME") == 0)
            value = home + value.substr(5);
        if (isAbsolute(value))
            result = value; // the last entry wins, as when the file is sourced
    }
    // The size test keeps a lone "/" from being stripped to an empty text.
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

// Creates a user folder that is missing (mode 0700 for the folders it makes); false on failure.
bool ensureUserFolder(const std::string& path)
{
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return true;
    if (fs::create_directories(path, ec))
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    // What counts is whether the folder is there now: one made meanwhile by another process is a
    // success, and a failed permission change is not a failure.
    return fs::is_directory(path, ec);
}

// The search resumes behind the inserted text, so a replacement that contains the token is not
// expanded again, which would otherwise loop forever. The token must not be empty, since an empty
// one is found at every position.
std::string replaceAll(std::string text, const std::string& token, const std::string& replacement)
{
    std::size_t position = text.find(token);
    while (position != std::string::npos) {
        text.replace(position, token.size(), replacement);
        position = text.find(token, position + replacement.size());
    }
    return text;
}

// The folder of the user's business Dropbox account, read from Dropbox's information file.
// Empty with no information file; throws when the file names no folder.
std::string dropboxFolder(const std::string& path, bool& found)
{
    found = false;
    std::string infoFile;
    for (const KnownFolder folder :
         {KnownFolder::LocalApplicationData, KnownFolder::CommonApplicationData}) {
        // The user's folder comes first and the machine-wide one serves as fallback. Asking for
        // the user's folder may create it, even when it then holds no information file.
        const std::string base = knownFolderPath(folder);
        if (!base.empty() && fileIsReadable(base + kDropboxInfoFile)) {
            infoFile = base + kDropboxInfoFile;
            break;
        }
    }
    if (infoFile.empty())
        return std::string();
    // From here on the caller gets a non-empty folder or an exception, so `found` being false
    // stands for a missing information file alone.
    found = true;
    std::string error;
    const kvjson::Json info = kvjson::Json::parse(
        readWholeFile(infoFile), error, kvjson::Json::ParseMode::CommentsAndTrailingCommas);
    const std::string folder = info["business"]["path"].stringValue();
    if (folder.empty())
        throwNamedException("Cannot resolve path",
                            std::string("\"") + infoFile
                                + "\" names no business Dropbox folder for \"" + path + "\".");
    return folder;
}

} // namespace

std::string knownFolderPath(KnownFolder folder)
{
    switch (folder) {
    case KnownFolder::Temporary: {
        const std::string temporary = environmentPath("TMPDIR");
        return temporary.empty() ? std::string("/tmp") : temporary;
    }
    case KnownFolder::CommonApplicationData: {
        const char* dirs = std::getenv("XDG_DATA_DIRS");
        std::stringstream list(dirs ? dirs : "");
        std::string entry;
        // The first absolute entry wins, and empty or relative ones are skipped:
        // "share::/opt/share/:/usr/share" gives "/opt/share".
        while (std::getline(list, entry, ':')) {
            while (entry.size() > 1 && entry.back() == '/')
                entry.pop_back();
            if (isAbsolute(entry))
                return entry;
        }
        return "/usr/local/share";
    }
    // The user's own folders share the home lookup and the creation step below; the two cases
    // above return without creating anything.
    case KnownFolder::Documents:
    case KnownFolder::LocalApplicationData:
        break;
    }

    const std::string home = homeFolder();
    std::string path;
    if (folder == KnownFolder::Documents) {
        // Without this check the last fallback would become "/Documents" at the root of the file
        // system.
        if (home.empty())
            return std::string();
        path = documentsFromUserDirs(home);
        if (path.empty())
            path = environmentPath("XDG_DOCUMENTS_DIR");
        if (path.empty())
            path = home + "/Documents";
    } else {
        // An absolute XDG_DATA_HOME is enough here, so this folder can be found even for a user
        // without a home folder.
        path = environmentPath("XDG_DATA_HOME");
        if (path.empty() && !home.empty())
            path = home + "/.local/share";
        if (path.empty())
            return std::string();
    }
    return ensureUserFolder(path) ? path : std::string();
}

std::string resolveSmartPath(const std::string& path)
{
    if (path.find(kDropboxToken) != std::string::npos) {
        bool found = false;
        const std::string folder = dropboxFolder(path, found);
        if (!found) {
            BV_LOG_ERROR("Cannot resolve path: Could not find Dropbox/Info.json.");
            return path;
        }
        return replaceAll(path, kDropboxToken, folder);
    }
    // One passive token anywhere stops the expansion, so "[Temp]/[AppDocuments]" comes back as it
    // is.
    for (const char* token : kPassiveTokens)
        if (path.find(token) != std::string::npos)
            return path;
    // Leaving early spares plain paths the documents lookup, which could create the folder or
    // throw.
    if (path.find(kAppDocumentsToken) == std::string::npos)
        return path;
    const std::string documents = knownFolderPath(KnownFolder::Documents);
    if (documents.empty())
        throwNamedException("Cannot resolve path",
                            std::string("the documents folder for \"") + path
                                + "\" is not available.");
    return replaceAll(path, kAppDocumentsToken, documents);
}

bool fileIsReadable(const std::string& path)
{
    // Non-blocking, so that a named pipe cannot hold the caller up; only regular files count.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // The open descriptor is examined rather than the path, so the answer concerns the very file
    // that was opened even if the name is replaced meanwhile.
    struct stat info;
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular;
}

std::string readWholeFile(const std::string& path)
{
    // An ordinary open of a named pipe could block until a writer appears, so anything but a
    // regular file is turned away first.
    if (!fileIsReadable(path))
        return std::string();
    std::ifstream in(path);
    if (!in)
        return std::string();
    std::ostringstream content;
    // For an empty file this insertion sets the fail bit of `content`, yet str() still returns the
    // empty text.
    content << in.rdbuf();
    return content.str();
}

bool createDirectoryTree(const std::string& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing path is the normal case here and passes; other status errors, such as a parent
    // that may not be searched, throw.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("status", path, ec);
    if (fs::is_directory(status))
        return true;
    if (fs::exists(status))
        throw fs::filesystem_error("create_directories", path,
                                   std::make_error_code(std::errc::file_exists));
    fs::create_directories(path, ec);
    if (ec)
        throw fs::filesystem_error("create_directories", path, ec);
    return true;
}

bool createDirectoryTree(const char* path)
{
    return createDirectoryTree(std::string(path ? path : ""));
}

bool removeDirectoryContents(const std::string& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("status", path, ec);
    if (!fs::is_directory(status))
        return false;

    fs::directory_iterator it(path, ec);
    if (ec)
        throw fs::filesystem_error("directory_iterator::directory_iterator", path, ec);
    for (; it != fs::directory_iterator();) {
        // The path is copied because the iterator moves on while the copy serves the retries and
        // the error. remove_all does not follow symbolic links, so a linked entry loses just the
        // link.
        const fs::path entry = it->path();
        for (int attempt = 1;; ++attempt) {
            fs::remove_all(entry, ec);
            if (!ec)
                break;
            // Another process may add a file between the emptying and the removal of a
            // subdirectory, which shows as "not empty". Retries follow at once without a pause;
            // the tenth failure throws, and entries removed before it stay removed.
            const bool transient = ec == std::errc::directory_not_empty
                                   || ec == std::errc::permission_denied;
            if (!transient || attempt == kRemoveAttempts)
                throw fs::filesystem_error("remove_all", entry, ec);
        }
        it.increment(ec);
        if (ec)
            throw fs::filesystem_error("directory_iterator::operator++", path, ec);
    }
    return true;
}

// The last dot decides: "archive.tar.gz" gives "gz", and a name ending in a dot gives an empty
// text.
std::string fileExtension(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// Cuts at the same dot as fileExtension, so "archive.tar.gz" gives "archive.tar".
std::string removeFileExtension(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

// A path that ends in '/' gives an empty name: "a/b/" has nothing after its last slash.
std::string fileNameOfPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directoryOfPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string executableFileName()
{
    char buffer[kMaxModulePathLength];
    // readlink writes no terminating zero, so the text is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0)
        return std::string();
    std::string path(buffer, static_cast<std::size_t>(length));
    // fileNameOfPath splits at '/' alone, so backslashes are turned into slashes to count as
    // separators too.
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return fileNameOfPath(path);
}

// Empty texts keep their separators: "a", "" and "b" give a\\b, while an empty list gives an empty
// text.
std::string rangeToString(const std::vector<std::string>& texts)
{
    std::string result;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            result += '\\';
        result += texts[i];
    }
    return result;
}

std::string formattedStringFromLocaltime(const std::string& format)
{
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this local structure, so threads do not share the static buffer that
    // localtime uses.
    std::tm local{};
    if (!localtime_r(&now, &local))
        return std::string();
    std::ostringstream out;
    out << std::put_time(&local, format.c_str());
    return out.str();
}

} // namespace bv
