/*
 * Collects frames of several streams in a fixed number of slots until a slot holds each wanted
 * stream, then hands the set to the receiver. Non-colour frames pass through addFrame and colour
 * frames through addColorFrame; both look for a slot under the lock, fill it and end in
 * completeSlot, which decides between waiting and delivering. The slots' stream bits, compared
 * with the wanted mask, drive that decision. Real depth frames may also add placeholder depth
 * frames, whose sets go out without depth.
 */
#include "frames/session/FramePairing.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/infrared/InfraredFrameData.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace KV {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Tolerance beyond half a frame period, seconds.
constexpr double kToleranceMargin = 0.001;
// Colour faster than depth by more than this factor gets placeholder depth frames.
constexpr double kRatioThreshold = 1.2;
// Streams other than colour: a slot holding one of them is timed by its frameTime.
constexpr int32_t kNonColorBits = StreamDepth | StreamInfrared | StreamVisible |
                                  StreamMultiCameraColor;

// A missing frame, handle or payload gives NaN. Since comparisons with NaN are false, such a frame
// never joins a pending slot by time and goes to acquireSlot.
double timeOf(const std::shared_ptr<DepthFrame>& frame)
{
    return frame && frame->that() && frame->that()->payload ? frame->that()->payload->metadata.timestamp
                                                            : kNaN;
}

double timeOf(const std::shared_ptr<InfraredFrame>& frame)
{
    return frame && frame->that() && frame->that()->payload ? frame->that()->payload->metadata.timestamp
                                                            : kNaN;
}

double timeOf(const std::shared_ptr<ColorFrame>& frame)
{
    return frame && frame->that() && frame->that()->payload ? frame->that()->payload->metadata.timestamp
                                                            : kNaN;
}

// Changes the payload that the frame handle shares, so other holders of the same frame see the new
// number too. The counter is narrowed to 32 bits here.
void stampColor(const std::shared_ptr<ColorFrame>& frame, int64_t n)
{
    if (!frame || !frame->that() || !frame->that()->payload)
        return;
    ColorFrameData& payload = *frame->that()->payload;
    ImageMetadata metadata = payload.metadata;
    metadata.sampleNumber = int32_t(n);
    payload.setMetadata(metadata);
}

} // namespace

// One set in the making. The flags hold the stream bits placed so far, and 0 means the slot is
// free. Colour keeps its own time, while frameTime is that of the non-colour frame placed last.
struct FramePairing::Slot {
    SynchronizedFrameSet set;
    double colorTime = kNaN;
    double frameTime = kNaN;
    int32_t flags = 0;
    bool synthetic = false;

    void clear() { *this = Slot(); }
    // The time that orders slots by age.
    double age() const { return std::isnan(frameTime) ? colorTime : frameTime; }
};

// Neither rate argument touches the depth rate. For example, mask 9 with a first rate of 60 and a
// NaN second rate gives the streams 1 and 8 and a colour rate of 60.
FramePairingSettings FramePairingSettings::fromStreamMask(int32_t mask, double firstRate,
                                                          double secondRate,
                                                          FramePairingSettings base)
{
    base.streams.clear();
    for (int32_t bit : {StreamDepth, StreamInfrared, StreamVisible, StreamColor,
                        StreamMultiCameraColor})
        if (mask & bit)
            base.streams.push_back(bit);
    if (!std::isnan(secondRate))
        base.colorFrameRate = secondRate;
    else if (!std::isnan(firstRate))
        base.colorFrameRate = firstRate;
    return base;
}

FramePairingSettings FramePairingSettings::fromStreamMask(int32_t mask, double firstRate,
                                                          double secondRate)
{
    return fromStreamMask(mask, firstRate, secondRate, FramePairingSettings());
}

FramePairing::FramePairing() : m_tolerance(kNaN), m_slots(kSlots) {}

FramePairing::~FramePairing() = default;

