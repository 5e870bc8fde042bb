// The registration report: its lines, its rule lines, reopening and an unwritable directory.
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/RegistrationReport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <sstream>
#include <string>

namespace {

struct FakeBlock : RegistrationBlock {
    FakeBlock(int32_t blockId, int32_t offset, int32_t count) : blockId(blockId), offset(offset), count(count) {}
    std::mutex& lock() override { return mutex; }
    int32_t id() const override { return blockId; }
    int32_t frameOffset() const override { return offset; }
    int32_t frameCount() const override { return count; }
    std::mutex mutex;
    int32_t blockId, offset, count;
};

class RegistrationReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        directory = std::filesystem::temp_directory_path() /
                    ("kv_registration_report_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }
    std::string contents() const
    {
        std::ifstream in(directory / "log.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path directory;
};

const std::string kBlockRule = "\n===================================================\n";
const std::string kFrameRule = "---------------------------------------------------\n";

TEST_F(RegistrationReportTest, RuleLinesGroupBySourceBlockAndFrame)
{
    RegistrationReport report;
    report.open(directory.string());
    ASSERT_TRUE(report.isOpen());
    FakeBlock target(1, 10, 5), source(3, 40, 2), other(4, 50, 1);
    report.logRegistration(1, false, target, source); // frame 42 of block 3: a new block
    report.logRegistration(1, true, target, source);  // the same frame again: no rule
    source.count = 3;
    report.logRegistration(0, true, target, source); // a new frame of the block
    report.logRegistration(2, true, target, other);  // another block; an unknown method
    EXPECT_EQ(contents(), kBlockRule + "Register #42[VB3] to #10[VB1] failed (feature-based)\n" +
                              "Register #42[VB3] to #10[VB1] succeeded (feature-based)\n" + kFrameRule +
                              "Register #43[VB3] to #10[VB1] succeeded (ICP)\n" + kBlockRule +
                              "Register #51[VB4] to #10[VB1] succeeded ()\n");
}

TEST_F(RegistrationReportTest, FirstBlockZeroGetsTheFrameRuleUnlessItsFrameIsZero)
{
    RegistrationReport report;
    report.open(directory.string());
    FakeBlock target(1, 0, 0), zero(0, 0, 0), later(0, 4, 1);
    report.logRegistration(1, true, target, zero);
    report.logRegistration(1, true, target, later);
    EXPECT_EQ(contents(), "Register #0[VB0] to #0[VB1] succeeded (feature-based)\n" + kFrameRule +
                              "Register #5[VB0] to #0[VB1] succeeded (feature-based)\n");
}

TEST_F(RegistrationReportTest, ReopeningTruncatesTheFile)
{
    FakeBlock target(1, 10, 5), source(3, 40, 2);
    {
        RegistrationReport report;
        report.open(directory.string());
        report.logRegistration(1, true, target, source);
    }
    ASSERT_FALSE(contents().empty());
    RegistrationReport report;
    report.open(directory.string());
    EXPECT_EQ(contents(), "");
    report.open(directory.string()); // a second open of the same report empties it again
    report.logRegistration(1, true, target, source);
    report.open(directory.string());
    EXPECT_EQ(contents(), "");
}

TEST_F(RegistrationReportTest, UnwritableDirectoryMakesEveryCallASilentNoOp)
{
    RegistrationReport report;
    const std::filesystem::path missing = directory / "missing" / "deeper";
    report.open(missing.string());
    EXPECT_FALSE(report.isOpen());
    FakeBlock target(1, 10, 5), source(3, 40, 2);
    report.logRegistration(1, true, target, source);
    EXPECT_FALSE(std::filesystem::exists(missing / "log.txt"));
}

TEST_F(RegistrationReportTest, KeyframeBlockGivesIndexCreationFrameAndPosedFrames)
{
    LoopClosureKeyframe target, source;
    target.index = 1;
    target.creationFrame = 10;
    source.index = 3;
    source.creationFrame = 40;
    source.posedFrames.resize(2);
    RegistrationReport report;
    report.open(directory.string());
    KeyframeRegistrationBlock targetBlock(target), sourceBlock(source), selfBlock(source);
    report.logRegistration(1, false, targetBlock, sourceBlock);
    // A keyframe registered against itself is locked once.
    report.logRegistration(1, true, selfBlock, sourceBlock);
    EXPECT_EQ(contents(), kBlockRule + "Register #42[VB3] to #10[VB1] failed (feature-based)\n" +
                              "Register #42[VB3] to #40[VB3] succeeded (feature-based)\n");
}

} // namespace
