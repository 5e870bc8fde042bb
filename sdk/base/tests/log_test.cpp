/*
 * Checks the log's two outputs, the console (stderr) and the debug log file, by capturing the one
 * and reading back the other. The log is shared by the whole process, so the fixture resets it
 * after each test. Tests that write the file set up a scratch home before switching file output
 * on, since the file is placed under its documents folder. Text cutting, the verbosity setting and
 * the exit on a fatal failure are covered too.
 */
#include "base/Log.h"

#include "scratch_home.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Returns an empty string if the file cannot be opened, so a missing log shows up as a wrong line
// count.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The newline that ends the text adds no empty last entry, so the result's size is the number of
// lines written.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Has to give the same text as the stamp in the log file: UTC, in the form the current locale
// uses.
std::string utcStamp(std::time_t when)
{
    std::tm utc{};
    gmtime_r(&when, &utc);
    char stamp[101] = {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k" // the locale's full date and time is wanted
    std::strftime(stamp, sizeof stamp, "%c %Z", &utc);
#pragma GCC diagnostic pop
    return stamp;
}

const std::string kBanner = "Starting new log. ---------------------------";

// Leaves the process-wide log as it was at start.
class LogTest : public ::testing::Test
{
protected:
    // Runs even after a failed ASSERT, when the test's local scratch home is already gone. Closing
    // the file makes the next test open one of its own.
    void TearDown() override
    {
        bv::setLogToFile(false);
        bv::closeDebugLogFile();
        bv::setConsoleVerbosity(1);
    }
};

TEST_F(LogTest, ConsoleLineCarriesLevelButNeverTag)
{
    struct Case
    {
        const char* level;
        const char* tag;
        const char* expected;
    };
    // The tag does not appear in the expected lines, and without a level the colon goes as well.
    const Case cases[] = {
        {"INFO", nullptr, "INFO: Concurrent queue thread #3 has started.\n"},
        {"ERROR", nullptr, "ERROR: Concurrent queue thread #3 has started.\n"},
        {"WARNING", "Dispatch", "WARNING: Concurrent queue thread #3 has started.\n"},
        {nullptr, "Dispatch", "Concurrent queue thread #3 has started.\n"},
        {nullptr, nullptr, "Concurrent queue thread #3 has started.\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        bv::logMessage(c.level, c.tag, "Concurrent queue thread #%d has started.", 3);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected)
            << (c.level ? c.level : "(no level)");
    }
}

TEST_F(LogTest, LongTextsAreCutNotRejected)
{
    const std::string longText(40000, 'x');
    testing::internal::CaptureStderr();
    bv::logMessage(nullptr, nullptr, "%s", longText.c_str());
    // A console line holds at most 32767 characters before its newline; formatString below stops
    // one character earlier, at 32766.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(32767, 'x') + "\n");

    EXPECT_EQ(bv::formatString("%s", longText.c_str()), std::string(32766, 'x'));
    EXPECT_EQ(bv::formatString("%d-%s-%.2f", 7, "a", 0.5), "7-a-0.50");
    EXPECT_EQ(bv::formatString("%s", ""), "");
}

TEST_F(LogTest, DebugLogFileStartsWithBannerAndStampsEachLine)
{
    ScratchHome home;
    bv::setLogToFile(true);
    // The clock may move to the next second while the lines are written, so a stamp may match
    // either the time before or the time after.
    const std::time_t before = std::time(nullptr);
    testing::internal::CaptureStderr();
    BV_LOG_INFO("first %d", 1);
    BV_LOG_ERROR("second %s", "line");
    bv::logMessage(nullptr, nullptr, "bare");
    const std::string console = testing::internal::GetCapturedStderr();
    const std::time_t after = std::time(nullptr);

    EXPECT_EQ(console, "INFO: first 1\nERROR: second line\nbare\n");
    const std::string path = home.documents() + "/bvr/bvdbg-kv_base_tests.log";
    EXPECT_EQ(bv::debugLogFilePath(), path);
    const std::vector<std::string> file = lines(readFile(path));
    ASSERT_EQ(file.size(), 4u);
    EXPECT_EQ(file[0], kBanner);
    // The file puts two spaces after the stamp and, unlike the console, keeps the colon when there
    // is no level.
    const std::string suffixes[] = {"  INFO: first 1", "  ERROR: second line", "  : bare"};
    for (int i = 0; i < 3; ++i) {
        const std::string& line = file[i + 1];
        const bool stampedNow = line == utcStamp(before) + suffixes[i]
                                || line == utcStamp(after) + suffixes[i];
        EXPECT_TRUE(stampedNow) << line;
    }
}

TEST_F(LogTest, FileSwitchPausesWritesAndEachOpeningAppendsABanner)
{
    ScratchHome home;
    bv::setLogToFile(true);
    testing::internal::CaptureStderr();
    BV_LOG_INFO("one");
    // Switching off only pauses: the file stays open, so "two" follows "one" directly without a
    // new banner.
    bv::setLogToFile(false);
    BV_LOG_INFO("not in file");
    bv::setLogToFile(true);
    BV_LOG_INFO("two");
    bv::closeDebugLogFile(); // as at the end of a run: the next run appends to the same file
    // File output is still on after the close, so this message reopens the file, which adds the
    // second banner: 2 banners + 3 messages = 5 lines.
    BV_LOG_INFO("three");
    testing::internal::GetCapturedStderr();

    const std::vector<std::string> file =
        lines(readFile(home.documents() + "/bvr/bvdbg-kv_base_tests.log"));
    ASSERT_EQ(file.size(), 5u);
    EXPECT_EQ(file[0], kBanner);
    EXPECT_NE(file[1].find("INFO: one"), std::string::npos);
    EXPECT_NE(file[2].find("INFO: two"), std::string::npos);
    EXPECT_EQ(file[3], kBanner);
    EXPECT_NE(file[4].find("INFO: three"), std::string::npos);
}

TEST_F(LogTest, UnwritableDocumentsFolderSwitchesFileOutputOff)
{
    ScratchHome home;
    // A home folder that is a plain file: no documents folder can be created below it.
    const std::string blocked = home.path() + "/not-a-folder";
    std::ofstream(blocked) << "x";
    setenv("HOME", blocked.c_str(), 1);

    bv::setLogToFile(true);
    testing::internal::CaptureStderr();
    BV_LOG_WARNING("still on the console %d", 1);
    // Checked after a message, because the failure shows once a line is to be written. That line
    // and the later one still reach the console.
    EXPECT_FALSE(bv::logToFileEnabled());
    BV_LOG_WARNING("later %d", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: still on the console 1\nWARNING: later 2\n");
    EXPECT_EQ(bv::debugLogFilePath(), "");
}

TEST_F(LogTest, LinesOfManyThreadsStayWhole)
{
    ScratchHome home;
    bv::setLogToFile(true);
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i)
                BV_LOG_INFO("thread %d line %d %s", t, i, "payload-payload-payload");
        });
    // The threads have to be finished before the capture is taken, or late lines would be missing
    // from it.
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<std::string> console = lines(testing::internal::GetCapturedStderr());
    const std::vector<std::string> file = lines(readFile(bv::debugLogFilePath()));

    ASSERT_EQ(console.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    // The file has one line more than the console, its banner: 1601 against 1600.
    ASSERT_EQ(file.size(), console.size() + 1);
    // The ending is 24 characters long with its leading space. A line cut or mixed with another
    // would lack it at the end or upset the count.
    for (const std::string& line : console)
        ASSERT_EQ(line.rfind(" payload-payload-payload"), line.size() - 24) << line;
    for (std::size_t i = 1; i < file.size(); ++i)
        ASSERT_EQ(file[i].rfind(" payload-payload-payload"), file[i].size() - 24) << file[i];
}

TEST_F(LogTest, ConsoleVerbosityKeepsLowEightBits)
{
    // The low byte is read back as a signed number: 255 is -1, and 256 has a low byte of 0.
    const std::pair<int, int> cases[] = {{2, 2}, {0, 0}, {127, 127}, {255, -1}, {256, 0}, {-2, -2}};
    for (const auto& [given, stored] : cases) {
        bv::setConsoleVerbosity(given);
        EXPECT_EQ(bv::consoleVerbosity(), stored) << given;
    }
}

TEST(LogDeathTest, FatalFailureWritesItsLineAndExitsWithStatus)
{
    // The call runs in a child process, so its exit does not end the test run. Status and stderr
    // text are both checked.
    EXPECT_EXIT(bv::fatalFailure("bad coefficients", 3), testing::ExitedWithCode(3),
                "FATAL failure: bad coefficients\n");
}

} // namespace
