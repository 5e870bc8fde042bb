// Re-creation and editing of the keyframe index: keyframes inserted from given features, moved
// after a pose-graph correction, removed.

#include "reloc/keyframes/KeyframeIndex.h"

#include "features/lsh/LshIndex.h"

#include <cmath>
#include <cstring>

namespace bv {

// Keeps the points whose camera depth is within the index limits, moves them into the scene with
// pose and appends them with their descriptors. Returns false, before anything is appended, when
// the descriptors do not match the points or the stored width, or when no point survives.
bool KeyframeIndex::insertKeyframeFeatures(int64_t key, const Pose3f& pose, const std::vector<std::array<float, 3>>& points,
                                           const DescriptorMatrix& descriptors, const std::shared_ptr<CameraImage>& image,
                                           bool rebuildIndex)
{
    if (!descriptors.data || descriptors.cols == 0 || descriptors.stride < descriptors.cols ||
        descriptors.rows != points.size())
        return false;
    if (m_descriptorRows > 0 && m_descriptorCols != descriptors.cols)
        return false;
    std::vector<std::array<float, 3>> world;
    std::vector<uint8_t> rows;
    world.reserve(points.size());
    rows.reserve(points.size() * descriptors.cols);
    for (size_t i = 0; i < points.size(); ++i) {
        const std::array<float, 3>& p = points[i];
        // NaN needs its own test because both comparisons are false for it. The limits themselves
        // are accepted. Skipping here drops point and descriptor together, so world and rows stay
        // aligned.
        if (std::isnan(p[2]) || p[2] < m_indexSettings.minDepth || p[2] > m_indexSettings.maxDepth)
            continue;
        const BVVector3<float> w = pose * BVVector3<float>{p[0], p[1], p[2]};
        world.push_back({w.x, w.y, w.z});
        const uint8_t* row = descriptors.row(i);
        rows.insert(rows.end(), row, row + descriptors.cols);
    }
    if (world.empty())
        return false;
    // Built before the call because world.size() must be read before world is moved from.
    const DescriptorMatrix kept(rows.data(), world.size(), descriptors.cols);
    appendKeyframeRows(key, pose, std::move(world), kept, m_settings.keepImages ? image : nullptr, rebuildIndex);
    return true;
}

// Moves the keyframe's stored points by the change from old to new pose; an unknown key does
// nothing. With no rotation, going from x = 1 to x = 3 gives a change of +2, so a point at x = 5
// lands at 7.
void KeyframeIndex::updateKeyframePose(int64_t key, const Pose3f& pose)
{
    Pose3f change;
    int32_t first = 0, end = 0;
    {
        std::lock_guard<std::mutex> lock(m_keyframeLock);
        const auto it = m_keyframes.find(key);
        if (it == m_keyframes.end())
            return;
        // Needs the old pose, so it comes before the overwrite.
        change = pose * it->second.pose.inversed();
        it->second.pose = pose;
        first = it->second.firstRow;
        end = it->second.endRow;
    }
    // The keyframe lock has been released by now; removeKeyframe likewise does not hold it
    // together with these two.
    std::lock_guard<std::mutex> pointsLock(m_pointsLock);
    std::lock_guard<std::mutex> rowKeyLock(m_rowKeyLock);
    // Only rows that exist (a loaded record may name others).
    const int64_t last = std::min<int64_t>(end, int64_t(m_worldPoints.size()));
    for (int64_t r = std::max<int32_t>(first, 0); r < last; ++r) {
        std::array<float, 3>& p = m_worldPoints[size_t(r)];
        const BVVector3<float> moved = change * BVVector3<float>{p[0], p[1], p[2]};
        p = {moved.x, moved.y, moved.z};
    }
}

// Compacts points, descriptors and row keys in place, keeping the order of the surviving rows,
// then erases the record and renumbers the other keyframes' ranges. With no row keys, no row
// matches the key.
void KeyframeIndex::removeKeyframe(int64_t key, bool rebuildIndex)
{
    // removedBefore[r]: rows of the key below row r, for moving the other keyframes' ranges.
    std::vector<int32_t> removedBefore;
    {
        std::lock_guard<std::mutex> pointsLock(m_pointsLock);
        std::lock_guard<std::mutex> rowKeyLock(m_rowKeyLock);
        // The shortest list sets the count so that each index in the loop is valid in all of them;
        // rows beyond it are cut off by the resizes.
        const size_t rows = std::min({m_worldPoints.size(), size_t(m_descriptorRows),
                                      m_rowKeys.empty() ? m_worldPoints.size() : m_rowKeys.size()});
        removedBefore.assign(rows + 1, 0);
        size_t w = 0;
        for (size_t r = 0; r < rows; ++r) {
            removedBefore[r] = int32_t(r - w);
            if (!m_rowKeys.empty() && m_rowKeys[r] == key)
                continue;
            if (r != w) {
                m_worldPoints[w] = m_worldPoints[r];
                std::memmove(m_descriptorBytes.data() + w * m_descriptorStride,
                             m_descriptorBytes.data() + r * m_descriptorStride, m_descriptorCols);
                if (!m_rowKeys.empty())
                    m_rowKeys[w] = m_rowKeys[r];
            }
            ++w;
        }
        // The extra entry serves an endRow equal to the row count, since ranges exclude their end.
        removedBefore[rows] = int32_t(rows - w);
        m_worldPoints.resize(w);
        if (!m_rowKeys.empty())
            m_rowKeys.resize(w);
        m_descriptorRows = w;
        m_descriptorBytes.resize(w * m_descriptorStride);
        // Runs after the lists have shrunk and while both row locks are still held.
        if (rebuildIndex)
            rebuildLshIndex();
    }
    std::lock_guard<std::mutex> lock(m_keyframeLock);
    m_keyframes.erase(key);
    // If the key owned rows 2 and 3 of 6, a range of 4 to 6 becomes 2 to 4. Negative rows pass
    // unchanged, and rows past the table use its last entry, the total removed.
    const auto shift = [&](int32_t row) {
        if (row < 0)
            return row;
        const size_t at = std::min(size_t(row), removedBefore.size() - 1);
        return row - removedBefore[at];
    };
    for (auto& entry : m_keyframes) {
        entry.second.firstRow = shift(entry.second.firstRow);
        entry.second.endRow = shift(entry.second.endRow);
    }
}

} // namespace bv
