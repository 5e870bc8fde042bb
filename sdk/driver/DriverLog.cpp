#include "driver/DriverLog.h"

#include "base/Paths.h"
#include "driver/Context.h"
#include "driver/OsLayer.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

namespace {

struct LogState
{
    std::mutex mutex;
    std::atomic<int> level{LOG_INFO_E};
    std::atomic<bool> initialised{false};
    std::atomic<bool> consoleOutput{true};
    std::atomic<bool> fileOutput{true};
    std::atomic<int> forwardMode{1};
    LOGG_forwardFnT forward = nullptr; // guarded by mutex
    void* forwardTarget = nullptr;     // guarded by mutex
    KCLogCallbackRecord* callback = nullptr; // guarded by mutex
};

LogState* logState()
{
    return bv::driver::moduleRecord<LogState>(bv::driver::kSlotDriverLog);
}

std::atomic<LOGG_statusFormatterT> g_statusFormatter{nullptr};

// The log file is one per process; its opening is attempted once.
struct LogFile
{
    std::mutex mutex;
    bool attempted = false;
    std::FILE* file = nullptr;
};

LogFile& logFile()
{
    static LogFile file;
    return file;
}

const char* const kFilePattern = "kclog_%d.log";

void consoleWrite(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void writeToFile(const char* line)
{
    LogFile& lf = logFile();
    std::lock_guard<std::mutex> lock(lf.mutex);
    if (!lf.attempted) {
        lf.attempted = true;
        std::string path;
        const std::string folder = LOGG_logFolder();
        if (!folder.empty())
            lf.file = LOGG_openLogFileIn(folder, &path);
        consoleWrite(lf.file ? "Log file:\n" : "Could not open log file:\n");
        consoleWrite((path + "\n").c_str());
    }
    if (lf.file) {
        std::fputs(line, lf.file);
        std::fflush(lf.file);
    }
}

} // namespace

const char* LOGG_levelName(int level)
{
    static const char* const names[] = {"ERROR", "WARN", "INFO", "DEBUG"};
    return level >= 0 && level <= 3 ? names[level] : "INVALID";
}

const char* LOGG_moduleName(int module)
{
    static const char* const names[] = {"INVALID", "HOST", "GP", "CEVA", "IAF", "PSOC"};
    return module >= 0 && module <= 5 ? names[module] : "INVALID";
}

void LOGG_setStatusFormatter(LOGG_statusFormatterT formatter)
{
    g_statusFormatter.store(formatter);
}

std::size_t LOGG_formatLine(char* line, std::size_t size, int level, std::uint32_t errCode,
                            int module, const char* srcName, const char* funcName, int lineNo,
                            std::uint32_t sec, std::uint32_t usec, const char* format, va_list args)
{
    if (!line || size == 0)
        return 0;
    line[0] = '\0';
    const std::time_t seconds = static_cast<std::time_t>(sec);
    std::tm local{};
    localtime_r(&seconds, &local);
    char when[32];
    if (std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0)
        when[0] = '\0';
    int used = std::snprintf(line, size, "%-4s %-7s %s.%03u %25s:%-4d %-40s ",
                             LOGG_moduleName(module), LOGG_levelName(level), when, usec / 1000,
                             srcName ? srcName : "", lineNo, funcName ? funcName : "");
    std::size_t length = used < 0 ? 0 : std::min<std::size_t>(std::size_t(used), size - 1);
    if (format && length < size - 1) {
        used = std::vsnprintf(line + length, size - length, format, args);
        if (used > 0)
            length = std::min<std::size_t>(length + std::size_t(used), size - 1);
    }
    if (errCode != 0 && length < size - 1) {
        // The status goes on the same line as the message.
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        LOGG_statusFormatterT formatter = g_statusFormatter.load();
        if (formatter) {
            const int added = formatter(errCode, line + length, size - length);
            if (added > 0)
                length = std::min<std::size_t>(length + std::size_t(added), size - 1);
        } else {
            used = std::snprintf(line + length, size - length, " [0x%X]", errCode);
            if (used > 0)
                length = std::min<std::size_t>(length + std::size_t(used), size - 1);
        }
        if (length < size - 1) {
            line[length++] = '\n';
            line[length] = '\0';
        }
    }
    return length;
}

void LOGG_outputStrLog(int level, std::uint32_t errCode, int module, const char* srcName,
                       const char* funcName, int lineNo, const char* format, ...)
{
    LogState* state = logState();
    if (level > state->level.load())
        return;
    std::uint32_t sec = 0;
    std::uint32_t usec = 0;
    OS_LYRG_getUsecTime(&sec, &usec);
    char line[kLoggLineSize];
    va_list args;
    va_start(args, format);
    std::size_t length = LOGG_formatLine(line, sizeof line, level, errCode, module, srcName,
                                         funcName, lineNo, sec, usec, format, args);
    va_end(args);

    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->callback && state->callback->callback) {
        char trimmed[kLoggLineSize];
        std::memcpy(trimmed, line, length + 1);
        if (length > 0 && trimmed[length - 1] == '\n')
            trimmed[length - 1] = '\0';
        const int reported = level >= 1 && level <= 3 ? level : 0;
        state->callback->callback(reported, trimmed, state->callback);
    } else {
        char terminated[kLoggLineSize + 1];
        std::memcpy(terminated, line, length + 1);
        if (length == 0 || terminated[length - 1] != '\n') {
            terminated[length] = '\n';
            terminated[length + 1] = '\0';
        }
        if (state->fileOutput.load())
            writeToFile(terminated);
        if (state->consoleOutput.load())
            consoleWrite(terminated);
    }
    if (state->forwardMode.load() == 1 && state->forward && length > 0 &&
        length - 1 <= kLoggForwardMax) {
        char forwarded[kLoggForwardMax + 1];
        std::memcpy(forwarded, line, length - 1);
        forwarded[length - 1] = '\0';
        state->forward(state->forwardTarget, forwarded, std::uint32_t(length - 1));
    }
}

