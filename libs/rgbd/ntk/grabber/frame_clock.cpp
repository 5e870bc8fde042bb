/*
 * Turns frame times in seconds into integer millisecond stamps and counts the frames it rejects.
 * The first finite time fixes the base for the clock's whole life; later times are measured from
 * it and, for recordings, compared with the last kept stamp. Rejections are counted both in total
 * and per pass, and restartPass clears only the pass side.
 */
#include "frame_clock.h"

#include <cmath>

namespace ntk {

namespace {

constexpr double kMsecsPerSecond = 1000.0;

} // namespace

FrameClock::Stamp FrameClock::stamp(double seconds)
{
    Stamp result;
    ++m_framesInPass;
    if (!std::isfinite(seconds)) {
        result.verdict = Verdict::NoTime;
    } else {
        if (!m_started) {
            const double firstMsecs = seconds * kMsecsPerSecond;
            // A first time of 1700000000.5 s is far above the limit, so it becomes the base and
            // gets stamp 0; a frame at 1700000000.75 s then gets 250.
            m_rebased = !(firstMsecs >= 0.0 && firstMsecs <= kLargestKeptFirstMsecs);
            m_baseSeconds = m_rebased ? seconds : 0.0;
            m_started = true;
        }
        // Truncated toward zero, as the milliseconds of a time that fits always were.
        const double msecs = std::trunc((seconds - m_baseSeconds) * kMsecsPerSecond);
        // Checked while still a double, because converting a value outside the range of int is
        // undefined; the casts below rely on it.
        if (!(msecs >= -double(kLargestStampMsecs) && msecs <= double(kLargestStampMsecs)))
            result.verdict = Verdict::OutOfRange;
        else if (m_order == Order::Increasing && m_hasLast && int(msecs) == m_lastMsecs)
            result.verdict = Verdict::SameTime;
        else if (m_order == Order::Increasing && m_hasLast && int(msecs) < m_lastMsecs)
            result.verdict = Verdict::EarlierTime;
        else {
            result.verdict = Verdict::Kept;
            result.msecs = int(msecs);
        }
    }
    if (result.kept()) {
        m_hasLast = true;
        m_lastMsecs = result.msecs;
        ++m_kept;
    } else {
        ++m_dropped[size_t(result.verdict)];
        ++m_droppedThisPass[size_t(result.verdict)];
        ++m_droppedInPass;
    }
    return result;
}

void FrameClock::restartPass()
{
    // Lets the replayed first frame, whose stamp is lower than the last one kept, pass the order
    // check.
    m_hasLast = false;
    m_droppedThisPass.fill(0);
    m_droppedInPass = 0;
    m_framesInPass = 0;
}

int FrameClock::droppedFrames() const
{
    int total = 0;
    for (int count : m_dropped)
        total += count;
    return total;
}

const char* FrameClock::reason(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Kept:
        return "kept";
    case Verdict::NoTime:
        return "without a usable time";
    case Verdict::SameTime:
        return "with the same time as the frame before";
    case Verdict::EarlierTime:
        return "with a time before the frame before";
    case Verdict::OutOfRange:
        return "too far in time from the first frame";
    }
    return "";
}

std::string FrameClock::droppedSummary() const
{
    if (m_droppedInPass == 0)
        return std::string();
    std::string text = std::to_string(m_droppedInPass) + " of " + std::to_string(m_framesInPass)
                       + (m_framesInPass == 1 ? " frame dropped: " : " frames dropped: ");
    bool first = true;
    // Starts at 1 to skip Kept, which must stay the first enumerator.
    for (int v = 1; v < kVerdictCount; ++v) {
        const int count = m_droppedThisPass[size_t(v)];
        if (count == 0)
            continue;
        if (!first)
            text += ", ";
        text += std::to_string(count) + " " + reason(Verdict(v));
        first = false;
    }
    return text;
}

} // namespace ntk
