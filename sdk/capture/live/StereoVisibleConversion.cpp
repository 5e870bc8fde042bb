/*
 * Converts a driver visible frame into a multi-camera colour frame, using the calibration file of
 * one sensor. convert checks the frame, wraps a pointer to it and hands it to m_file, whose frame
 * parameter step is this object; fillStereoFrameInput is that step and unpacks the wrapped frame.
 * The tone curve choice travels between the two through m_toneCurve, guarded by m_convertMutex.
 * load reads the calibration and, once it is accepted, replaces the IMU scaling record that starts
 * out as NaN.
 */
#include "capture/live/StereoVisibleConversion.h"

#include "base/Log.h"
#include "base/geometry/Rotations.h"
#include "driver/api/FrameStream.h"
#include "frames/color/MultiCameraColorFrame.h"

#include <algorithm>
#include <exception>

namespace KV {

namespace {

// A driver visible camera counts as calibrated from this focal length on.
constexpr double kMinFocalLength = 1e-5;

// Image type of frame creation: 1 colour, 2 monochrome.
uint8_t imageTypeOfStereoKind(int32_t kind)
{
    // The comparison binds tighter than the conditional, so either mono kind gives 2 and
    // everything else, including the unsupported kind 0, gives 1.
    return kind == bv::kStereoMono10 || kind == bv::kStereoMono8 ? 2 : 1;
}

// A camera of the driver calibration, for one camera image of `width` x `height`.
void fillFromDriverCamera(const KCVisibleCameraCalibration& v, int32_t width, int32_t height, KV::Intrinsics& intrinsics,
                          KV::KBIntrinsics& fisheye, KV::Extrinsics& extrinsics)
{
    // The polynomial and fisheye models come from separate driver fields (fx against kb_fx), so
    // both are filled, each with the size of a single camera image.
    intrinsics = KV::Intrinsics(width, height, float(v.fx), float(v.fy), float(v.cx), float(v.cy), float(v.k1),
                                float(v.k2), float(v.k3), float(v.p1), float(v.p2));
    fisheye.setKBIntrinsics(float(v.kb_fx), float(v.kb_fy), float(v.kb_cx), float(v.kb_cy), float(v.kb_k1),
                            float(v.kb_k2), float(v.kb_k3), float(v.kb_k4), width, height);
    const Pose3f pose = Pose3f::fromRotationAndTranslation(
        rotationMatrixFromEulerAngles3f({float(v.rx), float(v.ry), float(v.rz)}), {float(v.tx), float(v.ty), float(v.tz)});
    // Seven floats, translation first and then the quaternion, passed on in the same order.
    float t[7];
    pose.toTranslationAndQuaternion(t);
    extrinsics.setExtrinsics(t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
}

} // namespace

StereoVisibleConversion::StereoVisibleConversion(const std::string& sensorId)
    : m_file(bv::StereoDeviceKind::MakerDeviceB, sensorId)
{
    // Hands over a raw pointer to this object, so it must stay at the same address while m_file
    // may use the step.
    m_file.setFrameParameterStep(this);
    // NaN marks a scaling value as not given, which keeps it distinct from a real zero offset
    // until load succeeds.
    std::fill(std::begin(m_scaling.gyroscopeScale), std::end(m_scaling.gyroscopeScale), NAN);
    std::fill(std::begin(m_scaling.gyroscopeOffsets), std::end(m_scaling.gyroscopeOffsets), NAN);
    std::fill(std::begin(m_scaling.accelerometerScale), std::end(m_scaling.accelerometerScale), NAN);
    std::fill(std::begin(m_scaling.accelerometerOffsets), std::end(m_scaling.accelerometerOffsets), NAN);
}

StereoVisibleConversion::~StereoVisibleConversion() = default;

bool StereoVisibleConversion::load()
{
    bool loaded = false;
    try {
        loaded = m_file.loadCalibrationFile();
    } catch (const std::exception& e) {
        // A malformed file names what is wrong with it; the sensor then has no calibration.
        BV_LOG_ERROR("The calibration file of this sensor cannot be used: %s", e.what());
        return false;
    }
    if (!loaded) {
        BV_LOG_ERROR("No usable calibration file %s for this sensor.", m_file.calibrationFilePath().c_str());
        return false;
    }
    const bv::CameraCalibrationSet& cameras = m_file.calibration();
    // Only the fisheye list is counted here; the other two lists may be shorter, which is why
    // fillStereoFrameInput checks all three for each camera.
    if (cameras.fisheye.size() < size_t(kMinCalibratedCameras)) {
        BV_LOG_ERROR("The calibration file %s describes %d camera(s); the stereo pair needs %d.",
                     m_file.calibrationFilePath().c_str(), int(cameras.fisheye.size()), kMinCalibratedCameras);
        return false;
    }
    // Reached only after every check has passed, so a failed load leaves the previous scaling
    // record in place.
    m_scaling = makeImuScalingRecord(m_file.gyroScale(), m_file.gyroBias(), m_file.accelScale(), m_file.accelBias());
    return true;
}

int32_t StereoVisibleConversion::stereoKindOfDriverFormat(int32_t format)
{
    switch (format) {
    case 5: return bv::kStereoBgr;
    case 6: return bv::kStereoMosaic8;
    case 7: return bv::kStereoMono8;
    case 8: return bv::kStereoMono10;
    default: return 0;
    }
}

int32_t StereoVisibleConversion::cameraCountOfDriverFormat(int32_t format)
{
    // Formats 7 and 8 hold two camera images in each row. Unsupported formats also give 1, so this
    // count does not show whether a format can be converted.
    return format == 7 || format == 8 ? 2 : 1;
}

std::shared_ptr<bv::MultiCameraColorFrame> StereoVisibleConversion::convert(const KCFrameData& frame, bool toneCurve)
{
    // Kind 0 means an unsupported format; such frames and empty ones are turned away before the
    // lock is taken.
    if (!frame.data || frame.width == 0 || frame.height == 0 || stereoKindOfDriverFormat(frame.format) == 0)
        return nullptr;
    // Held until the frame is made, so a second conversion cannot change m_toneCurve while the
    // first one still needs it.
    std::lock_guard<std::mutex> lock(m_convertMutex);
    m_toneCurve = toneCurve;
    bv::StereoDriverFrame driverFrame;
    driverFrame.deviceTimeNs = frame.deviceTime;
    // Only the address is stored, so the caller's frame and its pixel data must stay valid
    // throughout the call.
    driverFrame.record = &frame;
    std::shared_ptr<bv::MultiCameraColorFrame> out;
    if (!m_file.makeStereoFrame(out, cameraCountOfDriverFormat(frame.format), driverFrame,
                                m_file.driverCalibrationBlock()))
        return nullptr;
    return out;
}

void StereoVisibleConversion::fillStereoFrameInput(double frameTime, float blackLevelGain, std::int32_t blackLevel,
                                                   std::int32_t cameraCount, const bv::StereoDriverFrame& driverFrame,
                                                   const bv::DriverCalibrationBlock&, bool,
                                                   bv::StereoFrameInput& input)
{
    // The cast relies on convert having stored a KCFrameData in record; a driver frame built any
    // other way must do the same.
    const KCFrameData& frame = *static_cast<const KCFrameData*>(driverFrame.record);
    const int32_t cameras = std::clamp<int32_t>(cameraCount, 0, bv::StereoFrameInput::kMaxCameras);
    input.kind = stereoKindOfDriverFormat(frame.format);
    input.cameraCount = cameras;
    input.rowPixels = frame.width;
    // The frame width spans all cameras: 2560 pixels with two cameras gives 1280 each, while
    // rowPixels stays 2560. The zero test avoids a division by zero.
    input.width = cameras > 0 ? int32_t(frame.width) / cameras : 0;
    input.height = frame.height;
    input.pixels = frame.data;
    input.exposure = frame.first;
    input.captureTime = frameTime;
    input.arrivalTime = frame.hostTime;
    input.imageType = imageTypeOfStereoKind(input.kind);
    // The two gain factors of the frame are multiplied into one, so 2 and 1.5 give 3.
    input.gain = frame.second * frame.third;
    input.toneCurve = m_toneCurve ? 1 : 0;
    input.blackLevel = blackLevel;
    input.calibrationValue = blackLevelGain;

    // Each camera from the device's file; cameras it lacks from the driver calibration's visible
    // cameras, when those are calibrated.
    const bv::CameraCalibrationSet& file = m_file.calibration();
    const KCCalibration& driver = frame.calibration;
    // Clamped because the count comes from the driver and bounds the index into visibleCameras
    // below.
    const int32_t driverCameras = std::clamp<int32_t>(driver.visibleCameraCount, 0, 4);
    for (int32_t k = 0; k < cameras; ++k) {
        const size_t i = size_t(k);
        // A camera takes all three parts from the file or none, so file and driver values are not
        // mixed within one camera. If the driver has no calibrated camera at that index either,
        // its entries in input are left as they arrived.
        if (i < file.polynomial.size() && i < file.fisheye.size() && i < file.extrinsics.size()) {
            input.intrinsics[k] = file.polynomial[i];
            input.kbIntrinsics[k] = file.fisheye[i];
            input.extrinsics[k] = file.extrinsics[i];
        } else if (k < driverCameras && driver.visibleCameras[k].fx >= kMinFocalLength) {
            fillFromDriverCamera(driver.visibleCameras[k], input.width, input.height, input.intrinsics[k],
                                 input.kbIntrinsics[k], input.extrinsics[k]);
        }
    }
}

} // namespace KV
