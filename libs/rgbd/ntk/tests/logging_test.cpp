/*
 * Checks where log lines go by level, stream and file, then the texts of exceptions, assertions
 * and fatal exits, and finally the step timer, frame rate and clock helpers. The log level, log
 * file and debug level are globals shared by the whole test program, so tests that change them put
 * them back. Console output is checked by starting a capture, logging, then fetching the text,
 * which also ends that capture.
 */
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened yields an empty string, so the caller sees a text mismatch rather
// than an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string tempPath(const char* name)
{
    const char* dir = std::getenv("MARAVEL_TEST_TMP");
    std::string base = dir ? dir : "/tmp";
    std::string cmd = "mkdir -p '" + base + "'";
    if (std::system(cmd.c_str()) != 0)
        return "/tmp/" + std::string(name);
    return base + "/" + name;
}

// Resetting on both sides keeps a level or file set by one test from reaching the next, even when
// an assertion ends the test early.
class LogTest : public ::testing::Test
{
protected:
    void SetUp() override { ntk::logLevel = 2; ntk::setLogFile(""); }
    void TearDown() override { ntk::logLevel = 2; ntk::setLogFile(""); }
};

TEST_F(LogTest, LevelFiltersBeforeWriting)
{
    testing::internal::CaptureStdout();
    ntk_log_verbose("hidden %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    ntk::logLevel = 3;
    testing::internal::CaptureStdout();
    ntk_log_verbose("shown %d", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VERBOSE: shown 2\n");
}

TEST_F(LogTest, ConsoleSplitsErrorsToStandardError)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ntk_log_error("bad %s", "thing");
    ntk_log_warning("careful");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR: bad thing\n");
    EXPECT_EQ(out, "WARNING: careful\n");
}

TEST_F(LogTest, FileTakesEveryLineAndAppends)
{
    const std::string path = tempPath("ntk_log_test.log");
    std::remove(path.c_str());
    {
        // The inner scope closes this stream, so its line is on disk before the logger opens the
        // same file; finding it again later proves the logger appends.
        std::ofstream pre(path);
        pre << "earlier run\n";
    }
    ntk::setLogFile(path);
    EXPECT_EQ(ntk::logFilePath(), path);
    EXPECT_TRUE(ntk::logFileIsOpen());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ntk_log_error("e");
    ntk_log_info("i");
    // Text from outside goes through "%s": a stray conversion in it stays text.
    const char* serial = "cam%s%n";
    ntk_log_info("serial %s", serial);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Leaving the file comes before reading it back, so the comparison sees everything that was
    // logged.
    ntk::setLogFile("");
    EXPECT_EQ(ntk::logFilePath(), "");
    EXPECT_FALSE(ntk::logFileIsOpen());
    EXPECT_EQ(readFile(path), "earlier run\nERROR: e\nINFO: i\nINFO: serial cam%s%n\n");
}

TEST_F(LogTest, UnopenableFileFallsBackToConsole)
{
    ntk::setLogFile("/nonexistent-folder/x/y.log");
    // The path is remembered; the owner learns that no file took it.
    EXPECT_EQ(ntk::logFilePath(), "/nonexistent-folder/x/y.log");
    EXPECT_FALSE(ntk::logFileIsOpen());
    testing::internal::CaptureStdout();
    ntk_log_info("still here");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: still here\n");
}

TEST(ExceptionTest, FailureTextIsPrecededByColon)
{
    try {
        ntk_throw_exception("Could not find calibration file.");
        FAIL() << "no exception";
    } catch (const ntk::exception& e) {
        EXPECT_STREQ(e.what(), ": Could not find calibration file.");
    }
}

TEST(AssertDeathTest, AssertAndFatalReportOnStandardError)
{
    // Each statement runs in a child process, so the test itself survives. The expected text is a
    // regular expression, hence the escaped dot and brackets.
    EXPECT_DEATH(ntk_assert(1 == 2, "Calibration required."),
                 "ASSERT failure in : Calibration required\\. \\[1 == 2\\]");
    EXPECT_EXIT(ntk::fatalFailure("gone", 3), testing::ExitedWithCode(3), "FATAL failure: gone");
}

TEST(StepTimerTest, RecordsOnlyFromItsDebugLevel)
{
    ntk::debugLevel = 1;
    ntk::StepTimer timer("t", 2);
    ntk::sleepMsecs(5);
    const uint64_t elapsed = timer.markStep("load");
    // Below its level the timer still returns the elapsed time; only the report stays empty.
    EXPECT_GE(elapsed, 5u);
    EXPECT_EQ(timer.report(), "");

    ntk::debugLevel = 2;
    timer.markStep("fuse");
    // Searching backwards from position 0 matches only at the very start, so "load", marked at the
    // lower level, is not in front of "fuse".
    EXPECT_EQ(timer.report().rfind("[fuse = ", 0), 0u);
    EXPECT_NE(timer.report().find("ms]"), std::string::npos);
    ntk::debugLevel = 0;
}

TEST(FrameRateTest, FirstTenAveragedThenBlocksOfTen)
{
    ntk::FrameRateEstimator meter;
    const double hz = 1000.0; // one tick a millisecond
    meter.tickAt(0, hz);
    EXPECT_EQ(meter.rate, 0.f);
    meter.tickAt(100, hz); // 1 frame in 0.1 s
    EXPECT_FLOAT_EQ(meter.rate, 10.f);
    // The tenth tick comes at 900 ms: 9 frames in 0.9 s, still 10 per second.
    for (int i = 2; i < 10; ++i)
        meter.tickAt(100.0 * i, hz);
    EXPECT_FLOAT_EQ(meter.rate, 10.f);
    // Eleventh tick: first block of ten, from the start at 0 to 2000 ms.
    meter.tickAt(2000, hz);
    EXPECT_FLOAT_EQ(meter.rate, 5.f);
    // Ticks 12 to 20 leave the rate alone; the 21st gives the next block.
    for (int i = 1; i < 10; ++i)
        meter.tickAt(2000 + 10.0 * i, hz);
    EXPECT_FLOAT_EQ(meter.rate, 5.f);
    // Ten frames from 2000 to 3000 ms give 10 per second; the uneven spacing inside the block does
    // not matter.
    meter.tickAt(3000, hz);
    EXPECT_FLOAT_EQ(meter.rate, 10.f);
}

TEST(TimeTest, MonotonicAndSleepsTheWholeTime)
{
    const uint64_t a = ntk::currentTimeMsecs();
    ntk::sleepMsecs(20);
    const uint64_t b = ntk::currentTimeMsecs();
    // Only a lower bound is tested, since a busy machine may sleep longer.
    EXPECT_GE(b - a, 20u);
}

} // namespace
