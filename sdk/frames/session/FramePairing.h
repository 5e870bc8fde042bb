#pragma once

// Groups depth, infrared, visible, colour and multi-camera colour frames arriving on separate
// stream threads into synchronized sets: a frame joins the first pending slot whose time lies
// within the tolerance (half a frame period of the faster stream plus 1 ms). Completing a set
// gives up every older pending slot; a frame that finds no free slot gives up the oldest one.
// When colour runs at a multiple of the depth rate, placeholder depth frames fill the gaps so
// every colour frame gets a set (delivered partial, without depth).
//
// Adds may come from several threads at once; one lock guards the slots. Paired sets and pair
// timestamps are delivered on the adding thread without the lock, dropped sets with it held.

#include "frames/session/SynchronizedFrameSet.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace KV {

struct FramePairingSettings {
    // Stream bits to pair; their OR is the wanted mask.
    std::vector<int32_t> streams;
    // Every colour frame also goes to the early-colour callback on arrival.
    bool deliverColorEarly = true;
    double depthFrameRate = 30.0; // frames per second
    double colorFrameRate = 30.0; // frames per second
    // 20 slots instead of 5.
    bool deepBuffering = false;

    // Streams from the bits 1, 2, 4, 8, 16 set in the mask (ascending); the colour rate becomes
    // the second rate when it is a number, else the first when that is one.
    // The other members are taken from base.
    static FramePairingSettings fromStreamMask(int32_t mask, double firstRate, double secondRate,
                                               FramePairingSettings base);
    static FramePairingSettings fromStreamMask(int32_t mask, double firstRate, double secondRate);
};

class FramePairing {
public:
    static constexpr int kSlots = 5;
    static constexpr int kDeepSlots = 20;

    FramePairing();
    ~FramePairing();
    FramePairing(const FramePairing&) = delete;
    FramePairing& operator=(const FramePairing&) = delete;

    // Takes the lock, so it may run while stream threads add frames. Reconfiguring clears
    // the pending slots without delivering them.
    void configure(const FramePairingSettings& settings);
    // Clears every slot without delivering anything.
    void reset();
    // Neither is owned; both must outlive the pairing (null: results are dropped).
    void setCallbacks(FramePairingCallbacks* receiver);
    void setTimestampObserver(PairTimestampObserver* observer);

    // Each returns true when the frame was placed in a slot. Times are the frames' recorded
    // timestamps in seconds.
    bool addDepthFrame(const std::shared_ptr<DepthFrame>& frame, bool synthetic = false);
    bool addInfraredFrame(const std::shared_ptr<InfraredFrame>& frame);
    bool addVisibleFrame(const std::shared_ptr<ColorFrame>& frame);
    bool addColorFrame(const std::shared_ptr<ColorFrame>& frame);
    bool addMultiCameraColorFrame(const std::shared_ptr<ColorFrame>& frame);

    int ratio() const { return m_ratio; }
    double tolerance() const { return m_tolerance; }
    int32_t wantedMask() const { return m_wantedMask; }

private:
    struct Slot;

    template <typename Place>
    bool addFrame(int32_t bit, double time, bool synthetic, Place place);
    Slot* findSlot(int32_t bit, double time);
    Slot* findSlotForColor(double time);
    Slot* acquireSlot();
    // Completes the slot when its set is done; releases the lock in every case.
    void completeSlot(Slot& slot, std::unique_lock<std::mutex>& lock);
    void dropSlot(Slot& slot);
    void stampSample(SynchronizedFrameSet& set);

    FramePairingCallbacks* m_receiver = nullptr;
    PairTimestampObserver* m_observer = nullptr;
    FramePairingSettings m_settings;
    int m_ratio = 1;
    double m_tolerance;
    std::vector<Slot> m_slots;
    std::mutex m_mutex;
    int32_t m_wantedMask = 0;
    bool m_configured = false;
    std::atomic<int64_t> m_sampleCounter{1};
};

} // namespace KV
