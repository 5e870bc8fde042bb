#pragma once

// The fusion back end that tracks and fuses without a graphics card.

#include <marv/reconstruct/kinect_fusion.h>

#include <memory>

namespace marv {

// Tracks every frame against a raycast of the model with point-to-plane ICP on the calling
// thread, fuses tracked frames into a TSDF volume in main memory (on a background meshing thread
// in real-time mode), shows the model re-projected into the current pose, and meshes it with
// marching cubes. Integration and raycasting run on the worker pool "CPUFusion" (one thread per
// physical core but one).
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

    // Frames per second handed to addImage.
    float frameRate() const;
    // Frames fused into the volume so far.
    int fusedFrameCount() const;
    // Waits until the meshing thread has fused the frame handed to it, if any (real-time mode).
    void waitForPendingFusion();

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace marv
