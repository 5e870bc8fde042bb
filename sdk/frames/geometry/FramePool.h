#pragma once

// Keyframe selection on a pose grid: a pose is kept when its grid cell (three translation steps,
// three Euler-angle steps) is not full, the pool is not full, and it is farther than one cell step
// in translation or rotation from the last kept pose and from every kept pose. Not locked: its
// owner uses it from one thread at a time.

#include "base/geometry/Pose3.h"
#include "base/serialization/Serializable.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace bv {

class FramePool
{
public:
    using CellKey = std::array<int32_t, 6>;

    // A new heap copy of the pool (limits, cell sizes, poses, grid cells, frame counter and the
    // last inserted pose), owned by the caller and independent of this pool.
    virtual FramePool* clone() const;
    virtual ~FramePool() = default;

    void setLimits(int32_t capacity, int32_t perCellLimit);
    // Translation step in metres, rotation step in radians.
    void setCellSizes(float translationCell, float rotationCell);

    // Whether the pose would be kept; the pool does not change.
    bool acceptsPose(const Pose3f& pose) const;
    // Stores the pose under the next index (callers ask acceptsPose first).
    const Pose3f& insertFrame(const Pose3f& pose);
    CellKey cellKeyOfPose(const Pose3f& pose) const;
    // Empties poses and grid; limits and cell sizes stay.
    void clear();

    int32_t capacity() const { return m_capacity; }
    int32_t perCellLimit() const { return m_perCellLimit; }
    float translationCell() const { return m_translationCell; }
    float rotationCell() const { return m_rotationCell; }
    const std::map<int32_t, Pose3f>& poses() const { return m_poses; }
    const std::map<CellKey, std::vector<int32_t>>& grid() const { return m_grid; }
    int32_t nextIndex() const { return m_nextIndex; }

protected:
    // Copies limits, cell sizes, poses, grid cells, frame counter and last inserted pose.
    void copyPoolFrom(const FramePool& other);

    int32_t m_capacity = 25;
    int32_t m_perCellLimit = 1;
    float m_translationCell = 0.05f;
    float m_rotationCell = 0.3926991f; // π/8
    std::map<int32_t, Pose3f> m_poses;
    std::map<CellKey, std::vector<int32_t>> m_grid;
    int32_t m_nextIndex = 0;
    Pose3f m_lastInserted;
};

// The pool as used: it remembers the last inserted pose and serialises itself as tagged records
// (limits, cell sizes, kept poses, grid cells, next index, last pose).
class EuclideanFramePool : public FramePool, public Serializable
{
public:
    EuclideanFramePool();

    // The same copy as a EuclideanFramePool.
    EuclideanFramePool* clone() const override;

    const Pose3f& lastInsertedPose() const { return m_lastInserted; }

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Empties the pool, then reads it; 0 (pool left empty) when any record is missing, misplaced
    // or damaged.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
};

} // namespace bv
