#pragma once

// marv::KinectFusionModeler: a fusion back end seen both as a frame-by-frame pose estimator
// (estimating a frame's pose tracks it against the volume and fuses it) and as an RGB-D modeler
// (its mesh is the volume's surface, extracted on request).

#include <marv/reconstruct/kinect_fusion.h>

#include <ntk/camera/incremental_pose_estimator.h>
#include <ntk/image/depth_color_ramp.h>
#include <ntk/mesh/rgbd_modeler.h>
#include <ntk/utils/time.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace marv {

// The back end is chosen and created on the first frame (CPU, the stub, or GPU, after the
// parameters). One pose is kept per camera serial, so that frames of several sensors share one
// volume. After every frame the modeler publishes the live view "marvfu" on the hub (the model
// over a dimmed camera view, or blended half and half with it once tracking is lost) and reports
// its frame rate to marv::Stats. Driven by one thread at a time; no lock.
class KinectFusionModeler : public ntk::RGBDModeler, public ntk::IncrementalPoseEstimatorFromImage
{
public:
    explicit KinectFusionModeler(const KinectFusion::Params& params);
    // Copies everything but the back end: the copy starts its own volume on its next frame.
    KinectFusionModeler(const KinectFusionModeler& other);
    ~KinectFusionModeler() override;

    // --- Pose estimator ---

    // Tracks and fuses currentImage(): true when tracked (currentPose() is then the frame's
    // pose). The first frame starts the back end (and raises ntk::exception "Images have to be
    // calibrated!" when it has no calibration); with a sequence name set, only a frame of that
    // camera can start it.
    bool estimateCurrentPose() override;
    KinectFusionModeler* clone() const override;
    // Remembers `pose` as the last pose of camera `serial` and makes it the current pose.
    void setCurrentPose(const std::string& serial, const ntk::Pose3D& pose) override;

    // --- Modeler ---

    // Keeps a copy of the frame (for colorizeMesh); the pose is not used. True.
    bool addNewView(const ntk::RGBDImage& frame, const ntk::Pose3D& depthPose) override;
    // The volume's surface into the mesh, white, with vertex normals (nothing before a frame).
    void computeSurfaceMesh() override;
    // Colours the mesh vertices from the last frame given to addNewView, seen from currentPose().
    void colorizeMesh() override;
    // Drops the back end and its volume, the camera poses and the mesh; the parameters, the
    // sequence name and the frame-rate meter stay.
    void reset() override;

    // The next frames come from camera `serial`: the current pose becomes its last pose (the
    // default pose for a camera not seen yet).
    virtual void selectCamera(const std::string& serial);

    // When not empty, only a frame of that camera serial can start the reconstruction.
    void setSequenceName(const std::string& name) { m_sequenceName = name; }
    const std::string& sequenceName() const { return m_sequenceName; }

    const KinectFusion::Params& params() const { return m_params; }
    bool hasBackEnd() const { return bool(m_backEnd); }
    // Frames per second of tracked frames (-1 until measured).
    float frameRate() const { return m_frameRate.rate; }

    // Creates the back end the parameters ask for: CPU, the stub, or GPU. Overridden by tests.
    virtual std::unique_ptr<KinectFusion> createBackEnd(const KinectFusion::Params& params) const;

private:
    void startBackEnd(const ntk::RGBDImage& frame);
    void rememberPose(const std::string& serial, const ntk::Pose3D& pose);
    // The camera view under the overlays: the colour mapped to depth when the sensor gives it
    // for every frame, otherwise the depth in false colours.
    void computeColorView(const ntk::RGBDImage& frame);
    // The model rendered from the last tracked pose, combined with the colour view: drawn over a
    // view dimmed to 30 % while tracking works, averaged with it once tracking is lost.
    void publishOverlay(const ntk::RGBDImage& frame, bool trackingLost);

    std::unique_ptr<KinectFusion> m_backEnd;
    KinectFusion::Params m_params;
    std::map<std::string, ntk::Pose3D> m_posesBySerial;
    std::set<std::string> m_initialisedSerials;
    std::string m_sequenceName;
    ntk::FrameRateEstimator m_frameRate;
    ntk::DepthColorRamp m_depthColorRamp;
    cv::Mat m_colorView;
};

} // namespace marv
