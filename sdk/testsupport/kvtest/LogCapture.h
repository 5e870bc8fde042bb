#pragma once

// Runs a test on a fresh driver context of its own and collects the driver log's lines through a
// registered log callback (so nothing reaches the log file or the console).

#include "driver/Context.h"
#include "driver/DriverLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace kvtest {

class LogCapture
{
public:
    // Makes a new context current on the calling thread and registers the callback in it.
    LogCapture();
    // Clears the thread's context; the context goes when no thread or handle holds it.
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    std::vector<int> levels() const;
    // Number of captured lines that contain `text`.
    int count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    void clear();
    // A handle to the context the capture runs in (for threads that must work in it).
    KCContextHandle* copyContext() const;

private:
    static void onLine(int level, const char* line, KCLogCallbackRecord* record);

    std::shared_ptr<bv::driver::Context> m_context;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<int> m_levels;
};

} // namespace kvtest
