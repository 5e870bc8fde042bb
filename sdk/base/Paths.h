#pragma once

// Smart paths and the small file and path-text helpers the library shares.
//
// A smart path may hold a bracketed token that stands for a folder of the user:
//   "[AppDocuments]"  the user's documents folder (XDG_DOCUMENTS_DIR, else ~/Documents);
//   "[Dropbox]"       the folder of the user's business Dropbox account: member "path" of member
//                     "business" of "<local application data>/Dropbox/info.json", else of
//                     "<machine-wide application data>/Dropbox/info.json";
//   "[BundleResources]", "[KelvoraApps]", "[Temp]"  tokens of other platforms, left unchanged.
// Paths are byte strings; '/' is the separator.

#include <string>
#include <vector>

namespace bv {

// Folders of the user and of the machine that smart paths and the library's files refer to.
enum class KnownFolder
{
    Documents,             // $XDG_DOCUMENTS_DIR (user-dirs.dirs, environment), else ~/Documents
    LocalApplicationData,  // $XDG_DATA_HOME, else $HOME/.local/share
    CommonApplicationData, // first entry of $XDG_DATA_DIRS, else /usr/local/share
    Temporary,             // $TMPDIR, else /tmp
};

// The folder's absolute path, or an empty text when it cannot be determined (no home folder) or,
// for the user's folders, cannot be created. User folders are created on demand.
std::string knownFolderPath(KnownFolder folder);

// Replaces the tokens of a smart path (see above) and returns the result.
// - "[Dropbox]": every occurrence is replaced by the Dropbox folder; no other token is looked at.
//   Without an information file one error line is logged and the text comes back unchanged.
// - Otherwise a text holding one of the passive tokens comes back unchanged.
// - Otherwise every "[AppDocuments]" is replaced by the documents folder.
// Throws bv::exception ("Cannot resolve path: ...") when a needed folder cannot be determined
// (no documents folder; an information file without a business folder), so that a failed query
// never yields a path at the root of the file system.
std::string resolveSmartPath(const std::string& path);

// True when the path names a regular file that can be opened for reading (directories, pipes
// and devices are not readable files).
bool fileIsReadable(const std::string& path);

// The whole content of a file; empty when it cannot be opened.
std::string readWholeFile(const std::string& path);

// Creates the directory and its missing parents; true when it exists afterwards. Throws
// std::filesystem::filesystem_error ("status" or "create_directories") when the path's status
// cannot be read, names an existing file, or cannot be created.
bool createDirectoryTree(const std::string& path);
bool createDirectoryTree(const char* path);

// Removes every entry of a directory (subdirectories with their content) and keeps the directory.
// False when the path does not exist or is not a directory. Throws
// std::filesystem::filesystem_error when an entry cannot be listed or removed.
bool removeDirectoryContents(const std::string& path);

// Path-text helpers; pure text operations with '/' as the only separator.
std::string fileExtension(const std::string& path);       // after the last '.', else all
std::string removeFileExtension(const std::string& path); // before the last '.', else all
std::string fileNameOfPath(const std::string& path);      // after the last '/', else all
std::string directoryOfPath(const std::string& path);     // before the last '/', else all

// File name of the running program (no folder).
std::string executableFileName();

// The texts joined with one '\' between neighbours.
std::string rangeToString(const std::vector<std::string>& texts);

// The current local time written with a strftime-style format.
std::string formattedStringFromLocaltime(const std::string& format);

} // namespace bv
