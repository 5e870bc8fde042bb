#pragma once

// Places a reconstruction volume in front of the camera before tracking starts, from the
// smoothed gravity direction (a unit vector in the camera: near (0, 1, 0) level, near (0, 0, 1)
// looking down) and, for the table-top strategy, a support plane found in the depth image.
// Updates of one state run on one thread; the estimate may be read from any thread.

#include "base/geometry/BVVector.h"
#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>
#include <mutex>

class DepthImage;
class PlaneDetector;
struct PlaneDetectionSettings;
struct PointImage;

struct CameraPoseEstimate
{
    bool hasValidPose = false;
    std::array<float, 4> supportPlane; // normal and offset of n·p + d = 0
    bool supportPlaneFound = false;
    std::array<float, 4> nearestPlane;
    std::int32_t nearestPlaneIndex = -1;
    bool nearestPlaneFound = false;
    Pose3f pose; // volume coordinates to camera coordinates (metres)
    bool hasSupportPlane = false;

    CameraPoseEstimate();
};

// A pose whose homogeneous matrix has a determinant above 1e-5 (NaN anywhere: not proper).
bool isProperPose(const Pose3f& pose);

class CameraPoseInitializerState
{
public:
    float minPlaneCoverage = 0.25f;
    BVVector3<float> gravity{0.0f, 0.0f, 0.0f};
    std::int32_t lookingDownCount = 0; // 0 … 5
    bool requirePlaneAgainstGravity = true;
    BVVector3<float> volumeSize{0.0f, 0.0f, 0.0f}; // metres

    explicit CameraPoseInitializerState(PlaneDetector& detector);
    ~CameraPoseInitializerState();

    // Table top: the volume's centre half its height above the support plane where the optical
    // axis meets it, or 40 % of its depth behind the surface at the image centre. depthMm holds
    // millimetres (0 or NaN: no depth).
    void updateTableTopCube(const DepthImage& depthMm, const KV::Intrinsics& intrinsics,
                            const BVVector3<float>& gravity, const BVVector3<float>& volumeSize);
    // The camera at the origin of a rotation that follows gravity.
    void updateFromGravity(const BVVector3<float>& gravity);
    // The camera at the centre of the volume.
    void updateFromGravityAndVolume(const BVVector3<float>& gravity,
                                    const BVVector3<float>& volumeSize);

    void storeEstimate(const CameraPoseEstimate& estimate);
    CameraPoseEstimate estimate() const;

    // Finds the support plane in depthMm; fills the detection fields of estimate, sets gravity to
    // minus the chosen plane's normal and returns whether one was chosen.
    bool detectSupportPlane(CameraPoseEstimate& estimate, const DepthImage& depthMm,
                            const KV::Intrinsics& intrinsics, PointImage& scratch,
                            std::int32_t& planeIndex, const BVVector3<float>& gravity);

private:
    PlaneDetector& m_detector;
    mutable std::mutex m_mutex;
    CameraPoseEstimate m_estimate; // under m_mutex
};
