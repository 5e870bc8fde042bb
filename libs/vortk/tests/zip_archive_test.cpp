/*
 * Checks zip packing, zip extraction and temporary folders against real files in scratch folders
 * made per test. The helpers at the top write and read files, list a tree as a map from relative
 * path to content, and craft archives with names or link entries that zipDirectory would not
 * produce. Well-formed archives come from zipDirectory and hostile ones from craftArchive; both
 * are then extracted, and the tests compare the result, the error text and what is left on disk.
 * Random content comes from fixed seeds, so a failing run can be repeated.
 */
#include <vortk/temporary_directory.h>
#include <vortk/zip_archive.h>

#include <testsupport/FileSizeLimit.h>
#include <testsupport/TempDir.h>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

using testsupport::TempDir;

// Extracts every entry of `archive`.
bool extractAll(const QString& archive, const QString& target, QString* error = nullptr,
                const vortk::ZipExtractionLimits& limits = vortk::ZipExtractionLimits())
{
    // The predicate accepts every name, so a refusal seen through this helper comes from
    // extractZip's own checks or limits and not from the choice of entries.
    return vortk::extractZip(archive, target, [](const QString&) { return true; }, limits, error);
}

// Missing parent folders are made first, and an existing file is truncated. The return type must
// stay void because the ASSERT macros return from the function they stand in; a failure here ends
// this helper but not the calling test.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

// An unreadable file and an empty one both give an empty array, so a comparison of contents alone
// cannot tell them apart.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Relative path -> content of every file below `root` (links included, not followed).
std::map<QString, QByteArray> treeContent(const QString& root)
{
    std::map<QString, QByteArray> content;
    // Only files are listed, so folders without files leave no trace in the map and are not
    // compared.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Cuts the root and the slash after it, so `root` must not end in a slash: with the root
        // "/t/target" (9 characters), "/t/target/a.txt" is cut at 10 and becomes "a.txt".
        content[path.mid(root.size() + 1)] = readFile(path);
    }
    return content;
}

// Counts direct children, hidden ones included, without descending. A folder that does not exist
// counts as 0 too, so a zero means that nothing was written whether or not the target was made.
int entryCount(const QString& root)
{
    return int(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size());
}

// One entry for craftArchive. The flag comes last with a default, so ordinary entries can be
// written as just a name and content.
struct CraftedEntry
{
    QString name;
    // For a symbolic link this holds the path the link points to, which is how zip archives store
    // links.
    QByteArray data;
    bool symbolicLink = false;
};

// Writes an archive entry by entry, names taken as they are.
void craftArchive(const QString& path, const std::vector<CraftedEntry>& entries)
{
    QuaZip zip(path);
    ASSERT_TRUE(zip.open(QuaZip::mdCreate));
    for (const CraftedEntry& entry : entries) {
        QuaZipNewInfo info(entry.name);
        // The Unix mode sits in the high 16 bits of the external attributes. 0120777 masked with
        // the file type bits 0170000 gives 0120000, the value by which the extraction recognises a
        // link.
        if (entry.symbolicLink)
            info.externalAttr = (0120777u << 16);
        QuaZipFile file(&zip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly, info));
        ASSERT_EQ(file.write(entry.data), entry.data.size());
        // An archive takes one open entry at a time, so this must be closed before the next one is
        // opened. Closing also finishes the entry, which is why the error code is read afterwards.
        file.close();
        ASSERT_EQ(file.getZipError(), ZIP_OK);
    }
    zip.close();
    ASSERT_EQ(zip.getZipError(), ZIP_OK);
}

// The same seed gives the same bytes on every run. Random bytes hardly deflate, so a block of this
// kind also keeps an archive about as large as its content, which the damage, full disk and limit
// tests rely on.
QByteArray binaryBlock(int size, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(random() & 0xFF);
    return bytes;
}

