#pragma once

// Turns the raw planes of an RGB-D frame into the processed planes reconstruction uses: crop and
// undistortion with the calibration, 16-bit depth or disparity to metres, the depth validity
// mask, the calibration's depth correction, the enabled filters, and the colour/depth mappings.
// One processor serves one sensor (the temporal filter keeps the previous depth) and is used by
// one thread at a time.

#include <opencv2/core/mat.hpp>

namespace ntk {

class RGBDImage;
class RGBDCalibration;

// Steps of RGBDProcessor::processImage (bit set of processorFlags).
enum RGBDProcessorFlags {
    ConvertRangeToDepth = 0x1,            // distances along the viewing ray become depths
    UndistortImages = 0x2,                // crop and undistort with the calibration
    ReservedStep = 0x4,                   // no effect
    FilterByAmplitude = 0x8,
    FilterByNormalAngle = 0x10,
    FilterTemporalOutliers = 0x20,
    FilterDepthEdges = 0x40,
    FilterDepthRange = 0x80,
    MedianFilter = 0x100,
    ComputeMapping = 0x200,               // mappedRgb and mappedDepth
    ComputeNormals = 0x400,
    KinectDisparityTangent = 0x800,
    KinectDisparityInverse = 0x1000,
    KinectDisparityFromCalibration = 0x2000,
    NoAmplitudeIntensityUndistortion = 0x4000,
    CopyRawImages = 0x8000,               // copy raw planes even when undistorting
    SmoothDepthMask = 0x10000,
    FlipColorImage = 0x40000,             // rawRgb turned by 180 degrees first
    KeepRawImages = 0x80000,              // processed planes are copies of the raw ones
    BilateralFilter = 0x100000,
    SkipNormalEstimation = 0x200000,
    ErodeDepthMask = 0x400000,
};

class RGBDProcessor
{
public:
    RGBDProcessor();
    virtual ~RGBDProcessor();

    RGBDProcessor(const RGBDProcessor&) = delete;
    RGBDProcessor& operator=(const RGBDProcessor&) = delete;

    // Processes `image` in place. The steps that need a calibration run only when the frame has
    // one. The processor keeps a pointer to the frame until the next call.
    virtual void processImage(RGBDImage& image);

    int processorFlags() const { return m_flags; }
    void setProcessorFlags(int flags) { m_flags = flags; }
    bool hasFlag(int flag) const { return (m_flags & flag) != 0; }
    float minDepth() const { return m_minDepth; } // metres
    void setMinDepth(float depth) { m_minDepth = depth; }
    float maxDepth() const { return m_maxDepth; } // metres
    void setMaxDepth(float depth) { m_maxDepth = depth; }

    // The steps. Each may be called on its own after processImage has set the frame; those that
    // need a calibration raise ntk::exception "Calibration required." on a frame without one.
    virtual void computeNormals();      // checks for a calibration; leaves `normal` as it is
    virtual void skipNormals() {}
    virtual void bilateralFilter();     // depth-aware bilateral filter of `depth`
    virtual void undistort();           // crop and undistortion of colour, depth, amplitude, intensity
    virtual void convertRangeToDepth();
    virtual void reservedStep() {}
    virtual void filterByAmplitude();
    virtual void filterByNormalAngle();
    virtual void filterTemporalOutliers();
    virtual void filterDepthEdges();
    virtual void depthThreshold();
    virtual void computeMappings();     // generic mapping through the two camera poses
    virtual void medianFilterDepth();
    virtual void disparityToDepthInverse();
    virtual void disparityToDepthTangent();
    virtual void disparityToDepthFromCalibration();
    virtual void smoothDepthMask();
    virtual void erodeDepthMask();

protected:
    // The calibration of the current frame, or "Calibration required.".
    RGBDCalibration& requireCalibration() const;
    // rawDepth when it has pixels, else rawDepth16bits times the depth unit (0.001 m without
    // calibration); empty when neither has pixels.
    cv::Mat rawDepthInMeters() const;
    // The colour part of undistort: crop of rawRgb to rgb_size, then the lens correction.
    void undistortColor();

    RGBDImage* m_image = nullptr;
    int m_flags;
    cv::Mat m_previousDepth;
    float m_minDepth = 0.1f;
    float m_maxDepth = 10.0f;
    float m_maxNormalAngle = 80.0f;
    float m_maxTimeDepthDelta = 0.1f;
    float m_maxSpatialDepthDelta = 0.05f;
    float m_mappingSampleDensity = 1.0f;
    float m_minAmplitude = 1000.0f;
    float m_maxAmplitude = -1.0f;
};

} // namespace ntk
