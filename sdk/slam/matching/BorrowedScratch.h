#pragma once

// A scratch object for one call, borrowed from the World's scratch pools (emptied, its room kept,
// and returned when the borrower goes) or, for a World without pools, made for the call alone.

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"

#include <memory>

namespace bv {
namespace slam {

template <typename T>
class BorrowedScratch
{
public:
    // pools: the World's scratchPools; null gives a local object.
    explicit BorrowedScratch(PoolRegistry* pools)
    {
        if (pools)
            m_pooled = pools->acquire<T>();
        else
            m_local = std::make_unique<T>();
    }
    T& get() { return m_pooled ? *m_pooled : *m_local; }

private:
    PooledHandle<T> m_pooled;
    std::unique_ptr<T> m_local;
};

} // namespace slam
} // namespace bv
