/*
 * Fills a frame from a directory of raw planes, and copies, swaps and queries frames. Loading
 * reads the info record first, then takes each raw plane from fixed file names, and at the end
 * hands the frame to the processor, which derives the processed planes. Copying, swapping and
 * emptying walk one shared list of plane addresses, so they treat all planes alike. A copied frame
 * owns its pixels but shares the calibration through the info record.
 */
#include "rgbd_image.h"

#include <ntk/utils/file_storage.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_processor.h>
#include <ntk/image/image_codec.h>
#include <ntk/image/pixel_conversions.h>
#include <ntk/image/raw_image_files.h>
#include <ntk/utils/debug.h>

#include <QFileInfo>

#include <cmath>

namespace ntk {

namespace {

bool isFile(const QString& path)
{
    return QFileInfo(path).isFile();
}

std::string text(const QString& dir)
{
    return dir.toUtf8().toStdString();
}

// The first of `names` present in `dir`, or an empty string.
QString firstPresent(const QString& dir, std::initializer_list<const char*> names)
{
    // The order of `names` is the priority: with both raw/color.png and raw/color.jpg present, the
    // PNG is taken and the JPEG is not opened.
    for (const char* name : names)
        if (isFile(dir + "/" + name))
            return dir + "/" + name;
    return QString();
}

// Treats an empty plane as a failed read. `what` is joined directly to the directory in the
// message, so it has to end in a space.
void requireFilled(const cv::Mat& plane, const char* what, const QString& dir)
{
    if (plane.empty())
        throwFailure(std::string(what) + text(dir));
}

// Reads a stored matrix and brings it to the plane's pixel type. An empty result stands for every
// kind of failure; the callers turn it into an exception with requireFilled().
cv::Mat yamlAs(const QString& path, int type)
{
    const cv::Mat stored = readMatYaml(path);
    if (stored.empty())
        return cv::Mat();
    // The clone gives the plane pixels of its own, whether or not toFloatImage() returns a view of
    // `stored`.
    if (type == CV_32FC1)
        return toFloatImage(stored).clone();
    if (stored.channels() != CV_MAT_CN(type))
        return cv::Mat(); // not an image of this plane: reported as unreadable
    // convertTo rounds and saturates: a stored 70000 becomes 65535 in a 16-bit plane instead of
    // wrapping round.
    cv::Mat converted;
    stored.convertTo(converted, type);
    return converted;
}

} // namespace

RGBDImage::RGBDImage() = default;

// The base is default-constructed, not copied; only the planes and the info record come from
// `other`.
RGBDImage::RGBDImage(const RGBDImage& other) : EventData()
{
    other.copyTo(*this);
}

RGBDImage& RGBDImage::operator=(const RGBDImage& other)
{
    if (this != &other)
        other.copyTo(*this);
    return *this;
}

// When loading throws, construction fails, so no partly filled frame is left behind.
RGBDImage::RGBDImage(const QString& dir, const Ptr<RGBDCalibration>& calibration, RGBDProcessor* processor)
{
    loadFromDir(dir, calibration, processor);
}

RGBDImage::~RGBDImage() = default;

Ptr<EventData> RGBDImage::clone() const
{
    return Ptr<EventData>(new RGBDImage(*this));
}

// Writes the address of each plane into `out`. A new plane member has to be added to this list and
// counted in kPlaneCount, or copies, swaps and copyColorAndInfoTo() would pass over it.
cv::Mat* RGBDImage::planes(cv::Mat* out[kPlaneCount])
{
    cv::Mat* list[kPlaneCount] = {&m_rgb, &m_rgbAsGray, &m_mappedRgb, &m_depth, &m_mappedDepth,
                                  &m_depthMask, &m_mappedDepthMask, &m_normal, &m_amplitude,
                                  &m_intensity, &m_rawRgb, &m_rawIntensity, &m_rawAmplitude,
                                  &m_rawDepth, &m_rawDepth16bits};
    for (int i = 0; i < kPlaneCount; ++i)
        out[i] = list[i];
    return out[0];
}

void RGBDImage::copyTo(RGBDImage& other) const
{
    if (this == &other)
        return;
    cv::Mat* source[kPlaneCount];
    cv::Mat* target[kPlaneCount];
    // planes() hands out writable pointers and so is not const; the source planes are only read
    // here.
    const_cast<RGBDImage*>(this)->planes(source);
    other.planes(target);
    // cv::Mat::copyTo reuses the target's buffer when size and type match, so another cv::Mat
    // header that shares this buffer sees the new pixels too.
    for (int i = 0; i < kPlaneCount; ++i) {
        if (source[i]->empty())
            target[i]->release();
        else
            source[i]->copyTo(*target[i]);
    }
    other.m_info = m_info;
}

void RGBDImage::swap(RGBDImage& other)
{
    cv::Mat* mine[kPlaneCount];
    cv::Mat* theirs[kPlaneCount];
    planes(mine);
    other.planes(theirs);
    for (int i = 0; i < kPlaneCount; ++i)
        std::swap(*mine[i], *theirs[i]);
    // RGBDImageInfo declares copy operations and no moves, so this swap goes through full copies
    // of the record, unlike the planes, where only the matrix headers change places.
    std::swap(m_info, other.m_info);
}

bool RGBDImage::isValidDepth(int row, int col) const
{
    // cv::Mat::at checks its arguments only in debug builds, so type and bounds are tested first.
    // A NaN depth fails the comparison below and counts as invalid.
    if (m_mappedDepth.empty() || m_mappedDepth.type() != CV_32FC1 || row < 0 || col < 0
        || row >= m_mappedDepth.rows || col >= m_mappedDepth.cols)
        return false;
    return m_mappedDepth.at<float>(row, col) > kMinValidDepth;
}

void RGBDImage::copyColorAndInfoTo(RGBDImage& other) const
{
    // Without this test a frame copied to itself would lose its colour, because the target's
    // planes are released before the copy.
    if (&other == this)
        return;
    cv::Mat* targets[kPlaneCount];
    other.planes(targets);
    for (cv::Mat* plane : targets)
        plane->release();
    m_rgb.copyTo(other.m_rgb);
    other.m_info = m_info;
}

bool RGBDImage::hasValidNormalAt(int row, int col) const
{
    if (m_normal.empty() || row < 0 || col < 0 || row >= m_normal.rows || col >= m_normal.cols)
        return false;
    // The plane is read as CV_32FC3 without a type test; whoever writes through normalRef() has to
    // keep that type.
    const cv::Vec3f n = m_normal.at<cv::Vec3f>(row, col);
    return std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2]);
}

