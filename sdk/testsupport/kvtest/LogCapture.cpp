/*
 * Gathers log lines and their levels in two parallel vectors, where equal indexes belong to one
 * call. The callback appends and the accessors copy or scan under one mutex, so other threads may
 * log while a test reads.
 */
#include "kvtest/LogCapture.h"

#include "driver/chip/ChipStatus.h"

namespace kvtest {

LogCapture::LogCapture()
{
    KCContextHandle* handle = KCContext_create();
    m_context = handle->context;
    KCContext_makeCurrent(handle);
    ERRG_installLogFormatter();
    // Registered only once the new context is current, because the callback belongs to that
    // context; the destructor removes it before letting the context go.
    KCLog_setCallback(&LogCapture::onLine, this);
    LOGG_setLevel(LOG_DEBUG_E);
}

LogCapture::~LogCapture()
{
    KCLog_setCallback(nullptr, nullptr);
    KCContext_makeCurrent(nullptr);
}

void LogCapture::onLine(int level, const char* line, KCLogCallbackRecord* record)
{
    auto* self = static_cast<LogCapture*>(record->userData);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_lines.emplace_back(line);
    self->m_levels.push_back(level);
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<int> LogCapture::levels() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_levels;
}

// Counts lines, not occurrences: a line containing the text twice adds one.
int LogCapture::count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::string& line : m_lines)
        n += line.find(text) != std::string::npos;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
    m_levels.clear();
}

// The new handle shares ownership, so the context can outlive this capture.
KCContextHandle* LogCapture::copyContext() const
{
    return new KCContextHandle{m_context};
}

} // namespace kvtest
