#include "slam/records/Frame.h"
#include "slam/records/FrameContext.h"

namespace bv {
namespace slam {

void Frame::notifyContextListeners() const
{
    // A copy of the handle keeps the context alive should a listener replace the frame's.
    const std::shared_ptr<FrameContext> held = context;
    if (!held)
        return;
    // By index: a listener may append to the list.
    for (size_t i = 0; i < held->listenersC.size(); ++i)
        held->listenersC[i](id);
}

} // namespace slam
} // namespace bv
