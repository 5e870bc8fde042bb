#pragma once

// The tracking back end's record of tracking transitions: one time-stamped entry for the first
// processed frame and for every frame whose tracked flag differs from the frame before it. The
// frame path appends; statistics readers take a copy of the entries.
//
// Threads: append and entries may be called from any thread; one lock serialises them.

#include "base/threads/CriticalSection.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

class TrackingTransitionLog
{
public:
    // The kinds of transition the tracking back end records.
    static constexpr int32_t kTracked = 1; // the tracker's tracked flag found set
    static constexpr int32_t kLost = 2;    // found clear

    struct Entry {
        double time = 0.0; // seconds, the frame's timestamp
        int32_t kind = 0;  // kTracked or kLost
    };

    // A new empty log behind a shared handle (the back end and its readers share it).
    static std::shared_ptr<TrackingTransitionLog> create();

    TrackingTransitionLog() = default;
    TrackingTransitionLog(const TrackingTransitionLog&) = delete;
    TrackingTransitionLog& operator=(const TrackingTransitionLog&) = delete;

    void append(double time, int32_t kind);
    // A copy of the entries in the order they were appended.
    std::vector<Entry> entries() const;
    size_t size() const;

private:
    mutable CriticalSection m_lock;
    std::vector<Entry> m_entries;
};

} // namespace bv
