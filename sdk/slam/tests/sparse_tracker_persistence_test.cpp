// Saving and loading the sparse tracker: the byte form, files written beside their target, loads
// that leave the running tracker alone unless they read whole, and the tasks that reach the World
// for the metrics and the run-time options.

#include "base/ByteBuffer.h"
#include "base/metrics/MetricsRegistry.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/TaggedRecord.h"
#include "json/Json.h"
#include "slam/records/SparseConfig.h"
#include "slam/records/SparseMetricNames.h"
#include "slam/tracker/SparseDynamicOptions.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/SparseMapMesh.h"
#include "slam/world/World.h"
#include "slam_record_fixtures.h"

#include "kvtest/BoundedChild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sparse_tracker_persistence_test {

namespace fs = std::filesystem;

std::vector<uint8_t> bytesOf(const bv::SparseTracker& tracker)
{
    ByteBuffer block;
    bv::MemoryBlockBuffer buffer(block);
    const uint64_t written = tracker.serialize(buffer);
    EXPECT_EQ(written, block.size());
    return std::vector<uint8_t>(block.data(), block.data() + block.size());
}

ByteBuffer bufferOf(const std::vector<uint8_t>& bytes)
{
    return ByteBuffer::view(bytes.data(), bytes.size());
}

std::vector<uint8_t> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A World state that a fresh tracker does not have.
void markWorld(bv::slam::World& world, uint64_t frames, double gravityX)
{
    world.sessionId = 0;
    world.nextFrameIndex = frames;
    world.sessionStateTable()[0].biases.gravity = {gravityX, -9.8, 0.0};
}

class SparseTrackerFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() /
                 ("sparse-tracker-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
    bv::SparseConfig config;
};

TEST_F(SparseTrackerFiles, FreshTrackerBytesReadBackWhole)
{
    bv::SparseTracker tracker(config, nullptr);
    const std::vector<uint8_t> bytes = bytesOf(tracker);
    ASSERT_GE(bytes.size(), 17u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 9),
              (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 1}));
    // The World's record: tag 1 and the length of the rest.
    uint32_t header[2];
    std::copy_n(bytes.begin() + 9, 8, reinterpret_cast<uint8_t*>(header));
    EXPECT_EQ(header[0], 1u);
    EXPECT_EQ(uint64_t(header[1]), bytes.size() - 17);
    EXPECT_EQ(tracker.serializedSize(), bytes.size());

    bv::SparseTracker other(config, nullptr);
    EXPECT_EQ(other.deserialize(bufferOf(bytes), 0), bytes.size());
}

TEST_F(SparseTrackerFiles, SaveAndLoadCarryTheWorld)
{
    bv::SparseTracker saved(config, nullptr);
    markWorld(*saved.world(), 42, 0.25);
    const fs::path path = folder / "tracker.bin";
    ASSERT_TRUE(saved.serializeToFile(path.string()));
    EXPECT_EQ(fileBytes(path), bytesOf(saved));
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename(), "tracker.bin"); // nothing left beside it

    bv::SparseTracker loaded(config, nullptr);
    ASSERT_TRUE(loaded.deserializeFromFile(path.string()));
    EXPECT_EQ(loaded.world()->nextFrameIndex, 42u);
    EXPECT_EQ(loaded.world()->sessionStateTable().at(0).biases.gravity[0], 0.25);
    // The loaded session stays as it was saved; the next live frame opens a session of its own.
    EXPECT_EQ(loaded.world()->sessionId, 1u);
    ASSERT_EQ(loaded.world()->imuChains.count(0), 1u);
    ASSERT_EQ(loaded.world()->imuChains.count(1), 1u);
    EXPECT_EQ(loaded.world()->imuChains.size(), saved.world()->imuChains.size() + 1);

    // Saving again over a larger file leaves exactly the new form.
    bv::SparseTracker fresh(config, nullptr);
    ASSERT_TRUE(fresh.serializeToFile(path.string()));
    EXPECT_EQ(fileBytes(path), bytesOf(fresh));
}

