#pragma once

// Reader of a TUM RGB-D benchmark folder (associations.txt, 16-bit depth PNGs at 5000 units per
// metre, colour PNGs and groundtruth.txt with camera-to-world poses of the colour camera in
// OpenCV's camera axes). Poses are handed out in the toolkit's conventions: world-to-camera,
// x right, y up, looking along -z.

#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/SyntheticCamera.h>

#include <ntk/camera/rgbd_image.h>

#include <ntk/geometry/bounding_box.h>
#include <ntk/geometry/pose_3d.h>

#include <opencv2/core/mat.hpp>

#include <QString>

#include <string>
#include <vector>

namespace testsupport {

struct TumFrame
{
    double rgbTimestamp = 0;   // seconds since the epoch
    double depthTimestamp = 0; // seconds since the epoch
    QString rgbPath;           // absolute
    QString depthPath;         // absolute
    bool hasGroundTruth = false;
    // World-to-camera pose at the colour timestamp (interpolated), with the sequence's intrinsics.
    ntk::Pose3D pose;
};

class TumSequence
{
public:
    // Metres per unit of the 16-bit depth images.
    static constexpr float kDepthUnitInMeters = 1.0f / 5000.0f;

    // The excerpt shipped with the shared data (may be absent on a machine).
    static QString sharedExcerptPath();
    // The faster stretch of the same recording that follows it (may be absent likewise).
    static QString fastExcerptPath();

    // Reads associations.txt and groundtruth.txt (optional). Returns false with `error` set when
    // the folder has no readable association list.
    bool open(const QString& directory, std::string* error = nullptr);

    size_t size() const { return m_frames.size(); }
    const TumFrame& frame(size_t index) const { return m_frames.at(index); }
    const QString& directory() const { return m_directory; }

    // The intrinsics recommended for the registered depth images (fx = fy = 525, centre
    // (319.5, 239.5), 640x480).
    static CameraIntrinsics intrinsics();

    // CV_16UC1 in depth units (0 = no measurement); empty when unreadable.
    cv::Mat loadDepth16(size_t index) const;
    // CV_32FC1 in metres.
    cv::Mat loadDepthMeters(size_t index) const;
    // CV_8UC3, B, G, R.
    cv::Mat loadColor(size_t index) const;

    // Calibration of the sequence: registered depth and colour with the intrinsics above, depth
    // unit 1/5000 m, no distortion, identity depth-to-colour transform.
    static ntk::Ptr<ntk::RGBDCalibration> makeCalibration();

    // The scanning box of the excerpt's desk, in the world of a scan that starts at the first
    // frame (camera at the origin looking along -z): 3 m wide, high and deep, from 0.2 m to 3.2 m
    // in front of the camera.
    static ntk::BoundingBox deskBox();

    // The frame as a grabber of the sensor would deliver it: rawDepth16bits, rawRgb, the
    // ground-truth pose as estimatedPose (when known), serial "tum_fr1", grabber type "openni2"
    // and the time stamp in milliseconds since the first frame.
    ntk::RGBDImage loadFrame(size_t index, const ntk::Ptr<ntk::RGBDCalibration>& calibration) const;

    // Writes the frame as a frame directory (with its pose, calibration and sensor properties).
    void writeFrameDirectory(size_t index, const QString& dir,
                             const ntk::Ptr<ntk::RGBDCalibration>& calibration,
                             FrameDirectoryLayout layout = FrameDirectoryLayout()) const;

    // Ground-truth pose at `timestamp` (linear in position, spherical in rotation between the
    // two nearest samples); false outside the recorded range.
    bool groundTruthPose(double timestamp, ntk::Pose3D& pose) const;

private:
    struct Sample
    {
        double time;
        double t[3];
        double q[4]; // x, y, z, w
    };
    QString m_directory;
    std::vector<TumFrame> m_frames;
    std::vector<Sample> m_groundTruth;
};

} // namespace testsupport
