#pragma once

// Turns the times a source gives its frames (seconds, as recorded or as the device stamps them)
// into the millisecond time stamps of the frames' info records, and says which frames cannot be
// used.
//
// Times that fit are kept as given: a frame recorded at 1.25 s is stamped 1250. A source whose
// first time does not fit in the info's 32-bit milliseconds with room to go on (Unix-epoch
// seconds, as a logging host or the sensor SDK's recorder write them, later than a few hours, or
// a time before zero) is counted from its first frame instead, which is stamped 0. A frame that has no time (NaN,
// infinite) or lies too far from the first frame cannot be stamped. The frame's name and the
// scan's recorded frames are keyed by the stamp, so a recording (Order::Increasing) does not use
// a frame whose stamp is not after the last kept frame's either (the same millisecond, or a jump
// back in time); a live sensor (Order::AsDelivered) keeps those as its device stamped them. The
// clock counts the frames it does not keep by their reason, and the source tells the user
// (`droppedSummary`).
//
// Not thread-safe: used by the one thread that delivers the source's frames.

#include <array>
#include <string>

namespace ntk {

class FrameClock
{
public:
    enum class Verdict
    {
        Kept,
        NoTime,         // not a finite number
        SameTime,       // the same millisecond as the last kept frame
        EarlierTime,    // before the last kept frame
        OutOfRange,     // too far from the first frame (or before it, for a live sensor)
    };
    static constexpr int kVerdictCount = 5;

    enum class Order
    {
        Increasing,  // each kept stamp after the one before (recordings)
        AsDelivered, // any order, repeats too (live sensors)
    };

    // The largest stamp: eight digits, as the frames' names and folders print it, so that they
    // sort in time order (over 27 hours).
    static constexpr int kLargestStampMsecs = 99999999;
    // A first time (milliseconds) above this is counted from the first frame: it leaves the
    // source a day before its stamps run out.
    static constexpr double kLargestKeptFirstMsecs = 1.0e7;

    struct Stamp
    {
        Verdict verdict = Verdict::NoTime;
        int msecs = -1; // the frame's time stamp when kept
        bool kept() const { return verdict == Verdict::Kept; }
    };

    explicit FrameClock(Order order = Order::Increasing) : m_order(order) {}

    // Judges the next frame's time (seconds) and, when it is kept, makes it the last kept one.
    Stamp stamp(double seconds);

    // A new pass over the same source (a recording played again from its start): the base stays,
    // so the frames get the stamps they had, and the first frame of the pass is judged on its own.
    void restartPass();

    // Whether the stamps count from the first frame (its time did not fit).
    bool rebased() const { return m_rebased; }
    // The time (seconds) stamps count from: 0, or the first frame's time.
    double baseSeconds() const { return m_baseSeconds; }

    int keptFrames() const { return m_kept; }
    int droppedFrames() const;
    int droppedFrames(Verdict verdict) const { return m_dropped[size_t(verdict)]; }
    // Since the last restartPass.
    int droppedInPass() const { return m_droppedInPass; }
    int framesInPass() const { return m_framesInPass; }

    // "3 frames dropped: 2 with the time of the frame before them, 1 with an earlier time", or
    // empty when none was dropped; counts since the last restartPass.
    std::string droppedSummary() const;
    // Why a frame with this verdict is dropped ("it has the time of the frame before it").
    static const char* reason(Verdict verdict);

private:
    Order m_order;
    bool m_started = false; // the base is fixed
    bool m_rebased = false;
    double m_baseSeconds = 0;
    bool m_hasLast = false; // a frame of this pass was kept
    int m_lastMsecs = 0;
    int m_kept = 0;
    std::array<int, kVerdictCount> m_dropped{};
    std::array<int, kVerdictCount> m_droppedThisPass{};
    int m_droppedInPass = 0;
    int m_framesInPass = 0;
};

} // namespace ntk