void KCLog_setCallback(void (*callback)(int, const char*, KCLogCallbackRecord*), void* userData)
{
    bv::driver::Context* context = KCContext_current();
    const void* key = &KCContext_slotKeys[bv::driver::kSlotLogCallback];
    LogState* state = logState();
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!callback) {
        state->callback = nullptr;
        KCContext_setSlot(context, key, nullptr, nullptr);
        return;
    }
    auto* record = new KCLogCallbackRecord{callback, userData};
    state->callback = record;
    KCContext_setSlot(context, key, record,
                      [](void* value) { delete static_cast<KCLogCallbackRecord*>(value); });
}

void LOGG_init()
{
    LogState* state = logState();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->initialised = true;
    state->callback = static_cast<KCLogCallbackRecord*>(KCContext_getSlot(
        KCContext_current(), &KCContext_slotKeys[bv::driver::kSlotLogCallback]));
}

void LOGG_closeLogFile()
{
    LogFile& lf = logFile();
    std::lock_guard<std::mutex> lock(lf.mutex);
    if (lf.file)
        std::fclose(lf.file);
    lf.file = nullptr;
    lf.attempted = false;
}

void LOGG_setLevel(int level)
{
    logState()->level = level;
}

void LOGG_setConsoleOutput(bool enabled)
{
    logState()->consoleOutput = enabled;
}

void LOGG_setFileOutput(bool enabled)
{
    logState()->fileOutput = enabled;
}

void LOGG_setForwardMode(int mode)
{
    logState()->forwardMode = mode;
}

int LOGG_getForwardMode()
{
    return logState()->forwardMode.load();
}

void LOGG_setForwardTarget(LOGG_forwardFnT forward, void* target)
{
    LogState* state = logState();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->forward = forward;
    state->forwardTarget = target;
}

void LOGG_clearForwardTarget()
{
    LOGG_setForwardTarget(nullptr, nullptr);
}

std::string LOGG_logFolder()
{
    std::string base;
    try {
        base = bv::knownFolderPath(bv::KnownFolder::LocalApplicationData);
    } catch (...) {
        return {};
    }
    return base.empty() ? std::string() : base + "/Borvane";
}

std::FILE* LOGG_openLogFileIn(const std::string& folder, std::string* path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        ::chmod(folder.c_str(), 0700);
    }
    int found = 0;
    int oldest = 0;
    fs::file_time_type oldestTime = fs::file_time_type::max();
    for (int n = 0; n < kLoggFileCount; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, kFilePattern, n);
        const fs::path candidate = fs::path(folder) / name;
        if (!fs::is_regular_file(candidate, ec))
            continue;
        ++found;
        const fs::file_time_type written = fs::last_write_time(candidate, ec);
        if (!ec && written < oldestTime) {
            oldestTime = written;
            oldest = n;
        }
    }
    const int chosen = found < kLoggFileCount ? found : oldest;
    char name[32];
    std::snprintf(name, sizeof name, kFilePattern, chosen);
    const std::string chosenPath = (fs::path(folder) / name).string();
    if (path)
        *path = chosenPath;
    return std::fopen(chosenPath.c_str(), "w");
}
