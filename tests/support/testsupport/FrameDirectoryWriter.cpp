/*
 * Stores one RGB-D frame as a directory of small text files and image planes, with the layout
 * choosing which files appear and in which form. The raw directory is created first because the
 * later steps write into it or its parent. Depth can be asked for as 16-bit or as metres whichever
 * plane the frame has, since two helpers convert between them with the same unit. A failure throws
 * and leaves the files written so far in place.
 */
#include "FrameDirectoryWriter.h"

#include <testsupport/OpenniDepthEncoder.h>
#include <testsupport/MatYaml.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/image/image_codec.h>
#include <ntk/image/raw_image_files.h>

#include <opencv2/core/persistence.hpp>

#include <QDir>
#include <QFile>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Metres per raw step for frames without a calibration, i.e. millimetre depth.
constexpr float kDefaultDepthUnit = 0.001f;

void writeText(const QString& path, const std::string& text)
{
    std::ofstream out(path.toUtf8().toStdString(), std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.toStdString());
}

float depthUnit(const ntk::RGBDImage& frame)
{
    return frame.calibration() ? frame.calibration()->raw_depth_unit_in_meters : kDefaultDepthUnit;
}

// Prefers the frame's own 16-bit plane, so its values are stored unconverted. Otherwise metres are
// divided by the unit, rounded and clamped to 16 bits: at 0.001, 1.234 m becomes 1234 and anything
// beyond 65.535 m becomes 65535. The result is empty when the frame has no depth.
cv::Mat depth16(const ntk::RGBDImage& frame)
{
    if (!frame.rawDepth16bits().empty())
        return frame.rawDepth16bits();
    cv::Mat out;
    if (!frame.rawDepth().empty())
        frame.rawDepth().convertTo(out, CV_16U, 1.0 / depthUnit(frame));
    return out;
}

// The reverse of depth16: a raw 1234 at a unit of 0.001 becomes 1.234 m.
cv::Mat depthMeters(const ntk::RGBDImage& frame)
{
    if (!frame.rawDepth().empty())
        return frame.rawDepth();
    cv::Mat out;
    if (!frame.rawDepth16bits().empty())
        frame.rawDepth16bits().convertTo(out, CV_32F, depthUnit(frame));
    return out;
}