TEST_F(SparseTrackerFiles, BadFormsLeaveTheTrackerAsItWas)
{
    bv::SparseTracker source(config, nullptr);
    markWorld(*source.world(), 7, 0.5);
    const std::vector<uint8_t> good = bytesOf(source);

    bv::SparseTracker target(config, nullptr);
    markWorld(*target.world(), 99, 1.5);
    bv::slam::World* before = target.world();

    std::vector<std::vector<uint8_t>> bad;
    std::vector<uint8_t> tagOne = good;
    tagOne[0] = 1; // first record of tag 1
    bad.push_back(tagOne);
    bad.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 9)); // ends after the first
    for (size_t cut : {size_t(0), size_t(5), size_t(16), good.size() - 1})
        bad.push_back(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(cut)));
    std::vector<uint8_t> longWorld = good;
    longWorld[13] = 0xFF; // the World's record claims more than there is
    bad.push_back(longWorld);
    for (const std::vector<uint8_t>& bytes : bad) {
        EXPECT_EQ(target.deserialize(bufferOf(bytes), 0), 0u) << bytes.size();
        EXPECT_EQ(target.world(), before);
        EXPECT_EQ(target.world()->nextFrameIndex, 99u);
    }

    // The version byte itself is not interpreted.
    std::vector<uint8_t> otherVersion = good;
    otherVersion[8] = 7;
    EXPECT_EQ(target.deserialize(bufferOf(otherVersion), 0), good.size());
    EXPECT_EQ(target.world()->nextFrameIndex, 7u);
}

TEST_F(SparseTrackerFiles, FileLoadNeedsEveryByteAndAFailedSaveKeepsTheOldFile)
{
    bv::SparseTracker source(config, nullptr);
    markWorld(*source.world(), 5, 0.5);
    const fs::path path = folder / "tracker.bin";
    ASSERT_TRUE(source.serializeToFile(path.string()));
    const std::vector<uint8_t> good = fileBytes(path);

    // Trailing bytes: refused before anything is loaded.
    {
        std::ofstream out(folder / "trailing.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(good.data()), std::streamsize(good.size()));
        out.write("xyz", 3);
    }
    bv::SparseTracker target(config, nullptr);
    markWorld(*target.world(), 3, 1.5);
    EXPECT_FALSE(target.deserializeFromFile((folder / "trailing.bin").string()));
    EXPECT_FALSE(target.deserializeFromFile((folder / "missing.bin").string()));
    std::ofstream(folder / "empty.bin").close();
    EXPECT_FALSE(target.deserializeFromFile((folder / "empty.bin").string()));
    EXPECT_EQ(target.world()->nextFrameIndex, 3u);

    // What a save that died left beside the target goes with the next save; others' stay.
    long deadPid = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> deadPid; // above every process id
    ASSERT_GT(deadPid, 0);
    const fs::path leftover = path.string() + ".partial-" + std::to_string(deadPid);
    const fs::path otherTarget = folder / ("other.bin.partial-" + std::to_string(deadPid));
    std::ofstream(leftover) << "cut short";
    std::ofstream(otherTarget) << "not ours";
    ASSERT_TRUE(source.serializeToFile(path.string()));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(otherTarget));
    EXPECT_EQ(fileBytes(path), good);

    // A save that cannot write its file beside the target leaves the target alone.
    fs::create_directory(path.string() + ".partial-" + std::to_string(::getpid()));
    bv::SparseTracker other(config, nullptr);
    EXPECT_FALSE(other.serializeToFile(path.string()));
    EXPECT_EQ(fileBytes(path), good);
    EXPECT_FALSE(other.serializeToFile((folder / "no-such-folder" / "t.bin").string()));
}

// A saved map whose keyframe states more live points than it holds is refused whole: the
// running tracker keeps its World, and its exports work as before. The same map with its true
// count loads and exports the same points as the tracker that saved it.
TEST_F(SparseTrackerFiles, ForgedFeatureCountsAreRefusedAndAValidMapLoadsAsSaved)
{
    const auto savedWith = [this](int64_t pointCount, int64_t lineCount) {
        bv::SparseTracker source(config, nullptr);
        auto keyframe = slamtest::singleCameraFrame({0, 4}, 30, true);
        keyframe->pointFeatureCount = pointCount;
        keyframe->lineFeatureCount = lineCount;
        source.world()->map.insert(keyframe);
        std::vector<bv::slam::MapPoint> points;
        bv::slam::exportMapPoints(*source.world(), points);
        return std::make_pair(bytesOf(source), points);
    };
    const auto [good, savedPoints] = savedWith(4, 2);
    ASSERT_EQ(savedPoints.size(), 4u);

    bv::SparseTracker target(config, nullptr);
    markWorld(*target.world(), 99, 1.5);
    bv::slam::World* before = target.world();
    for (const auto& counts : {std::make_pair(int64_t(1) << 40, int64_t(2)),
                               std::make_pair(int64_t(4), int64_t(1) << 40),
                               std::make_pair(int64_t(5), int64_t(2))}) {
        SCOPED_TRACE(counts.first);
        const std::vector<uint8_t> forged = savedWith(counts.first, counts.second).first;
        EXPECT_EQ(target.deserialize(bufferOf(forged), 0), 0u);
        EXPECT_EQ(target.world(), before);
        EXPECT_EQ(target.world()->nextFrameIndex, 99u);
        EXPECT_EQ(target.world()->map.frameCount(), 0u);
    }
    std::vector<bv::slam::MapPoint> points;
    std::vector<bv::slam::MapLine> lines;
    bv::slam::exportMapPoints(*target.world(), points);
    bv::slam::exportMapLines(*target.world(), config, false, lines);
    EXPECT_TRUE(points.empty() && lines.empty());

    ASSERT_EQ(target.deserialize(bufferOf(good), 0), good.size());
    bv::slam::exportMapPoints(*target.world(), points);
    EXPECT_EQ(points, savedPoints);
    EXPECT_EQ(target.world()->map.frameCount(), 1u);
    EXPECT_EQ(target.world()->map.pointFeatureCount(), 4u);
    EXPECT_EQ(target.world()->map.lineFeatureCount(), 2u);
}

