#pragma once

// The per-frame record of an RGB-D frame: where it came from (sensor serial and grabber type,
// directory, time stamp), the pose estimated for it, the device motion measured with it, the
// sensor property flags and the shared calibration of its sensor.

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/sensor_motion.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/thread/ptr.h>

#include <opencv2/core/mat.hpp>

#include <QString>

#include <string>

namespace ntk {


// True when `word` can be used as one component of a path: not empty, not "." or "..", and free
// of path separators, ".." sequences and control characters. Serials and grabber types read
// from files are checked with it before anything uses them in a file name.
bool isSafePathComponent(const std::string& word);

class RGBDImageInfo
{
public:
    RGBDImageInfo();
    RGBDImageInfo(const RGBDImageInfo& other);
    RGBDImageInfo& operator=(const RGBDImageInfo& other);
    ~RGBDImageInfo();

    // Reads the metadata files of a frame directory: "calibration.yml" (used only when
    // `calibration` is null), "serial", "grabber-type", "timestamp", "version" (absent: 1),
    // "rgb_pose.avs", "sensor_properties.txt", "sensor_motion.txt". Missing or malformed files
    // keep the defaults; a serial or grabber type that is not a safe path component is ignored
    // with a warning. A calibration file that exists but cannot be loaded raises its error.
    void loadFromDir(const QString& dir, const Ptr<RGBDCalibration>& calibration);

    // "<serial>-<timestamp as %08d>" plus "-color" when the colour comes from the sensor and the
    // version is above 1, e.g. "A123-00004711-color".
    std::string frameName() const;

    // The calibration's depth pose, or a default pose.
    Pose3D depthPose() const;
    // The depth pose moved to the colour camera with the frame's colour intrinsics (see
    // rgbIntrinsics) and the calibration's R, T; a default pose without calibration.
    Pose3D rgbPose() const;
    // The frame-specific colour intrinsics when set, else the calibration's.
    const cv::Mat& rgbIntrinsics() const;
    // The estimated pose moved to the colour camera (when it has camera parameters and the frame
    // a calibration).
    Pose3D estimatedRgbPose() const;

    bool hasFrameSpecificRgbIntrinsics() const;

public:
    QString directory;
    Pose3D estimatedPose; // of the depth camera, estimated by the reconstruction
    SensorMotion sensorMotion;
    std::string serial = "unknown";
    int timestamp = -1; // milliseconds
    std::string grabberType = "unknown";
    Ptr<RGBDCalibration> calibration;
    // 3x3 CV_64F; element (0,0) NaN means unset.
    cv::Mat frameSpecificUndistortedRgbIntrinsics;
    float minDepth = 0.1f; // metres
    float maxDepth = 10.0f; // metres
    bool depthImageFromSensor = true;
    bool colorImageFromSensor = true;
    bool sensorProvidesIntermittentColor = false;
    bool sensorNeverProvidesColor = false;
    int version = 2;

private:
    void readSensorProperties(const QString& path);
};

} // namespace ntk
