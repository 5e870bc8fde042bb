/*
 * Turns one RGB-D frame into a folder of files. writeNextFrame derives the folder path from the
 * frame's info and hands it to writeFrame, which first has writeInfo create the folders and text
 * files, then adds the raw planes and, unless rawPlanesOnly is set, the viewing copies. The public
 * switches are read during each write, so they must be set beforehand. Failures reported by the
 * helpers here become ntk::exception; files written before the failure stay, and removing them is
 * left to the caller.
 */
#include "frame_directory_writer.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/image/image_codec.h>
#include <ntk/image/raw_image_files.h>
#include <ntk/utils/debug.h>

#include <vortk/file_writer.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

namespace marv {

namespace {

constexpr float kJpegQuality = 0.95f;

// Writes `bytes` as the whole content of `path`; every write and the close are checked.
void writeBytes(const QString& path, const char* bytes, qint64 count)
{
    QString error;
    if (!vortk::writeFileContent(path, bytes, count, &error))
        throw ntk::exception(error.toStdString());
}

void writeTextFile(const QString& path, const std::string& text)
{
    writeBytes(path, text.data(), qint64(text.size()));
}

std::string sensorPropertiesText(const ntk::RGBDImageInfo& info)
{
    std::ostringstream text;
    text << "depthImageFromSensor = " << (info.depthImageFromSensor ? 1 : 0) << "\n";
    text << "colorImageFromSensor = " << (info.colorImageFromSensor ? 1 : 0) << "\n";
    text << "sensorProvidesIntermittentColor = " << (info.sensorProvidesIntermittentColor ? 1 : 0) << "\n";
    text << "sensorNeverProvidesColor = " << (info.sensorNeverProvidesColor ? 1 : 0) << "\n";
    // The matrix must hold doubles, since at<double> converts nothing. The four numbers are the
    // focal lengths x and y, then the principal point x and y. They take the stream's default of
    // six significant digits: 1234.5678 goes out as 1234.57.
    if (info.hasFrameSpecificRgbIntrinsics()) {
        const cv::Mat& k = info.frameSpecificUndistortedRgbIntrinsics;
        text << "frameSpecificUndistortedRgbIntrinsics = " << k.at<double>(0, 0) << " " << k.at<double>(1, 1)
             << " " << k.at<double>(0, 2) << " " << k.at<double>(1, 2) << "\n";
    }
    return text.str();
}

// A plane the frame does not carry is an empty matrix; its file is left out instead of being
// written without pixels.
bool hasElements(const cv::Mat& image)
{
    return !image.empty() && image.total() > 0;
}

void writeJpeg(const QString& path, const cv::Mat& bgr)
{
    QString why;
    if (!ntk::saveImageUtf8Jpeg(path, bgr, kJpegQuality, &why))
        throw ntk::exception(why.toStdString());
}

enum class ImageKind { Bmp, Png };

void writeColor(ImageKind kind, const QString& path, const cv::Mat& bgr)
{
    const bool written = kind == ImageKind::Bmp ? ntk::saveImageUtf8Bmp(path, bgr) : ntk::saveImageUtf8(path, bgr);
    if (!written)
        throw ntk::exception("Could not write " + path.toStdString());
}

// A float plane scaled to 0..255 as a gray PNG.
void writeNormalized(const QString& path, const cv::Mat& plane)
{
    if (!ntk::saveNormalizedFloatImage(path, plane))
        throw ntk::exception("Could not write " + path.toStdString());
}

} // namespace

// Bad characters are replaced first, then each "..", so "cam/../7" becomes "cam_.._7" and then
// "cam____7". Different serials can end up with the same name: "a:b" and "a/b" both give "a_b".
std::string serialFolderName(const std::string& serial)
{
    if (ntk::isSafePathComponent(serial))
        return serial;
    if (serial.empty())
        return "unknown";
    std::string name = serial;
    for (char& c : name) {
        // Where char is signed, bytes of 0x80 and above are negative and would pass the "below
        // 0x20" test. The cast keeps the bytes of non-ASCII UTF-8 letters out of the replacement.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F)
            c = '_';
    }
    // The replacement has the same length and no dot, so searching again from the same place
    // always ends. "..." becomes "__.", as one dot alone is no match.
    for (size_t at = name.find(".."); at != std::string::npos; at = name.find("..", at))
        name.replace(at, 2, "__");
    // A single dot gets through the loop above, and as a folder name it would mean the base
    // directory itself.
    if (name == ".")
        name = "_";
    return name;
}

QString frameFolderPath(const QString& baseDirectory, const ntk::RGBDImageInfo& info)
{
    char view[32];
    // Zero-padding makes names sort in frame order: index 1234 gives "view-00001234". An index of
    // more than eight digits makes the name longer and is not cut.
    std::snprintf(view, sizeof(view), "view-%08d", info.timestamp);
    QString path = baseDirectory + "/" + QString::fromStdString(serialFolderName(info.serial)) + "/" + view;
    // Only the colour flag and the version are tested. The suffix keeps such a frame apart from a
    // depth frame of the same serial and index, whose path would otherwise be the same: version 2
    // at index 40 gives "view-00000040-color".
    if (info.colorImageFromSensor && info.version > 1)
        path += "-color";
    return path;
}

FrameDirectoryWriter::FrameDirectoryWriter(const QDir& directory) : m_directory(directory) {}

QString FrameDirectoryWriter::frameDirectory(const ntk::RGBDImageInfo& info) const
{
    return frameFolderPath(m_directory.absolutePath(), info);
}

void FrameDirectoryWriter::writeInfo(const ntk::RGBDImageInfo& info, const QString& folder) const
{
    // This has to come before the first file is written. mkpath also creates the missing parents,
    // `folder` among them, and succeeds when the path already exists, so a frame can be written
    // again into its old folder.
    if (!QDir().mkpath(folder + "/raw"))
        throw ntk::exception("Could not create the frame folder " + folder.toStdString());

    // The serial and grabber type are read back only when they are plain file names.
    if (!info.serial.empty())
        writeTextFile(folder + "/serial", serialFolderName(info.serial));
    writeTextFile(folder + "/timestamp", std::to_string(info.timestamp));
    writeTextFile(folder + "/version", std::to_string(info.version));
    if (!info.grabberType.empty())
        writeTextFile(folder + "/grabber-type", serialFolderName(info.grabberType));

    if (writePose) {
        const ntk::Pose3D rgbPose = info.estimatedRgbPose();
        QString why;
        // A pose without camera parameters is passed over silently; only a save that was tried and
        // failed throws.
        if (rgbPose.hasCameraParams() && !rgbPose.saveToAvsFile(folder + "/rgb_pose.avs", &why))
            throw ntk::exception(why.toStdString());
    }
    // A NaN timestamp marks a frame without motion data. NaN is unequal even to itself, so isnan
    // is needed here, not a comparison.
    if (writeSensorMotion && !std::isnan(info.sensorMotion.timestamp)) {
        std::ostringstream text;
        info.sensorMotion.writeTo(text);
        writeTextFile(folder + "/sensor_motion.txt", text.str());
    }
    if (writeSensorProperties)
        writeTextFile(folder + "/sensor_properties.txt", sensorPropertiesText(info));
    QString why;
    // The order of the tests matters: the pointer is checked before it is used, and a frame
    // without calibration is no error.
    if (writeCalibration && info.calibration && !info.calibration->saveToFile(folder + "/calibration.yml", &why))
        throw ntk::exception(why.toStdString());
}

// Assigns all eight switches, so earlier values do not matter and a deviation has to be set after
// this call. Colour then goes to color.jpg and 16-bit depth to depth16bits.lzf, while the float
// planes stay uncompressed.
void FrameDirectoryWriter::useRecordedSequenceSettings()
{
    rawPlanesOnly = true;
    binaryRawPlanes = true;
    writePose = true;
    writeSensorMotion = true;
    writeSensorProperties = true;
    writeRawIntensity = false;
    writeCalibration = true;
    compressPlanes = true;
}

void FrameDirectoryWriter::writeFrame(const ntk::RGBDImage& frame, const QString& folder) const
{
    writeInfo(frame.info(), folder);
    const QString raw = folder + "/raw/";
    // Pixels alone are not enough: colour that the info does not mark as coming from the sensor is
    // not written.
    if (frame.info().colorImageFromSensor && hasElements(frame.rawRgb())) {
        if (compressPlanes)
            writeJpeg(raw + "color.jpg", frame.rawRgb());
        else
            writeColor(ImageKind::Bmp, raw + "color.bmp", frame.rawRgb());
    }
    if (hasElements(frame.rawDepth()))
        writeFloatPlane(raw + "depth", frame.rawDepth());
    // binaryRawPlanes is asked first, so compressPlanes has no effect on YAML depth. With the
    // default switches a frame gets color.jpg next to depth16bits.yml.
    if (hasElements(frame.rawDepth16bits())) {
        if (!binaryRawPlanes)
            ntk::writeMatYaml(raw + "depth16bits.yml", frame.rawDepth16bits());
        else if (compressPlanes)
            ntk::writeLzfDepth16Image(raw + "depth16bits.lzf", frame.rawDepth16bits());
        else
            ntk::writeRaw16Image(raw + "depth16bits.raw", frame.rawDepth16bits());
    }
    if (writeRawIntensity && hasElements(frame.rawIntensity()))
        writeFloatPlane(raw + "intensity", frame.rawIntensity());
    if (hasElements(frame.rawAmplitude()))
        writeFloatPlane(raw + "amplitude", frame.rawAmplitude());
    if (!rawPlanesOnly)
        writeViewingFiles(frame, folder);
}

void FrameDirectoryWriter::writeFloatPlane(const QString& pathWithoutSuffix, const cv::Mat& plane) const
{
    if (binaryRawPlanes)
        ntk::writeRawFloatImage(pathWithoutSuffix + ".raw", plane);
    else
        ntk::writeMatYaml(pathWithoutSuffix + ".yml", plane);
}

// Needs the folder and its "raw" sub-folder to exist already, which writeFrame ensures by calling
// writeInfo first.
void FrameDirectoryWriter::writeViewingFiles(const ntk::RGBDImage& frame, const QString& folder) const
{
    if (hasElements(frame.rgb()))
        writeColor(ImageKind::Png, folder + "/color.png", frame.rgb());
    if (hasElements(frame.mappedRgb()))
        writeColor(ImageKind::Png, folder + "/mapped_color.png", frame.mappedRgb());
    // The scaled PNG loses the real depth values, so the YAML file beside it keeps them, whatever
    // binaryRawPlanes says.
    if (hasElements(frame.mappedDepth())) {
        writeNormalized(folder + "/mapped_depth.png", frame.mappedDepth());
        ntk::writeMatYaml(folder + "/depth.yml", frame.mappedDepth());
    }
    // The table points at the frame's own matrices, so it is valid only as long as `frame` is.
    const std::pair<const char*, const cv::Mat*> floatPlanes[] = {
        {"/raw/depth.png", &frame.rawDepth()},         {"/depth.png", &frame.depth()},
        {"/intensity.png", &frame.intensity()},        {"/raw/amplitude.png", &frame.rawAmplitude()},
        {"/amplitude.png", &frame.amplitude()},
    };
    for (const auto& [name, plane] : floatPlanes)
        if (hasElements(*plane))
            writeNormalized(folder + name, *plane);
}

void FrameDirectoryWriter::writeNextFrame(const ntk::RGBDImage& frame)
{
    writeFrame(frame, frameDirectory(frame.info()));
    // Reached only when the write did not throw, so failed frames are not counted.
    ++m_frameCount;
}

} // namespace marv
