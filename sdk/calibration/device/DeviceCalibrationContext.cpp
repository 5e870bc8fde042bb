/*
 * Finds and loads the calibration file of one connected stereo device, then uses its values when
 * turning driver frames into multi-camera frames. loadCalibrationFile parses the file into the
 * members, checks serial and completeness, reads the black level and publishes the IMU pose to the
 * registry. makeStereoFrame later combines those members with what the frame-parameter step
 * supplies, so both the load and setFrameParameterStep must come first, unless the lookup is
 * skipped, when only the step is needed.
 */
#include "calibration/device/DeviceCalibrationContext.h"

#include "base/Log.h"
#include "base/Paths.h"
#include "base/geometry/Rotations.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "calibration/live/FrameCreator.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/MultiCameraColorFrame.h"

#include <algorithm>
#include <limits>

namespace bv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr int kLargestBlackLevel = 1022; // 1023 would leave no range for the gain

// Only these characters may come from the device into a file name.
bool serialIsSafe(const std::string& serial)
{
    // The empty test is needed because all_of is true for an empty range. "AB-12_3" passes; a
    // slash or a dot fails, so the serial cannot add folders to the path. The explicit ranges do
    // not depend on the locale.
    return !serial.empty() && std::all_of(serial.begin(), serial.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

} // namespace

DeviceCalibrationContext::DeviceCalibrationContext(StereoDeviceKind kind, std::string serial,
                                                   bool skipLookup)
    : m_kind(kind), m_serial(std::move(serial)), m_skipLookup(skipLookup),
      m_creator(std::make_unique<FrameCreator>())
{
    // Uses the member because the serial parameter has already been moved from.
    m_creator->selectColorPreset(m_serial);
    std::fill(m_gyroScale, m_gyroScale + 16, std::numeric_limits<float>::quiet_NaN());
    std::fill(m_accelScale, m_accelScale + 16, std::numeric_limits<float>::quiet_NaN());
    std::fill(m_gyroBias, m_gyroBias + 3, kNaN);
    std::fill(m_accelBias, m_accelBias + 3, kNaN);
}

// Defined here, where FrameCreator is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
DeviceCalibrationContext::~DeviceCalibrationContext() = default;

bool DeviceCalibrationContext::makeStereoFrame(std::shared_ptr<MultiCameraColorFrame>& out,
                                               std::int32_t cameraCount,
                                               const StereoDriverFrame& frame,
                                               const DriverCalibrationBlock& block)
{
    out.reset();
    // Nanoseconds to seconds: 1500000000 becomes 1.5.
    const double frameTime = double(frame.deviceTimeNs) / 1e9;
    if (!m_skipLookup && (m_calibration.polynomial.empty() || m_calibration.fisheye.empty() ||
                          m_calibration.extrinsics.empty()))
        return false;
    if (!m_parameterStep)
        return false;
    out = std::make_shared<MultiCameraColorFrame>();
    StereoFrameInput input;
    m_parameterStep->fillStereoFrameInput(frameTime, m_blackLevelGain, m_blackLevel, cameraCount,
                                          frame, block, m_kind == StereoDeviceKind::MakerDeviceB,
                                          input);
    // Must follow the parameter step, since these copies replace what it put in the same entries.
    // The limit keeps a file with more cameras from writing past the input's arrays. With the
    // lookup skipped and nothing loaded, the loops copy nothing.
    if (m_kind == StereoDeviceKind::MakerDeviceA) {
        const size_t most = StereoFrameInput::kMaxCameras;
        for (size_t k = 0; k < std::min(m_calibration.polynomial.size(), most); ++k)
            input.intrinsics[k] = m_calibration.polynomial[k];
        for (size_t k = 0; k < std::min(m_calibration.fisheye.size(), most); ++k)
            input.kbIntrinsics[k] = m_calibration.fisheye[k];
        for (size_t k = 0; k < std::min(m_calibration.extrinsics.size(), most); ++k)
            input.extrinsics[k] = m_calibration.extrinsics[k];
    }
    out = m_creator->createStereoFrame(input);
    return out != nullptr;
}

std::string DeviceCalibrationContext::calibrationFilePath() const
{
    if (!serialIsSafe(m_serial))
        return std::string();
    // The "<kind>-" prefix also lets deviceTypeFromFileName recognise the device when the file's
    // metadata names no kind. Serial "X12" on a MakerDeviceA gives
    // "[AppDocuments]/kestrel-X12.json".
    const char* name = m_kind == StereoDeviceKind::MakerDeviceA ? kMakerDeviceAName
                                                                : kMakerDeviceBName;
    return formatString("[AppDocuments]/%s-%s.json", name, m_serial.c_str());
}

bool DeviceCalibrationContext::loadCalibrationFile()
{
    if (m_skipLookup)
        return true;
    const std::string smartPath = calibrationFilePath();
    if (smartPath.empty()) {
        BV_LOG_ERROR("The device serial cannot name a calibration file; no calibration loaded.");
        return false;
    }
    const std::string path = resolveSmartPath(smartPath);
    BV_LOG_INFO("Attempting to open %s and find calibration.", path.c_str());
    if (!fileIsReadable(path))
        return false;
    BV_LOG_INFO("Successfully opened %s.", path.c_str());

    // Filled with NaN because parseCalibrationFile leaves these arrays untouched when the text is
    // not an object or the IMU matrix has the wrong length. Doubles are needed for the call; the
    // scales are narrowed to float afterwards.
    double gyroScale[16], accelScale[16], gyroBias[3], accelBias[3];
    std::fill(gyroScale, gyroScale + 16, kNaN);
    std::fill(accelScale, accelScale + 16, kNaN);
    std::fill(gyroBias, gyroBias + 3, kNaN);
    std::fill(accelBias, accelBias + 3, kNaN);
    std::string fileSerial;
    const bool complete = parseCalibrationFile(
        path, m_calibration.fisheye, m_calibration.extrinsics, m_imuPose, gyroScale, accelScale,
        gyroBias, accelBias, &fileSerial, &m_calibration.polynomial);
    for (int i = 0; i < 16; ++i) {
        m_gyroScale[i] = float(gyroScale[i]);
        m_accelScale[i] = float(accelScale[i]);
    }
    std::copy(gyroBias, gyroBias + 3, m_gyroBias);
    std::copy(accelBias, accelBias + 3, m_accelBias);

    // A text that is not an object leaves fileSerial empty, which cannot equal m_serial here
    // because calibrationFilePath rejects empty serials.
    if (fileSerial != m_serial)
        return false;
    if (!complete) {
        BV_LOG_ERROR("The calibration in %s is incomplete.", path.c_str());
        return false;
    }
    // fillDriverCalibrationBlock reads index 2 without a check of its own. Testing the fisheye
    // count is enough, as the parser resizes the three arrays to the same camera count.
    if (m_kind == StereoDeviceKind::MakerDeviceA && m_calibration.fisheye.size() < 3) {
        BV_LOG_ERROR("The calibration in %s needs three cameras.", path.c_str());
        return false;
    }

    // The result is ignored because the black level is optional: without it the level stays 0 and
    // the gain 1. A null or non-numeric value still throws, before anything is published.
    readBlackLevel(path);

    // The registry receives the inverse of the file's IMU pose. The second pose is set to NaN, as
    // the file supplies only one.
    DeviceCalibrationRecord record;
    record.slot = kSlotMakerFamilyB;
    record.kind = kImuExtrinsicsRecordKind;
    record.firstPose = m_imuPose.inversed();
    record.secondPose.setNaN();
    record.refined = false;
    DeviceCalibrationRegistry::instance().publish(record);

    if (m_kind == StereoDeviceKind::MakerDeviceA)
        fillDriverCalibrationBlock();
    return true;
}

void DeviceCalibrationContext::fillDriverCalibrationBlock()
{
    // Index 2 is cam_3. Its principal point already includes the half-pixel shift made by the
    // parser, so none is added here.
    const KV::Intrinsics& p = m_calibration.polynomial[2];
    const double poly[9] = {p.fx, p.fy, p.cx, p.cy, p.k1, p.k2, p.k3, p.p1, p.p2};
    std::copy(poly, poly + 9, m_driverBlock.polynomial);
    const KV::KBIntrinsics& k = m_calibration.fisheye[2];
    const double fisheye[8] = {k.getFx(), k.getFy(), k.getCx(), k.getCy(),
                               k.getK1(), k.getK2(), k.getK3(), k.getK4()};
    std::copy(fisheye, fisheye + 8, m_driverBlock.fisheye);
    const KV::Extrinsics& e = m_calibration.extrinsics[2];
    const Pose3f pose = Pose3f::fromTranslationAndQuaternion(
        {e.getTx(), e.getTy(), e.getTz()}, {e.getQx(), e.getQy(), e.getQz(), e.getQw()});
    const BVVector3<float> angles = eulerAnglesFromRotationMatrix3f(pose.rotation());
    // Both pose rows get the same values. Angles are converted from radians, so 0.5 becomes about
    // 28.65 degrees.
    for (auto& entry : m_driverBlock.poses) {
        entry[0] = e.getTx();
        entry[1] = e.getTy();
        entry[2] = e.getTz();
        entry[3] = double(angles.x) * kDegreesPerRadian;
        entry[4] = double(angles.y) * kDegreesPerRadian;
        entry[5] = double(angles.z) * kDegreesPerRadian;
    }
    m_driverBlock.reserved[0] = m_driverBlock.reserved[1] = 0;
    m_driverBlock.present = 1;
}

bool DeviceCalibrationContext::readBlackLevel(const std::string& path)
{
    if (!fileIsReadable(path))
        return false;
    std::string error;
    const kvjson::Json document = kvjson::Json::parse(
        readWholeFile(path), error, kvjson::Json::ParseMode::CommentsAndTrailingCommas);
    // The key is looked up in the outer document, not inside "stereoCalibration".
    if (document.isObject() && document.hasMember("blackLevel")) {
        const kvjson::Json& value = document["blackLevel"];
        if (value.isNull())
            throwOptionMissingValue("blackLevel");
        if (!value.isNumber())
            throwOptionInvalidValue("blackLevel", value.dump());
        const int level = value.intValue();
        // The upper limit keeps the divisor below at 1 or more. A rejected level leaves the
        // previous level and gain in place.
        if (level < 0 || level > kLargestBlackLevel) {
            BV_LOG_ERROR("Blacklevel %d in %s is outside 0 to %d and is ignored.", level,
                         path.c_str(), kLargestBlackLevel);
            return false;
        }
        m_blackLevel = level;
        // Stretches the range left above the black level back to 1023: level 64 gives 1023 / 959,
        // about 1.067. Level and gain must be set together.
        m_blackLevelGain = 1023.0f / float(1023 - level);
        return true;
    }
    BV_LOG_INFO("Blacklevel setting is missing in %s.", path.c_str());
    return false;
}

} // namespace bv
