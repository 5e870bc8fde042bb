#pragma once

// Writes RGB-D frames as frame folders: a few small text files describing the frame and a "raw"
// sub-folder with its raw planes.
//
//   serial                 camera serial (when not empty), no line end
//   timestamp              frame index (milliseconds for live sensors), no line end
//   version                frame version, no line end
//   grabber-type           grabber type key (when not empty), no line end
//   rgb_pose.avs           estimated colour pose (savePose, when it has camera parameters)
//   sensor_motion.txt      device motion (saveSensorMotion, when the frame has motion data)
//   sensor_properties.txt  sensor flags and frame-specific colour intrinsics (saveSensorProperties)
//   calibration.yml        the frame's calibration (saveCalibration, when it has one)
//   raw/color.jpg          JPEG at quality 0.95 (when the colour comes from the sensor)
//   raw/depth.raw          float depth, metres
//   raw/depth16bits.lzf    16-bit depth, LZF-compressed
//   raw/intensity.raw      (saveIntensity)
//   raw/amplitude.raw
//
// Folders are named "<base>/<serial>/view-%08d" from the frame index, with "-color" appended for
// colour-only frames of version 2 or more. Serials come from devices and the network: one that is
// not a plain file name is made into one (see serialFolderName) before it names a folder.
// Every failure to write raises ntk::exception naming the file.

#include <ntk/camera/rgbd_image.h>

#include <QDir>
#include <QString>

#include <string>

namespace marv {

// `serial` when it is usable as one path component (ntk::isSafePathComponent); otherwise the
// serial with separators, control characters and ".." made into "_" ("unknown" when empty).
std::string serialFolderName(const std::string& serial);

// "<baseDirectory>/<serialFolderName>/view-%08d[-color]" for the frame described by `info`.
QString frameFolderPath(const QString& baseDirectory, const ntk::RGBDImageInfo& info);

class FrameDirectoryWriter
{
public:
    // `directory`: base of the folders named by frameDirectory.
    explicit FrameDirectoryWriter(const QDir& directory);

    // frameFolderPath of the absolute base directory.
    QString frameDirectory(const ntk::RGBDImageInfo& info) const;

    // Creates `folder` and its "raw" sub-folder, then writes the text files of `info`.
    void writeInfo(const ntk::RGBDImageInfo& info, const QString& folder) const;
    // writeInfo, then the raw planes of `frame`.
    void writeFrame(const ntk::RGBDImage& frame, const QString& folder) const;
    // writeFrame into frameDirectory of the frame's info; counts the frame.
    void writeNextFrame(const ntk::RGBDImage& frame);

    int frameCount() const { return m_frameCount; }

    bool savePose = false;
    bool saveSensorMotion = true;
    bool saveSensorProperties = true;
    bool saveIntensity = true;
    bool saveCalibration = false;

private:
    QDir m_directory;
    int m_frameCount = 0;
};

} // namespace marv
