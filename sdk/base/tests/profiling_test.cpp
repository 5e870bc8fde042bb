#include "base/Paths.h"
#include "base/profiling/ProfilingFolder.h"
#include "base/profiling/RunningStatistics.h"
#include "base/profiling/SteadyClock.h"

#include <KV/PerformanceMonitor.h>
#include <KV/Profiling.h>
#include <KV/Utilities.h>

#include "scratch_home.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PerformanceMonitorTest, StatisticsOfTimedSamples)
{
    KV::PerformanceMonitor monitor;
    monitor.addSampleWithTimestamp(0, 1);
    monitor.addSampleWithTimestamp(1, 3);
    monitor.addSampleWithTimestamp(3, 5);
    EXPECT_EQ(monitor.numSamples(), 3);
    EXPECT_DOUBLE_EQ(monitor.meanValue(), 3);
    EXPECT_DOUBLE_EQ(monitor.minValue(), 1);
    EXPECT_DOUBLE_EQ(monitor.maxValue(), 5);
    EXPECT_DOUBLE_EQ(monitor.meanPeriod(), 1.5);
    EXPECT_DOUBLE_EQ(monitor.minPeriod(), 1);
    EXPECT_DOUBLE_EQ(monitor.maxPeriod(), 2);
    EXPECT_DOUBLE_EQ(monitor.periodOfLastSample(), 2);
    EXPECT_DOUBLE_EQ(monitor.valueOfLastSample(), 5);
    EXPECT_DOUBLE_EQ(monitor.timestampOfFirstSample(), 0);
    EXPECT_DOUBLE_EQ(monitor.samplingPeriodInSeconds(), 3);
    EXPECT_DOUBLE_EQ(monitor.averageFpsFromFrameCount(), 1);

    // A new sequence starts at the last sample's time stamp.
    monitor.startNewSequenceFromLastSample();
    monitor.addSampleWithTimestamp(4, 10);
    EXPECT_EQ(monitor.numSamples(), 1);
    EXPECT_DOUBLE_EQ(monitor.meanValue(), 10);
    EXPECT_DOUBLE_EQ(monitor.meanPeriod(), 1);
    EXPECT_DOUBLE_EQ(monitor.minPeriod(), 1);
    EXPECT_DOUBLE_EQ(monitor.maxPeriod(), 1);
    EXPECT_DOUBLE_EQ(monitor.periodOfLastSample(), 1);
    EXPECT_DOUBLE_EQ(monitor.timestampOfFirstSample(), 3);
    EXPECT_DOUBLE_EQ(monitor.samplingPeriodInSeconds(), 1);
    EXPECT_DOUBLE_EQ(monitor.averageFpsFromFrameCount(), 0); // fewer than two samples
}

TEST(PerformanceMonitorTest, AbsentDataShowsAsZeroOrNaN)
{
    KV::PerformanceMonitor fresh;
    EXPECT_EQ(fresh.numSamples(), 0);
    EXPECT_EQ(fresh.minValue(), 0);
    EXPECT_EQ(fresh.maxValue(), 0);
    EXPECT_EQ(fresh.minPeriod(), 0);
    EXPECT_EQ(fresh.maxPeriod(), 0);
    EXPECT_EQ(fresh.samplingPeriodInSeconds(), 0);
    EXPECT_EQ(fresh.averageFpsFromFrameCount(), 0);
    EXPECT_TRUE(std::isnan(fresh.valueOfLastSample()));
    EXPECT_TRUE(std::isnan(fresh.timestampOfFirstSample()));
    EXPECT_TRUE(std::isnan(fresh.periodOfLastSample()));

    // One sample: no period yet, so the extremes keep their initial values.
    KV::PerformanceMonitor one;
    one.addSampleWithTimestamp(2, 4);
    EXPECT_EQ(one.minPeriod(), DBL_MAX);
    EXPECT_EQ(one.maxPeriod(), -DBL_MAX);
    EXPECT_TRUE(std::isnan(one.periodOfLastSample()));
    EXPECT_EQ(one.samplingPeriodInSeconds(), 0);
}

TEST(PerformanceMonitorTest, AdoptsCopiesAndMovesItsRecord)
{
    auto* record = new bv::RunningStatistics;
    record->addSample(0, 2);
    record->addSample(0.5, 4);
    EXPECT_DOUBLE_EQ(record->variance, 2);
    KV::PerformanceMonitor adopted(record);
    EXPECT_EQ(adopted.numSamples(), 2);

    KV::PerformanceMonitor copy(adopted);
    copy.addSampleWithTimestamp(1, 6);
    EXPECT_EQ(adopted.numSamples(), 2);
    EXPECT_EQ(copy.numSamples(), 3);

    KV::PerformanceMonitor moved(std::move(copy));
    EXPECT_EQ(moved.numSamples(), 3);
    EXPECT_EQ(copy.numSamples(), 0); // NOLINT: a moved-from monitor is fresh and usable
    copy.addSample(1);
    EXPECT_EQ(copy.numSamples(), 1);
}

