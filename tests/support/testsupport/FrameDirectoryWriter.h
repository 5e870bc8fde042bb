#pragma once

// Writes RGB-D frames as frame directories (one file per raw plane plus the metadata files), in
// any of the file forms the frame loader reads, so that tests can build fixture directories.

#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/bounding_box.h>

#include <QString>

namespace testsupport {

// Form of the raw depth file.
enum class DepthFileForm {
    None,
    Raw16,      // "raw/depth16bits.raw"
    Yaml16,     // "raw/depth16bits.yml"
    Lzf16,      // "raw/depth16bits.lzf"
    Lz4_16,     // "raw/depth16bits.lz4" (OpenNI code in an LZ4 block)
    RawFloat,   // "raw/depth.raw" (metres)
    YamlFloat,  // "raw/depth.yml" (metres)
};

// Form of the raw colour file.
enum class ColorFileForm { None, Png, Bmp, Jpeg }; // "raw/color.png", ".bmp", ".jpg"

struct FrameDirectoryLayout
{
    DepthFileForm depth = DepthFileForm::Lzf16;
    ColorFileForm color = ColorFileForm::Jpeg;
    float jpegQuality = 0.95f;            // 0..1
    bool viewingColor = false;            // also "color.png" (rgb, or rawRgb when rgb is empty)
    bool calibration = true;              // "calibration.yml", when the frame has a calibration
    bool sensorProperties = true;         // "sensor_properties.txt"
    bool sensorMotion = true;             // "sensor_motion.txt", when the motion has data
    bool pose = false;                    // "rgb_pose.avs": estimatedRgbPose, when it has intrinsics
    bool version = true;                  // "version" (absent: the loader assumes 1)
    bool rawAmplitude = false;            // "raw/amplitude.raw", when the plane has pixels
    bool rawIntensity = false;            // "raw/intensity.raw", when the plane has pixels
};

// Creates `dir` (and "raw") and writes the frame's raw planes and metadata ("serial",
// "grabber-type", "timestamp", ...). 16-bit depth comes from rawDepth16bits, or from rawDepth
// divided by the calibration's depth unit; float depth from rawDepth or the converted 16-bit
// plane. Throws std::runtime_error or ntk::exception on failure.
void writeFrameDirectory(const ntk::RGBDImage& frame, const QString& dir,
                         const FrameDirectoryLayout& layout = FrameDirectoryLayout());

// Writes `box` as the bounding-box file that the program's "--bbox" reads ("bounding_box": a 2x3
// float matrix, corner then sizes). Throws std::runtime_error when the file cannot be written.
void writeBoundingBoxFile(const ntk::BoundingBox& box, const QString& path);

} // namespace testsupport