void FramePairing::configure(const FramePairingSettings& settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = settings;
    // Resizing alone would keep pending sets in the surviving slots; a reconfiguration
    // clears them all below.
    m_slots.resize(settings.deepBuffering ? kDeepSlots : kSlots);
    m_ratio = 1;
    // Colour at 60 and depth at 30 give 2, while 36 over 30 is exactly at the threshold and stays
    // at 1. A NaN rate fails the comparison and also leaves 1.
    const double quotient = settings.colorFrameRate / settings.depthFrameRate;
    if (quotient > kRatioThreshold)
        m_ratio = int(std::lround(quotient));
    // Takes the higher of the two rates and skips NaN. With 30 and 60 the tolerance is 0.5 / 60 +
    // 0.001, about 9.3 ms; with 30 and 30 it is about 17.7 ms.
    double fastest = kNaN;
    for (double rate : {settings.depthFrameRate, settings.colorFrameRate})
        if (!std::isnan(rate) && (std::isnan(fastest) || rate > fastest))
            fastest = rate;
    m_tolerance = 0.5 / fastest + kToleranceMargin;
    m_wantedMask = 0;
    for (int32_t bit : settings.streams)
        m_wantedMask |= bit;
    // Before the first call the wanted mask is 0 and completeSlot delivers each frame at once, so
    // no slot is pending then.
    if (m_configured)
        for (Slot& slot : m_slots)
            slot.clear();
    m_configured = true;
}

// The settings and the sample counter stay, so numbering continues where it stood.
void FramePairing::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Slot& slot : m_slots)
        slot.clear();
}

// Stores the pointer without taking the lock, so call it before other threads start adding frames.
// The same holds for the observer below.
void FramePairing::setCallbacks(FramePairingCallbacks* receiver)
{
    m_receiver = receiver;
}

void FramePairing::setTimestampObserver(PairTimestampObserver* observer)
{
    m_observer = observer;
}

FramePairing::Slot* FramePairing::findSlot(int32_t bit, double time)
{
    const bool colorWanted = (m_wantedMask & StreamColor) != 0;
    for (Slot& slot : m_slots) {
        if (slot.flags & bit)
            continue;
        if (slot.flags & kNonColorBits) {
            if (std::fabs(slot.frameTime - time) < m_tolerance)
                return &slot;
        } else if (slot.flags == StreamColor && colorWanted &&
                   std::fabs(slot.colorTime - time) < m_tolerance) {
            return &slot;
        }
    }
    return acquireSlot();
}

// Looks only at slots with a non-colour frame, so two colour frames never share one. A colour
// frame that comes first waits in its own slot until findSlot matches it by colorTime.
FramePairing::Slot* FramePairing::findSlotForColor(double time)
{
    for (Slot& slot : m_slots)
        if (!(slot.flags & StreamColor) && (slot.flags & kNonColorBits) &&
            std::fabs(slot.frameTime - time) < m_tolerance)
            return &slot;
    return acquireSlot();
}

// Prefers a free slot and otherwise empties the one with the smallest age, so the slot it returns
// has no frames in it.
FramePairing::Slot* FramePairing::acquireSlot()
{
    if (m_slots.empty())
        return nullptr;
    for (Slot& slot : m_slots)
        if (slot.flags == 0)
            return &slot;
    Slot* oldest = &m_slots.front();
    for (Slot& slot : m_slots)
        if (slot.age() < oldest->age())
            oldest = &slot;
    dropSlot(*oldest);
    return oldest;
}

// The receiver is called with the lock held. It must not add frames, reset or configure from this
// callback, because the mutex is not recursive and the thread would block on itself.
void FramePairing::dropSlot(Slot& slot)
{
    if (m_receiver) {
        SynchronizedFrameSet set = slot.set;
        // A placeholder depth frame carries only a time, so it is removed before anyone sees the
        // set.
        if (slot.synthetic) {
            set.partial = true;
            set.depthFrame.reset();
        }
        if (slot.flags != m_wantedMask)
            set.partial = true;
        m_receiver->onDroppedPartialFrames(set);
    }
    slot.clear();
}

// Images of one set get the same number, starting at 1. Only completeSlot calls this, so dropped
// sets use up no number.
void FramePairing::stampSample(SynchronizedFrameSet& set)
{
    // Depth and infrared payloads carry no sample number; the camera images do.
    const int64_t n = m_sampleCounter.fetch_add(1);
    stampColor(set.visibleFrame, n);
    stampColor(set.colorFrame, n);
    stampColor(set.multiCameraColorFrame, n);
}

