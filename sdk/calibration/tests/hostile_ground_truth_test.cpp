// Ground-truth files a hostile user could name: recordings whose camera poses have infinite
// times, devices that never end, lines that never end and files far too large. Each is refused
// or cleaned with a warning, leaves what was loaded before as it was, and loads within bounded
// time and memory (the hostile loads run in a child with limits).

#include "calibration/groundtruth/GroundTruthData.h"

#include "kvtest/BoundedChild.h"
#include "kvtest/ScriptedRecording.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace hostile_ground_truth_test {

namespace fs = std::filesystem;

constexpr const char* kFolderVariable = "KV_HOSTILE_GROUND_TRUTH_FOLDER";
constexpr const char* kChildTest = "HostileGroundTruthChild.LoadsTheCraftedFolder";
// The child may map this much beyond its own address space: far below what /dev/zero or an
// endless line would take, well above the crafted files.
constexpr uint64_t kExtraAddressSpace = uint64_t(64) << 20;
constexpr unsigned kChildSeconds = 120;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The crafted recording's camera poses: this many at minus infinity, one at a finite time, and
// this many at plus infinity. Their steps (infinite or NaN) then have an infinite median, which
// no rescaling of the times changes.
constexpr int kPosesBefore = 3;
constexpr int kPosesAfter = 7;

// A MatrixSeconds line of the identity pose at time t.
std::string poseLine(double t)
{
    return std::to_string(t) + ",1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1\n";
}

// The crafted files, written into folder.
void writeCraftedFolder(const fs::path& folder)
{
    fs::create_directories(folder);
    std::vector<kvtest::ScriptedEvent> events;
    for (int i = 0; i < kPosesAfter; ++i)
        events.push_back({kvtest::ScriptedKind::CameraPose, kInfinity, i});
    events.push_back({kvtest::ScriptedKind::CameraPose, 5000.0, 1});
    for (int i = 0; i < kPosesBefore; ++i)
        events.push_back({kvtest::ScriptedKind::CameraPose, -kInfinity, i});
    ASSERT_TRUE(kvtest::writeScriptedRecording((folder / "infinite-times.bvr").string(), events));
    // A line that never ends within the limit, and a file beyond the size limit (sparse).
    std::ofstream(folder / "endless-line.csv", std::ios::binary)
        << poseLine(1.0) << std::string(kMaxTrajectoryLineBytes + 10, '7');
    std::ofstream(folder / "too-large.csv", std::ios::binary) << poseLine(1.0) << poseLine(2.0);
    fs::resize_file(folder / "too-large.csv", kMaxTrajectoryFileBytes + 1);
    std::ofstream(folder / "velocities.txt") << "1,0.5,0,0,0,0,1\n2,0.5,0,0,0,0,1\n";
    std::ofstream(folder / "extra.csv") << poseLine(1.0) << poseLine(2.0);
}

