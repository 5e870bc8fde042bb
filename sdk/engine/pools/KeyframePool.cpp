/*
 * Keeps a pose grid and a list of keyframe records in step behind one lock. Writers hold it
 * exclusively, so add() changes grid and list as one step; readers share it and hand out copies
 * that later adds cannot alter.
 */
#include "engine/pools/KeyframePool.h"

#include <mutex>

namespace bv {

namespace {

constexpr float kDefaultTranslationCell = 0.1f;
constexpr float kDefaultRotationCellDegrees = 15.0f;
constexpr int kDefaultLimit = 50;
constexpr double kRadiansPerDegree = 0.017453292519943295;

} // namespace

std::unique_ptr<KeyframePool> KeyframePool::create() { return std::make_unique<KeyframePool>(); }

KeyframePool::KeyframePool()
{
    // Both setters take the lock themselves. It is not recursive, so no method may call them while
    // holding it.
    setCellSizes(kDefaultTranslationCell, kDefaultRotationCellDegrees);
    setLimits(kDefaultLimit);
}

void KeyframePool::setCellSizes(float translationCell, float rotationCellDegrees)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // The grid takes radians: the default 15 degrees becomes about 0.2618.
    m_grid.setCellSizes(translationCell, float(rotationCellDegrees * kRadiansPerDegree));
}

void KeyframePool::setLimits(int count)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_grid.setLimits(count, count);
}

bool KeyframePool::acceptsPose(const Pose3f& pose, bool wanted) const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_grid.acceptsPose(pose) && wanted;
}

void KeyframePool::add(const KeyframeRecord& record)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // The grid is not asked again here, so a pose it would refuse is still recorded.
    m_grid.insertFrame(record.colorPose);
    m_records.push_back(record);
}

void KeyframePool::snapshot(std::vector<KeyframeRecord>& records) const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    if (&records != &m_records)
        records = m_records;
}

std::unique_ptr<EuclideanFramePool> KeyframePool::gridCopy() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return std::unique_ptr<EuclideanFramePool>(m_grid.clone());
}

} // namespace bv
