#pragma once

// One RGB-D frame as it travels through the program: the raw planes a grabber delivers, the
// processed planes an RGB-D processor derives from them, and the frame's info record. Colour
// planes are 8-bit B, G, R; depth planes are float metres (0 = no measurement) except the 16-bit
// raw depth in sensor units. An empty plane means "not present". A frame has no lock: one thread
// fills it, then it is handed to others inside ntk::Ptr and only read or copied.

#include <ntk/camera/rgbd_image_info.h>
#include <ntk/thread/event_data.h>

#include <opencv2/core/mat.hpp>

#include <QString>

#include <string>

namespace ntk {

class RGBDProcessor;

class RGBDImage : public EventData
{
public:
    RGBDImage();
    // Deep copy (pixels copied; the calibration shared).
    RGBDImage(const RGBDImage& other);
    RGBDImage& operator=(const RGBDImage& other);
    // Loads a frame directory, see loadFromDir.
    RGBDImage(const QString& dir, const Ptr<RGBDCalibration>& calibration, RGBDProcessor* processor);
    ~RGBDImage() override;

    Ptr<EventData> clone() const override;

    // Copies every plane's pixels into `other` (an empty plane empties the target's), then the
    // info record.
    void copyTo(RGBDImage& other) const;
    // Exchanges planes and info records without copying pixels.
    void swap(RGBDImage& other);

    // Reads a frame directory: the info record, then the raw planes:
    //   colour       "raw/color.png", "raw/color.bmp", "raw/color.jpg" -> rawRgb
    //   float depth  "raw/depth.raw", "raw/depth.yml" -> rawDepth
    //   16-bit depth "raw/depth16bits.raw", ".yml", ".lzf", ".lz4" -> rawDepth16bits
    //   amplitude    "raw/amplitude.raw", then "raw/amplitude.yml" or ".png" -> rawAmplitude
    //   intensity    "raw/intensity.raw", ".yml", ".png" -> rawIntensity
    // The viewing copy "color.png" is used only when the directory has no raw colour file: it
    // fills rawRgb and rgb, and without any raw depth file either the frame is colour-only and
    // nothing else is read. A frame left without colour has colorImageFromSensor cleared. Runs
    // `processor` (may be null) on the result. Failures raise ntk::exception; planes read before
    // a failure keep their content.
    void loadFromDir(const QString& dir, const Ptr<RGBDCalibration>& calibration, RGBDProcessor* processor);

    Ptr<RGBDCalibration> calibration() const { return m_info.calibration; }
    void setCalibration(const Ptr<RGBDCalibration>& calibration) { m_info.calibration = calibration; }
    const RGBDImageInfo& info() const { return m_info; }
    RGBDImageInfo& infoRef() { return m_info; }
    std::string frameName() const { return m_info.frameName(); }

    // True when the mapped depth has pixels, (row, col) is inside it and the depth there is above
    // kMinValidDepth.
    bool isValidDepth(int row, int col) const;
    static constexpr float kMinValidDepth = 1e-5f; // metres

    // `other` becomes a frame with only a copy of the colour image and of the info record
    // (calibration shared, serial, timestamp, directory...); its other planes are emptied.
    void copyColorAndInfoTo(RGBDImage& other) const;

    // True when `normal` has pixels, (row, col) is inside it and all three components are finite.
    bool hasValidNormalAt(int row, int col) const;

    // Processed planes.
    const cv::Mat& rgb() const { return m_rgb; }                 // CV_8UC3, undistorted and cropped colour
    cv::Mat& rgbRef() { return m_rgb; }
    const cv::Mat& rgbAsGray() const { return m_rgbAsGray; }     // CV_8UC1
    cv::Mat& rgbAsGrayRef() { return m_rgbAsGray; }
    const cv::Mat& mappedRgb() const { return m_mappedRgb; }     // CV_8UC3, colour in the depth image
    cv::Mat& mappedRgbRef() { return m_mappedRgb; }
    const cv::Mat& depth() const { return m_depth; }             // CV_32FC1, metres
    cv::Mat& depthRef() { return m_depth; }
    const cv::Mat& mappedDepth() const { return m_mappedDepth; } // CV_32FC1, depth in the colour image
    cv::Mat& mappedDepthRef() { return m_mappedDepth; }
    const cv::Mat& depthMask() const { return m_depthMask; }     // CV_8UC1, 255 = valid depth
    cv::Mat& depthMaskRef() { return m_depthMask; }
    const cv::Mat& mappedDepthMask() const { return m_mappedDepthMask; }
    cv::Mat& mappedDepthMaskRef() { return m_mappedDepthMask; }
    const cv::Mat& normal() const { return m_normal; }           // CV_32FC3, unit normals, NaN = none
    cv::Mat& normalRef() { return m_normal; }
    const cv::Mat& amplitude() const { return m_amplitude; }     // CV_32FC1
    cv::Mat& amplitudeRef() { return m_amplitude; }
    const cv::Mat& intensity() const { return m_intensity; }     // CV_32FC1
    cv::Mat& intensityRef() { return m_intensity; }

    // Raw planes as delivered.
    const cv::Mat& rawRgb() const { return m_rawRgb; }                 // CV_8UC3
    cv::Mat& rawRgbRef() { return m_rawRgb; }
    const cv::Mat& rawIntensity() const { return m_rawIntensity; }     // CV_32FC1
    cv::Mat& rawIntensityRef() { return m_rawIntensity; }
    const cv::Mat& rawAmplitude() const { return m_rawAmplitude; }     // CV_32FC1
    cv::Mat& rawAmplitudeRef() { return m_rawAmplitude; }
    const cv::Mat& rawDepth() const { return m_rawDepth; }             // CV_32FC1, metres
    cv::Mat& rawDepthRef() { return m_rawDepth; }
    const cv::Mat& rawDepth16bits() const { return m_rawDepth16bits; } // CV_16UC1, sensor units
    cv::Mat& rawDepth16bitsRef() { return m_rawDepth16bits; }

private:
    // The planes in member order, for copying and swapping.
    static constexpr int kPlaneCount = 15;
    cv::Mat* planes(cv::Mat* out[kPlaneCount]);

    cv::Mat m_rgb;
    cv::Mat m_rgbAsGray;
    cv::Mat m_mappedRgb;
    cv::Mat m_depth;
    cv::Mat m_mappedDepth;
    cv::Mat m_depthMask;
    cv::Mat m_mappedDepthMask;
    cv::Mat m_normal;
    cv::Mat m_amplitude;
    cv::Mat m_intensity;
    cv::Mat m_rawRgb;
    cv::Mat m_rawIntensity;
    cv::Mat m_rawAmplitude;
    cv::Mat m_rawDepth;
    cv::Mat m_rawDepth16bits;
    RGBDImageInfo m_info;
};

} // namespace ntk