// Loads every crafted file and checks what it gave.
void loadCraftedFolder(const fs::path& folder)
{
    const std::string endless = (folder / "endless-line.csv").string();
    const std::string large = (folder / "too-large.csv").string();
    const std::string extra = (folder / "extra.csv").string();
    const std::string velocities = (folder / "velocities.txt").string();
    {
        SCOPED_TRACE("camera poses with infinite times");
        GroundTruthConfig config;
        config.type = GroundTruthConfig::Type::RecordingPoses;
        config.format = GroundTruthConfig::Format::Recording;
        config.datasetPath = (folder / "infinite-times.bvr").string();
        GroundTruthData data;
        GroundTruthData::load(data, config);

        ASSERT_EQ(data.trajectory.size(), 1u);
        EXPECT_EQ(data.trajectory.front().timestamp, 5000.0);
        EXPECT_EQ(data.trajectory.front().pose.m[9], 1.0f);
    }
    for (const std::string& device : {std::string("/dev/zero"), endless, large}) {
        SCOPED_TRACE(device);
        GroundTruthConfig config;
        config.type = GroundTruthConfig::Type::NotEvaluated;
        config.format = GroundTruthConfig::Format::Csv;
        config.groundTruthPath = device;
        config.velocityPath = device;
        config.extraTrajectoryPathA = device;
        config.extraTrajectoryPaths = {extra, device};
        GroundTruthData data;
        GroundTruthData::load(data, config);
        EXPECT_TRUE(data.trajectory.empty());
        EXPECT_TRUE(data.velocities.empty());
        EXPECT_TRUE(data.extraTrajectoryA.empty());
        ASSERT_EQ(data.extraTrajectories.size(), 2u);
        EXPECT_EQ(data.extraTrajectories[0]->size(), 2u);
        EXPECT_TRUE(data.extraTrajectories[1]->empty());

        // A trajectory read before stays as it was.
        std::vector<StampedPose> before;
        readTrajectoryFile(extra, before);
        ASSERT_EQ(before.size(), 2u);
        readTrajectoryFile(device, before);
        ASSERT_EQ(before.size(), 2u);
        EXPECT_EQ(before[1].timestamp, 2.0);
        std::vector<StampedPose> appended;
        std::string error;
        EXPECT_FALSE(readTrajectoryTextFile(appended, TrajectoryFormat::MatrixSeconds, device, &error));
        EXPECT_TRUE(appended.empty());
        EXPECT_EQ(error.rfind(device + ": ", 0), 0u) << error;
    }
    // The good velocity file beside them still reads whole.
    std::vector<VelocitySample> read;
    readVelocityFile(velocities, read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_FLOAT_EQ(read[1].linearVelocity.x, 0.5f);
}

class HostileGroundTruth : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One folder a process: CTest runs the cases of this fixture side by side, and every one
        // of them has the same seed.
        m_folder = fs::temp_directory_path() / ("hostile_gt_" + std::to_string(::getpid()));
        writeCraftedFolder(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    fs::path m_folder;
};

TEST_F(HostileGroundTruth, RefusedWithAReasonLeavingEarlierListsAsTheyWere)
{
    loadCraftedFolder(m_folder);
}

// The child half: the same loads within an address space far below what the files could take.
TEST(HostileGroundTruthChild, LoadsTheCraftedFolder)
{
    const char* folder = std::getenv(kFolderVariable);
    if (!folder)
        GTEST_SKIP() << "runs as the child of HostileGroundTruth.LoadsWithinLimits";
    loadCraftedFolder(folder);
}

TEST_F(HostileGroundTruth, LoadsWithinLimits)
{
    EXPECT_EQ(kvtest::runTestInBoundedChild(kChildTest, kFolderVariable, m_folder.string(),
                                            kExtraAddressSpace, kChildSeconds),
              0);
}

// Bytes this process has read so far (the kernel's count of read calls), or -1.
long long bytesReadByThisProcess()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// A description naming one trajectory file 300 times reads it once and keeps one list of its
// poses: every entry of the list, aligned or not, is that list (a copy each would hold 300 times
// its 4,000 poses), and the single extra trajectory named by the same file has them too.
TEST_F(HostileGroundTruth, AFileNamedManyTimesIsReadOnceAndKeptOnce)
{
    const fs::path repeated = m_folder / "repeated.csv";
    {
        std::ofstream file(repeated, std::ios::binary);
        for (int i = 0; i < 4000; ++i)
            file << poseLine(0.01 * i);
    }
    const long long fileBytes = static_cast<long long>(fs::file_size(repeated));
    GroundTruthConfig config;
    config.type = GroundTruthConfig::Type::NotEvaluated;
    config.extraTrajectoryPathA = repeated.string();
    config.extraTrajectoryPaths.assign(300, repeated.string());
    config.extraTrajectoryPaths.push_back((m_folder / "missing.csv").string());
    config.extraTrajectoryTransform = Pose3d::identity();
    const long long before = bytesReadByThisProcess();
    GroundTruthData data;
    GroundTruthData::load(data, config);
    const long long read = bytesReadByThisProcess() - before;
    ASSERT_EQ(data.extraTrajectories.size(), 301u);
    ASSERT_EQ(data.extraTrajectoryA.size(), 4000u);
    ASSERT_EQ(data.alignedExtraTrajectories.size(), 301u);
    const GroundTruthData::SharedTrajectory& first = data.extraTrajectories.front();
    ASSERT_EQ(first->size(), 4000u);
    EXPECT_EQ(first->back().timestamp, data.extraTrajectoryA.back().timestamp);
    for (std::size_t i = 0; i < 300; ++i) {
        EXPECT_EQ(data.extraTrajectories[i].get(), first.get()) << i;
        EXPECT_EQ(data.alignedExtraTrajectories[i].get(), first.get()) << i;
    }
    EXPECT_EQ(&data.selectTrajectory({6, 299}), first.get());
    EXPECT_TRUE(data.extraTrajectories[300]->empty());
    if (before >= 0) {
        EXPECT_LT(read, 3 * fileBytes) << "read " << read << " bytes for a file of " << fileBytes;
    }
}

} // namespace hostile_ground_truth_test
