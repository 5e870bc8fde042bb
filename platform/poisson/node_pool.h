#pragma once

// The memory account of one reconstruction: what its octree levels hold, counted against a
// limit.

#include <cstddef>

namespace minipcl {
namespace poisson {

// Counts the bytes a reconstruction holds. Every grow goes through charge(), which throws
// std::bad_alloc instead of letting a deep reconstruction exhaust the machine.
class NodePool
{
public:
    // `limitBytes` 0: half of the physical memory.
    explicit NodePool(std::size_t limitBytes = 0);

    void setLimit(std::size_t limitBytes);
    std::size_t used() const { return m_used; }
    std::size_t peak() const { return m_peak; }

    void charge(std::size_t bytes);
    void release(std::size_t bytes);

private:
    std::size_t m_limit = 0;
    std::size_t m_used = 0;
    std::size_t m_peak = 0;
};

} // namespace poisson
} // namespace minipcl
