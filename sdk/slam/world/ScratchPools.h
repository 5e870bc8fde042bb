#pragma once

// Borrowing pooled scratch objects from the World's scratchPools: one pool per element type (bit
// lists, match candidate lists, sets of point FeatureRefs, ...), made on the first request. A
// borrowed object comes back to its pool when its last shared handle goes; it keeps its contents
// and capacity (a borrower that wants an empty one clears it, or borrows a PooledHandle through
// PoolRegistry::acquire, which empties it on release). A handle may be dropped on any thread and
// after the World is gone; the lookup itself must run on the thread that owns the World.

#include "slam/world/World.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"

#include <memory>
#include <stdexcept>

namespace bv {
namespace slam {

// A borrowed scratch object: the shared handle and the same object for direct use.
template <typename T>
struct ScratchObject {
    std::shared_ptr<T> handle;
    T* object = nullptr;
};

// Borrows the most recently returned object of type T from the World's pools, or a new one.
template <typename T>
ScratchObject<T> acquireScratch(World& world)
{
    if (!world.scratchPools)
        throw std::logic_error("acquireScratch: the World has no scratch pools");
    std::shared_ptr<T> handle = world.scratchPools->poolFor<T>()->acquire();
    T* object = handle.get();
    return {std::move(handle), object};
}

} // namespace slam
} // namespace bv
