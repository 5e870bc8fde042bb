#pragma once

// The frame pairing a capture source holds: which streams make a set complete, the rates, and
// how the source's messages are offered to it by kind. Sets come back through
// FramePairingCallbacks on the offering thread. Offers may come from several threads at once.

#include "frames/session/CaptureMessage.h"
#include "frames/session/FramePairing.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace KV {

class FrameSynchronizer {
public:
    struct Configuration {
        // Stream bits that make a set complete; their OR is the required mask.
        std::vector<int32_t> streamKinds;
        // Further-colour frames also go to the early-colour callback as they arrive.
        bool earlyColor = true;
        double frameRate = 30.0; // frames per second
        double colorRate = 30.0; // frames per second of the further-colour stream
        // 20 pairing slots instead of 5.
        bool largePool = false;
        // Carried for the live source; the pairing does not read them.
        int32_t depthResolution = -1;
        int32_t infraredResolution = -1;
        int32_t infraredCameraMode = -1;
        int32_t visibleResolution = -1;
    };

    FrameSynchronizer();
    ~FrameSynchronizer();
    FrameSynchronizer(const FrameSynchronizer&) = delete;
    FrameSynchronizer& operator=(const FrameSynchronizer&) = delete;

    // Neither is owned (null: results or times are dropped).
    void setCallbacks(FramePairingCallbacks* callbacks);
    void setClockSink(PairTimestampObserver* sink);

    // The kinds in the order depth, infrared, visible, multi-camera, further colour.
    void configureStreams(bool depth, bool infrared, bool visible, bool multiCamera,
                          bool furtherColor, bool earlyColor);
    // The kinds from the mask bits 1, 2, 4, 8, 16 in that order.
    void configureStreamMask(int32_t mask, bool earlyColor);
    // Changes take effect at the next start.
    Configuration& configuration() { return m_configuration; }
    int32_t requiredMask() const;

    // Hands the configuration to the pairing (clearing what its slots hold) and starts taking
    // frames.
    void start();
    // Clears every slot without delivering anything; offers are refused until the next start.
    void stop();

    // A sample message by its kind (6 further colour, 8 depth, 9 infrared, 10 visible) or a
    // sensor frame message; anything else, or any offer while stopped, is not taken.
    bool offerMessage(const CaptureMessage& message);
    // By frame kind: 2 infrared, 3 depth, 4 to 8 visible.
    bool offerFrameMessage(const SensorFrameSet& frames);

private:
    FramePairing m_pairing;
    Configuration m_configuration;
    std::atomic<bool> m_running{false};
};

} // namespace KV
