/*
 * Estimates a camera pose from gravity and, depending on the strategy, a depth frame or the volume
 * size. Each update checks the gravity vector, feeds it to a filter and passes the filtered
 * direction to the shared state object. The getters read the pose and its flags back from that
 * state's estimate. The volume size has its own mutex, so it can be changed while an update runs.
 */
#include "engine/pose/CameraPoseInitializerThat.h"

#include "frames/images/DepthImage.h"
#include "tracking/planes/SegmentingPlaneDetector.h"

#include <cmath>
#include <cstring>

namespace {

constexpr float kMinGravityNorm = 1e-5f;

} // namespace

// state is built from *detector, so planeDetector must not be null and detector must be declared
// before state in the class: members are initialised in declaration order.
KV::CameraPoseInitializer::That::That(const Vector3<float>& volumeSizeInMeters,
                                      const CameraPoseInitializerOptions& options,
                                      std::unique_ptr<PlaneDetector> planeDetector)
    : detector(std::move(planeDetector)),
      state(*detector),
      strategy(options.strategy),
      m_volumeSize{volumeSizeInMeters.x, volumeSizeInMeters.y, volumeSizeInMeters.z}
{
}

// Returns a copy made under the lock, so the three extents come from the same setVolume call.
BVVector3<float> KV::CameraPoseInitializer::That::volume() const
{
    std::lock_guard<std::mutex> lock(m_volumeMutex);
    return m_volumeSize;
}

void KV::CameraPoseInitializer::That::setVolume(const Vector3<float>& size)
{
    std::lock_guard<std::mutex> lock(m_volumeMutex);
    m_volumeSize = {size.x, size.y, size.z};
}

namespace KV {

CameraPoseInitializer::CameraPoseInitializer(Vector3<float> volumeSizeInMeters,
                                             const CameraPoseInitializerOptions& options)
    : m_that(new That(volumeSizeInMeters, options, std::make_unique<SegmentingPlaneDetector>()))
{
}

CameraPoseInitializer::CameraPoseInitializer(That* that) : m_that(that) {}

CameraPoseInitializer::~CameraPoseInitializer() = default;

bool CameraPoseInitializer::updateCameraPoseWithGravity(Vector3<float> gravity,
                                                        const DepthFrame& depthFrame,
                                                        std::string& errorText) const
{
    // Needs its own test: a NaN norm compares false with the minimum below and would get through
    // to the filter.
    if (std::isnan(gravity.x) || std::isnan(gravity.y) || std::isnan(gravity.z)) {
        errorText = "Invalid gravity: NaN.";
        return false;
    }
    if (std::sqrt(gravity.x * gravity.x + gravity.y * gravity.y + gravity.z * gravity.z) <
        kMinGravityNorm) {
        errorText = "Invalid gravity: zero norm.";
        return false;
    }
    // Only checked samples get here. The sample is added before the depth test, so an update that
    // fails for lack of depth has still fed the filter.
    m_that->gravityFilter.addSample({gravity.x, gravity.y, gravity.z, -1, 0});
    const BVVector3<float> g = m_that->gravityFilter.gravityInDepthCamera();
    switch (m_that->strategy) {
    case 0: {
        const float* millimetres = depthFrame.isValid() ? depthFrame.depthInMillimeters() : nullptr;
        if (!millimetres || depthFrame.width() <= 0 || depthFrame.height() <= 0) {
            errorText = "TableTopCube strategy needs a depthFrame.";
            return false;
        }
        DepthImage depth;
        depth.allocate(depthFrame.width(), depthFrame.height());
        // Source rows are read as packed, width floats apart, while row(y) finds the target row
        // whatever its spacing. The 64-bit product keeps the offset from overflowing.
        for (int y = 0; y < depth.height; ++y)
            std::memcpy(depth.row(y), millimetres + int64_t(y) * depth.width,
                        size_t(depth.width) * sizeof(float));
        m_that->state.updateTableTopCube(depth, depthFrame.intrinsics(), g, m_that->volume());
        return true;
    }
    case 1:
        m_that->state.updateFromGravity(g);
        return true;
    case 2:
        m_that->state.updateFromGravityAndVolume(g, m_that->volume());
        return true;
    default:
        // No strategy: the published pose stays as it was.
        return true;
    }
}

Matrix4 CameraPoseInitializer::cameraPose() const
{
    // Publishes the inverse of the state's pose. The translation is read from m[9] to m[11], so
    // row 1 of column 3 takes m[10]; the last row is 0, 0, 0, 1.
    const Pose3f inverse = m_that->state.estimate().pose.inversed();
    Matrix4 matrix;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            matrix.atRowCol(row, column) = row == 3 ? (column == 3 ? 1.0f : 0.0f)
                                           : column == 3 ? inverse.m[9 + row]
                                                         : inverse.r(row, column);
    return matrix;
}

bool CameraPoseInitializer::hasValidPose() const
{
    // Reads the estimate afresh, so an update between this call and cameraPose() can make the two
    // answers belong to different estimates.
    return m_that->state.estimate().hasValidPose;
}

bool CameraPoseInitializer::hasSupportPlane() const
{
    return m_that->state.estimate().hasSupportPlane;
}

void CameraPoseInitializer::setVolumeSizeInMeters(const Vector3<float>& volumeSizeInMeters)
{
    // Does not recompute the pose; strategies 0 and 2 read the new size at their next update.
    m_that->setVolume(volumeSizeInMeters);
}

const Vector3<float> CameraPoseInitializer::volumeSizeInMeters() const
{
    const BVVector3<float> v = m_that->volume();
    return {v.x, v.y, v.z};
}

} // namespace KV
