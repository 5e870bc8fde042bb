#pragma once

// The object that the map's keyframes, their features and the live frame refer to: listeners of
// feature changes and of frames. The World holds one; each frame that takes it keeps a shared
// handle (Frame::context).

#include "slam/records/FrameId.h"

#include <functional>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

struct FrameContext {
    using Listener = std::function<void(const FeatureRef&)>;
    // Called with the FrameId of a frame that takes the context or leaves the map.
    using FrameListener = std::function<void(const FrameId&)>;

    std::vector<Listener> listenersA;
    std::vector<Listener> listenersB;
    std::vector<FrameListener> listenersC; // the frame listeners
    std::weak_ptr<FrameContext> self;
};

} // namespace slam
} // namespace bv
