#pragma once

// The memory one load may spend on what its records rebuild from a few stored numbers instead of
// reading from their bytes: the cells of a feature grid (from its stored corners and cell size)
// and the key bitsets of a descriptor index (from its stored table number and key size). Each
// record caps its own structure, but a saved map holds thousands of records; the budget bounds
// them all together by what the input can honestly carry.
//
// A budget applies to the readers on the thread that made it, while it lives; an inner one
// replaces the outer until it goes. Readers without a budget in scope take what they ask for.

#include <cstdint>

namespace bv {
namespace slam {

class RebuiltMemoryBudget
{
public:
    // What any load may rebuild, however short it is: one record's largest grid (2^20 cells of
    // 24 bytes) and a few full-size indices.
    static constexpr uint64_t kAllowanceBytes = uint64_t(32) << 20;
    // What each stored byte may add. A keyframe of the library stores some 160 bytes per
    // keypoint and rebuilds a 1.5 MiB index and a grid of a few thousand cells: a ratio under
    // 256 down to some 40 keypoints.
    static constexpr uint64_t kBytesPerStoredByte = 256;

    // The budget of a load of `storedBytes` bytes: kAllowanceBytes + kBytesPerStoredByte each.
    static uint64_t forStoredBytes(uint64_t storedBytes);

    // Becomes the calling thread's budget, of `limit` bytes.
    explicit RebuiltMemoryBudget(uint64_t limit);
    ~RebuiltMemoryBudget();
    RebuiltMemoryBudget(const RebuiltMemoryBudget&) = delete;
    RebuiltMemoryBudget& operator=(const RebuiltMemoryBudget&) = delete;

    uint64_t limit() const { return m_limit; }
    // True once a request did not fit.
    bool exceeded() const { return m_exceeded; }

    // Takes `bytes` from the calling thread's budget before they are allocated. False when they
    // do not fit: nothing is taken and the budget is marked exceeded. True without a budget.
    static bool take(uint64_t bytes);

private:
    uint64_t m_limit;
    uint64_t m_spent = 0;
    bool m_exceeded = false;
    RebuiltMemoryBudget* m_outer;
};

} // namespace slam
} // namespace bv
