#pragma once

// The capture session's colour-frame hooks: a visible-frame hook and a multi-camera hook, each
// run under a hidden OpenGL context of its own. Sources call them around the early delivery of
// a colour frame (phase 1 before, 2 after) and for the visible frame of a synchronized set
// (phase 0). Until hooks are set (the engine's frame preprocessing does that) every call does
// nothing; a context that cannot be made leaves its hook absent.
//
// Calls come from a source's dispatcher or player threads; setting hooks and calling them are
// serialised by the holder's mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class ColorFrameData;

namespace bv {
class MultiCameraColorFrame;
}

namespace kvegl {
class HiddenGLContext;
}

namespace KV {

enum ColorFrameHookPhase : int32_t {
    ColorFrameHookSynchronizedSet = 0,
    ColorFrameHookBeforeEarly = 1,
    ColorFrameHookAfterEarly = 2,
};

class ColorFrameHook {
public:
    virtual ~ColorFrameHook() = default;
    virtual void call(ColorFrameData& frame, int32_t phase) = 0;
};

// What the live stereo-visible sensor tells the multi-camera hook when the hooks are rebuilt:
// whether visible frames are gamma corrected, and the black level of its calibration with the
// gain that stretches the codes above it back to the full range.
struct StereoParameters {
    bool gammaCorrection = false;
    int32_t blackLevel = 0;      // 10-bit codes
    float blackLevelGain = 1.0f; // 1023 / (1023 - black level)
};

class MultiCameraColorFrameHook {
public:
    virtual ~MultiCameraColorFrameHook() = default;
    virtual void call(bv::MultiCameraColorFrame& frame, int32_t phase) = 0;
    // Called with the hook's context current; hooks that do not use the values ignore them.
    virtual void setStereoParameters(const StereoParameters&) {}
};

class ColorFrameHookHolder {
public:
    // Each factory runs with its hook's context current; it may return null.
    using VisibleFactory = std::function<std::unique_ptr<ColorFrameHook>()>;
    using MultiCameraFactory = std::function<std::unique_ptr<MultiCameraColorFrameHook>()>;

    // The contexts are made when hooks are first set.
    ColorFrameHookHolder();
    // Releases each hook under its own context, then the context.
    ~ColorFrameHookHolder();
    ColorFrameHookHolder(const ColorFrameHookHolder&) = delete;
    ColorFrameHookHolder& operator=(const ColorFrameHookHolder&) = delete;

    // Builds both hooks (replacing the previous ones), each with its context current, and puts
    // the calling thread's context back. A hook whose context cannot be made stays absent.
    // True when the visible-frame hook exists.
    bool setHooks(const VisibleFactory& visible, const MultiCameraFactory& multiCamera);
    // With keep-current, a hook's context is made current once on the calling thread and left
    // current; otherwise each call restores the thread's previous context.
    void setKeepCurrent(bool keep);
    // Forgets that the hooks' contexts were made current (keep-current mode), so the next call of
    // each hook makes its context current again: for a thread whose binding someone else changed.
    void forgetCurrentContexts();

    bool hasVisibleHook() const;
    bool hasMultiCameraHook() const;

    void callVisible(ColorFrameData& frame, int32_t phase);
    void callMultiCamera(bv::MultiCameraColorFrame& frame, int32_t phase);
    // Hands the values to the multi-camera hook under its context; false without that hook.
    bool setMultiCameraStereoParameters(const StereoParameters& parameters);

private:
    struct Slot;
    template <typename Hook, typename Frame>
    void call(Slot& slot, Hook* hook, Frame& frame, int32_t phase);

    mutable std::mutex m_mutex;
    bool m_keepCurrent = false;
    std::unique_ptr<Slot> m_visibleSlot;
    std::unique_ptr<Slot> m_multiCameraSlot;
    std::unique_ptr<ColorFrameHook> m_visible;
    std::unique_ptr<MultiCameraColorFrameHook> m_multiCamera;
};

} // namespace KV
