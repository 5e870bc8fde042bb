#pragma once

// The stereo-visible sensor model's per-device calibration and the conversion of its visible
// frames. That model streams its two visible cameras side by side in one driver frame; each frame
// becomes a multi-camera colour frame whose cameras carry the calibration of the device's file
// "[AppDocuments]/<code name>-<sensor identifier>.json" (cameras the file lacks take the driver
// calibration's visible cameras). The file also gives the IMU scale matrices and offsets and the
// black level.
//
// Threads: load runs once, before any conversion (the source's initialisation); convert runs on
// the driver's visible callback thread, one call at a time; the accessors may be read from any
// thread once load has returned.

#include "capture/live/LiveSourceRules.h"
#include "calibration/device/DeviceCalibrationContext.h"

#include <KV/Matrix4.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct KCFrameData;

namespace bv {
class MultiCameraColorFrame;
}

namespace KV {

class StereoVisibleConversion : private bv::StereoFrameParameterStep {
public:
    // The fewest cameras the file must describe: the stereo pair.
    static constexpr int kMinCalibratedCameras = 2;

    explicit StereoVisibleConversion(const std::string& sensorId);
    ~StereoVisibleConversion() override;
    StereoVisibleConversion(const StereoVisibleConversion&) = delete;
    StereoVisibleConversion& operator=(const StereoVisibleConversion&) = delete;

    // Reads the device's calibration file. False, with an error line, when it is missing,
    // unreadable, malformed, incomplete, another device's, or describes fewer than two cameras.
    bool load();

    // The multi-camera frame of one driver visible frame (formats 5 to 8; 7 and 8 hold two
    // cameras); null when the frame cannot be converted. toneCurve applies the visible gamma
    // correction.
    std::shared_ptr<bv::MultiCameraColorFrame> convert(const KCFrameData& frame, bool toneCurve);

    // The file's IMU scaling (valid after a successful load).
    const ImuScalingRecord& imuScaling() const { return m_scaling; }
    Matrix4 accelerometerScale() const { return matrixFromRowMajor(m_file.accelScale()); }
    Matrix4 gyroscopeScale() const { return matrixFromRowMajor(m_file.gyroScale()); }
    int32_t blackLevel() const { return m_file.blackLevel(); }
    float blackLevelGain() const { return m_file.blackLevelGain(); }

    // The stereo frame kind of a driver visible format (0 when it has none) and the camera images
    // side by side in it.
    static int32_t stereoKindOfDriverFormat(int32_t format);
    static int32_t cameraCountOfDriverFormat(int32_t format);

private:
    void fillStereoFrameInput(double frameTime, float blackLevelGain, std::int32_t blackLevel,
                              std::int32_t cameraCount, const bv::StereoDriverFrame& frame,
                              const bv::DriverCalibrationBlock& block, bool kindOne,
                              bv::StereoFrameInput& input) override;

    bv::StereoVisibleCalibrationFile m_file;
    ImuScalingRecord m_scaling{};
    std::mutex m_convertMutex;
    bool m_toneCurve = false; // of the conversion under way
};

} // namespace KV
