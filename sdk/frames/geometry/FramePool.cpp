/*
 * Keeps a sparse set of poses under a running index, with a grid beside it from each quantised
 * pose to the indices that fell into that cell. acceptsPose only reads the two, and insertFrame
 * writes both without repeating its checks, so a caller asks first and inserts second. Poses,
 * grid, next index and last inserted pose belong together, and copying and loading carry all four.
 * The Euclidean variant adds a tagged byte form whose writer, reader and size calculation have to
 * agree on record order and layout.
 */
#include "frames/geometry/FramePool.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"
#include "frames/geometry/PoseGeometry.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace bv {

namespace {

// Below this rotation step the grid ignores rotation.
constexpr float kMinRotationCell = 1e-5f;

// These numbers go into the serialised data, so changing one makes existing data unreadable. The
// pose and cell tags repeat once per entry.
enum PoolTag : uint32_t {
    kCapacityTag = 1,
    kPerCellTag = 2,
    kTranslationCellTag = 3,
    kRotationCellTag = 4,
    kPoseCountTag = 5,
    kPoseIndexTag = 6,
    kPoseMatrixTag = 7,
    kCellCountTag = 8,
    kCellKeyTag = 9,
    kCellSizeTag = 10,
    kCellIndicesTag = 11,
    kNextIndexTag = 12,
    kLastPoseTag = 13,
};

// Column-major 4x4 form used in the serialised records: rotation column c starts at m[4c],
// translation sits in m[12] to m[14], and the zero initialisation supplies the rest of the bottom
// row.
std::array<float, 16> toMatrix4(const Pose3f& pose)
{
    std::array<float, 16> m{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            m[r + 4 * c] = pose.r(r, c);
    m[12] = pose.m[9];
    m[13] = pose.m[10];
    m[14] = pose.m[11];
    m[15] = 1.0f;
    return m;
}

Pose3f fromMatrix4(const std::array<float, 16>& m)
{
    Pose3f pose;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose.r(r, c) = m[r + 4 * c];
    pose.m[9] = m[12];
    pose.m[10] = m[13];
    pose.m[11] = m[14];
    return pose;
}

// Quantises by truncation towards zero, so cell 0 covers both sides of the origin: with a step of
// 0.05, the values -0.04 and 0.04 both give 0, while 0.12 gives 2 and -0.12 gives -2.
int32_t truncatedStep(float value, float step)
{
    // Converting a float outside the int32 range is undefined, so the quotient is checked first.
    // The negated comparison also catches NaN, which ends up in INT32_MIN.
    const float q = value / step;
    // Values outside the int32 range (or NaN) share the outermost cells.
    if (!(q > -2147483520.0f))
        return q > 0 ? INT32_MAX : INT32_MIN;
    if (!(q < 2147483520.0f))
        return INT32_MAX;
    return int32_t(q);
}

} // namespace

void FramePool::setLimits(int32_t capacity, int32_t perCellLimit)
{
    m_capacity = capacity;
    m_perCellLimit = perCellLimit;
}

// The grid is not rebuilt: keys already stored keep the steps they were computed with, so new
// steps suit an empty pool.
void FramePool::setCellSizes(float translationCell, float rotationCell)
{
    m_translationCell = translationCell;
    m_rotationCell = rotationCell;
}

FramePool::CellKey FramePool::cellKeyOfPose(const Pose3f& pose) const
{
    CellKey key{};
    key[0] = truncatedStep(pose.m[9], m_translationCell);
    key[1] = truncatedStep(pose.m[10], m_translationCell);
    key[2] = truncatedStep(pose.m[11], m_translationCell);
    // Skipping this block leaves the three angle entries at 0, so cells then depend on translation
    // alone and a zero step is never divided by.
    if (m_rotationCell > kMinRotationCell) {
        BVMatrix3<float> rotation = pose.rotation();
        orthonormalizeRotation3f(rotation);
        const BVVector3<float> angles = eulerAnglesFromRotationMatrix3f(rotation);
        key[3] = truncatedStep(angles.x, m_rotationCell);
        key[4] = truncatedStep(angles.y, m_rotationCell);
        key[5] = truncatedStep(angles.z, m_rotationCell);
    }
    return key;
}

bool FramePool::acceptsPose(const Pose3f& pose) const
{
    if (int64_t(m_poses.size()) > m_capacity)
        return false;
    if (m_poses.empty())
        return true;
    // A full cell refuses a pose even when it is far enough from the others: with the default step
    // and limit, a pose kept at x = -0.04 blocks one at x = 0.04 with the same orientation, since
    // both lie in cell 0.
    const auto cell = m_grid.find(cellKeyOfPose(pose));
    if (cell != m_grid.end() && int64_t(cell->second.size()) >= m_perCellLimit)
        return false;
    const float d2 = m_translationCell * m_translationCell;
    const float c = std::cos(m_rotationCell);
    // Both measures must be small for a pose to be too close; a larger cosine means a smaller
    // angle. With the defaults the bounds are 0.0025 and cos(π/8) ≈ 0.924: 3 cm and 10° away
    // (0.0009, 0.985) is too close, 3 cm and 30° away (0.0009, 0.866) is not.
    auto tooClose = [&](const PoseDifference& diff) {
        return d2 > diff.squaredDistance && c < diff.cosAngle;
    };
    if (tooClose(poseDifference(pose, m_lastInserted)))
        return false;
    // Kept poses are compared by the translation of the relative motion, unlike the plain position
    // difference used for the last pose. The scan is linear in the pool size, so it comes last.
    for (const auto& kept : m_poses)
        if (tooClose(relativePoseDifference(pose, kept.second)))
            return false;
    return true;
}

const Pose3f& FramePool::insertFrame(const Pose3f& pose)
{
    const CellKey key = cellKeyOfPose(pose);
    // A cell grows as it fills: most cells hold one pose whatever the per-cell limit allows.
    m_grid[key].push_back(m_nextIndex);
    // References into a std::map survive later insertions, so the returned one stays valid until
    // the pool is cleared or reloaded.
    Pose3f& stored = m_poses[m_nextIndex];
    stored = pose;
    m_lastInserted = pose;
    ++m_nextIndex;
    return stored;
}

// Indices restart at 0, so those handed out earlier no longer identify a pose. The last inserted
// pose keeps its value, but acceptsPose returns before reading it while the pool is empty.
void FramePool::clear()
{
    m_poses.clear();
    m_grid.clear();
    m_nextIndex = 0;
}

void FramePool::copyPoolFrom(const FramePool& other)
{
    m_capacity = other.m_capacity;
    m_perCellLimit = other.m_perCellLimit;
    m_translationCell = other.m_translationCell;
    m_rotationCell = other.m_rotationCell;
    m_poses = other.m_poses;
    m_grid = other.m_grid;
    m_nextIndex = other.m_nextIndex;
    m_lastInserted = other.m_lastInserted;
}

FramePool* FramePool::clone() const
{
    // The unique_ptr frees the copy if copying the containers throws; release then hands ownership
    // to the caller.
    auto copy = std::make_unique<FramePool>();
    copy->copyPoolFrom(*this);
    return copy.release();
}

EuclideanFramePool::EuclideanFramePool()
{
    std::srand(unsigned(std::time(nullptr)));
}

EuclideanFramePool* EuclideanFramePool::clone() const
{
    auto copy = std::make_unique<EuclideanFramePool>();
    copy->copyPoolFrom(*this);
    return copy.release();
}

uint64_t EuclideanFramePool::serializedSize() const
{
    // The constants work out as 8 bytes per record plus its payload: five 4-byte values make 60,
    // an index and a matrix 84, a cell's key, size and array header 52. One pose in one cell gives
    // 72 + 84 + 56 + 84 = 296.
    uint64_t size = 60 + 84 * uint64_t(m_poses.size()) + 12;
    for (const auto& cell : m_grid)
        size += 52 + 4 * uint64_t(cell.second.size());
    return size + 84;
}

uint64_t EuclideanFramePool::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    buffer.reserve(start + serializedSize());
    SerializerHelper<PoolTag> out(buffer);
    bool ok = out.writeValue(kCapacityTag, m_capacity) &&
              out.writeValue(kPerCellTag, m_perCellLimit) &&
              out.writeValue(kTranslationCellTag, m_translationCell) &&
              out.writeValue(kRotationCellTag, m_rotationCell) &&
              out.writeCount(kPoseCountTag, int32_t(m_poses.size()));
    // The first failed write clears ok, which stops this loop and skips all later records.
    for (auto it = m_poses.begin(); ok && it != m_poses.end(); ++it)
        ok = out.writeValue(kPoseIndexTag, it->first) &&
             out.writeValue(kPoseMatrixTag, toMatrix4(it->second));
    ok = ok && out.writeCount(kCellCountTag, int32_t(m_grid.size()));
    for (auto it = m_grid.begin(); ok && it != m_grid.end(); ++it)
        ok = out.writeValue(kCellKeyTag, it->first) &&
             out.writeCount(kCellSizeTag, int32_t(it->second.size())) &&
             out.writeArray(kCellIndicesTag, it->second.data(), it->second.size());
    ok = ok && out.writeValue(kNextIndexTag, m_nextIndex) &&
         out.writeValue(kLastPoseTag, toMatrix4(m_lastInserted));
    return ok ? buffer.position() - start : 0;
}

