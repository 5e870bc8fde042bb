#pragma once

// The toolkit's lowest layer: one process-wide log with four levels, the toolkit's exception and
// the assertion and fatal-failure reporters.

#include <exception>
#include <string>

namespace ntk {

// Highest level that is written: a line of level L is written when L <= logLevel. Default 2 (INFO).
extern int logLevel;
// Diagnostic depth asked for with "--debug" (0 to 3); switches on extra diagnostics. Default 0.
extern int debugLevel;

// Log levels and the prefix each level is written with.
enum LogLevel { LogError = 0, LogWarning = 1, LogInfo = 2, LogVerbose = 3 };

// Writes prefix + formatted text + "\n". The line goes to the open log file, or, when none is
// open, to the console (level 0 to standard error, the others to standard output), never both.
// Text that comes from outside (paths, serials, exception texts) must be passed as an argument of
// a "%s" format, never as the format itself.
void logMessage(int level, const char* prefix, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Closes the current log file, remembers `path` and opens it for appending. An empty path means
// no file: logging returns to the console. A file that cannot be opened also leaves the console.
void setLogFile(const std::string& path);
// The path last given to setLogFile, whether or not it could be opened.
std::string logFilePath();
// True while lines go to a log file (the last setLogFile opened its path).
bool logFileIsOpen();

// Writes "ASSERT failure in <where>: <message> [<expression>]" to standard error and aborts.
[[noreturn]] void assertFailure(const char* where, const char* message, const char* expression);
// Writes "FATAL failure: <message>" to standard error and exits with `status`.
[[noreturn]] void fatalFailure(const char* message, int status);

// The toolkit's exception: one message text. Failures raised by the toolkit carry ": " followed
// by the failure text.
class exception : public std::exception
{
public:
    explicit exception(std::string message) : m_message(std::move(message)) {}
    ~exception() override;
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Raises ntk::exception with ": " + text.
[[noreturn]] void throwFailure(const std::string& text);

} // namespace ntk

#define ntk_log_error(...) ::ntk::logMessage(::ntk::LogError, "ERROR: ", __VA_ARGS__)
#define ntk_log_warning(...) ::ntk::logMessage(::ntk::LogWarning, "WARNING: ", __VA_ARGS__)
#define ntk_log_info(...) ::ntk::logMessage(::ntk::LogInfo, "INFO: ", __VA_ARGS__)
#define ntk_log_verbose(...) ::ntk::logMessage(::ntk::LogVerbose, "VERBOSE: ", __VA_ARGS__)

// Checks a condition that must hold; on failure reports it and aborts the process.
#define ntk_assert(expression, message)                                                            \
    do {                                                                                           \
        if (!(expression))                                                                         \
            ::ntk::assertFailure("", message, #expression);                                        \
    } while (0)

// Raises ntk::exception(": " + text).
#define ntk_throw_exception(text) ::ntk::throwFailure(text)
