#include "base/Log.h"

#include "base/Paths.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>

#include <unistd.h>

namespace bv {

namespace {

constexpr const char* kDebugLogFolder = "[AppDocuments]/bvr";
constexpr const char* kDebugLogPrefix = "bvdbg-";
constexpr const char* kDebugLogSuffix = ".log";
constexpr const char* kDebugLogBanner = "Starting new log. ---------------------------\n";
// Longest time stamp of a file line, in characters ("%c %Z" of UTC time).
constexpr std::size_t kMaxTimeStampLength = 100;

std::atomic<bool> g_logToFile{false};
std::atomic<std::int8_t> g_consoleVerbosity{1};
// Tags are never printed; the switch is kept so that the line layout stays in one place.
constexpr bool kPrintTags = false;

// The debug log file: opened on first need, flushed after every line.
struct DebugLogFile
{
    std::mutex mutex;
    std::FILE* file = nullptr;
    std::string path;
};

DebugLogFile& debugLogFile()
{
    static DebugLogFile instance;
    return instance;
}

// printf-style formatting cut to `maxLength` characters.
std::string formatCut(std::size_t maxLength, const char* format, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed <= 0)
        return std::string();
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(needed), maxLength);
    std::string text(length + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(length);
    return text;
}

// Writes all of `text` to a file descriptor, in one call unless the system splits it.
void writeAll(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}

std::string consoleLine(const char* level, const char* tag, const std::string& message)
{
    if (level && tag)
        return std::string(tag) + " " + level + ": " + message + "\n";
    if (level)
        return std::string(level) + ": " + message + "\n";
    if (tag)
        return std::string(tag) + " " + message + "\n";
    return message + "\n";
}

// Opens the debug log file; on failure turns the file switch off. Called with the mutex held.
void openDebugLogFile(DebugLogFile& log)
{
    std::string folder;
    try {
        folder = resolveSmartPath(kDebugLogFolder);
        createDirectoryTree(folder);
    } catch (const std::exception&) {
        g_logToFile = false;
        return;
    }
    if (folder.empty()) {
        g_logToFile = false;
        return;
    }
    const std::string path =
        folder + "/" + kDebugLogPrefix + executableFileName() + kDebugLogSuffix;
    log.file = std::fopen(path.c_str(), "a+");
    if (!log.file) {
        g_logToFile = false;
        return;
    }
    log.path = path;
    std::fputs(kDebugLogBanner, log.file);
    std::fflush(log.file);
}

void writeToDebugLogFile(const char* level, const char* tag, const std::string& message)
{
    DebugLogFile& log = debugLogFile();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (!g_logToFile)
        return;
    if (!log.file)
        openDebugLogFile(log);
    if (!log.file)
        return;

    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[kMaxTimeStampLength + 1] = {};
    if (gmtime_r(&now, &utc))
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k" // the locale's full date and time is wanted
        std::strftime(stamp, sizeof stamp, "%c %Z", &utc);
#pragma GCC diagnostic pop
    const std::string line = std::string(stamp) + " " + (tag ? tag : "") + " "
        + (level ? level : "") + ": " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), log.file);
    std::fflush(log.file);
}

} // namespace

void logMessageV(const char* level, const char* tag, const char* format, va_list args)
{
    const std::string message = formatCut(kMaxLogMessageLength, format, args);
    if (!kPrintTags)
        tag = nullptr;
    writeAll(STDERR_FILENO, consoleLine(level, tag, message));
    if (g_logToFile)
        writeToDebugLogFile(level, tag, message);
}

void logMessage(const char* level, const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logMessageV(level, tag, format, args);
    va_end(args);
}

std::string formatString(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatCut(kMaxFormattedStringLength, format, args);
    va_end(args);
    return text;
}

void fatalFailure(const char* message, int status)
{
    writeAll(STDERR_FILENO, std::string("FATAL failure: ") + (message ? message : "") + "\n");
    std::exit(status);
}

void setLogToFile(bool enabled) { g_logToFile = enabled; }

bool logToFileEnabled() { return g_logToFile; }

void setConsoleVerbosity(int verbosity)
{
    g_consoleVerbosity = static_cast<std::int8_t>(static_cast<std::uint8_t>(verbosity & 0xff));
}

std::int8_t consoleVerbosity() { return g_consoleVerbosity; }

std::string debugLogFilePath()
{
    DebugLogFile& log = debugLogFile();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.file ? log.path : std::string();
}

void closeDebugLogFile()
{
    DebugLogFile& log = debugLogFile();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.file)
        std::fclose(log.file);
    log.file = nullptr;
    log.path.clear();
}

} // namespace bv
