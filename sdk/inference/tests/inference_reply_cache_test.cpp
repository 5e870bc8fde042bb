// The reply cache on its own: the request key (CRC-64/XZ over the request's content), the folder
// a task, model, root and endpoint tail give, names that turn the cache off or become
// "unspecified", folders that are not safely ours, and the files it reads and writes.

#include "scratch_paths.h"
#include "inference/InferencePayload.h"
#include "inference/InferenceReplyCache.h"

#include "base/serialization/CrcAccumulator.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace inference_reply_cache_test {

using bv::TensorMap;
using bv::inference::InferenceReplyCache;
using kvjson::Json;
namespace fs = std::filesystem;

// The folder is deleted first, so files left by an earlier run cannot be taken for this one's
// results. Creation alone would leave the mode to the process's umask, so it is then set to
// exactly 0700. The throwing overloads are used, so a failure stops the test instead of letting it
// go on in a stale folder.
fs::path freshFolder(const std::string& name)
{
    const fs::path folder = inferencetest::scratchPath(name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    return folder;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A path
// that cannot be examined gives 0, so a missing folder fails a comparison with 0700.
mode_t modeOf(const fs::path& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(InferenceRequestKey, IsTheCrcOfTheRequestsContent)
{
    // The published check value for this CRC pins the accumulator itself, which then serves as the
    // reference for the empty request below.
    CrcAccumulator checkValue;
    checkValue.update("123456789", 9);
    EXPECT_EQ(checkValue.value(), 0x995DC9BBDF1939FAull);
    // An empty request: the CRC of "{}" alone.
    CrcAccumulator emptyRequest;
    emptyRequest.update("{}", 2);
    EXPECT_EQ(bv::hashInferenceRequest(Json(), {}), emptyRequest.value());

    cv::Mat image(4, 6, CV_8UC1);
    cv::randu(image, 0, 255);
    const cv::Mat gravity(1, 3, CV_32FC1, cv::Scalar(9.75f));
    const Json metadata(Json::object{{"variant", Json("small")}, {"scale", Json(0.5)}});
    const TensorMap inputs = {{"image", image}, {"gravity", gravity}};
    const uint64_t key = bv::hashInferenceRequest(metadata, inputs);

    // The same inputs inserted the other way round, and a non-contiguous view of the same bytes.
    TensorMap reversed;
    // The clones have buffers of their own, so an equal key also shows that addresses play no
    // part.
    reversed.emplace("image", image.clone());
    reversed.emplace("gravity", gravity.clone());
    EXPECT_EQ(bv::hashInferenceRequest(metadata, reversed), key);
    // Rows of the view lie 10 bytes apart but are 6 wide. A hash reading 24 bytes straight on from
    // the view's start would meet 4 padding zeros after the first 6 image bytes, so the rows have
    // to be taken one by one.
    cv::Mat wide(4, 10, CV_8UC1, cv::Scalar(0));
    image.copyTo(wide(cv::Rect(2, 0, 6, 4)));
    EXPECT_EQ(bv::hashInferenceRequest(metadata, {{"image", wide(cv::Rect(2, 0, 6, 4))}, {"gravity", gravity}}),
              key);

    cv::Mat changedByte = image.clone();
    // Flipping a bit changes the byte whatever random value it holds. It is the last of the 24, so
    // a hash that stops short would show here.
    changedByte.at<uint8_t>(3, 5) ^= 1;
    struct Row {
        const char* what;
        Json metadata;
        TensorMap inputs;
    };
    // Each row departs from the base request in one respect. The reshapes keep the bytes: the
    // image goes from 4 × 6 to 6 × 4, and gravity from three one-channel columns to one
    // three-channel element. The last number is the double next above 0.5, and 15 significant
    // digits would print both as 0.5.
    const Row rows[] = {
        {"one byte", metadata, {{"image", changedByte}, {"gravity", gravity}}},
        {"a name", metadata, {{"picture", image}, {"gravity", gravity}}},
        {"a shape", metadata, {{"image", image.reshape(1, 6)}, {"gravity", gravity}}},
        {"a type", metadata, {{"image", image}, {"gravity", gravity.reshape(3)}}},
        {"a metadata value", Json(Json::object{{"variant", Json("large")}, {"scale", Json(0.5)}}), inputs},
        {"a number's last digit", Json(Json::object{{"variant", Json("small")}, {"scale", Json(0.5000000000000001)}}),
         inputs},
    };
    for (const Row& row : rows)
        EXPECT_NE(bv::hashInferenceRequest(row.metadata, row.inputs), key) << row.what;
}

// Points TMPDIR at a private folder for the length of a test, so that roots starting with "[Temp]"
// resolve below m_tmp, and puts the old value back afterwards.
class InferenceReplyCacheTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The value is copied before TMPDIR is overwritten, because setenv may invalidate the
        // pointer getenv returned.
        const char* previous = std::getenv("TMPDIR");
        m_previousTmp = previous ? previous : "";
        m_hadTmp = previous != nullptr;
        // A folder of each test's own: the tests of this program may run in parallel processes.
        m_tmp = freshFolder(std::string("inference-cache-") +
                            testing::UnitTest::GetInstance()->current_test_info()->name());
        ::setenv("TMPDIR", m_tmp.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_hadTmp)
            ::setenv("TMPDIR", m_previousTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    fs::path m_tmp;

private:
    std::string m_previousTmp;
    // Tells an unset TMPDIR from one set to an empty string, which m_previousTmp alone cannot do.
    bool m_hadTmp = false;
};

TEST_F(InferenceReplyCacheTest, FoldersOfTaskModelRootAndTail)
{
    const fs::path root = m_tmp / "inference";
    struct Row {
        const char* task;
        const char* model;
        std::string root;
        const char* suffix;
        const char* folder; // below the temporary folder; null: no cache
    };
    // The pattern is root/model/task plus tail. An unsuitable model name is replaced by
    // "unspecified", while an empty model, or an unsuitable task or tail, turns the cache off.
    const Row rows[] = {
        {"person_masking", "net_v2", "[Temp]/inference", "_gpu0", "inference/net_v2/person_masking_gpu0"},
        {"person_masking", "net_v2", root.string(), "", "inference/net_v2/person_masking"},
        {"multiview", "..", "[Temp]/inference", "", "inference/unspecified/multiview"},
        {"multiview", ".hidden", "[Temp]/inference", "", "inference/unspecified/multiview"},
        {"multiview", "a\\b", "[Temp]/inference", "", "inference/unspecified/multiview"},
        {"", "net_v2", "[Temp]/inference", "", nullptr},
        {"multiview", "", "[Temp]/inference", "", nullptr},
        {"multiview", "net_v2", "", "", nullptr},
        {"..", "net_v2", "[Temp]/inference", "", nullptr},
        {".multiview", "net_v2", "[Temp]/inference", "", nullptr},
        {"a/b", "net_v2", "[Temp]/inference", "", nullptr},
        {"multiview", "net_v2", "[Temp]/inference", "_a/b", nullptr},
        {"multiview", "net_v2", "[Temp]/inference", "_a\\b", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.task) + " | " + row.model + " | " + row.root + " | " + row.suffix);
        InferenceReplyCache cache;
        std::string error;
        const bool opened = cache.open(row.task, row.model, row.root, row.suffix, error);
        // A refused row has no folder to compare, and joining a null pointer to m_tmp below would
        // be undefined.
        if (!row.folder) {
            EXPECT_FALSE(opened);
            EXPECT_FALSE(cache.usable());
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_TRUE(opened) << error;
        EXPECT_EQ(cache.folder(), (m_tmp / row.folder).string());
        EXPECT_TRUE(fs::is_directory(cache.folder()));
        // The key becomes 16 lower-case hex digits padded with zeros.
        EXPECT_EQ(cache.filePath(0xABCull), cache.folder() + "/0000000000000abc");
    }
    // New folders are closed to everyone else; nothing landed outside the root.
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / "net_v2"), 0700u);
    EXPECT_EQ(modeOf(root / "net_v2" / "person_masking_gpu0"), 0700u);
    // Counts only the top level of the temporary folder, where the root must be the sole entry.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(m_tmp))
        entries += entry.path() == root ? 0 : 1;
    EXPECT_EQ(entries, 0u);
}

TEST_F(InferenceReplyCacheTest, FoldersOthersCouldReplaceTurnTheCacheOff)
{
    // The whole path exists beforehand, so open has to judge folders it did not create.
    const fs::path root = m_tmp / "shared";
    fs::create_directories(root / "net" / "task");
    struct Row {
        const char* what;
        fs::path folder;
        fs::perms perms;
        bool foreignOwner;
    };
    const Row rows[] = {
        {"a cache folder writable by others", root / "net" / "task", fs::perms::all, false},
        {"a model folder writable by others", root / "net", fs::perms::all, false},
        {"a root writable by others", root, fs::perms::all, false},
        {"a cache folder of another user", root / "net" / "task", fs::perms::owner_all, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Undoes the previous row at all three levels. Otherwise its open mode or foreign owner
        // would still be there, and the next row could be refused for the wrong folder.
        for (const fs::path& p : {root, root / "net", root / "net" / "task"}) {
            fs::permissions(p, fs::perms::owner_all);
            ASSERT_EQ(::chown(p.c_str(), ::geteuid(), ::getegid()), 0);
        }
        fs::permissions(row.folder, row.perms);
        if (row.foreignOwner) {
            if (::geteuid() != 0)
                continue; // only root can give a folder away
            ASSERT_EQ(::chown(row.folder.c_str(), 65534, 65534), 0);
        }
        InferenceReplyCache cache;
        std::string error;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cache.open("task", "net", root.string(), "", error));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(cache.usable());
        // The closing quote ends the match at this very folder. Without it the root's path would
        // also match an error naming root/net, of which it is a prefix.
        EXPECT_NE(error.find(row.folder.string() + "\""), std::string::npos) << error;
        EXPECT_NE(log.find(error), std::string::npos) << log;
    }
    // A root others may write to but whose sticky bit keeps their hands off our entries (the
    // temporary folder's way) is fine.
    for (const fs::path& p : {root, root / "net", root / "net" / "task"}) {
        fs::permissions(p, fs::perms::owner_all);
        ASSERT_EQ(::chown(p.c_str(), ::geteuid(), ::getegid()), 0);
    }
    // This gives mode 01777. In a sticky folder an entry can be renamed or deleted only by its
    // owner, the folder's owner or root.
    fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
    InferenceReplyCache cache;
    std::string error;
    EXPECT_TRUE(cache.open("task", "net", root.string(), "", error)) << error;
}

TEST_F(InferenceReplyCacheTest, FilesAreWrittenWholeAndEmptyOnesMiss)
{
    InferenceReplyCache cache;
    std::string error;
    ASSERT_TRUE(cache.open("task", "net", "[Temp]/files", "", error)) << error;
    std::vector<uint8_t> payload;
    EXPECT_FALSE(cache.read(7, payload, 1000));
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    ASSERT_TRUE(cache.write(7, bytes.data(), bytes.size(), error)) << error;
    ASSERT_TRUE(cache.read(7, payload, 1000));
    EXPECT_EQ(payload, bytes);
    // Larger than the limit, empty, or a folder: no hit.
    EXPECT_FALSE(cache.read(7, payload, 4));
    // The temporary stream creates a file of zero length and closes it at the end of the
    // statement.
    std::ofstream(cache.filePath(8), std::ios::binary);
    EXPECT_FALSE(cache.read(8, payload, 1000));
    // Linux lets a directory be opened for reading, so a successful open alone would not prove a
    // hit. With keys 7 and 8 this makes the three entries counted below.
    fs::create_directory(cache.filePath(9));
    EXPECT_FALSE(cache.read(9, payload, 1000));
    // Only the two entries and the folder are there: no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.folder()), fs::directory_iterator()), 3);
}

} // namespace inference_reply_cache_test
