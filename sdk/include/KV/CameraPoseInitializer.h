#pragma once

// Places the reconstruction volume before tracking starts so that the scene's vertical follows
// the gravity the device measures. Strategy 0 (table top) rests the volume on a support plane seen
// in a depth frame, strategy 1 follows gravity alone, strategy 2 puts the camera at the volume's
// centre. Gravity is smoothed over the last samples fed. Updates run on one thread; the queries
// may be called from any thread.

#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/Matrix4.h>

#include <memory>
#include <string>

namespace KV {

struct KV_EXPORT CameraPoseInitializerOptions
{
    CameraPoseInitializerOptions();
    CameraPoseInitializerOptions(const CameraPoseInitializerOptions& other);
    CameraPoseInitializerOptions(CameraPoseInitializerOptions&& other) noexcept;
    CameraPoseInitializerOptions& operator=(const CameraPoseInitializerOptions& other);
    CameraPoseInitializerOptions& operator=(CameraPoseInitializerOptions&& other) noexcept;

    // Whether a strategy is chosen.
    bool isValid() const;

    // 0 table-top cube, 1 gravity only, 2 gravity and volume size; −1 not set.
    int strategy = -1;
};

class KV_EXPORT CameraPoseInitializer
{
public:
    struct That;

    // volumeSizeInMeters: the reconstruction volume's extent along x, y, z.
    CameraPoseInitializer(Vector3<float> volumeSizeInMeters, const CameraPoseInitializerOptions& options);
    // Adopts a private record (tests give one with their own plane detector).
    explicit CameraPoseInitializer(That* that);
    ~CameraPoseInitializer();
    CameraPoseInitializer(const CameraPoseInitializer&) = delete;
    CameraPoseInitializer& operator=(const CameraPoseInitializer&) = delete;

    // Feeds gravity (device axes, any length) and updates the pose with the chosen strategy.
    // False with errorText set when the gravity is NaN or shorter than 1e-5, or when the table
    // top has no depth frame; the published pose then stays as it was. True otherwise, also when
    // the strategy found no pose (hasValidPose tells) or no strategy is chosen.
    bool updateCameraPoseWithGravity(Vector3<float> gravity, const DepthFrame& depthFrame,
                                     std::string& errorText) const;
    // The camera-to-volume transform (the inverse of the volume-to-camera pose).
    Matrix4 cameraPose() const;
    bool hasValidPose() const;
    bool hasSupportPlane() const;

    void setVolumeSizeInMeters(const Vector3<float>& volumeSizeInMeters);
    const Vector3<float> volumeSizeInMeters() const;

private:
    std::unique_ptr<That> m_that;
};

} // namespace KV
