#pragma once

// The library's log: one variadic call that writes a line to the process's error stream and, when
// switched on, appends it with a UTC time stamp to the debug log file
// "[AppDocuments]/bvr/bvdbg-<executable file name>.log". Also the printf-style string formatter
// and the fatal-exit routine used across the library.
//
// Log calls may come from any thread. Each line reaches the error stream in one write call, so
// lines of different threads never interleave within a line (their order is open).

#include <cstdarg>
#include <cstdint>
#include <string>

namespace bv {

// Level texts of log lines.
inline constexpr const char* kLogError = "ERROR";
inline constexpr const char* kLogWarning = "WARNING";
inline constexpr const char* kLogInfo = "INFO";

// The log level of the whole run. Callers guard each message with it: ERROR lines are written
// when it is at least 0, WARNING lines at least 1, INFO lines at least 2. Use the BV_LOG_* macros.
inline constexpr std::int8_t kLogLevel = 2;

// Longest formatted message of one log line, in characters; longer messages are cut.
inline constexpr std::size_t kMaxLogMessageLength = 32767;
// Longest result of formatString, in characters; longer results are cut.
inline constexpr std::size_t kMaxFormattedStringLength = 32766;

// Writes one line: "<level>: <message>\n", or the message alone when level is null. The tag is
// accepted for callers that pass one but is not printed. When the file switch is on, the line
// also goes to the debug log file as "<UTC time> <tag> <level>: <message>\n", opening the file
// first if needed; a file that cannot be opened switches file output off again.
void logMessage(const char* level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void logMessageV(const char* level, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// printf-style formatting into a string of at most kMaxFormattedStringLength characters.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "FATAL failure: <message>\n" to the error stream and ends the process with `status`.
[[noreturn]] void fatalFailure(const char* message, int status);

// The file switch (off at start). Switching it off stops file writes but keeps the file open.
void setLogToFile(bool enabled);
bool logToFileEnabled();

// Console verbosity: components print extra diagnostics when it is above 1. Stores the low 8 bits
// of `verbosity` as a signed value. 1 at start.
void setConsoleVerbosity(int verbosity);
std::int8_t consoleVerbosity();

// Path of the open debug log file, or empty while none is open.
std::string debugLogFilePath();

// Closes the debug log file; the next line logged with the file switch on opens it again (with
// a new banner). For tests that point the documents folder elsewhere.
void closeDebugLogFile();

} // namespace bv

#define BV_LOG_ERROR(...)                                                                          \
    do {                                                                                           \
        if (::bv::kLogLevel >= 0)                                                                  \
            ::bv::logMessage(::bv::kLogError, nullptr, __VA_ARGS__);                               \
    } while (0)
#define BV_LOG_WARNING(...)                                                                        \
    do {                                                                                           \
        if (::bv::kLogLevel >= 1)                                                                  \
            ::bv::logMessage(::bv::kLogWarning, nullptr, __VA_ARGS__);                             \
    } while (0)
#define BV_LOG_INFO(...)                                                                           \
    do {                                                                                           \
        if (::bv::kLogLevel >= 2)                                                                  \
            ::bv::logMessage(::bv::kLogInfo, nullptr, __VA_ARGS__);                                \
    } while (0)
