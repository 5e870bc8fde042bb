#pragma once

// marv::Stats: the application's statistics that the user interface shows (for now the
// reconstruction frame rate), reachable from the threads that measure them.

#include <functional>
#include <map>
#include <mutex>

namespace marv {

class Stats
{
public:
    using Observer = std::function<void(float)>;

    // The process-wide object, created on first use.
    static Stats* instance();

    // Stores the reconstruction frame rate (frames per second) and tells every observer, on the
    // calling thread, outside the object's lock.
    void setKinfuRate(float framesPerSecond);
    float kinfuRate() const;

    // Observers of the frame rate (the user interface turns them into its property kinfuRate).
    // Returns an id for removeKinfuRateObserver.
    int addKinfuRateObserver(Observer observer);
    void removeKinfuRateObserver(int id);

private:
    Stats() = default;

    mutable std::mutex m_mutex;
    float m_kinfuRate = 0.0f;
    std::map<int, Observer> m_observers;
    int m_nextObserverId = 0;
};

} // namespace marv
