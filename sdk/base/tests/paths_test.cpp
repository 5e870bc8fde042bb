/*
 * Checks the path and file helpers against a scratch home directory and the process environment.
 * Tests that touch the disk first construct a ScratchHome, then write files or set the XDG
 * variables, and only then call the bv function, because its answer depends on that state. Smart
 * path tests feed a text with tokens to resolveSmartPath and compare the result, the log line or
 * the exception. The text tests need no files, and the file helper tests look at the disk again
 * afterwards to see what was created, removed or left alone.
 */
#include "base/Exception.h"
#include "base/Paths.h"

#include "scratch_home.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Replaces the content of an existing file, which the Dropbox tests rely on when they write
// info.json repeatedly. The parent directory has to exist already, and a failed write is not
// reported here.
void writeFile(const std::string& path, const std::string& content)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next call can read the complete file.
    std::ofstream(path, std::ios::binary) << content;
}

// A passive token such as [Temp] or [BundleResources] anywhere in the text suppresses the
// replacement of the documents token, so the whole text comes back unchanged. Token names are
// case-sensitive.
TEST(SmartPathTest, ReplacesDocumentsTokenUnlessAPassiveTokenIsPresent)
{
    ScratchHome home;
    const std::string docs = home.documents();
    struct Case
    {
        const char* path;
        std::string expected;
    };
    // Replacement is plain text substitution at each occurrence: the second case puts the full
    // documents path in twice, keeping the "a/" and "/b/" around it.
    const Case cases[] = {
        {"[AppDocuments]/x.json", docs + "/x.json"},
        {"a/[AppDocuments]/b/[AppDocuments]", "a/" + docs + "/b/" + docs},
        {"[Temp]/x", "[Temp]/x"},
        {"[AppDocuments]/[Temp]/x", "[AppDocuments]/[Temp]/x"},
        {"[BundleResources]/shaders", "[BundleResources]/shaders"},
        {"[AppDocuments]/[KelvoraApps]", "[AppDocuments]/[KelvoraApps]"},
        {"[appdocuments]/x", "[appdocuments]/x"},
        {"plain/path.json", "plain/path.json"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bv::resolveSmartPath(c.path), c.expected) << c.path;
    EXPECT_TRUE(fs::is_directory(docs)); // created on demand
}

// The comment line and the desktop entry in the file are passed over, and $HOME inside the quoted
// value is expanded to the scratch home. The folder is created by the query, as nothing here makes
// Papers beforehand.
TEST(SmartPathTest, DocumentsFolderFollowsUserDirsFile)
{
    ScratchHome home;
    fs::create_directories(home.path() + "/.config");
    writeFile(home.path() + "/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    EXPECT_EQ(bv::knownFolderPath(bv::KnownFolder::Documents), home.path() + "/Papers");
    EXPECT_TRUE(fs::is_directory(home.path() + "/Papers"));
    EXPECT_EQ(bv::resolveSmartPath("[AppDocuments]/bvr"), home.path() + "/Papers/bvr");

    setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
    EXPECT_EQ(bv::knownFolderPath(bv::KnownFolder::LocalApplicationData), home.path() + "/data");
    // The first absolute entry is taken: "relative/ignored" is skipped, "/opt/share/" loses its
    // trailing slash, and "/usr/share" is not reached.
    setenv("XDG_DATA_DIRS", "relative/ignored:/opt/share/:/usr/share", 1);
    EXPECT_EQ(bv::knownFolderPath(bv::KnownFolder::CommonApplicationData), "/opt/share");
    setenv("TMPDIR", (home.path() + "/tmp").c_str(), 1);
    EXPECT_EQ(bv::knownFolderPath(bv::KnownFolder::Temporary), home.path() + "/tmp");
}

// With HOME naming a regular file, no folder can be created below it, so the query yields an empty
// string. Pasting that into "[AppDocuments]/bvr" would give "/bvr", a path at the root, which is
// why the resolver has to throw.
TEST(SmartPathTest, FailedFolderQueryIsAnErrorNotARootPath)
{
    ScratchHome home;
    const std::string blocked = home.path() + "/file";
    writeFile(blocked, "x");
    setenv("HOME", blocked.c_str(), 1);

    EXPECT_EQ(bv::knownFolderPath(bv::KnownFolder::Documents), "");
    EXPECT_EQ(bv::knownFolderPath(bv::KnownFolder::LocalApplicationData), "");
    try {
        bv::resolveSmartPath("[AppDocuments]/bvr");
        FAIL() << "a path was resolved without a documents folder";
    } catch (const bv::exception& e) {
        // A search with rfind from position 0 can match only at the start, so the result 0 means
        // that the message begins with this prefix. The rest of the text is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot resolve path: ", 0), 0u) << e.what();
    }
    // Texts without the token need no folder.
    EXPECT_EQ(bv::resolveSmartPath("/abs/path"), "/abs/path");
}

// The information file is looked up in the user's data folder before the machine-wide one. Because
// the user's file appears only after a first successful lookup, the answer of that lookup must not
// be kept for later calls.
TEST(SmartPathTest, DropboxTokenTakesTheBusinessFolder)
{
    ScratchHome home;
    const std::string user = home.path() + "/data";
    const std::string machine = home.path() + "/common";
    setenv("XDG_DATA_HOME", user.c_str(), 1);
    setenv("XDG_DATA_DIRS", machine.c_str(), 1);
    fs::create_directories(machine + "/Dropbox");
    writeFile(machine + "/Dropbox/info.json", R"({"business": {"path": "/srv/machine"}})");

    // Only the machine-wide file: it is used.
    EXPECT_EQ(bv::resolveSmartPath("[Dropbox]/scans"), "/srv/machine/scans");

    // The user's own file wins; it is read leniently.
    fs::create_directories(user + "/Dropbox");
    // The leading comment and the trailing commas are not strict JSON, yet the file must still be
    // accepted. The personal path stands first, so taking the first path found would give the
    // wrong folder.
    writeFile(user + "/Dropbox/info.json",
              "// written by the client\n{\"personal\": {\"path\": \"/home/p\"},\n"
              " \"business\": {\"path\": \"/srv/team\", \"host\": 7,},}\n");
    struct Case
    {
        const char* path;
        const char* expected;
    };
    // The second case shows that slashes are not merged: "/a/" followed by "/srv/team" gives
    // "/a//srv/team". In the third, [Temp] holds back the documents token but not the Dropbox one.
    const Case cases[] = {
        {"[Dropbox]/scans", "/srv/team/scans"},
        {"[Dropbox]/a/[Dropbox]", "/srv/team/a//srv/team"},
        {"[Dropbox]/[AppDocuments]/[Temp]", "/srv/team/[AppDocuments]/[Temp]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bv::resolveSmartPath(c.path), c.expected) << c.path;
}

// Two outcomes are kept apart: with no information file the path is returned unchanged and one
// error line is logged, while a file without a usable business path makes the call throw.
TEST(SmartPathTest, DropboxWithoutFolderIsLoggedOrRefused)
{
    ScratchHome home;
    const std::string user = home.path() + "/data";
    setenv("XDG_DATA_HOME", user.c_str(), 1);
    setenv("XDG_DATA_DIRS", (home.path() + "/common").c_str(), 1);

    // Capturing has to start before the call. The comparison is with the whole captured text, so
    // any further output on stderr fails the test.
    testing::internal::CaptureStderr();
    EXPECT_EQ(bv::resolveSmartPath("[Dropbox]/scans"), "[Dropbox]/scans");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Cannot resolve path: Could not find Dropbox/Info.json.\n");

    // An information file that names no business folder would turn the path into one at the root.
    fs::create_directories(user + "/Dropbox");
    // The four contents are a file without a business entry, a path that is a number, JSON that
    // breaks off, and an empty file.
    for (const char* info : {R"({"personal": {"path": "/home/p"}})", R"({"business": {"path": 3}})",
                             "{\"business\": ", ""}) {
        writeFile(user + "/Dropbox/info.json", info);
        try {
            const std::string resolved = bv::resolveSmartPath("[Dropbox]/scans");
            // A non-fatal failure lets the remaining contents be tried as well.
            ADD_FAILURE() << info << " resolved to " << resolved;
        } catch (const bv::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Cannot resolve path: ", 0), 0u) << e.what();
        }
    }
}

// The extension functions look only for the last point and the name functions only for the last
// slash. So "a.b/c" has the extension "b/c", although the point belongs to the directory. Where
// the separator is absent, all four return the whole text, as for "name".
TEST(PathTextTest, SplitsOnLastPointOrSlash)
{
    struct Case
    {
        const char* path;
        const char* extension;
        const char* withoutExtension;
        const char* fileName;
        const char* directory;
    };
    const Case cases[] = {
        {"archive.tar.gz", "gz", "archive.tar", "archive.tar.gz", "archive.tar.gz"},
        {"name", "name", "name", "name", "name"},
        {"a.b/c", "b/c", "a", "c", "a.b"},
        {"/file", "/file", "/file", "file", ""},
        {"dir/", "dir/", "dir/", "", "dir"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bv::fileExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(bv::removeFileExtension(c.path), c.withoutExtension) << c.path;
        EXPECT_EQ(bv::fileNameOfPath(c.path), c.fileName) << c.path;
        EXPECT_EQ(bv::directoryOfPath(c.path), c.directory) << c.path;
    }
    // The backslash goes only between elements, so a single element gets none and an empty list
    // gives an empty string.
    EXPECT_EQ(bv::rangeToString({"a", "b", "c"}), "a\\b\\c");
    EXPECT_EQ(bv::rangeToString({"only"}), "only");
    EXPECT_EQ(bv::rangeToString({}), "");
}

TEST(PathTextTest, ProgramNameAndLocalTime)
{
    // This is the name of the test binary itself, so renaming the build target means changing it
    // here too.
    EXPECT_EQ(bv::executableFileName(), "kv_base_tests");
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900, so a value of 125 stands for 2025.
    const std::string year = std::to_string(local.tm_year + 1900);
    EXPECT_EQ(bv::formattedStringFromLocaltime("%Y"), year);
    EXPECT_EQ(bv::formattedStringFromLocaltime("run-%Y").substr(0, 4), "run-");
}

TEST(FileHelperTest, ReadsWholeFilesAndReportsUnreadableOnes)
{
    ScratchHome home;
    const std::string file = home.path() + "/data.bin";
    // The explicit length of 29 keeps the zero byte and what follows it. Without it the string
    // would end after "line two", at 18 bytes.
    const std::string content("line one\r\nline two\0with zero\n", 29);
    writeFile(file, content);

    EXPECT_TRUE(bv::fileIsReadable(file));
    EXPECT_EQ(bv::readWholeFile(file), content);
    EXPECT_FALSE(bv::fileIsReadable(home.path() + "/missing"));
    EXPECT_EQ(bv::readWholeFile(home.path() + "/missing"), "");
    // Opening a directory for reading can succeed on Linux, so the helpers have to look at the
    // file type as well.
    EXPECT_FALSE(bv::fileIsReadable(home.path()));
    EXPECT_EQ(bv::readWholeFile(home.path()), "");
    // A named pipe without a writer would block a reader forever.
    const std::string pipe = home.path() + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(bv::fileIsReadable(pipe));
    EXPECT_EQ(bv::readWholeFile(pipe), "");
}

// True means that the tree exists afterwards, not that something was made: the second call finds
// it complete and still returns true, and the file inside survives.
TEST(FileHelperTest, CreatesDirectoryTreesAndRefusesFiles)
{
    ScratchHome home;
    const std::string nested = home.path() + "/a/b/c";
    EXPECT_TRUE(bv::createDirectoryTree(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    writeFile(nested + "/keep", "k");
    EXPECT_TRUE(bv::createDirectoryTree(nested.c_str()));
    EXPECT_TRUE(fs::exists(nested + "/keep"));

    const std::string file = home.path() + "/plain";
    writeFile(file, "x");
    // A regular file, a path below a regular file and an empty path all have to end in a
    // filesystem_error.
    for (const std::string& bad : {file, file + "/below", std::string()}) {
        try {
            bv::createDirectoryTree(bad);
            FAIL() << "created " << bad;
        } catch (const fs::filesystem_error& e) {
            const std::string what = e.what();
            EXPECT_TRUE(what.find("create_directories") != std::string::npos
                        || what.find("status") != std::string::npos)
                << what;
        }
    }
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(FileHelperTest, EmptiesADirectoryWithoutFollowingLinks)
{
    ScratchHome home;
    const std::string dir = home.path() + "/work";
    fs::create_directories(dir + "/sub/deeper");
    writeFile(dir + "/a.txt", "a");
    writeFile(dir + "/sub/deeper/b.txt", "b");
    const std::string outside = home.path() + "/outside";
    fs::create_directories(outside);
    writeFile(outside + "/precious", "p");
    // The link sits inside the directory to be emptied but points outside it. Removing must delete
    // the link itself, since descending through it would delete the file named precious.
    fs::create_directory_symlink(outside, dir + "/link");

    EXPECT_TRUE(bv::removeDirectoryContents(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(fs::exists(outside + "/precious"));

    EXPECT_TRUE(bv::removeDirectoryContents(dir)); // already empty
    // A regular file or a missing path is answered with false, without an exception, and the file
    // is kept.
    EXPECT_FALSE(bv::removeDirectoryContents(outside + "/precious"));
    EXPECT_TRUE(fs::exists(outside + "/precious"));
    EXPECT_FALSE(bv::removeDirectoryContents(home.path() + "/missing"));
}

} // namespace