TEST(PerformanceMonitorTest, AddSampleUsesTheSdkClock)
{
    KV::PerformanceMonitor monitor;
    const double before = KV::getTimestampNow();
    monitor.addSample(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    monitor.addSample(2);
    const double after = KV::getTimestampNow();
    EXPECT_GE(monitor.timestampOfFirstSample(), before);
    EXPECT_GE(monitor.samplingPeriodInSeconds(), 0.019);
    EXPECT_LE(monitor.timestampOfFirstSample() + monitor.samplingPeriodInSeconds(), after);
}

TEST(SteadyClockTest, CounterTicksConvertWithoutOverflow)
{
    struct Case
    {
        std::int64_t ticks;
        std::int64_t frequency;
        std::int64_t nanoseconds;
    };
    const Case cases[] = {
        {3000000000000000LL, 10000000, 300000000000000000LL}, // ticks * 10^9 would overflow
        {10000001, 10000000, 1000000100},
        {9999999, 10000000, 999999900},
        {0, 10000000, 0},
        {123456789, 1000000000, 123456789},
        {3, 3, 1000000000},
        {1, 3, 333333333},
        {42, 0, 0},
        {42, -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bv::counterTicksToNanoseconds(c.ticks, c.frequency), c.nanoseconds) << c.ticks << " @ " << c.frequency;
}

TEST(SteadyClockTest, ClocksAgreeAndNeverGoBack)
{
    std::int64_t previous = bv::steadyClockNanoseconds();
    for (int i = 0; i < 10000; ++i) {
        const std::int64_t now = bv::steadyClockNanoseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
    const double milliseconds = bv::nowInMilliseconds();
    const double seconds = KV::getTimestampNow();
    const double fromNanoseconds = static_cast<double>(bv::steadyClockNanoseconds()) * 1e-9;
    EXPECT_NEAR(seconds, fromNanoseconds, 0.01);
    EXPECT_NEAR(milliseconds * 1e-3, seconds, 0.01);
}

TEST(TimeCountTest, MeasuresNothing)
{
    KV::TimeCountDoNotUseDirectly timer("frame", 1, 2.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(timer.elapsedMsecsNoPrint(), 0.0);
    EXPECT_EQ(timer.elapsedMsecs("step"), 0.0);
    EXPECT_EQ(timer.stop("end"), 0.0);
}

// Two runs of one program started within the same second ask for the same folder name; each gets
// a folder of its own and neither loses the other's files.
TEST(ProfilingFolderTest, RunsInTheSameSecondGetDistinctFolders)
{
    ScratchHome home;
    const std::string base =
        home.path() + "/Borvane/" + bv::profilingFolderName("2026-01-02_03-04-05", "scanner");
    const std::string first = bv::createFreshDirectory(base);
    EXPECT_EQ(first, home.path() + "/Borvane/profiling-2026-01-02_03-04-05-scanner");
    std::ofstream(first + "/timings.txt") << "kept";

    const std::string second = bv::createFreshDirectory(base);
    const std::string third = bv::createFreshDirectory(base);
    EXPECT_EQ(second, first + "-2");
    EXPECT_EQ(third, first + "-3");
    EXPECT_TRUE(fs::is_directory(second));
    EXPECT_TRUE(fs::is_empty(second));
    EXPECT_EQ(readFile(first + "/timings.txt"), "kept");

    // A file where the folder's parent should be is an error.
    std::ofstream(home.path() + "/blocker") << "x";
    EXPECT_THROW(bv::createFreshDirectory(home.path() + "/blocker/profiling-x"), fs::filesystem_error);
}

TEST(ProfilingFolderTest, LoggersWriteIntoThisRunsFolder)
{
    ScratchHome home;
    // A run before this one (a repeated program) made its folder in another home.
    bv::forgetProfilingFolder();
    const std::string folder = KV::createdProfilingFolder();
    const std::string expectedStart = fs::path(home.documents()).string() + "/Borvane/profiling-";
    ASSERT_EQ(folder.compare(0, expectedStart.size(), expectedStart), 0) << folder;
    EXPECT_TRUE(std::regex_match(folder.substr(expectedStart.size()),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}-(.+)")))
        << folder;
    EXPECT_EQ(folder.substr(folder.size() - bv::executableFileName().size() - 1), "-" + bv::executableFileName());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_STREQ(KV::createdProfilingFolder(), folder.c_str());

    {
        KV::ProfilingFileLogger logger("frames.csv", "frame,ms\n");
        EXPECT_TRUE(logger.isOpen());
        logger.printf("%d,%.1f\n", 1, 33.5);
        // Flushed at once: readable while the logger is open.
        EXPECT_EQ(readFile(folder + "/frames.csv"), "frame,ms\n1,33.5\n");
        logger.printf("%d,%.1f\n", 2, 16.0);
    }
    EXPECT_EQ(readFile(folder + "/frames.csv"), "frame,ms\n1,33.5\n2,16.0\n");

    // A second logger of the same name starts the file afresh.
    {
        KV::ProfilingFileLogger again("frames.csv", "new\n");
    }
    EXPECT_EQ(readFile(folder + "/frames.csv"), "new\n");

    for (const char* name : {"", ".", "..", "../escape.txt", "sub/file.txt"}) {
        KV::ProfilingFileLogger refused(name, "header");
        EXPECT_FALSE(refused.isOpen()) << name;
        refused.printf("ignored %d", 1);
    }
    KV::ProfilingFileLogger nullName(nullptr, nullptr);
    EXPECT_FALSE(nullName.isOpen());
    EXPECT_FALSE(fs::exists(fs::path(folder).parent_path() / "escape.txt"));
    // The folder goes with the scratch home.
    bv::forgetProfilingFolder();
}

} // namespace
