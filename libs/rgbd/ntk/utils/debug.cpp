/*
 * Writes log lines to one shared destination and turns failures into an abort, an exit or an
 * exception. logMessage() drops lines above logLevel, then picks the file held in LogState or the
 * console. setLogFile() swaps that file under the same mutex, so the choice and the swap cannot
 * overlap.
 */
#include "debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ntk {

int logLevel = 2;
int debugLevel = 0;

namespace {

struct LogState
{
    std::mutex mutex;
    FILE* file = nullptr;
    std::string path;
};

LogState& logState()
{
    static LogState state;
    return state;
}

void writeLine(FILE* stream, const char* prefix, const char* format, va_list args)
{
    std::fputs(prefix, stream);
    std::vfprintf(stream, format, args);
    std::fputs("\n", stream);
    // Flushed line by line, so the last lines are not lost in the buffer if the process aborts
    // next.
    std::fflush(stream);
}

} // namespace

void logMessage(int level, const char* prefix, const char* format, ...)
{
    if (level > logLevel)
        return;

    LogState& state = logState();
    va_list args;
    va_start(args, format);
    state.mutex.lock();
    // The lock is held through the file write, because setLogFile() could otherwise close the file
    // in the middle of a line. The console branch needs no shared state and unlocks first.
    if (state.file) {
        writeLine(state.file, prefix, format, args);
        state.mutex.unlock();
    } else {
        state.mutex.unlock();
        writeLine(level == LogError ? stderr : stdout, prefix, format, args);
    }
    va_end(args);
}

void setLogFile(const std::string& path)
{
    LogState& state = logState();
    std::lock_guard<std::mutex> locker(state.mutex);
    if (state.file) {
        std::fclose(state.file);
        state.file = nullptr;
    }
    // Stored before the open is tried, so the path is known even when fopen() returns null.
    state.path = path;
    if (!path.empty())
        state.file = std::fopen(path.c_str(), "a");
}

std::string logFilePath()
{
    LogState& state = logState();
    std::lock_guard<std::mutex> locker(state.mutex);
    return state.path;
}

bool logFileIsOpen()
{
    LogState& state = logState();
    std::lock_guard<std::mutex> locker(state.mutex);
    return state.file != nullptr;
}

void assertFailure(const char* where, const char* message, const char* expression)
{
    std::fprintf(stderr, "ASSERT failure in %s: %s [%s]\n", where, message, expression);
    std::fflush(stderr);
    std::abort();
}

void fatalFailure(const char* message, int status)
{
    std::fprintf(stderr, "FATAL failure: %s\n", message);
    std::fflush(stderr);
    // Unlike abort(), exit() runs static destructors and atexit handlers.
    std::exit(status);
}

exception::~exception() = default;

void throwFailure(const std::string& text)
{
    throw exception(": " + text);
}

} // namespace ntk
