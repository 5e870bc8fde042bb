#pragma once

// The fusion back end that tracks and fuses on an NVIDIA GPU through the GPU pipeline of
// kinfu-cuda. In a program built without CUDA, or on a machine without a capable device, it
// reports itself unsupported (isSupported) so that the CPU back end is used instead.

#include <marv/reconstruct/kinect_fusion.h>

#include <memory>

namespace marv {

class KinectFusionCudaImpl;

class KinectFusionCuda : public KinectFusion
{
public:
    KinectFusionCuda();
    ~KinectFusionCuda() override;

    // Replaces the implementation by a fresh one: volume, trajectory, render buffers and failure
    // count start over. When the pipeline cannot be built (device memory exhausted, a cell count
    // that is not a multiple of 32) the hub error "Cannot initialize tracker. Not enough available
    // GPU memory?" is published and the back end stays inert: addImage returns false and the
    // render and mesh operations log "Tracker not initialized.".
    void initialize(const Params& params) override;
    // Whether GPU fusion works on this machine: decided once per process by selecting CUDA device
    // 0 and building a trial pipeline (probeDevice); later calls return that answer whatever
    // their parameters.
    bool isSupported(const Params& params) const override;
    void setCurrentPose(const ntk::Pose3D& pose) override;
    bool addImage(const ntk::RGBDImage& frame, bool firstOfCamera) override;
    ntk::Pose3D currentPose() const override;
    ntk::Pose3D toVolumePose(const ntk::Pose3D& worldPose) const override;
    ntk::Pose3D toWorldPose(const ntk::Pose3D& volumePose) const override;
    void computeMesh(ntk::Mesh& mesh) override;
    bool isTrackingLost() const override;
    void renderCurrentView(cv::Mat& image, const SensorDescription& sensor) override;
    void renderView(cv::Mat& image, const SensorDescription& sensor, const ntk::Pose3D& worldPose) override;

    // The uncached device check behind isSupported: selects CUDA device 0, prints it and builds and
    // destroys the pipeline's default configuration with `volumeSizeInCells` voxels per axis. Any
    // failure logs "Cannot use FusionTracker: <reason>" and gives false.
    static bool probeDevice(int volumeSizeInCells);

    // Frames in a row that failed to track.
    int failureCount() const;

private:
    // True after initialize; otherwise logs "Tracker not initialized." (operations called before
    // initialize do nothing and give default answers).
    bool initialized() const;

    std::unique_ptr<KinectFusionCudaImpl> m_impl;
};

} // namespace marv