// A saved map whose keyframe asks its keypoint set for an index beyond the key budget (64
// tables of 24-bit keys: 128 MiB of bitsets) is refused whole, before that index is built.
TEST_F(SparseTrackerFiles, AnIndexBeyondTheKeyBudgetIsRefusedWithTheMap)
{
    bv::SparseTracker source(config, nullptr);
    auto keyframe = slamtest::singleCameraFrame({0, 4}, 30, true); // index 12, 20, 2
    source.world()->map.insert(keyframe);
    std::vector<uint8_t> bytes = bytesOf(source);
    const int32_t stored[3] = {12, 20, 2};
    const int32_t wide[3] = {64, 24, 4};
    const auto* from = reinterpret_cast<const uint8_t*>(stored);
    auto at = std::search(bytes.begin(), bytes.end(), from, from + sizeof(stored));
    ASSERT_NE(at, bytes.end());
    std::copy_n(reinterpret_cast<const uint8_t*>(wide), sizeof(wide), at);

    bv::SparseTracker target(config, nullptr);
    markWorld(*target.world(), 99, 1.5);
    bv::slam::World* before = target.world();
    EXPECT_EQ(target.deserialize(bufferOf(bytes), 0), 0u);
    EXPECT_EQ(target.world(), before);
    EXPECT_EQ(target.world()->nextFrameIndex, 99u);
    EXPECT_EQ(target.world()->map.frameCount(), 0u);
}

// A file longer than the two records can be (a record's length is a signed 32-bit number) is
// refused by its size, before a byte of it is read; the file here is sparse and takes no room.
TEST_F(SparseTrackerFiles, AFileBeyondTheLargestRecordsIsRefusedByItsSize)
{
    const fs::path path = folder / "huge.bin";
    {
        bv::SparseTracker source(config, nullptr);
        ASSERT_TRUE(source.serializeToFile(path.string()));
    }
    const uint64_t largest = 9 + bv::kRecordHeaderSize + bv::kMaxRecordPayload;
    fs::resize_file(path, largest + 1);
    bv::SparseTracker target(config, nullptr);
    markWorld(*target.world(), 12, 0.5);
    EXPECT_FALSE(target.deserializeFromFile(path.string()));
    EXPECT_EQ(target.world()->nextFrameIndex, 12u);
}

// A saved map of `frames` keyframes, the first `wide` of which ask for the largest grid one
// record may rebuild (1024 × 1024 cells of one pixel: 24 MiB each) by their stored values alone.
std::vector<uint8_t> mapOfWideGrids(const bv::SparseConfig& config, int frames, int wide)
{
    bv::SparseTracker source(config, nullptr);
    for (int i = 0; i < frames; ++i)
        source.world()->map.insert(slamtest::singleCameraFrame({0, uint64_t(4 + i)}, 2, false));
    std::vector<uint8_t> bytes = bytesOf(source);
    const float stored[6] = {19, 19, 0, 0, 640, 480};
    const float widest[6] = {1, 1, 0, 0, 1024, 1024};
    const auto* from = reinterpret_cast<const uint8_t*>(stored);
    auto at = bytes.begin();
    for (int i = 0; i < wide; ++i) {
        at = std::search(at, bytes.end(), from, from + sizeof(stored));
        if (at == bytes.end()) {
            ADD_FAILURE() << "the map holds " << i << " grids";
            break;
        }
        at = std::copy_n(reinterpret_cast<const uint8_t*>(widest), sizeof(widest), at);
    }
    return bytes;
}

