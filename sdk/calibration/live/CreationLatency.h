#pragma once

// Frame-creation latency on the debug head-up display: the creators add one sample per frame;
// about once a second (when the samples span more than a second) a line with the frame rate and
// the mean, minimum and maximum latency of the frames since the previous line goes to the visual
// logger, in red when a frame took longer than 10 ms.

#include "base/profiling/RunningStatistics.h"

#include <string>

namespace bv {

class CreationLatency
{
public:
    enum class Format { Visible, Stereo };

    // key: "visibleFrameCreation" or "stereoFrameCreation".
    CreationLatency(std::string key, Format format);

    // Adds the latency (seconds) of a frame finished at `timestamp` (seconds of the SDK clock).
    // Returns the line when this sample completed a window (logged only when the visual logger's
    // verbosity is at least 1), else an empty text.
    std::string addSample(double timestamp, double latency);

    const RunningStatistics& statistics() const { return m_statistics; }

    // The window of the head-up display.
    static constexpr const char* kHudWindow = "PontraEngine HUD";
    // Latencies above this many seconds colour the line red.
    static constexpr double kRedLatency = 0.01;

private:
    std::string m_key;
    Format m_format;
    RunningStatistics m_statistics;
};

} // namespace bv
