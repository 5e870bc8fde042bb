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
    if (pages <= 0 || pageSize <= 0)
        return std::size_t(4) << 30;
    return std::size_t(pages) * std::size_t(pageSize) / 2;
}

// Bytes of one node slot (value and state) and of the block table entry.
constexpr std::size_t kSlotBytes = sizeof(float) + sizeof(std::uint8_t);
constexpr std::size_t kBlockOverhead = 64;

} // namespace

NodePool::NodePool(std::size_t limitBytes) { setLimit(limitBytes); }

void NodePool::setLimit(std::size_t limitBytes) { m_limit = limitBytes ? limitBytes : halfThePhysicalMemory(); }

void NodePool::charge(std::size_t bytes)
{
    if (m_used + bytes > m_limit)
        throw std::bad_alloc();
    m_used += bytes;
    if (m_used > m_peak)
        m_peak = m_used;
}

void NodePool::release(std::size_t bytes) { m_used = bytes > m_used ? 0 : m_used - bytes; }

LevelGrid::LevelGrid(int depth, NodePool& pool) : m_depth(depth), m_resolution(1 << depth), m_pool(pool) {}

LevelGrid::~LevelGrid() { m_pool.release(m_blockKeys.size() * (kBlockNodes * kSlotBytes + kBlockOverhead)); }

int LevelGrid::slot(int i, int j, int k) const
{
    if (!inside(i, j, k))
        return -1;
    const auto found = m_blocks.find(key(i >> kBlockBits, j >> kBlockBits, k >> kBlockBits));
    if (found == m_blocks.end())
        return -1;
    const int local = ((i & (kBlockSide - 1)) << (2 * kBlockBits)) | ((j & (kBlockSide - 1)) << kBlockBits) |
                      (k & (kBlockSide - 1));
    return found->second * kBlockNodes + local;
}

int LevelGrid::addNode(int i, int j, int k)
{
    const std::uint64_t blockKey = key(i >> kBlockBits, j >> kBlockBits, k >> kBlockBits);
    auto found = m_blocks.find(blockKey);
    if (found == m_blocks.end()) {
        m_pool.charge(kBlockNodes * kSlotBytes + kBlockOverhead);
        found = m_blocks.emplace(blockKey, static_cast<int>(m_blockKeys.size())).first;
        m_blockKeys.push_back(blockKey);
        value.resize(value.size() + kBlockNodes, 0.f);
        state.resize(state.size() + kBlockNodes, Empty);
    }
    const int local = ((i & (kBlockSide - 1)) << (2 * kBlockBits)) | ((j & (kBlockSide - 1)) << kBlockBits) |
                      (k & (kBlockSide - 1));
    return found->second * kBlockNodes + local;
}

void LevelGrid::coordinates(int s, int& i, int& j, int& k) const
{
    const std::uint64_t blockKey = m_blockKeys[s / kBlockNodes];
    const int local = s % kBlockNodes;
    const int bi = int(blockKey >> 42), bj = int((blockKey >> 21) & 0x1fffff), bk = int(blockKey & 0x1fffff);
    i = (bi << kBlockBits) | (local >> (2 * kBlockBits));
    j = (bj << kBlockBits) | ((local >> kBlockBits) & (kBlockSide - 1));
    k = (bk << kBlockBits) | (local & (kBlockSide - 1));
}

} // namespace poisson
} // namespace minipcl
