#pragma once

// Progress and cancellation of long library work (mesh files, exports, reconstruction passes).
//
// A ProgressReporter has a kind (a short label of what it follows, such as "mesh"), an optional
// sink that receives (source, fraction) reports and a cancel flag. A reporter made with a parent
// is cancelled when its parent is, and hands its reports to the parent's sink when it has none
// of its own. One reporter may be installed process-wide; code that does long work asks for it
// with ProgressReporter::current() and carries on silently when none is installed. Reports and
// cancellation may come from any thread; the sink runs on the reporting thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace bv {

class ProgressReporter
{
public:
    // source: which step reports (for instance "writePly"); fraction: 0 to 1.
    using Sink = std::function<void(const std::string& source, float fraction)>;

    explicit ProgressReporter(std::string kind, std::shared_ptr<ProgressReporter> parent = nullptr);
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    const std::string& kind() const { return m_kind; }

    void setSink(Sink sink);
    // Hands the fraction, clamped to [0, 1] (NaN as 0), to this reporter's sink or, without one,
    // to the nearest parent's.
    void report(const std::string& source, float fraction);

    void cancel() { m_cancelled.store(true); }
    // True when this reporter or any of its parents was cancelled.
    bool isCancelled() const;

    // The process-wide reporter, or null when none is installed.
    static std::shared_ptr<ProgressReporter> current();
    // Installs reporter (null removes it) and returns the previous one.
    static std::shared_ptr<ProgressReporter> install(std::shared_ptr<ProgressReporter> reporter);

private:
    bool deliver(const std::string& source, float fraction);

    const std::string m_kind;
    const std::shared_ptr<ProgressReporter> m_parent;
    std::atomic<bool> m_cancelled{false};
    std::mutex m_sinkLock;
    Sink m_sink;
};

// Installs a reporter for the lifetime of the guard and puts the previous one back after it.
class ScopedProgressReporter
{
public:
    explicit ScopedProgressReporter(std::shared_ptr<ProgressReporter> reporter)
        : m_previous(ProgressReporter::install(std::move(reporter)))
    {
    }
    ~ScopedProgressReporter() { ProgressReporter::install(std::move(m_previous)); }
    ScopedProgressReporter(const ScopedProgressReporter&) = delete;
    ScopedProgressReporter& operator=(const ScopedProgressReporter&) = delete;

private:
    std::shared_ptr<ProgressReporter> m_previous;
};

// Reports a loop over `total` items to the current reporter every `step` items and tells the
// loop when it was cancelled. Without an installed reporter it costs one counter compare a call.
class ProgressTicker
{
public:
    ProgressTicker(const char* source, uint64_t total, uint64_t step = 1 << 16);
    // Call once per item; false when the work was cancelled and should stop.
    bool tick()
    {
        if (++m_done < m_next)
            return true;
        return slowTick();
    }
    // Reports the end of the loop (fraction 1).
    void finish();

private:
    bool slowTick();

    const char* m_source;
    std::shared_ptr<ProgressReporter> m_reporter;
    uint64_t m_total;
    uint64_t m_step;
    uint64_t m_done = 0;
    uint64_t m_next;
};

} // namespace bv
