#include "driver/DriverLog.h"

#include "driver/Context.h"
#include "kvtest/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A scratch XDG data folder for the lifetime of the object.
class ScratchData
{
public:
    ScratchData()
    {
        const char* base = std::getenv("MARAVEL_TEST_TMP");
        fs::path root = base && *base ? base : fs::temp_directory_path();
        fs::create_directories(root);
        std::string pattern = (root / "kclog-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a scratch folder");
        m_path = pattern;
        const char* old = std::getenv("XDG_DATA_HOME");
        if (old)
            m_saved = old;
        m_had = old != nullptr;
        setenv("XDG_DATA_HOME", m_path.c_str(), 1);
    }
    ~ScratchData()
    {
        if (m_had)
            setenv("XDG_DATA_HOME", m_saved.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::string m_saved;
    bool m_had = false;
};

std::string format(std::uint32_t errCode, const char* func, int lineNo, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

std::string format(std::uint32_t errCode, const char* func, int lineNo, const char* fmt, ...)
{
    char line[kLoggLineSize];
    va_list args;
    va_start(args, fmt);
    LOGG_formatLine(line, sizeof line, LOG_INFO_E, errCode, LOGG_MODULE_HOST, "", func, lineNo,
                    1700000000u, 123999u, fmt, args);
    va_end(args);
    return line;
}

TEST(DriverLog, GoldenColumnsWithAFixedClock)
{
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(format(0, "INUG_init", 42, "init host library\n"),
              "HOST INFO    2023-11-14 22:13:20.123                          :42   "
              "INUG_init                                init host library\n");
    // A message longer than the line is cut, and the line stays terminated.
    const std::string longText(2000, 'x');
    const std::string cut = format(0, "f", 1, "%s", longText.c_str());
    EXPECT_EQ(cut.size(), kLoggLineSize - 1);
}

TEST(DriverLog, NonZeroCodeAppendsItsStatusOnTheSameLine)
{
    kvtest::LogCapture log; // installs the chip status names
    const std::string line = format(0x01090002, "INUG_read", 7, "svcID [%d] is out of range [%d]\n", 12, 10);
    const std::string tail = "INUG_read                                svcID [12] is out of range [10] "
                             "[0x1090002, HOST, SERVICE, INVALID_ARGS]\n";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(DriverLog, LevelFilterAndCallbackLevels)
{
    kvtest::LogCapture log;
    LOGG_setLevel(LOG_INFO_E);
    LOGG_PRINT(LOG_DEBUG_E, 0, "dropped %d\n", 1);
    LOGG_PRINT(LOG_INFO_E, 0, "written %d\n", 2);
    LOGG_PRINT(LOG_ERROR_E, 0, "error %d\n", 3);
    LOGG_PRINT(7, 0, "odd level\n");
    LOGG_setLevel(LOG_DEBUG_E);
    LOGG_PRINT(LOG_DEBUG_E, 0, "debug %d\n", 4);

    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("INFO    "), std::string::npos);
    EXPECT_NE(lines[0].find("written 2"), std::string::npos);
    EXPECT_EQ(lines[0].back(), '2') << "the callback gets the line without its line feed";
    EXPECT_NE(lines[1].find("ERROR"), std::string::npos);
    EXPECT_NE(lines[2].find("DEBUG"), std::string::npos);
    EXPECT_EQ(log.levels(), (std::vector<int>{2, 0, 3}));
}

TEST(DriverLog, OutsideTextIsNeverAFormat)
{
    kvtest::LogCapture log;
    const char* serial = "%s%n%s%n";
    LOGG_PRINT(LOG_INFO_E, 0, "serial %s\n", serial);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("serial %s%n%s%n"), std::string::npos);
}

TEST(DriverLog, ForwardsShortLinesToTheChipLogger)
{
    kvtest::LogCapture log;
    struct Target
    {
        std::vector<std::string> lines;
    } target;
    LOGG_setForwardTarget(
        [](void* t, const char* line, std::uint32_t length) {
            static_cast<Target*>(t)->lines.emplace_back(line, length);
            return true;
        },
        &target);
    LOGG_PRINT(LOG_INFO_E, 0, "short\n");
    const std::string longText(300, 'y');
    LOGG_PRINT(LOG_INFO_E, 0, "%s\n", longText.c_str());
    LOGG_setForwardMode(0);
    LOGG_PRINT(LOG_INFO_E, 0, "not forwarded\n");
    LOGG_setForwardMode(1);
    LOGG_clearForwardTarget();
    LOGG_PRINT(LOG_INFO_E, 0, "no target\n");
    ASSERT_EQ(target.lines.size(), 1u);
    EXPECT_EQ(target.lines[0].substr(target.lines[0].size() - 5), "short");
}

TEST(DriverLog, CallbackMeansNoFile)
{
    ScratchData data;
    kvtest::LogCapture log;
    LOGG_setFileOutput(true);
    LOGG_PRINT(LOG_ERROR_E, 0, "to the callback\n");
    EXPECT_EQ(log.count("to the callback"), 1);
    EXPECT_FALSE(fs::exists(fs::path(data.path()) / "Borvane"));
}

TEST(DriverLog, RotatesFiveFiles)
{
    ScratchData data;
    const std::string folder = data.path() + "/Borvane";
    std::string path;
    std::FILE* file = LOGG_openLogFileIn(folder, &path);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(fs::path(path).filename(), "kclog_0.log");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    for (int n = 1; n <= 2; ++n)
        std::ofstream(folder + "/kclog_" + std::to_string(n) + ".log") << "old " << n;
    file = LOGG_openLogFileIn(folder, &path);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(fs::path(path).filename(), "kclog_3.log");

    std::ofstream(folder + "/kclog_4.log") << "old 4";
    // Make kclog_2 the oldest of the five.
    const auto now = fs::file_time_type::clock::now();
    for (int n = 0; n < 5; ++n)
        fs::last_write_time(folder + "/kclog_" + std::to_string(n) + ".log",
                            now - std::chrono::hours(n == 2 ? 10 : 1));
    file = LOGG_openLogFileIn(folder, &path);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(fs::path(path).filename(), "kclog_2.log");
    EXPECT_EQ(fs::file_size(path), 0u) << "the reused file is emptied";
    EXPECT_EQ(fs::file_size(folder + "/kclog_1.log"), 5u);
}

TEST(DriverLog, ConcurrentLinesNeverInterleaveInTheFile)
{
    ScratchData data;
    // The log file goes into this scratch folder, not one an earlier test opened.
    LOGG_closeLogFile();
    KCContextHandle* handle = KCContext_create();
    KCContext_makeCurrent(handle);
    LOGG_setConsoleOutput(false);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    KCContextHandle* shared = KCContext_copyCurrent();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, shared] {
            KCContext_makeCurrent(new KCContextHandle{shared->context});
            const std::string body(100, char('a' + t));
            for (int i = 0; i < kLines; ++i)
                LOGG_PRINT(LOG_INFO_E, 0, "T%d %s %d\n", t, body.c_str(), i);
            KCContext_makeCurrent(nullptr);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    KCContext_releaseHandle(shared);

    std::ifstream in(data.path() + "/Borvane/kclog_0.log");
    ASSERT_TRUE(in.good());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        const auto at = line.find(" T");
        ASSERT_NE(at, std::string::npos) << line;
        const char letter = char('a' + (line[at + 2] - '0'));
        EXPECT_EQ(line.substr(at + 4, 100), std::string(100, letter)) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
    KCContext_makeCurrent(nullptr);
    LOGG_closeLogFile();
}

} // namespace
