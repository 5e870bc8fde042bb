/*
 * Formats a log line into a fixed stack buffer and prints it on standard error with the program's
 * name and thread number in front; failure reports are built on top of that.
 */
#include "xr/ipc/XRLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace KV {

namespace {

constexpr size_t kMaxMessageBytes = 16384;

// The running program's file name without folder and extension.
std::string programName()
{
    std::string name = program_invocation_short_name ? program_invocation_short_name : "UNKNOWN";
    const size_t dot = name.rfind('.');
    // Only the last dot counts, and not a leading one: "a.b.c" becomes "a.b", while ".tool" stays
    // whole.
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

} // namespace

void xrLog(const char* format, ...)
{
    char message[kMaxMessageBytes];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 16,383 characters and a terminating null. No newline is added, so
    // callers end their own lines.
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    // One write per line, so that lines of several threads do not interleave.
    std::fprintf(stderr, "[%s (%i)] - %s", programName().c_str(), int(syscall(SYS_gettid)), message);
    std::fflush(stderr);
}

void reportSystemCallFailure(const char* function, const char* step, const std::string& text,
                             const std::string& context, bool error)
{
    xrLog("System call failure in %s [%s]: %s (context: %s)\n", function, step, text.c_str(), context.c_str());
    if (error)
        xrLog("ERROR: System call failure in %s [%s]: %s (context: %s)\nMake sure all XR/Steam processes have "
              "been killed and try again.\n",
              function, step, text.c_str(), context.c_str());
}

} // namespace KV
