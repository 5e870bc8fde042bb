#pragma once

// One of the live back end's keyframe selections: a pose grid that decides whether a pose is
// novel enough and the list of keyframe records it accepted, both behind one reader-writer
// lock. The frame thread adds while the scene export takes snapshots.

#include "base/geometry/Pose3.h"
#include "frames/geometry/FramePool.h"
#include "recording/KeyframeRecording.h"

#include <memory>
#include <shared_mutex>
#include <vector>

namespace bv {

using KeyframeRecord = RecordedKeyframe;

class KeyframePool
{
public:
    static std::unique_ptr<KeyframePool> create();

    // Translation cell 0.1 m, rotation cell 15°, capacity and per-cell limit 50, no records.
    KeyframePool();
    KeyframePool(const KeyframePool&) = delete;
    KeyframePool& operator=(const KeyframePool&) = delete;

    // Rotation cell in degrees.
    void setCellSizes(float translationCell, float rotationCellDegrees);
    // count is both the capacity and the per-cell limit.
    void setLimits(int count);
    // wanted when the grid would keep the pose, else false.
    bool acceptsPose(const Pose3f& pose, bool wanted) const;
    // Files the record's world-from-colour pose in the grid and appends a copy of the record.
    // Nothing is ever dropped; callers ask acceptsPose first (another add may come in between).
    void add(const KeyframeRecord& record);
    // Replaces records by a copy of every record added so far, in order.
    void snapshot(std::vector<KeyframeRecord>& records) const;

    // A copy of the grid, taken under the lock.
    std::unique_ptr<EuclideanFramePool> gridCopy() const;

private:
    std::vector<KeyframeRecord> m_records;
    EuclideanFramePool m_grid;
    mutable std::shared_mutex m_lock;
};

} // namespace bv