// Names are judged part by part and are not resolved first: "a/.." is refused although it would
// lead back to the target itself, while "a..b/c" passes because no whole part equals "..". The one
// empty part allowed is the one after a trailing slash, which marks a folder, so "images/" passes
// and "a//b" does not.
TEST(ZipEntryName, AcceptsRelativeNamesAndRefusesEverythingThatLeavesTheTarget)
{
    struct Case
    {
        const char* name;
        bool safe;
    };
    const Case cases[] = {
        {"properties.ini", true},
        {"meshes/processed.ply", true},
        {"images/A1/view-00000100/raw/color.jpg", true},
        {"images/", true},
        {".hidden", true},
        {"a..b/c", true},
        {"", false},
        {"../x", false},
        {"..", false},
        {"a/../../x", false},
        {"a/..", false},
        {"./x", false},
        {"a//b", false},
        {"/x", false},
        {"/etc/passwd", false},
        {"..\\x", false},
        {"a\\b", false},
        {"C:/Windows/x", false},
        {"c:x", false},
        {"a/\nb", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vortk::isSafeZipEntryName(QString::fromUtf8(c.name)), c.safe) << c.name;
}

TEST(ZipArchive, DirectoryRoundTripKeepsEveryFileByteForByte)
{
    TempDir scratch("vortk");
    const QString source = scratch.file("source");
    writeFile(source + "/properties.ini", "[General]\nscanner-id=body\n");
    writeFile(source + "/meshes/captured.ply", binaryBlock(300000, 1));
    writeFile(source + "/images/A1/view-00000100/raw/depth.raw", binaryBlock(70000, 2));
    writeFile(source + "/images/A1/view-00000100/timestamp", "100");
    writeFile(source + "/.hidden", "h");
    writeFile(source + "/empty", QByteArray());
    // The escapes are the UTF-8 bytes of an accented letter. This name survives the round trip
    // only if the archive is written and read with the same name encoding.
    writeFile(source + "/names/\xc3\xa9t\xc3\xa9.txt", "utf-8 name");

    const QString archive = scratch.file("out/scan.zip");
    QString error;
    ASSERT_TRUE(vortk::zipDirectory(source, archive, &error)) << error.toStdString();

    // Entries are relative, deflated and 0644.
    QuaZip zip(archive);
    ASSERT_TRUE(zip.open(QuaZip::mdUnzip));
    QStringList names;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        ASSERT_TRUE(zip.getCurrentFileInfo(&info));
        names << info.name;
        EXPECT_EQ(info.method, Z_DEFLATED) << info.name.toStdString();
        EXPECT_EQ(info.getPermissions(),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    zip.close();
    EXPECT_TRUE(names.contains("meshes/captured.ply"));
    EXPECT_TRUE(names.contains("images/A1/view-00000100/raw/depth.raw"));
    // Seven files were written above. Folders get no entries of their own, so the count must match
    // the files exactly.
    EXPECT_EQ(names.size(), 7);

    const QString target = scratch.file("target");
    ASSERT_TRUE(extractAll(archive, target, &error)) << error.toStdString();
    EXPECT_EQ(treeContent(target), treeContent(source));
    // An ordinary file, and nothing but the archive was left beside it (the partial file was
    // renamed).
    const QFile::Permissions modeBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                        | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                        | QFile::WriteOther | QFile::ExeOther;
    // The mask drops the bits Qt adds for the current user, which depend on who runs the test, and
    // leaves the nine owner, group and other bits.
    EXPECT_EQ(QFileInfo(archive).permissions() & modeBits,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    EXPECT_EQ(QDir(scratch.file("out")).entryList(QDir::Files | QDir::Hidden), QStringList{"scan.zip"});
}

// A caller that chooses entries by name sees every name first, in the archive's order, and the
// entries it leaves are neither written nor spared the checks.
TEST(ZipArchive, ChosenEntriesAloneAreExtractedAndEveryEntryIsChecked)
{
    TempDir scratch("vortk");
    const QString archive = scratch.file("a.zip");
    craftArchive(archive, {{"keep/a.txt", "a"}, {"skip/b.txt", "b"}, {"keep/c.txt", "c"}});
    QStringList names;
    // A maximum of 0 means that any number of entries is accepted.
    ASSERT_TRUE(vortk::zipEntryNames(archive, 0, &names));
    EXPECT_EQ(names, (QStringList{"keep/a.txt", "skip/b.txt", "keep/c.txt"}));
    QString error;
    // The third entry takes the count to 3, above the limit of 2. The output list is replaced only
    // on success, so `names` still holds the three names from the call before, and the comparison
    // with `asked` below depends on that.
    EXPECT_FALSE(vortk::zipEntryNames(archive, 2, &names, &error));
    EXPECT_TRUE(error.contains("more than 2 entries")) << error.toStdString();

    QStringList asked;
    const auto keep = [&asked](const QString& name) {
        asked << name;
        return name.startsWith("keep/");
    };
    ASSERT_TRUE(vortk::extractZip(archive, scratch.file("dst"), keep, vortk::ZipExtractionLimits()));
    EXPECT_EQ(asked, names);
    const std::map<QString, QByteArray> expected{{"keep/a.txt", "a"}, {"keep/c.txt", "c"}};
    EXPECT_EQ(treeContent(scratch.file("dst")), expected);

    const QString hostile = scratch.file("hostile.zip");
    // The predicate would decline the second entry, yet the archive must be refused: all names are
    // checked before the predicate is asked about the first one.
    craftArchive(hostile, {{"keep/a.txt", "a"}, {"skip/../../x", "escaped"}});
    EXPECT_FALSE(vortk::zipEntryNames(hostile, 0, &names, &error));
    EXPECT_FALSE(vortk::extractZip(hostile, scratch.file("dst2"), keep, vortk::ZipExtractionLimits(), &error));
    EXPECT_TRUE(error.contains("leads out of the target folder")) << error.toStdString();
    // The refusal comes before the target folder is made, so this counts a folder that does not
    // exist.
    EXPECT_EQ(entryCount(scratch.file("dst2")), 0);
}

TEST(ZipArchive, HostileEntriesAreRefusedBeforeAnythingIsWritten)
{
    struct Case
    {
        const char* what;
        std::vector<CraftedEntry> entries;
    };
    // Most cases begin with a harmless entry, so an extraction that wrote entries while still
    // checking them would leave good.txt behind and be caught. In the link case, following the
    // link to ".." would put "link/x" beside the target.
    const std::vector<Case> cases = {
        {"parent folder", {{"good.txt", "g"}, {"../x", "escaped"}}},
        {"parent folder deeper", {{"good.txt", "g"}, {"a/../../x", "escaped"}}},
        {"absolute name", {{"good.txt", "g"}, {"/tmp/vortk-absolute-entry-x", "escaped"}}},
        {"backslashes", {{"good.txt", "g"}, {"..\\x", "escaped"}}},
        {"link then write through it", {{"link", "..", true}, {"link/x", "escaped"}}},
        {"link to an absolute place", {{"good.txt", "g"}, {"passwd", "/etc/passwd", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir scratch("vortk");
        const QString archive = scratch.file("hostile.zip");
        craftArchive(archive, c.entries);
        // The target sits one level down in a folder of its own, so a name that climbs one level,
        // such as "../x" or "a/../../x", would land in box, where the listing below shows it.
        const QString target = scratch.file("box/target");
        QDir().mkpath(target);

        QString error;
        EXPECT_FALSE(extractAll(archive, target, &error));
        EXPECT_FALSE(error.isEmpty());
        // Nothing in the target, nothing beside it.
        EXPECT_EQ(entryCount(target), 0);
        EXPECT_EQ(QDir(scratch.file("box")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{"target"});
        EXPECT_FALSE(QFileInfo::exists(scratch.file("box/x")));
        EXPECT_FALSE(QFileInfo::exists(scratch.file("x")));
    }
    EXPECT_FALSE(QFileInfo::exists("/tmp/vortk-absolute-entry-x"));
}

TEST(ZipArchive, ExistingLinkInsideTheTargetIsNotFollowedOut)
{
    TempDir scratch("vortk");
    const QString outside = scratch.file("outside");
    const QString target = scratch.file("target");
    QDir().mkpath(outside);
    QDir().mkpath(target);
    // The entry name is harmless, so the name check passes. The refusal has to come from resolving
    // the entry's folder on disk: target/images already exists, but its canonical path is the
    // outside folder.
    ASSERT_TRUE(QFile::link(outside, target + "/images"));
    craftArchive(scratch.file("a.zip"), {{"images/x", "escaped"}});

    QString error;
    EXPECT_FALSE(extractAll(scratch.file("a.zip"), target, &error));
    EXPECT_EQ(entryCount(outside), 0);
}

TEST(ZipArchive, DamagedOrMissingArchivesAreErrors)
{
    TempDir scratch("vortk");
    writeFile(scratch.file("src/data.bin"), binaryBlock(200000, 7));
    writeFile(scratch.file("src/small.txt"), "hello hello hello hello");
    const QString good = scratch.file("good.zip");
    ASSERT_TRUE(vortk::zipDirectory(scratch.file("src"), good));
    const QByteArray bytes = readFile(good);
    // Keeps the offsets up to 259 and the cut of 30 bytes below well inside the archive.
    ASSERT_GT(bytes.size(), 1000);

    // Flip bytes in the middle of the compressed data of the first entry: it no longer inflates
    // or fails its checksum.
    QByteArray corruptData = bytes;
    // Files are stored in sorted order, so data.bin comes first and its 200000 hardly compressible
    // bytes cover these offsets. XOR with a non-zero value changes every byte it touches, whatever
    // was there.
    for (int i = 200; i < 260; ++i)
        corruptData[i] = char(corruptData[i] ^ 0x5A);

    // The end record of a zip without a comment takes 22 bytes, so cutting 30 removes it together
    // with the tail of the directory before it.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty file", QByteArray()},
        {"not a zip", QByteArray("this is plain text, not an archive")},
        {"truncated to half", bytes.left(bytes.size() / 2)},
        {"central directory cut", bytes.left(bytes.size() - 30)},
        {"corrupt entry data", corruptData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const QString archive = scratch.file("damaged.zip");
        writeFile(archive, c.second);
        QString error;
        EXPECT_FALSE(extractAll(archive, scratch.file("out"), &error));
        EXPECT_FALSE(error.isEmpty());
        // Damage found in an entry's data shows up after output has begun, so the folder is
        // cleared to keep one case from affecting the next.
        QDir(scratch.file("out")).removeRecursively();
    }
    QString error;
    EXPECT_FALSE(extractAll(scratch.file("missing.zip"), scratch.file("out"), &error));
    EXPECT_TRUE(error.contains("missing.zip"));
}

TEST(ZipArchive, RandomDamageNeverCrashesAndNeverWritesOutsideTheTarget)
{
    TempDir scratch("vortk");
    writeFile(scratch.file("src/a/data.bin"), binaryBlock(20000, 3));
    writeFile(scratch.file("src/b.txt"), "some text");
    ASSERT_TRUE(vortk::zipDirectory(scratch.file("src"), scratch.file("good.zip")));
    const QByteArray bytes = readFile(scratch.file("good.zip"));

    std::mt19937 random(12345);
    const QString box = scratch.file("box");
    for (int round = 0; round < 300; ++round) {
        QByteArray damaged = bytes;
        // Every third round shortens the archive to between 0 and size - 1 bytes; the others
        // overwrite 1 to 8 bytes. Each round starts from the undamaged copy, so damage does not
        // add up.
        if (round % 3 == 0) {
            damaged.truncate(int(random() % bytes.size()));
        } else {
            const int flips = 1 + int(random() % 8);
            for (int i = 0; i < flips; ++i)
                damaged[int(random() % damaged.size())] = char(random() & 0xFF);
        }
        writeFile(scratch.file("fuzz.zip"), damaged);
        QDir().mkpath(box + "/target");
        // The result is ignored on purpose: a byte may be overwritten with its own value or in a
        // field that does not matter, so success and failure are both allowed. What counts is that
        // the call returns and that box holds nothing but the target.
        extractAll(scratch.file("fuzz.zip"), box + "/target");
        ASSERT_EQ(QDir(box).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"target"})
            << "round " << round;
        QDir(box).removeRecursively();
    }
}

TEST(ZipArchive, ZippingFailuresAreReported)
{
    TempDir scratch("vortk");
    QString error;
    // The source is checked before the archive's folder or a partial file is made, so nothing may
    // appear at the archive's path.
    EXPECT_FALSE(vortk::zipDirectory(scratch.file("no-such-folder"), scratch.file("a.zip"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(scratch.file("a.zip")));

    // The archive's folder cannot be made: a file stands where it should be.
    writeFile(scratch.file("src/ok.txt"), "ok");
    writeFile(scratch.file("blocker"), "a file, not a folder");
    EXPECT_FALSE(vortk::zipDirectory(scratch.file("src"), scratch.file("blocker/a.zip"), &error));
    EXPECT_TRUE(error.contains("blocker"));
}

// A disk that fills while the archive is written: the earlier archive stays, nothing is left beside
// it, and the message gives the system's reason, not the zip library's error number.
TEST(ZipArchive, AFullDiskKeepsThePreviousArchiveAndSaysWhy)
{
    TempDir scratch("vortk-full");
    writeFile(scratch.file("src/ok.txt"), "ok");
    ASSERT_TRUE(vortk::zipDirectory(scratch.file("src"), scratch.file("out/a.zip")));
    const QByteArray before = readFile(scratch.file("out/a.zip"));
    std::mt19937 random(3);
    // 262144 random bytes stay far above the 65536 byte limit after deflating. Compressible
    // content could fit below the limit, and the write would then succeed.
    QByteArray noise(256 << 10, 0);
    for (char& c : noise)
        c = char(random());
    writeFile(scratch.file("src/large.bin"), noise);
    QString error;
    {
        // The limit lives in a block of its own, because the archive written further down is
        // larger than 64 KiB and must succeed.
        testsupport::FileSizeLimit full(64 << 10);
        EXPECT_FALSE(vortk::zipDirectory(scratch.file("src"), scratch.file("out/a.zip"), &error));
    }
    EXPECT_TRUE(error.contains(scratch.file("out/a.zip"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QString::fromLocal8Bit(std::strerror(EFBIG)))) << error.toStdString();
    // This text would come from the fallback that prints the zip library's code, used when errno
    // is still 0 after a failed call.
    EXPECT_FALSE(error.contains("error -1")) << error.toStdString();
    EXPECT_EQ(readFile(scratch.file("out/a.zip")), before);
    EXPECT_EQ(QDir(scratch.file("out")).entryList(QDir::Files | QDir::Hidden), QStringList{"a.zip"});

    // Unpacking onto a full disk says why too.
    ASSERT_TRUE(vortk::zipDirectory(scratch.file("src"), scratch.file("out/large.zip")));
    {
        testsupport::FileSizeLimit full(64 << 10);
        EXPECT_FALSE(extractAll(scratch.file("out/large.zip"), scratch.file("unpacked"), &error));
    }
    EXPECT_TRUE(error.contains("large.bin")) << error.toStdString();
    EXPECT_TRUE(error.contains(QString::fromLocal8Bit(std::strerror(EFBIG)))) << error.toStdString();
}

TEST(ZipArchive, UnreadableFileFailsTheArchiveAndKeepsThePreviousOne)
{
    TempDir scratch("vortk");
    QString error;
    writeFile(scratch.file("src/ok.txt"), "ok");
    ASSERT_TRUE(vortk::zipDirectory(scratch.file("src"), scratch.file("a.zip")));
    const QByteArray before = readFile(scratch.file("a.zip"));
    writeFile(scratch.file("src/secret.txt"), "locked");
    QFile::setPermissions(scratch.file("src/secret.txt"), QFileDevice::Permissions());
    // Removing all permissions does not stop a privileged user such as root, and the failure under
    // test could not occur then.
    if (QFile(scratch.file("src/secret.txt")).open(QIODevice::ReadOnly))
        GTEST_SKIP() << "running with rights that read any file";
    EXPECT_FALSE(vortk::zipDirectory(scratch.file("src"), scratch.file("a.zip"), &error));
    EXPECT_TRUE(error.contains("secret.txt"));
    // ok.txt sorts before secret.txt, so an entry has already gone into the partial file when the
    // failure comes. The earlier archive must be unchanged all the same, and the partial file
    // gone.
    EXPECT_EQ(readFile(scratch.file("a.zip")), before);
    EXPECT_EQ(QDir(scratch.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.zip"});
}

TEST(ZipArchive, LinksInTheSourceAreNotStored)
{
    TempDir scratch("vortk");
    writeFile(scratch.file("secret/key"), "private");
    writeFile(scratch.file("src/ok.txt"), "ok");
    // The two links test different things: the file link must be left out of the listing, and the
    // folder link must not be descended into. If either failed, "key-link" or "folder-link/key"
    // would show up in the extracted tree.
    ASSERT_TRUE(QFile::link(scratch.file("secret/key"), scratch.file("src/key-link")));
    ASSERT_TRUE(QFile::link(scratch.file("secret"), scratch.file("src/folder-link")));
    ASSERT_TRUE(vortk::zipDirectory(scratch.file("src"), scratch.file("a.zip")));
    ASSERT_TRUE(extractAll(scratch.file("a.zip"), scratch.file("dst")));
    const std::map<QString, QByteArray> expected{{"ok.txt", "ok"}};
    EXPECT_EQ(treeContent(scratch.file("dst")), expected);
}

TEST(TemporaryDirectory, IsPrivateUniqueAndRemovedUnlessKept)
{
    QString removedPath;
    QString keptPath;
    {
        vortk::TemporaryDirectory a("maravel");
        // Both use the same prefix while both exist, so the paths can differ only by the generated
        // ending.
        vortk::TemporaryDirectory b("maravel");
        ASSERT_TRUE(a.isValid()) << a.errorString().toStdString();
        ASSERT_TRUE(b.isValid());
        EXPECT_NE(a.path(), b.path());
        const QString name = QFileInfo(a.path()).fileName();
        EXPECT_TRUE(name.startsWith("maravel_"));
        // The prefix and underscore make 8 characters and the generated ending 6, so the name has
        // 14.
        EXPECT_EQ(name.size(), QString("maravel_").size() + 6);
        EXPECT_EQ(QFileInfo(a.path()).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                                       | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
                  QFile::Permissions());
        // With a file in a subfolder, removal has to be recursive to succeed.
        writeFile(a.path() + "/sub/file", "content");
        // The paths are copied out because the objects, and with them the folder that is not kept,
        // are gone after the block.
        removedPath = a.path();
        b.setAutoRemove(false);
        keptPath = b.path();
    }
    EXPECT_FALSE(QFileInfo::exists(removedPath));
    EXPECT_TRUE(QFileInfo(keptPath).isDir());
    QDir(keptPath).removeRecursively();
}

} // namespace

namespace {

// Limits are enforced on the bytes that really come out while an entry is inflated, except for the
// entry count, which is checked before anything is written. When a byte limit is passed, the files
// of earlier entries must go too, not just the one being written.
TEST(ZipArchive, ExtractionLimitsStopBombsAndRemoveWhatWasWritten)
{
    TempDir dir("zip-limits");
    const QString archive = dir.file("bomb.zip");
    // Two small files, then 4 MiB of zeros: the archive is a few kilobytes.
    craftArchive(archive, {{"a/small.txt", "small", false},
                           {"b/random.bin", binaryBlock(4096, 3), false},
                           {"c/zeros.raw", QByteArray(4 << 20, '\0'), false}});
    // Shows that the archive really is small against its content, without which the ratio case
    // would prove nothing.
    ASSERT_LT(QFileInfo(archive).size(), 64 * 1024);

    struct Case
    {
        const char* name;
        vortk::ZipExtractionLimits limits;
        bool extracted;
    };
    // A 0 switches the corresponding limit off, so each failing case below sets just the limit it
    // is about.
    auto limits = [](qint64 entry, qint64 total, double ratio, qint64 allowance, qint64 entries = 0) {
        vortk::ZipExtractionLimits l;
        l.maxEntryBytes = entry;
        l.maxTotalBytes = total;
        l.maxRatio = ratio;
        l.ratioAllowance = allowance;
        l.maxEntries = entries;
        return l;
    };
    // The content adds up to 5 + 4096 + 4194304 = 4198405 bytes, nearly all of it in the last
    // entry, so the byte limits are passed there, after two files have been written. For the ratio
    // case, an archive of 9000 bytes would allow 100 * 9000 + 1048576 = 1948576 bytes, less than
    // half of what is needed. Two entries allowed against three present fails in the check before
    // extraction.
    const Case cases[] = {
        {"none", limits(0, 0, 0, 0), true},
        {"roomy", limits(8 << 20, 16 << 20, 1000, 0, 3), true},
        {"entry", limits(1 << 20, 0, 0, 0), false},
        {"total", limits(0, 2 << 20, 0, 0), false},
        {"ratio", limits(0, 0, 100, 1 << 20), false},
        {"entries", limits(0, 0, 0, 0, 2), false},
    };
    for (const Case& c : cases) {
        const QString target = dir.file(QString("out-") + c.name);
        QString error;
        EXPECT_EQ(extractAll(archive, target, &error, c.limits), c.extracted) << c.name;
        if (c.extracted) {
            EXPECT_EQ(QFileInfo(target + "/c/zeros.raw").size(), qint64(4 << 20)) << c.name;
        } else {
            EXPECT_TRUE(error.contains(archive)) << error.toStdString();
            // Looks for files alone, since the clean-up removes files and may leave the folders
            // made for them.
            QDirIterator files(target, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            // The streamed part is evaluated only when the check fails, so next() is called only
            // if there is a file to name.
            EXPECT_FALSE(files.hasNext()) << c.name << ": left " << files.next().toStdString();
        }
    }
}

} // namespace
