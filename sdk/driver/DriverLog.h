#pragma once

// The driver log. Every part of the sensor driver logs through LOGG_outputStrLog, which builds a
// fixed-column line
//   "<module> <level> <local date time>.<ms> <source file>:<line> <function> <message>"
// ("%-4s %-7s %s.%03u %25s:%-4d %-40s "), drops it when its level is above the current one, and
// hands it to the registered log callback, or else to the log file "kclog_<n>.log" (five files
// rotate in "<XDG data folder>/Borvane") and to standard output. A line may also be forwarded to
// the chip logger.
//
// The state lives in a slot of the current driver context; the log file is one per process. Any
// thread may log: each call formats into its own buffer and the sinks run under the log's mutex,
// so lines never interleave. Texts from outside (serials, model names, chip lines) must enter only
// as arguments of "%s", never as the format.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

enum LOGG_levelE : int
{
    LOG_ERROR_E = 0,
    LOG_WARN_E = 1,
    LOG_INFO_E = 2,
    LOG_DEBUG_E = 3,
};

// Module column: 0 "INVALID", 1 "HOST", 2 "GP", 3 "CEVA", 4 "IAF", 5 "PSOC". Host code logs as HOST.
enum LOGG_moduleE : int
{
    LOGG_MODULE_HOST = 1,
};

// Longest line, with its terminating zero.
inline constexpr std::size_t kLoggLineSize = 512;
// Longest line handed to the chip logger (without its line feed).
inline constexpr std::size_t kLoggForwardMax = 256;
// Number of rotating log files.
inline constexpr int kLoggFileCount = 5;

void LOGG_outputStrLog(int level, std::uint32_t errCode, int module, const char* srcName,
                       const char* funcName, int line, const char* format, ...)
    __attribute__((format(printf, 7, 8)));

// Host-side logging with the calling function's name and line.
#define LOGG_PRINT(level, errCode, ...)                                                            \
    LOGG_outputStrLog((level), (errCode), LOGG_MODULE_HOST, "", __func__, __LINE__, __VA_ARGS__)

// Builds one line into `line` (`size` bytes) with the given wall-clock time; returns its length.
// The status of a non-zero `errCode` is appended through the installed status formatter.
std::size_t LOGG_formatLine(char* line, std::size_t size, int level, std::uint32_t errCode,
                            int module, const char* srcName, const char* funcName, int lineNo,
                            std::uint32_t sec, std::uint32_t usec, const char* format, va_list args)
    __attribute__((format(printf, 11, 0)));

const char* LOGG_levelName(int level);
const char* LOGG_moduleName(int module);

// Writes " [0x<status>, <processor>, <module>, <error>]" for a status into `text` (at most `size`
// bytes with the zero); returns the characters written. Installed by the chip layer, which owns
// the status names; without one the log appends " [0x<status>]".
using LOGG_statusFormatterT = int (*)(std::uint32_t status, char* text, std::size_t size);
void LOGG_setStatusFormatter(LOGG_statusFormatterT formatter);

// Hands a line (`length` characters, zero-terminated) to the chip logger; false when it could not
// be queued.
using LOGG_forwardFnT = bool (*)(void* target, const char* line, std::uint32_t length);

// A registered receiver of every line instead of the file and console (fixed slot 25 of the
// driver context). The level passed is 1, 2 or 3 as logged, anything else 0; the line has no
// trailing line feed.
struct KCLogCallbackRecord
{
    void (*callback)(int level, const char* line, KCLogCallbackRecord* record) = nullptr;
    void* userData = nullptr;
};

// Registers (or, with a null callback, removes) the log callback of the current context.
void KCLog_setCallback(void (*callback)(int, const char*, KCLogCallbackRecord*), void* userData);

// Creates the log's state, marks it initialised and looks up the registered callback.
void LOGG_init();
void LOGG_setLevel(int level);
void LOGG_setConsoleOutput(bool enabled);
void LOGG_setFileOutput(bool enabled);
void LOGG_setForwardMode(int mode);
int LOGG_getForwardMode();
void LOGG_setForwardTarget(LOGG_forwardFnT forward, void* target);
void LOGG_clearForwardTarget();

// Opens the next rotating log file in `folder` (created with mode 0700 when missing): kclog_0 when
// none exists, kclog_<count> while fewer than five exist, else the oldest one, emptied. Null when
// it cannot be opened; `path` receives the chosen path either way.
std::FILE* LOGG_openLogFileIn(const std::string& folder, std::string* path);
// The folder of the log files: the XDG data folder + "/Borvane" (empty when unknown).
std::string LOGG_logFolder();
// Closes the process's log file; the next line written to a file opens the next rotating one in
// the folder of that moment.
void LOGG_closeLogFile();
