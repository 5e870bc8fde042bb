#pragma once

// Records what reaches the visual logger (values shown on the head-up display) for one test, at
// the verbosity it asks for; the previous sink and verbosity come back when it goes.

#include "base/visual/VisualLogger.h"

#include <mutex>
#include <string>
#include <vector>

namespace xrenginetest {

struct HudLine {
    std::string value, key, window;
};

class HudRecorder : public bv::VisualLogSink
{
public:
    explicit HudRecorder(int verbosity)
        : m_previousSink(bv::VisualLogger::instance().sink()),
          m_previousVerbosity(bv::VisualLogger::instance().verbosity())
    {
        bv::VisualLogger::instance().setSink(this);
        bv::VisualLogger::instance().setVerbosity(verbosity);
    }
    ~HudRecorder() override
    {
        bv::VisualLogger::instance().setSink(m_previousSink);
        bv::VisualLogger::instance().setVerbosity(m_previousVerbosity);
    }
    void logValue(const std::string& value, const std::string& key,
                  const std::string& window) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({value, key, window});
    }
    std::vector<HudLine> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    bv::VisualLogSink* m_previousSink;
    int m_previousVerbosity;
    mutable std::mutex m_mutex;
    std::vector<HudLine> m_lines;
};

// The keys of the lines in order, and the last value shown under a key (empty when none).
inline std::vector<std::string> hudKeys(const std::vector<HudLine>& lines)
{
    std::vector<std::string> keys;
    for (const HudLine& line : lines)
        keys.push_back(line.key);
    return keys;
}

inline std::string hudValue(const std::vector<HudLine>& lines, const std::string& key)
{
    std::string value;
    for (const HudLine& line : lines)
        if (line.key == key)
            value = line.value;
    return value;
}

} // namespace xrenginetest
