#pragma once

// Pose-keyed frame pools: a bounded, spatially spread set of posed frames. Poses are quantised
// into a 6-D grid (three translation cells, three rotation cells); the pool limits how many frames
// one cell and the whole pool hold.

#include <marv/scan/scan_payloads.h>

#include <opencv2/core.hpp>

#include <array>
#include <map>
#include <vector>

namespace marv {

// Grid cell of a pose: translation x, y, z, then rotation x, y, z, compared in that order.
struct PoseCell
{
    std::array<int, 6> values{};

    bool operator<(const PoseCell& o) const { return values < o.values; }
    bool operator==(const PoseCell& o) const { return values == o.values; }
};

// Always accepts a frame; when the frame's cell or the pool is over its limit, one frame is
// evicted (see evictOne).
class FramePool
{
public:
    static constexpr int kDefaultCapacity = 100;
    static constexpr int kDefaultPerCellLimit = 10;
    static constexpr float kDefaultTranslationCell = 0.05f;     // metres
    static constexpr float kDefaultRotationCell = 0.3926991f;   // radians (pi / 8)

    FramePool();
    virtual ~FramePool();

    // Stores the frame; true.
    virtual bool addFrame(const FrameWithPose& frame);

    void setLimits(int capacity, int perCellLimit);
    // Translation cell in metres, rotation cell in radians (0: orientations are not told apart).
    void setCellSizes(float translationCell, float rotationCell);

    // The camera translation (of the pose's world-to-camera transform) divided by the translation
    // cell and, when the rotation cell exceeds 0.00001, the Euler angles divided by the rotation
    // cell, each truncated toward zero.
    PoseCell cellOf(const ntk::Pose3D& pose) const;
    // Whether a frame at `pose` would be kept by a Euclidian pool: its cell is below the per-cell
    // limit, and no stored frame is both closer than the translation cell and turned less than the
    // rotation cell from it.
    bool acceptsPose(const ntk::Pose3D& pose) const;

    // Copies of the stored frames, sorted by the timestamp of their frame's info record (ties in
    // the order they were stored); replaces `out`.
    void frames(std::vector<FrameWithPose>& out) const;
    int size() const { return int(m_frames.size()); }
    // Empties the pool; settings and generator state stay.
    void clear();

protected:
    void store(const FrameWithPose& frame, const PoseCell& cell);
    // Removes one frame: a random one from the fullest cell (the first in cell order); when no
    // cell holds two frames, from the first cell of the closest pair of cells (distance: sum of
    // the absolute differences of the six values). The generator advances only here, so
    // evictions repeat exactly for the same frames.
    void evictOne();

    int m_capacity = kDefaultCapacity;
    int m_perCellLimit = kDefaultPerCellLimit;
    float m_translationCell = kDefaultTranslationCell;
    float m_rotationCell = kDefaultRotationCell;
    std::map<int, FrameWithPose> m_frames;
    std::map<PoseCell, std::vector<int>> m_cells;
    int m_nextId = 0;
    cv::RNG m_random;
};

// Refuses frames too close to one it holds, which makes it a keyframe selector.
class EuclidianFramePool : public FramePool
{
public:
    ~EuclidianFramePool() override;

    // Stores the frame only when acceptsPose; evicts when over capacity. True when stored.
    bool addFrame(const FrameWithPose& frame) override;
};

} // namespace marv
