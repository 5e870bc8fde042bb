#pragma once

// The fusion back end that tracks and fuses without a graphics card.

#include <marv/reconstruct/kinect_fusion.h>

#include <functional>
#include <memory>

namespace marv {

// Tracks every frame against a raycast of the model with point-to-plane ICP on the calling
// thread, fuses tracked frames into a TSDF volume in main memory (on a background meshing thread
// in real-time mode), shows the model re-projected into the current pose, and meshes it with
// marching cubes. Integration, raycasting and the tracking's per-point work run on the worker pool
// "CPUFusion" (one thread per physical core but one).
//
// In real-time mode the meshing thread fuses the newest frame it can take and the caller goes on
// tracking against the last raycast meanwhile; when that raycast is older than non-real-time mode
// would ever let it be (three frames), the caller waits for the fusion in progress, so that a slow
// or loaded machine fuses fewer frames but tracks as well as offline.
class KinectFusionCpu : public KinectFusion
{
public:
    KinectFusionCpu();
    ~KinectFusionCpu() override;

    void initialize(const Params& params) override;
    bool isSupported(const Params& params) const override;
    void setCurrentPose(const ntk::Pose3D& pose) override;
    bool addImage(const ntk::RGBDImage& frame, bool firstOfCamera) override;
    ntk::Pose3D currentPose() const override;
    ntk::Pose3D toVolumePose(const ntk::Pose3D& worldPose) const override;
    ntk::Pose3D toWorldPose(const ntk::Pose3D& volumePose) const override;
    void computeMesh(ntk::Mesh& mesh) override;
    bool isTrackingLost() const override;
    void renderCurrentView(cv::Mat& image, const SensorDescription& sensor) override;
    // Raycasts the model from `worldPose` and shows it in the debug image window "cpu-kinfu";
    // `image` is not written.
    void renderView(cv::Mat& image, const SensorDescription& sensor,
                    const ntk::Pose3D& worldPose) override;

    // Frames fused into the volume so far.
    int fusedFrameCount() const;
    // Waits until the meshing thread has fused the frame handed to it, if any (real-time mode).
    void waitForPendingFusion();

    // Called on the meshing thread before each frame it fuses, with a test that tells whether a
    // caller is waiting for that fusion. Lets tests hold fusion back deterministically; none by
    // default.
    using FusionDelay = std::function<void(const std::function<bool()>& callerWaits)>;
    void setFusionDelay(FusionDelay delay);

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace marv