void RGBDImage::loadFromDir(const QString& dir, const Ptr<RGBDCalibration>& calibration,
                            RGBDProcessor* processor)
{
    // Every failure, of the files or of the processor, as ntk::exception.
    try {
        // The info record comes first because it attaches the calibration, which the processor
        // reads from the frame. Planes are not cleared beforehand: one without a file keeps what
        // the frame held before.
        m_info.loadFromDir(dir, calibration);

        const QString rawColorFile = firstPresent(dir, {"raw/color.png", "raw/color.bmp", "raw/color.jpg"});
        const QString floatDepthFile = firstPresent(dir, {"raw/depth.raw", "raw/depth.yml"});
        const QString depth16File = firstPresent(
            dir, {"raw/depth16bits.raw", "raw/depth16bits.yml", "raw/depth16bits.lzf", "raw/depth16bits.lz4"});
        const bool hasViewingColor = isFile(dir + "/color.png");

        // The viewing copy of the colour stands in for a missing raw colour; without raw depth either,
        // the frame is colour-only.
        if (rawColorFile.isEmpty() && hasViewingColor) {
            m_rawRgb = loadPngColorImage(dir + "/color.png");
            m_rawRgb.copyTo(m_rgb);
            requireFilled(m_rgb, "Could not read color image from ", dir);
            // With a raw depth file present, reading goes on below. rawRgb then already holds the
            // viewing copy, so the frame still counts as having colour.
            if (floatDepthFile.isEmpty() && depth16File.isEmpty()) {
                if (processor)
                    processor->processImage(*this);
                return;
            }
        }

        if (!rawColorFile.isEmpty()) {
            // The path was built from the fixed names above, so the last branch can only be a
            // .jpg.
            if (rawColorFile.endsWith(".png"))
                m_rawRgb = loadPngColorImage(rawColorFile);
            else if (rawColorFile.endsWith(".bmp"))
                m_rawRgb = loadBmpColorImage(rawColorFile);
            else
                m_rawRgb = loadJpegColorImage(rawColorFile);
            requireFilled(m_rawRgb, "Could not read raw color image from ", dir);
        }

        if (!floatDepthFile.isEmpty()) {
            m_rawDepth = floatDepthFile.endsWith(".raw") ? readRawFloatImage(floatDepthFile)
                                                         : yamlAs(floatDepthFile, CV_32FC1);
            requireFilled(m_rawDepth, "Could not read raw depth image from ", dir);
        }

        if (!depth16File.isEmpty()) {
            if (depth16File.endsWith(".raw")) {
                m_rawDepth16bits = readRaw16Image(depth16File);
                requireFilled(m_rawDepth16bits, "Could not read raw depth image from ", dir);
            } else if (depth16File.endsWith(".yml")) {
                m_rawDepth16bits = yamlAs(depth16File, CV_16UC1);
                requireFilled(m_rawDepth16bits, "Could not read raw depth image from ", dir);
            } else if (depth16File.endsWith(".lzf")) {
                m_rawDepth16bits = readLzfDepth16Image(depth16File);
                requireFilled(m_rawDepth16bits, "Could not read lzf depth image from ", dir);
            } else {
                m_rawDepth16bits = readLz4OpenniDepth16Image(depth16File);
                requireFilled(m_rawDepth16bits, "Could not read lz4 depth image from ", dir);
            }
        }

        bool readAmplitude = false;
        // Unlike the other planes, amplitude is not first-come: a .yml, or failing that a .png,
        // replaces what amplitude.raw gave. The check for an empty plane looks at the one that
        // remains.
        if (isFile(dir + "/raw/amplitude.raw")) {
            m_rawAmplitude = readRawFloatImage(dir + "/raw/amplitude.raw");
            readAmplitude = true;
        }
        if (isFile(dir + "/raw/amplitude.yml")) {
            m_rawAmplitude = yamlAs(dir + "/raw/amplitude.yml", CV_32FC1);
            readAmplitude = true;
        } else if (isFile(dir + "/raw/amplitude.png")) {
            m_rawAmplitude = loadGrayImageAsFloat(dir + "/raw/amplitude.png");
            readAmplitude = true;
        }
        if (readAmplitude)
            requireFilled(m_rawAmplitude, "Could not read raw amplitude image from ", dir);

        const QString intensityFile =
            firstPresent(dir, {"raw/intensity.raw", "raw/intensity.yml", "raw/intensity.png"});
        if (!intensityFile.isEmpty()) {
            if (intensityFile.endsWith(".raw"))
                m_rawIntensity = readRawFloatImage(intensityFile);
            else if (intensityFile.endsWith(".yml"))
                m_rawIntensity = yamlAs(intensityFile, CV_32FC1);
            else
                m_rawIntensity = loadGrayImageAsFloat(intensityFile);
            requireFilled(m_rawIntensity, "Could not read raw intensity image from ", dir);
        }

        // Clearing the flag also changes frameName(), which then drops its "-color" suffix.
        if (m_rawRgb.empty())
            m_info.colorImageFromSensor = false;

        if (processor)
            processor->processImage(*this);
    } catch (...) {
        rethrowAsNtkException(dir);
    }
}

} // namespace ntk
