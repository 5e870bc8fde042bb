/*
 * Tallies bytes against a limit; no memory is allocated or freed here.
 */
#include "node_pool.h"

#include <unistd.h>

#include <new>

namespace minipcl {
namespace poisson {

namespace {

std::size_t halfThePhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it has no value; the 4 GiB fallback is not halved.
    if (pages <= 0 || pageSize <= 0)
        return std::size_t(4) << 30;
    return std::size_t(pages) * std::size_t(pageSize) / 2;
}

} // namespace

NodePool::NodePool(std::size_t limitBytes) { setLimit(limitBytes); }

void NodePool::setLimit(std::size_t limitBytes) { m_limit = limitBytes ? limitBytes : halfThePhysicalMemory(); }

void NodePool::charge(std::size_t bytes)
{
    // Tested before the count moves, so a refused charge needs no release().
    if (m_used + bytes > m_limit)
        throw std::bad_alloc();
    m_used += bytes;
    if (m_used > m_peak)
        m_peak = m_used;
}

// Stops at 0, since the unsigned count would otherwise wrap.
void NodePool::release(std::size_t bytes) { m_used = bytes > m_used ? 0 : m_used - bytes; }

} // namespace poisson
} // namespace minipcl
