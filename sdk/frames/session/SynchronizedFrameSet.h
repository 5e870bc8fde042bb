#pragma once

// Frames of separate camera streams captured at the same moment, as one record, and the
// receiver of the sets a frame pairing makes.

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/InfraredFrame.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace KV {

// Bits naming the members of a set (a set's flag word and a pairing's wanted mask use them).
enum FrameStreamBit : int32_t {
    StreamDepth = 1,
    StreamInfrared = 2,
    StreamVisible = 4,
    StreamColor = 8,
    StreamMultiCameraColor = 16,
};

struct SynchronizedFrameSet {
    std::shared_ptr<DepthFrame> depthFrame;
    std::shared_ptr<InfraredFrame> infraredFrame;
    std::shared_ptr<ColorFrame> visibleFrame;
    std::shared_ptr<ColorFrame> colorFrame;
    // The multi-camera colour frame, its current camera's image.
    std::shared_ptr<ColorFrame> multiCameraColorFrame;
    // Some wanted stream is missing.
    bool partial = false;

    void clear();
    bool hasAnyFrame() const;
    void swap(SynchronizedFrameSet& other);
    // OR of the stream bits of the members that are set.
    int32_t streamMask() const;
};

// Where a frame pairing hands its results. The dropped-set call is made with the pairing's
// lock held and must not call back into the pairing.
class FramePairingCallbacks {
public:
    virtual ~FramePairingCallbacks() = default;
    virtual void onPairedFrames(const SynchronizedFrameSet& set) = 0;
    virtual void onDroppedPartialFrames(const SynchronizedFrameSet& set) = 0;
    virtual void onEarlyColorFrame(const std::shared_ptr<ColorFrame>& colorFrame) = 0;
};

// Callbacks as three callables; the paired-set one must be set, an empty other one does
// nothing.
class FramePairingCallbackHolder : public FramePairingCallbacks {
public:
    using SetCallback = std::function<void(const SynchronizedFrameSet&)>;
    using ColorCallback = std::function<void(const std::shared_ptr<ColorFrame>&)>;

    FramePairingCallbackHolder(SetCallback paired, SetCallback dropped, ColorCallback early)
        : m_paired(std::move(paired)), m_dropped(std::move(dropped)), m_early(std::move(early))
    {
    }
    void onPairedFrames(const SynchronizedFrameSet& set) override { m_paired(set); }
    void onDroppedPartialFrames(const SynchronizedFrameSet& set) override
    {
        if (m_dropped)
            m_dropped(set);
    }
    void onEarlyColorFrame(const std::shared_ptr<ColorFrame>& frame) override
    {
        if (m_early)
            m_early(frame);
    }

private:
    SetCallback m_paired;
    SetCallback m_dropped;
    ColorCallback m_early;
};

// Told the colour and other-stream times of every real colour pair.
class PairTimestampObserver {
public:
    virtual ~PairTimestampObserver() = default;
    virtual void onPairTimestamps(double colorTime, double frameTime) = 0;
};

} // namespace KV
