#pragma once

#include <KV/Export.h>

#include <memory>

namespace KV {

// The folder of this run's profiling files: "<Documents>/Borvane/profiling-<local start time as
// %Y-%m-%d_%H-%M-%S>-<executable file name>", created on the first call. When another process
// already made a folder of that name (two runs started in the same second), this run gets its
// own by appending "-2", "-3", ... to the name; a folder of another run is never emptied.
// The text stays valid for the life of the process. Throws std::filesystem::filesystem_error when
// the folder cannot be created; the next call tries again.
KV_EXPORT const char* createdProfilingFolder();

// A text file in the profiling folder. Every printf() is written through and flushed at once,
// so the file is complete even if the program stops abruptly.
class KV_EXPORT ProfilingFileLogger
{
public:
    // Creates (or truncates) "<profiling folder>/<name>" and writes `header` into it as it is.
    // A name that is empty or holds a path separator, or a file that cannot be opened, leaves
    // the logger closed: it writes nothing (a warning is logged). Throws like
    // createdProfilingFolder() when the folder cannot be created.
    ProfilingFileLogger(const char* name, const char* header);
    ~ProfilingFileLogger();
    ProfilingFileLogger(const ProfilingFileLogger&) = delete;
    ProfilingFileLogger& operator=(const ProfilingFileLogger&) = delete;

    // Appends printf-style formatted text and flushes it.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool isOpen() const;

private:
    struct Record;
    std::unique_ptr<Record> m_record;
};

// A timer kept for source compatibility; it measures nothing: every query returns 0.
class KV_EXPORT TimeCountDoNotUseDirectly
{
public:
    TimeCountDoNotUseDirectly(const char* name, int level, double threshold);
    ~TimeCountDoNotUseDirectly();
    TimeCountDoNotUseDirectly(const TimeCountDoNotUseDirectly&) = delete;
    TimeCountDoNotUseDirectly& operator=(const TimeCountDoNotUseDirectly&) = delete;

    double stop(const char* text);
    double elapsedMsecs(const char* text);
    double elapsedMsecsNoPrint();

private:
    std::unique_ptr<char> m_placeholder;
};

} // namespace KV
