#pragma once

// Places the reconstruction volume before tracking starts so that the scene's vertical follows
// the gravity the device measures. Strategy 0 (table top) rests the volume on a support plane seen
// in a depth frame, strategy 1 follows gravity alone, strategy 2 puts the camera at the volume's
// centre. Updates run on one thread; the queries may be called from any thread.

#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/Matrix4.h>

#include <memory>
#include <string>

namespace KV {

struct KV_EXPORT CameraPoseInitializerOptions
{
    // 0 table-top cube, 1 gravity only, 2 gravity and volume size; −1 not set.
    int strategy = -1;
    // The reconstruction volume's size, metres.
    Vector3<float> volumeSizeInMeters{0.5f, 0.5f, 0.5f};
};

class KV_EXPORT CameraPoseInitializer
{
public:
    struct That;

    explicit CameraPoseInitializer(const CameraPoseInitializerOptions& options);
    // Adopts a private record (tests give one with their own plane detector).
    explicit CameraPoseInitializer(That* that);
    ~CameraPoseInitializer();
    CameraPoseInitializer(const CameraPoseInitializer&) = delete;
    CameraPoseInitializer& operator=(const CameraPoseInitializer&) = delete;

    // Feeds gravity (device axes, any length) and updates the pose with the chosen strategy;
    // false with errorText set when the gravity or the depth frame is unusable.
    bool updateCameraPoseWithGravity(const Vector3<float>& gravity, const DepthFrame& depthFrame,
                                     std::string& errorText);
    // The camera-to-volume transform (the inverse of the volume-to-camera pose).
    Matrix4 cameraPose() const;
    bool hasValidPose() const;
    bool hasSupportPlane() const;

private:
    std::unique_ptr<That> m_that;
};

} // namespace KV