// Turns the false result of the saving functions into an exception.
void check(bool ok, const QString& path)
{
    if (!ok)
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace

void writeFrameDirectory(const ntk::RGBDImage& frame, const QString& dir, const FrameDirectoryLayout& layout)
{
    // An existing directory is accepted and not emptied, so writing again with another depth or
    // colour form leaves the earlier file beside the new one.
    if (!QDir().mkpath(dir + "/raw"))
        throw std::runtime_error("cannot create " + (dir + "/raw").toStdString());
    const ntk::RGBDImageInfo& info = frame.info();

    // Empty strings produce no file, whereas the time stamp is written for every frame.
    if (!info.serial.empty())
        writeText(dir + "/serial", info.serial);
    if (!info.grabberType.empty())
        writeText(dir + "/grabber-type", info.grabberType);
    writeText(dir + "/timestamp", std::to_string(info.timestamp));
    if (layout.version)
        writeText(dir + "/version", std::to_string(info.version));

    if (layout.sensorProperties) {
        std::ostringstream text;
        // The int casts make the flags appear as numbers.
        text << "depthImageFromSensor = " << int(info.depthImageFromSensor) << "\n"
             << "colorImageFromSensor = " << int(info.colorImageFromSensor) << "\n"
             << "sensorProvidesIntermittentColor = " << int(info.sensorProvidesIntermittentColor) << "\n"
             << "sensorNeverProvidesColor = " << int(info.sensorNeverProvidesColor) << "\n";
        if (info.hasFrameSpecificRgbIntrinsics()) {
            const cv::Mat& k = info.frameSpecificUndistortedRgbIntrinsics;
            // The order is fx, fy, cx, cy, picked from the 3x3 matrix, which must hold doubles.
            // The stream's default precision gives six significant digits.
            text << "frameSpecificUndistortedRgbIntrinsics = " << k.at<double>(0, 0) << " "
                 << k.at<double>(1, 1) << " " << k.at<double>(0, 2) << " " << k.at<double>(1, 2) << "\n";
        }
        writeText(dir + "/sensor_properties.txt", text.str());
    }
    if (layout.sensorMotion && info.sensorMotion.hasData()) {
        std::ostringstream text;
        info.sensorMotion.writeTo(text);
        writeText(dir + "/sensor_motion.txt", text.str());
    }
    if (layout.calibration && frame.calibration())
        check(frame.calibration()->saveToFile(dir + "/calibration.yml"), dir + "/calibration.yml");
    if (layout.pose) {
        // A pose without camera parameters is skipped silently, even when the layout asks for it.
        const ntk::Pose3D pose = info.estimatedRgbPose();
        if (pose.hasCameraParams())
            check(pose.saveToAvsFile(dir + "/rgb_pose.avs"), dir + "/rgb_pose.avs");
    }

    const cv::Mat& color = frame.rawRgb();
    if (!color.empty()) {
        // The extension is added per form below, so an error message names the path without it.
        const QString base = dir + "/raw/color";
        switch (layout.color) {
        case ColorFileForm::None: break;
        case ColorFileForm::Png: check(ntk::saveImageUtf8(base + ".png", color), base); break;
        case ColorFileForm::Bmp: check(ntk::saveImageUtf8Bmp(base + ".bmp", color), base); break;
        case ColorFileForm::Jpeg:
            check(ntk::saveImageUtf8Jpeg(base + ".jpg", color, layout.jpegQuality), base);
            break;
        }
    }
    if (layout.viewingColor) {
        const cv::Mat& viewing = frame.rgb().empty() ? color : frame.rgb();
        check(ntk::saveImageUtf8(dir + "/color.png", viewing), dir + "/color.png");
    }

    // Choose None for a frame without depth: with the other forms the helpers would hand an empty
    // matrix to the file writer.
    switch (layout.depth) {
    case DepthFileForm::None: break;
    case DepthFileForm::Raw16: ntk::writeRaw16Image(dir + "/raw/depth16bits.raw", depth16(frame)); break;
    case DepthFileForm::Yaml16: testsupport::writeMatYaml(dir + "/raw/depth16bits.yml", depth16(frame)); break;
    case DepthFileForm::Lzf16: ntk::writeLzfDepth16Image(dir + "/raw/depth16bits.lzf", depth16(frame)); break;
    case DepthFileForm::Lz4_16: writeLz4OpenniDepth16Image(dir + "/raw/depth16bits.lz4", depth16(frame)); break;
    case DepthFileForm::RawFloat: ntk::writeRawFloatImage(dir + "/raw/depth.raw", depthMeters(frame)); break;
    case DepthFileForm::YamlFloat: testsupport::writeMatYaml(dir + "/raw/depth.yml", depthMeters(frame)); break;
    }
    // The optional planes are skipped without an error when the frame lacks them.
    if (layout.rawAmplitude && !frame.rawAmplitude().empty())
        ntk::writeRawFloatImage(dir + "/raw/amplitude.raw", frame.rawAmplitude());
    if (layout.rawIntensity && !frame.rawIntensity().empty())
        ntk::writeRawFloatImage(dir + "/raw/intensity.raw", frame.rawIntensity());
}

void writeBoundingBoxFile(const ntk::BoundingBox& box, const QString& path)
{
    // OpenCV picks the file format from the extension of the path.
    cv::FileStorage file(path.toStdString(), cv::FileStorage::WRITE);
    if (!file.isOpened())
        throw std::runtime_error("cannot write the bounding box file " + path.toStdString());
    // The initialiser fills row by row: corner (1, 2, 3) with sizes (4, 5, 6) gives the rows 1 2 3
    // and 4 5 6.
    const cv::Mat1f rows =
        (cv::Mat1f(2, 3) << box.box.x, box.box.y, box.box.z, box.box.width, box.box.height, box.box.depth);
    file << "bounding_box" << rows;
}

} // namespace testsupport
