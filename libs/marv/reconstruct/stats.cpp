/*
 * Keeps the latest frame rate and its observers behind one mutex and passes each new rate on to
 * them.
 */
#include "stats.h"

#include <vector>

namespace marv {

Stats* Stats::instance()
{
    static Stats stats;
    return &stats;
}

void Stats::setKinfuRate(float framesPerSecond)
{
    // The observers are copied so that they run unlocked: std::mutex is not recursive, and one
    // calling kinfuRate under the lock could deadlock.
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kinfuRate = framesPerSecond;
        for (const auto& entry : m_observers)
            observers.push_back(entry.second);
    }
    for (const Observer& observer : observers)
        observer(framesPerSecond);
}

float Stats::kinfuRate() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_kinfuRate;
}

int Stats::addKinfuRateObserver(Observer observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids count up from 0 and are not reused after a removal.
    const int id = m_nextObserverId++;
    m_observers.emplace(id, std::move(observer));
    return id;
}

void Stats::removeKinfuRateObserver(int id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.erase(id);
}

} // namespace marv
