#pragma once

// Writes RGB-D frames as frame folders: a few small text files describing the frame and a "raw"
// sub-folder with its raw planes.
//
//   serial                 camera serial (when not empty), no line end
//   timestamp              frame index (milliseconds for live sensors), no line end
//   version                frame version, no line end
//   grabber-type           grabber type key (when not empty), no line end
//   rgb_pose.avs           estimated colour pose (writePose, when it has camera parameters)
//   sensor_motion.txt      device motion (writeSensorMotion, when the frame has motion data)
//   sensor_properties.txt  sensor flags and frame-specific colour intrinsics (writeSensorProperties)
//   calibration.yml        the frame's calibration (writeCalibration, when it has one)
//   raw/color.jpg          JPEG at quality 0.95 (compressPlanes; raw/color.bmp without), when the
//                          colour comes from the sensor
//   raw/depth.raw          float depth, metres (binaryRawPlanes; raw/depth.yml without)
//   raw/depth16bits.lzf    16-bit depth, LZF-compressed (binaryRawPlanes and compressPlanes;
//                          raw/depth16bits.raw with binary planes only, raw/depth16bits.yml without)
//   raw/intensity.raw      (writeRawIntensity; raw/intensity.yml without binaryRawPlanes)
//   raw/amplitude.raw      (raw/amplitude.yml without binaryRawPlanes)
//
// Unless rawPlanesOnly, the folder also gets copies for viewing, each when its plane has pixels:
// color.png, mapped_color.png, mapped_depth.png and depth.yml (the depth mapped to the colour
// image), raw/depth.png, depth.png, intensity.png, raw/amplitude.png and amplitude.png, the float
// planes scaled to 0..255. Of these only color.png (when the folder holds no raw colour) and
// raw/amplitude.png (in place of raw/amplitude.raw) are read back.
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

    // What is written; recorded sequences and saved scans set useRecordedSequenceSettings.
    bool rawPlanesOnly = true;
    bool binaryRawPlanes = false;
    bool writePose = false;
    bool writeSensorMotion = true;
    bool writeSensorProperties = true;
    bool writeRawIntensity = true;
    bool writeCalibration = false;
    bool compressPlanes = true;

    // The settings of the frames of a recorded sequence: raw planes only, as binary files,
    // compressed, with the pose and the calibration, without the intensity plane.
    void useRecordedSequenceSettings();

private:
    // `plane` as "<pathWithoutSuffix>.raw" with binaryRawPlanes, else ".yml".
    void writeFloatPlane(const QString& pathWithoutSuffix, const cv::Mat& plane) const;
    void writeViewingFiles(const ntk::RGBDImage& frame, const QString& folder) const;

    QDir m_directory;
    int m_frameCount = 0;
};

} // namespace marv
