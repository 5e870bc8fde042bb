/*
 * Gathers per-frame latency samples into running statistics and, once they span more than a
 * second, turns them into one line of text. Each finished line clears the statistics, so windows
 * never share samples, and the sample that completes a window counts in that window only.
 */
#include "calibration/live/CreationLatency.h"

#include "base/Log.h"
#include "base/visual/VisualLogger.h"

#include <cmath>

namespace bv {

CreationLatency::CreationLatency(std::string key, Format format)
    : m_key(std::move(key)), m_format(format)
{
}

std::string CreationLatency::addSample(double timestamp, double latency)
{
    RunningStatistics& s = m_statistics;
    s.addSample(timestamp, latency);
    // The negated comparison also returns early when the difference is NaN.
    if (std::isnan(s.firstTimestamp) || !(s.lastTimestamp - s.firstTimestamp > 1.0))
        return std::string();

    const int count = int(s.count);
    const double maximum = count >= 1 ? s.maximum : 0;
    const double minimum = count >= 1 ? s.minimum : 0;
    const double span = s.lastTimestamp - s.firstTimestamp;
    // For example, 31 samples spanning 1.25 s give 24.8.
    const double fps = count >= 2 && span > 0 ? s.count / span : 0;
    std::string text = m_format == Format::Stereo
        ? formatString("[FPS = %.1f, Avg/Min/Max Lat = %.1fms / %.1fms / %.1fms]", fps,
                       s.mean * 1000, minimum * 1000, maximum * 1000)
        : formatString("[FPS: %.1f, Lat: %.1f Avg / %.1f Min / %.1f Max (ms)]", fps,
                       s.mean * 1000, minimum * 1000, maximum * 1000);
    // One slow frame is enough, as the maximum is tested, in seconds. The colour prefix is also
    // part of the returned text.
    if (count >= 1 && maximum > kRedLatency)
        text = "%RED%" + text;
    if (VisualLogger::instance().verbosity() >= 1)
        VisualLogger::instance().logValue(text, m_key, kHudWindow);
    // Resetting must come last, because s refers to the member the text was formatted from.
    s.reset();
    return text;
}

} // namespace bv
