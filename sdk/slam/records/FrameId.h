#pragma once

// Identifiers of the sparse SLAM records: FrameId names a frame (session id, frame index),
// FeatureRef names one feature slot of a frame. Both are plain values hashed with the Cantor
// pairing of their words in wrapping unsigned 64-bit arithmetic.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace bv {
namespace slam {

// The Cantor pairing (a + b)(a + b + 1) / 2 + b in wrapping unsigned 64-bit arithmetic (the
// product wraps, then is halved by a logical shift).
constexpr uint64_t cantorPairing(uint64_t a, uint64_t b)
{
    const uint64_t sum = a + b;
    return ((sum * (sum + 1)) >> 1) + b;
}

struct FrameId {
    static constexpr uint64_t kUnsetWord = std::numeric_limits<uint64_t>::max();

    uint64_t w0 = kUnsetWord; // session id
    uint64_t w1 = kUnsetWord; // frame index within the session

    bool isValid() const { return w0 != kUnsetWord && w1 != kUnsetWord; }
    bool operator==(const FrameId& other) const { return w0 == other.w0 && w1 == other.w1; }
    bool operator!=(const FrameId& other) const { return !(*this == other); }
    bool operator<(const FrameId& other) const
    {
        return w0 < other.w0 || (w0 == other.w0 && w1 < other.w1);
    }
};

// The hash of a FrameId before a table masks it to a bucket: the pairing of its two words.
struct FrameIdHash {
    size_t operator()(const FrameId& id) const
    {
        return static_cast<size_t>(cantorPairing(id.w0, id.w1));
    }
};

// The handle of one point or line feature slot of a frame. It resolves in its frame while the
// slot stores an equal handle; a slot that was freed and reused no longer matches old handles.
struct FeatureRef {
    static constexpr int32_t kUnsetIndex = std::numeric_limits<int32_t>::max();
    static constexpr int64_t kUnsetSlot = -1;
    // Camera index that names the frame-level camera instead of one of its camera records.
    static constexpr int32_t kFrameCamera = 17765;

    FrameId frame;                   // the frame that owns the slot
    int32_t camera = kUnsetIndex;    // camera record of the detection (kFrameCamera: the frame's)
    int32_t detection = kUnsetIndex; // keypoint or segment index in that camera's list
    int64_t slot = kUnsetSlot;       // index in the frame's point or line feature slots

    bool operator==(const FeatureRef& other) const
    {
        return frame == other.frame && camera == other.camera && detection == other.detection &&
               slot == other.slot;
    }
    bool operator!=(const FeatureRef& other) const { return !(*this == other); }
    // True when none of its words is all ones (nor an unset index): a freed slot's handle is not.
    bool isValid() const
    {
        return frame.w0 != FrameId::kUnsetWord && frame.w1 != FrameId::kUnsetWord &&
               camera != -1 && camera != kUnsetIndex && detection != -1 &&
               detection != kUnsetIndex && slot != kUnsetSlot;
    }
};

// The pairing of the frame hash with the pairing of camera and detection (each sign-extended);
// the slot index takes part in equality only.
struct FeatureRefHash {
    size_t operator()(const FeatureRef& ref) const
    {
        const uint64_t e = cantorPairing(static_cast<uint64_t>(static_cast<int64_t>(ref.camera)),
                                         static_cast<uint64_t>(static_cast<int64_t>(ref.detection)));
        const uint64_t f = cantorPairing(ref.frame.w0, ref.frame.w1) + e;
        return static_cast<size_t>(((f * (f + 1)) >> 1) + e);
    }
};

static_assert(sizeof(FrameId) == 16, "FrameId is two 64-bit words");
static_assert(sizeof(FeatureRef) == 32, "FeatureRef is a 32-byte handle");

} // namespace slam
} // namespace bv