void FramePairing::completeSlot(Slot& slot, std::unique_lock<std::mutex>& lock)
{
    // A slot waits only while it holds some but not all of the wanted streams. With wanted mask 9,
    // flags 1 wait and flags 9 deliver; flags 2 share no bit with the mask, so nothing could
    // complete them and they go out at once as a partial set.
    if (slot.flags != m_wantedMask && (slot.flags == 0 || (slot.flags & m_wantedMask))) {
        lock.unlock();
        return;
    }
    SynchronizedFrameSet set = slot.set;
    if (slot.synthetic) {
        set.partial = true;
        set.depthFrame.reset();
    }
    if (slot.flags != m_wantedMask)
        set.partial = true;
    stampSample(set);
    // Being older in either time is enough for a pending slot to be given up. This runs before the
    // delivery below, so the receiver hears of these dropped sets before it gets the newer one.
    for (Slot& other : m_slots) {
        if (&other == &slot || other.flags == 0)
            continue;
        if (slot.frameTime > other.frameTime || slot.colorTime > other.colorTime)
            dropSlot(other);
    }
    // Copied out because the slot is cleared here and another thread may reuse it once the lock is
    // released.
    const bool synthetic = slot.synthetic;
    const double colorTime = slot.colorTime;
    const double frameTime = slot.frameTime;
    slot.clear();
    lock.unlock();
    // Only real pairs are reported: a placeholder's time was computed rather than measured, and a
    // NaN means that one side is absent.
    if (m_observer && !synthetic && !std::isnan(colorTime) && !std::isnan(frameTime))
        m_observer->onPairTimestamps(colorTime, frameTime);
    if (m_receiver)
        m_receiver->onPairedFrames(set);
}

// Shared path of the non-colour streams; place stores the frame in the member of the set that
// belongs to the stream.
template <typename Place>
bool FramePairing::addFrame(int32_t bit, double time, bool synthetic, Place place)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Slot* slot = findSlot(bit, time);
    if (!slot)
        return false;
    slot->flags |= bit;
    place(slot->set);
    // Each non-colour frame moves the slot's time. After depth at 1.000 and infrared at 1.010, the
    // next frame is compared with 1.010.
    slot->frameTime = time;
    // Only depth may change the mark; otherwise an infrared frame joining a placeholder's slot
    // would make it look like real depth.
    if (bit == StreamDepth)
        slot->synthetic = synthetic;
    // The lock is released on return and the slot may already belong to another thread, so it must
    // not be touched afterwards.
    completeSlot(*slot, lock);
    return true;
}

bool FramePairing::addDepthFrame(const std::shared_ptr<DepthFrame>& frame, bool synthetic)
{
    const double time = timeOf(frame);
    if (!addFrame(StreamDepth, time, synthetic,
                  [&](SynchronizedFrameSet& set) { set.depthFrame = frame; }))
        return false;
    // Placeholders follow the real frame at even steps. With depth at 30 and ratio 2, a frame at
    // 1.000 adds one at about 1.0167, where the second colour frame is expected. Passing true for
    // synthetic keeps the inner call from adding more.
    if (!synthetic && m_ratio > 1) {
        const double step = 1.0 / m_settings.depthFrameRate / m_ratio;
        for (int i = 1; i < m_ratio; ++i) {
            auto payload = std::make_shared<DepthFrameData>();
            payload->metadata.timestamp = time + i * step;
            addDepthFrame(std::make_shared<DepthFrame>(new DepthFrame::That(payload)), true);
        }
    }
    return true;
}

bool FramePairing::addInfraredFrame(const std::shared_ptr<InfraredFrame>& frame)
{
    return addFrame(StreamInfrared, timeOf(frame), false,
                    [&](SynchronizedFrameSet& set) { set.infraredFrame = frame; });
}

bool FramePairing::addVisibleFrame(const std::shared_ptr<ColorFrame>& frame)
{
    return addFrame(StreamVisible, timeOf(frame), false,
                    [&](SynchronizedFrameSet& set) { set.visibleFrame = frame; });
}

bool FramePairing::addMultiCameraColorFrame(const std::shared_ptr<ColorFrame>& frame)
{
    return addFrame(StreamMultiCameraColor, timeOf(frame), false,
                    [&](SynchronizedFrameSet& set) { set.multiCameraColorFrame = frame; });
}

bool FramePairing::addColorFrame(const std::shared_ptr<ColorFrame>& frame)
{
    // Runs before the lock is taken and before the frame is paired, so the sample number from
    // stampSample is not yet set at this point.
    if (m_settings.deliverColorEarly && m_receiver)
        m_receiver->onEarlyColorFrame(frame);
    const double time = timeOf(frame);
    std::unique_lock<std::mutex> lock(m_mutex);
    Slot* slot = findSlotForColor(time);
    if (!slot)
        return false;
    slot->flags |= StreamColor;
    slot->set.colorFrame = frame;
    // Colour does not go through addFrame because its time belongs in colorTime; writing frameTime
    // would shift the time that the other streams are matched against.
    slot->colorTime = time;
    completeSlot(*slot, lock);
    return true;
}

} // namespace KV
