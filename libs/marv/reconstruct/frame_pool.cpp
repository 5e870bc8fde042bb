/*
 * Keeps posed frames in two maps that must stay in step: m_frames holds the entries by id, m_cells
 * lists the ids in each pose cell. Adding stores first, then evicts at most one frame, and only
 * then moves on to the next id. The Euclidian pool puts a distance test in front of the same
 * steps.
 */
#include "frame_pool.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace marv {

namespace {

constexpr float kMinRotationCell = 0.00001f;

int timestampOf(const FrameWithPose& frame)
{
    return frame.frame ? frame.frame->info().timestamp : -1;
}

int cellDistance(const PoseCell& a, const PoseCell& b)
{
    int sum = 0;
    for (size_t i = 0; i < a.values.size(); ++i)
        sum += std::abs(a.values[i] - b.values[i]);
    return sum;
}

} // namespace

FramePool::FramePool() = default;
FramePool::~FramePool() = default;

void FramePool::setLimits(int capacity, int perCellLimit)
{
    m_capacity = capacity;
    m_perCellLimit = perCellLimit;
}

void FramePool::setCellSizes(float translationCell, float rotationCell)
{
    m_translationCell = translationCell;
    m_rotationCell = rotationCell;
}

PoseCell FramePool::cellOf(const ntk::Pose3D& pose) const
{
    PoseCell cell;
    const cv::Vec3f t = pose.cameraTranslation();
    // Truncation makes cell 0 twice as wide as the others: with 0.05 m cells, -0.04 and 0.04 both
    // give 0, while 0.12 gives 2.
    for (int i = 0; i < 3; ++i)
        cell.values[size_t(i)] = int(t[i] / m_translationCell);
    if (m_rotationCell > kMinRotationCell) {
        const cv::Vec3f angles = pose.eulerAngles();
        for (int i = 0; i < 3; ++i)
            cell.values[size_t(3 + i)] = int(angles[i] / m_rotationCell);
    }
    return cell;
}

bool FramePool::acceptsPose(const ntk::Pose3D& pose) const
{
    const auto cell = m_cells.find(cellOf(pose));
    if (cell != m_cells.end() && int(cell->second.size()) >= m_perCellLimit)
        return false;
    // Cells alone would miss neighbours across a border: x = 0.049 and x = 0.051 fall in cells 0
    // and 1 but lie 2 mm apart, so the stored poses are compared directly.
    for (const auto& entry : m_frames) {
        const std::pair<float, float> d = entry.second.pose.distanceTo(pose);
        if (d.first < m_translationCell && std::abs(d.second) < m_rotationCell)
            return false;
    }
    return true;
}

void FramePool::store(const FrameWithPose& frame, const PoseCell& cell)
{
    m_cells[cell].push_back(m_nextId);
    m_frames.emplace(m_nextId, FrameWithPose(frame.frame, frame.pose));
}

bool FramePool::addFrame(const FrameWithPose& frame)
{
    const PoseCell cell = cellOf(frame.pose);
    store(frame, cell);
    // The new frame is already a candidate here, so it may be the one evicted; the result is still
    // true.
    if (int(m_cells[cell].size()) > m_perCellLimit || int(m_frames.size()) > m_capacity)
        evictOne();
    ++m_nextId;
    return true;
}

void FramePool::evictOne()
{
    if (m_cells.empty())
        return;
    auto chosen = m_cells.begin();
    for (auto it = m_cells.begin(); it != m_cells.end(); ++it)
        if (it->second.size() > chosen->second.size())
            chosen = it;

    // Every cell holds one frame here. The strict comparison keeps the first of equally close
    // pairs; a lone cell has no partner and stays chosen.
    if (chosen->second.size() < 2) {
        int best = INT_MAX;
        for (auto a = m_cells.begin(); a != m_cells.end(); ++a) {
            for (auto b = std::next(a); b != m_cells.end(); ++b) {
                const int d = cellDistance(a->first, b->first);
                if (d < best) {
                    best = d;
                    chosen = a;
                }
            }
        }
    }

    std::vector<int>& ids = chosen->second;
    const unsigned value = m_random.next();
    const size_t position = size_t(value % unsigned(ids.size()));
    const int id = ids[position];
    ids.erase(ids.begin() + long(position));
    // Emptied cells must go, because the modulo above needs at least one id in the chosen cell.
    if (ids.empty())
        m_cells.erase(chosen);
    m_frames.erase(id);
}

void FramePool::frames(std::vector<FrameWithPose>& out) const
{
    out.clear();
    out.reserve(m_frames.size());
    for (const auto& entry : m_frames)
        out.emplace_back(entry.second.frame, entry.second.pose);
    std::stable_sort(out.begin(), out.end(), [](const FrameWithPose& a, const FrameWithPose& b) {
        return timestampOf(a) < timestampOf(b);
    });
}

void FramePool::clear()
{
    m_frames.clear();
    m_cells.clear();
    m_nextId = 0;
}

EuclidianFramePool::~EuclidianFramePool() = default;

bool EuclidianFramePool::addFrame(const FrameWithPose& frame)
{
    if (!acceptsPose(frame.pose))
        return false;
    store(frame, cellOf(frame.pose));
    // acceptsPose has already refused a full cell, so only the capacity needs checking.
    if (int(m_frames.size()) > m_capacity)
        evictOne();
    ++m_nextId;
    return true;
}

} // namespace marv
