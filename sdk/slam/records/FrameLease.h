#pragma once

// The frames of the sparse World are recycled: they come from the World's Frame pool (a
// bv::ObjectPool found through its bv::PoolRegistry, made with one ready frame and growing on
// demand) and are handed out through a lease. When the last holder of the lease lets go, the
// frame is reset (Frame::reset, on that holder's thread) and the pooled pointer is dropped, which
// puts the frame back on the pool's free stack once nothing else holds it. The storage of its
// vectors survives, so a warm pool does not rebuild a frame's large arrays for every sample.
// Leases may be released on any thread and after the pool itself has gone.

#include "base/pools/PoolRegistry.h"
#include "slam/records/Frame.h"

#include <memory>

namespace bv {
namespace slam {

// A lease over a pooled frame: a shared pointer to the same frame that resets it when its last
// copy goes, then drops `pooled`. Empty for an empty pointer.
std::shared_ptr<Frame> leaseFrame(std::shared_ptr<Frame> pooled);
// Acquires a frame from the registry's Frame pool (the most recently returned one first) and
// leases it. Call on the thread that owns the registry.
std::shared_ptr<Frame> acquireLeasedFrame(PoolRegistry& pools);

} // namespace slam
} // namespace bv
