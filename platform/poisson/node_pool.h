#pragma once

// Node storage of one reconstruction: every depth of the octree keeps its nodes in blocks of
// 8 × 8 × 8 that a pool hands out, counting the memory used against a limit.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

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

// The nodes of one depth d: integer coordinates 0 .. 2^d on each axis, stored sparsely in
// blocks. A node has a slot (its index in the value arrays) once its block exists; its state
// says whether it is used.
class LevelGrid
{
public:
    static constexpr int kBlockBits = 3;
    static constexpr int kBlockSide = 1 << kBlockBits;
    static constexpr int kBlockNodes = kBlockSide * kBlockSide * kBlockSide;

    enum State : std::uint8_t
    {
        Empty = 0,
        Unknown = 1, // solved at this depth
        Fixed = 2,   // value given (cube boundary, or taken from the coarser depths)
    };

    LevelGrid(int depth, NodePool& pool);
    ~LevelGrid();
    LevelGrid(const LevelGrid&) = delete;
    LevelGrid& operator=(const LevelGrid&) = delete;

    int resolution() const { return m_resolution; } // cells per axis
    float cellSize() const { return 1.f / float(m_resolution); }

    bool inside(int i, int j, int k) const
    {
        return i >= 0 && j >= 0 && k >= 0 && i <= m_resolution && j <= m_resolution && k <= m_resolution;
    }
    // The node's slot, or -1 when its block does not exist.
    int slot(int i, int j, int k) const;
    // The node's slot when it is used, -1 otherwise.
    int usedSlot(int i, int j, int k) const
    {
        const int s = slot(i, j, k);
        return s >= 0 && state[s] != Empty ? s : -1;
    }
    // Creates the node's block when needed; returns the slot.
    int addNode(int i, int j, int k);
    int slotCount() const { return static_cast<int>(state.size()); }
    // Coordinates of a slot's node.
    void coordinates(int slot, int& i, int& j, int& k) const;

    std::vector<float> value;
    std::vector<std::uint8_t> state;

private:
    static std::uint64_t key(int bi, int bj, int bk)
    {
        return (std::uint64_t(bi) << 42) | (std::uint64_t(bj) << 21) | std::uint64_t(bk);
    }

    int m_depth;
    int m_resolution;
    NodePool& m_pool;
    std::unordered_map<std::uint64_t, int> m_blocks;
    std::vector<std::uint64_t> m_blockKeys;
};

} // namespace poisson
} // namespace minipcl
