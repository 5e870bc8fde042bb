#include "base/progress/ProgressReporter.h"

#include <cmath>
#include <limits>

namespace bv {

namespace {
std::mutex& installedReporterLock()
{
    static std::mutex lock;
    return lock;
}
std::shared_ptr<ProgressReporter>& installedReporter()
{
    static std::shared_ptr<ProgressReporter> reporter;
    return reporter;
}
} // namespace

ProgressReporter::ProgressReporter(std::string kind, std::shared_ptr<ProgressReporter> parent)
    : m_kind(std::move(kind)), m_parent(std::move(parent))
{
}

void ProgressReporter::setSink(Sink sink)
{
    std::lock_guard<std::mutex> guard(m_sinkLock);
    m_sink = std::move(sink);
}

void ProgressReporter::report(const std::string& source, float fraction)
{
    if (!(fraction > 0.0f))
        fraction = 0.0f;
    else if (fraction > 1.0f)
        fraction = 1.0f;
    for (ProgressReporter* reporter = this; reporter; reporter = reporter->m_parent.get())
        if (reporter->deliver(source, fraction))
            return;
}

bool ProgressReporter::deliver(const std::string& source, float fraction)
{
    Sink sink;
    {
        std::lock_guard<std::mutex> guard(m_sinkLock);
        sink = m_sink;
    }
    if (!sink)
        return false;
    sink(source, fraction);
    return true;
}

bool ProgressReporter::isCancelled() const
{
    for (const ProgressReporter* reporter = this; reporter; reporter = reporter->m_parent.get())
        if (reporter->m_cancelled.load())
            return true;
    return false;
}

std::shared_ptr<ProgressReporter> ProgressReporter::current()
{
    std::lock_guard<std::mutex> guard(installedReporterLock());
    return installedReporter();
}

std::shared_ptr<ProgressReporter> ProgressReporter::install(std::shared_ptr<ProgressReporter> reporter)
{
    std::lock_guard<std::mutex> guard(installedReporterLock());
    std::swap(installedReporter(), reporter);
    return reporter;
}

ProgressTicker::ProgressTicker(const char* source, uint64_t total, uint64_t step)
    : m_source(source), m_reporter(ProgressReporter::current()), m_total(total),
      m_step(step > 0 ? step : 1), m_next(m_reporter ? m_step : std::numeric_limits<uint64_t>::max())
{
    if (m_reporter)
        m_reporter->report(m_source, 0.0f);
}

bool ProgressTicker::slowTick()
{
    m_next = m_done + m_step;
    if (m_reporter->isCancelled())
        return false;
    m_reporter->report(m_source, m_total > 0 ? float(double(m_done) / double(m_total)) : 1.0f);
    return true;
}

void ProgressTicker::finish()
{
    if (m_reporter)
        m_reporter->report(m_source, 1.0f);
}

} // namespace bv
