#pragma once

// Narrows the process's main thread to a few of the CPUs it may use, and restores the mask it had.

#include <sched.h>

namespace testaffinity {

// While it lives, the main thread of the process (where tests run, and whose mask the pools read)
// may run only on the first `count` CPUs of its mask at construction. `narrowed()` is false, and
// nothing changed, when the mask allows fewer CPUs than that or cannot be set; tests then skip.
// Build it on the main thread; threads started meanwhile inherit the narrow mask.
class ScopedCpuAffinity
{
public:
    explicit ScopedCpuAffinity(int count);
    ~ScopedCpuAffinity();

    ScopedCpuAffinity(const ScopedCpuAffinity&) = delete;
    ScopedCpuAffinity& operator=(const ScopedCpuAffinity&) = delete;

    bool narrowed() const { return m_narrowed; }

private:
    cpu_set_t m_previous;
    bool m_narrowed = false;
};

} // namespace testaffinity
