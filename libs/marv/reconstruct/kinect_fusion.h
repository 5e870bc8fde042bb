#pragma once

// The interface of the fusion back ends of the live reconstruction and their parameter record.

#include <marv/reconstruct/sensor_description.h>

#include <ntk/geometry/pose_3d.h>

#include <opencv2/core/mat.hpp>

#include <array>

namespace ntk {
class Mesh;
class ParameterSet;
class RGBDImage;
}

namespace marv {

// A fusion back end owns one TSDF volume: it tracks a stream of RGB-D frames against the model
// held in it, fuses every tracked frame into it, renders the model and extracts its surface.
// One thread at a time drives a back end; initialize precedes every other call but isSupported.
class KinectFusion
{
public:
    // Configuration of a back end, read from the reconstructor's parameter set (keys beginning
    // with "kinect_fusion_"). Lengths in metres, angles as stated.
    struct Params
    {
        Params();
        // The defaults, then every key of the set that is present.
        explicit Params(const ntk::ParameterSet& set);

        bool useCpu = false;    // method "kinect_fusion_cpu": the CPU back end
        bool useOpenCL = false; // method "kinect_fusion_opencl": the stub
        int depthRows = -1;     // full-resolution depth rows (the first frame's)
        int depthCols = -1;     // full-resolution depth columns
        int maxDepthImageWidth = 640; // wider depth images are subsampled
        int volumeSizeInCells = 256;  // voxels along each edge
        std::array<float, 3> volumeSizeInMeters{1.0f, 1.0f, 1.0f};
        float tsdfTruncDist = 0.01f;
        float icpMaxNeighborDistance = 0.02f;
        float icpMaxNeighborAngle = 0.6981317f; // radians (40 degrees)
        float icpMaxDepth = 3.0f;               // depth beyond which tracking ignores measurements
        // Largest motion between two tracked frames while fewer than 6 frames in a row failed,
        // and once 6 or more did.
        float maxRotationDegrees = 20.0f;
        float maxTranslation = 0.15f;
        float maxRotationDegreesAfterFailures = 10.0f;
        float maxTranslationAfterFailures = 0.15f;
        // Fewest valid full-resolution depth pixels a frame needs to be tracked.
        int minImageDepthPoints = 1000;
        // Fuse a tracked frame only when the camera moved this much (mean of angle in radians and
        // translation in metres); 0 fuses every tracked frame.
        float minCameraMovement = 0.0f;
        // World pose of the depth camera at the first frame, with its intrinsics.
        ntk::Pose3D cameraPose;
        // World-to-volume pose: where the volume lies in the world. Default: the volume's corner
        // at (-0.5, -0.5, -0.5) for the default 1 m size, so the world origin is its centre.
        ntk::Pose3D volumePose;
        // CPU back end: fuse on the background meshing thread (newest frame it can take) when
        // true, else on the calling thread on every third tracked frame.
        bool realtime = true;
        // Real-time mode with frames played in lock-step: each tracked frame is fused before the
        // next one is tracked, so that the model and poses do not depend on the machine's load.
        bool lockStep = false;
        // Motion limits and the tracker's conditioning test on.
        bool trackLossDetection = true;

        // Smallest power of two >= depthCols / maxDepthImageWidth (integer division), at least 1.
        int subsamplingFactor() const;
    };

    KinectFusion() = default;
    virtual ~KinectFusion();

    KinectFusion(const KinectFusion&) = delete;
    KinectFusion& operator=(const KinectFusion&) = delete;

    // Stores the parameters and rebuilds the pipeline; previous volume, trajectory and failure
    // count are dropped.
    virtual void initialize(const Params& params);
    // Whether this back end can run with these parameters on this machine.
    virtual bool isSupported(const Params& params) const = 0;
    // Replaces the current world pose (its intrinsics included).
    virtual void setCurrentPose(const ntk::Pose3D& pose) = 0;
    // Tracks the frame and, when tracked, fuses it; true when tracked. `firstOfCamera`: the frame
    // is the first of its camera since the reconstruction was reset.
    virtual bool addImage(const ntk::RGBDImage& frame, bool firstOfCamera) = 0;
    // The current world pose (the last tracked one, with intrinsics).
    virtual ntk::Pose3D currentPose() const = 0;
    // A world pose expressed in the tracker's volume frame, and back.
    virtual ntk::Pose3D toVolumePose(const ntk::Pose3D& worldPose) const = 0;
    virtual ntk::Pose3D toWorldPose(const ntk::Pose3D& volumePose) const = 0;
    // Replaces `mesh` by the model's surface in world coordinates.
    virtual void computeMesh(ntk::Mesh& mesh) = 0;
    // More than 4 frames in a row failed to track.
    virtual bool isTrackingLost() const = 0;
    // The model seen from the last tracked pose, 8-bit three-channel, at the tracking resolution.
    virtual void renderCurrentView(cv::Mat& image, const SensorDescription& sensor) = 0;
    // The model seen from `worldPose`.
    virtual void renderView(cv::Mat& image, const SensorDescription& sensor,
                            const ntk::Pose3D& worldPose) = 0;

    const Params& params() const { return m_params; }

private:
    Params m_params;
};

// A back end with the same interface that does nothing: nothing is tracked, the mesh is left
// unchanged and every pose is the default pose.
class KinectFusionOpenCL : public KinectFusion
{
public:
    void initialize(const Params&) override {}
    bool isSupported(const Params&) const override { return false; }
    void setCurrentPose(const ntk::Pose3D&) override {}
    bool addImage(const ntk::RGBDImage&, bool) override { return false; }
    ntk::Pose3D currentPose() const override { return ntk::Pose3D(); }
    ntk::Pose3D toVolumePose(const ntk::Pose3D&) const override { return ntk::Pose3D(); }
    ntk::Pose3D toWorldPose(const ntk::Pose3D&) const override { return ntk::Pose3D(); }
    void computeMesh(ntk::Mesh&) override {}
    bool isTrackingLost() const override { return false; }
    void renderCurrentView(cv::Mat&, const SensorDescription&) override {}
    void renderView(cv::Mat&, const SensorDescription&, const ntk::Pose3D&) override {}
};

} // namespace marv