uint64_t EuclideanFramePool::deserialize(const ByteBuffer& source, uint64_t offset)
{
    clear();
    if (offset > source.size())
        return 0;
    TaggedRecordReader in(source, offset);
    // Poses and grid cells are read straight into the members, so a failure halfway has to empty
    // them again.
    auto fail = [this] {
        clear();
        return uint64_t(0);
    };
    int32_t capacity = 0, perCell = 0, poseCount = 0, cellCount = 0, nextIndex = 0;
    float translationCell = 0, rotationCell = 0;
    if (!in.readValue(kCapacityTag, capacity) || !in.readValue(kPerCellTag, perCell) ||
        !in.readValue(kTranslationCellTag, translationCell) ||
        !in.readValue(kRotationCellTag, rotationCell) || !in.readValue(kPoseCountTag, poseCount) ||
        poseCount < 0)
        return fail();
    for (int32_t i = 0; i < poseCount; ++i) {
        int32_t index = 0;
        std::array<float, 16> matrix;
        if (!in.readValue(kPoseIndexTag, index) || !in.readValue(kPoseMatrixTag, matrix))
            return fail();
        m_poses[index] = fromMatrix4(matrix);
    }
    if (!in.readValue(kCellCountTag, cellCount) || cellCount < 0)
        return fail();
    for (int32_t i = 0; i < cellCount; ++i) {
        CellKey key;
        int32_t count = 0;
        std::vector<int32_t> indices;
        if (!in.readValue(kCellKeyTag, key) || !in.readValue(kCellSizeTag, count) || count < 0 ||
            !in.readArray(kCellIndicesTag, indices) || indices.size() != size_t(count))
            return fail();
        m_grid[key] = std::move(indices);
    }
    std::array<float, 16> last;
    if (!in.readValue(kNextIndexTag, nextIndex) || !in.readValue(kLastPoseTag, last) ||
        in.failed())
        return fail();
    // Limits and cell sizes are assigned only after the last record has been read, so a failed
    // load leaves the previous ones in place.
    m_capacity = capacity;
    m_perCellLimit = perCell;
    m_translationCell = translationCell;
    m_rotationCell = rotationCell;
    m_nextIndex = nextIndex;
    m_lastInserted = fromMatrix4(last);
    return in.position() - offset;
}

} // namespace bv
