/*
 * Each line is built in full before the process-wide lock is taken, then goes to the installed
 * sink or, when there is none, to standard error. The printf-style form only makes the text and
 * hands it to the plain form. Replacing the sink takes the same lock, so a swap waits until the
 * line being written is out.
 */
#include "uplink/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace uplink {

namespace {

std::mutex& logMutex()
{
    static std::mutex mutex;
    return mutex;
}

UplinkLogSink& logSink()
{
    static UplinkLogSink sink;
    return sink;
}

} // namespace

const char* uplinkLogPrefix(int level)
{
    switch (level) {
    case UplinkLogLevel_Trace: return "UPLINK: TRACE   : ";
    case UplinkLogLevel_Debug: return "UPLINK: DEBUG   : ";
    case UplinkLogLevel_Info: return "UPLINK: INFO    : ";
    case UplinkLogLevel_Warning: return "UPLINK: WARNING : ";
    default: return "UPLINK: ERROR   : ";
    }
}

void uplinkLog(int level, const std::string& text)
{
    std::string line = uplinkLogPrefix(level);
    line += text;
    line += '\n';
    // The sink runs with this lock held and the mutex is not recursive, so a sink must neither log
    // nor replace the sink.
    std::lock_guard<std::mutex> lock(logMutex());
    if (logSink()) {
        logSink()(level, line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

void uplinkLogf(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    // Formatting takes two passes, one to measure and one to write, and a va_list cannot be reused
    // after the first, so the measuring pass gets a copy.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(size_t(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), size_t(length));
    }
    va_end(args);
    uplinkLog(level, text);
}

UplinkLogSink setUplinkLogSink(UplinkLogSink sink)
{
    std::lock_guard<std::mutex> lock(logMutex());
    UplinkLogSink previous = std::move(logSink());
    logSink() = std::move(sink);
    return previous;
}

} // namespace uplink