// Each record may rebuild the largest grid, but a whole load shares one budget by its size: a
// few kilobytes of frames asking for 24 MiB each are refused, named in the log, and the running
// World stays.
TEST_F(SparseTrackerFiles, WideGridsBeyondTheLoadBudgetAreRefusedWithTheMap)
{
    const std::vector<uint8_t> one = mapOfWideGrids(config, 3, 1);
    bv::SparseTracker target(config, nullptr);
    ASSERT_EQ(target.deserialize(bufferOf(one), 0), one.size());
    ASSERT_EQ(target.world()->map.frameCount(), 3u);
    int widest = 0;
    target.world()->map.forEachFrame([&](const std::shared_ptr<bv::slam::Frame>& frame) {
        widest += frame->featureGrid.cols() == 1024 && frame->featureGrid.rows() == 1024;
    });
    EXPECT_EQ(widest, 1);

    const std::vector<uint8_t> many = mapOfWideGrids(config, 6, 6);
    ASSERT_LT(many.size(), size_t(64) << 10);
    markWorld(*target.world(), 99, 1.5);
    bv::slam::World* before = target.world();
    testing::internal::CaptureStderr();
    const uint64_t read = target.deserialize(bufferOf(many), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read, 0u);
    EXPECT_NE(log.find("saved map refused: its feature grids and descriptor indices would take "
                       "more than"),
              std::string::npos)
        << log;
    EXPECT_EQ(target.world(), before);
    EXPECT_EQ(target.world()->nextFrameIndex, 99u);
    EXPECT_EQ(target.world()->map.frameCount(), 3u);
}

constexpr const char* kWideGridsChild = "SparseTrackerFilesChild.ManyWideGridsLoadWithinALimit";
constexpr const char* kWideGridsVariable = "KV_WIDE_GRIDS_CHILD";

// The child half: a map of forty frames that would rebuild 960 MiB of grids, loaded from a file
// with the address space limited to 256 MiB more than the parent's.
TEST(SparseTrackerFilesChild, ManyWideGridsLoadWithinALimit)
{
    const char* folder = std::getenv(kWideGridsVariable);
    if (!folder)
        GTEST_SKIP() << "runs as the child of SparseTrackerFiles.ManyWideGridsStayWithinALimit";
    bv::SparseConfig config;
    const fs::path path = fs::path(folder) / "wide-grids.bin";
    {
        const std::vector<uint8_t> bytes = mapOfWideGrids(config, 40, 40);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    bv::SparseTracker target(config, nullptr);
    markWorld(*target.world(), 12, 0.5);
    EXPECT_FALSE(target.deserializeFromFile(path.string()));
    EXPECT_EQ(target.world()->nextFrameIndex, 12u);
}

TEST_F(SparseTrackerFiles, ManyWideGridsStayWithinALimit)
{
    if (kvtest::sanitizedBuild())
        GTEST_SKIP() << "address-space limits mean nothing under the sanitizers' shadow memory";
    EXPECT_EQ(kvtest::runTestInBoundedChild(kWideGridsChild, kWideGridsVariable, folder.string(),
                                            uint64_t(256) << 20, 60),
              0);
}

TEST(SparseTrackerWorldTasks, MetricsAndOptionsReachTheWorld)
{
    bv::SparseConfig config;
    config.enabledFlags = {bv::slam::sparseMetricName(345)};
    bv::SparseTracker tracker(config, nullptr);
    MetricsRegistry registry;
    tracker.clearMetrics(&registry);
    EXPECT_TRUE(registry.hasIntegerValue(bv::slam::sparseMetricName(345)));
    tracker.clearMetrics(nullptr);

    // As the engine hands a tracker option on: through the tracker interface.
    bv::Tracker& asTracker = tracker;
    asTracker.applyDynamicOptions(kvjson::Json(kvjson::Json::object{
        {bv::sparseDynamicOptionName(939), kvjson::Json(true)},
        {bv::sparseDynamicOptionName(1054), kvjson::Json(false)},
        {bv::sparseDynamicOptionName(1560), kvjson::Json(true)}}));
    EXPECT_EQ(tracker.config().option937, 1);
    EXPECT_EQ(tracker.world()->dynamicSwitches.frontEndOff.load(), 1);
}

} // namespace sparse_tracker_persistence_test
