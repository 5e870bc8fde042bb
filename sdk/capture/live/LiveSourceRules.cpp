/*
 * Gathers the live source's rules that work on plain values and make no driver calls: control
 * limits, firmware matching, IMU extrinsics and scaling, the conversion and ordering of IMU
 * samples, and latency statistics. Most functions depend only on their arguments. The built-in IMU
 * table, the order filter and the statistics keep state, each behind its own mutex. Extrinsics
 * take two steps: one function chooses the poses and reports where they came from, and another
 * publishes them to the calibration registry if any were found.
 */
#include "capture/live/LiveSourceRules.h"

#include "base/Log.h"
#include "base/geometry/Rotations.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"

#include <algorithm>
#include <cmath>

namespace KV {

namespace {

constexpr float kMaxExposure = 0.03f; // seconds, both cameras
constexpr float kMinVisibleGain = 1.0f;
constexpr float kMaxVisibleGain = 8.0f;
constexpr int kMaxInfraredGainStep = 3;
// Divisor for accelerometer values, so a reading of 9.81 becomes 1.0.
constexpr double kStandardGravity = 9.81;
// The stereo-visible model's IMU latency, seconds.
constexpr double kStereoVisibleImuLatency = 0.0013;
// A sample at most this far before the previous one of its kind is out of order.
constexpr uint64_t kOrderWindowNs = 1000000001ull;
constexpr double kMaxLatencyMs = 10000.0;
constexpr int32_t kRegistrySlot = 2;
constexpr int32_t kRegistryKind = 2;

// Angles are in radians. The values are narrowed to float only here, after any conversion made by
// the caller in double.
Pose3f poseFromEuler(double tx, double ty, double tz, double rx, double ry, double rz)
{
    const BVMatrix3<float> rotation =
        rotationMatrixFromEulerAngles3f({float(rx), float(ry), float(rz)});
    return Pose3f::fromRotationAndTranslation(rotation, {float(tx), float(ty), float(tz)});
}

ImuEventRecord makeRecord(const KCImuSample& sample, bool stereoVisibleModel, double scale,
                          std::shared_ptr<const void> scaling)
{
    ImuEventRecord record;
    ImuEventValues& v = record.values;
    // The two models flip different axes: a sample (1, 2, 3) becomes (-1, 2, 3) for the
    // stereo-visible model and (1, -2, 3) otherwise, before scaling. Accelerometer and gyroscope
    // share this rule.
    const double sx = stereoVisibleModel ? -1.0 : 1.0;
    const double sy = stereoVisibleModel ? 1.0 : -1.0;
    v.x = sx * double(sample.x) / scale;
    v.y = sy * double(sample.y) / scale;
    v.z = double(sample.z) / scale;
    // Nanoseconds to seconds: 2000000000 gives 2.0, or 1.9987 once the stereo-visible latency is
    // taken off.
    double time = double(sample.deviceTime) * 1e-9;
    // The driver gives no per-sample delay; the stereo-visible model has a fixed one.
    if (stereoVisibleModel)
        time -= kStereoVisibleImuLatency;
    v.setTimestamp(time, NAN);
    v.deviceCode = sample.sensor;
    v.auxiliary = sample.fourth;
    v.saturationThreshold = sample.fullScale;
    record.arrivalTimestamp = double(sample.hostTime) * 1e-9;
    record.sourceData = std::move(scaling);
    return record;
}

} // namespace

// Exposure and gain are limited independently, each adding its own warning. A request of (0.05,
// 0.5) yields (0.03, 1.0) and two warnings.
ClampedControl clampVisibleControl(float exposure, float gain)
{
    ClampedControl c;
    c.exposure = exposure;
    c.gain = gain;
    if (exposure < 0) {
        c.warnings.push_back(bv::formatString("[Core] Minimum visible exposure is 0.0 (trying to set it to %f)", exposure));
        c.exposure = 0;
    } else if (exposure > kMaxExposure) {
        c.warnings.push_back(bv::formatString("[Core] Maximum visible exposure is 0.03 (trying to set it to %f)", exposure));
        c.exposure = kMaxExposure;
    }
    if (gain < kMinVisibleGain) {
        c.warnings.push_back(bv::formatString("[Core] Minimum visible gain is 1.0 (trying to set it to %f)", gain));
        c.gain = kMinVisibleGain;
    } else if (gain > kMaxVisibleGain) {
        c.warnings.push_back(bv::formatString("[Core] Maximum visible gain is 8.0 (trying to set it to %f)", gain));
        c.gain = kMaxVisibleGain;
    }
    return c;
}

ClampedControl clampInfraredControl(float exposure, float gain)
{
    ClampedControl c;
    c.exposure = exposure;
    if (exposure < 0) {
        c.warnings.push_back(bv::formatString("[Core] Minimum infrared exposure is 0.0 (trying to set it to %f)", exposure));
        c.exposure = 0;
    } else if (exposure > kMaxExposure) {
        c.warnings.push_back(bv::formatString("[Core] Maximum infrared exposure is 0.03 (trying to set it to %f)", exposure));
        c.exposure = kMaxExposure;
    }
    // Rounds to the nearest step before the range is checked, so 3.4 becomes 3 without a warning
    // while 3.6 becomes 4 and is limited with one. The cast truncates toward zero, so -1.4 becomes
    // 0 silently and the lower warning starts at -1.5.
    int step = int(gain + 0.5f);
    if (step < 0) {
        c.warnings.push_back(bv::formatString("[Core] Minimum infrared gain is 0 (trying to set it to %f)", gain));
        step = 0;
    } else if (step > kMaxInfraredGainStep) {
        c.warnings.push_back(bv::formatString("[Core] Maximum infrared gain is 3 (trying to set it to %f)", gain));
        step = kMaxInfraredGainStep;
    }
    c.gainStep = step;
    // The device gain doubles with each step: steps 0 to 3 give 1, 2, 4 and 8.
    // infraredGainStepFromDevice turns it back into a step.
    c.gain = float(1 << step);
    return c;
}

float infraredGainStepFromDevice(float deviceGain)
{
    // Written as a negation so that NaN is caught along with zero and negative gains, before the
    // logarithm.
    if (!(deviceGain > 0))
        return 0;
    // Gains between two powers of two fall to the lower step: 5 gives 2. The limits then turn 0.5,
    // whose step would be -1, into 0, and 16 into 3.
    const float step = std::floor(std::log2(deviceGain));
    return std::min(std::max(step, 0.0f), float(kMaxInfraredGainStep));
}

// The first recognised format in the list decides, so {6, 8} gives 1 and {8, 6} gives 0. A null or
// empty list, or one with neither value, gives -1.
int cameraTypeFromFormats(const uint32_t* formats, uint32_t count)
{
    for (uint32_t i = 0; formats && i < count; ++i) {
        if (formats[i] == 8)
            return 0;
        if (formats[i] == 6)
            return 1;
    }
    return -1;
}

const char* kcStatusName(int32_t status)
{
    // Indexed directly by status code, so the order must follow the codes; a new name also needs
    // the upper bound in the return below raised.
    static const char* const names[] = {
        "KCStatus_Success",          "KCStatus_Error",          "KCStatus_Timeout",
        "KCStatus_InvalidParameter", "KCStatus_ChecksumInvalid", "KCStatus_DeviceNotReady",
        "KCStatus_InvalidConfiguration", "KCStatus_NotSupported", "KCStatus_PowerInsufficient",
        "KCStatus_DoesNotExist",
    };
    return status >= 0 && status <= 9 ? names[status] : "KCStatus_Unknown";
}

bool firmwareMatchesDriver(const uint32_t fw[3], const uint32_t drv[3], std::vector<std::string>* messages)
{
    // Only the first number has to agree: firmware 2.1.0 matches driver 2.3.5. The other two
    // appear in the messages but never decide the result.
    if (fw[0] == drv[0])
        return true;
    if (messages) {
        messages->push_back(bv::formatString(
            "Device firmware version (%u.%u.%u) does not match the driver version (%u.%u.%u).", fw[0],
            fw[1], fw[2], drv[0], drv[1], drv[2]));
        if (fw[0] < drv[0])
            messages->push_back(
                bv::formatString("Please upgrade the firmware on your sensor to %u.%u.%u.", drv[0], drv[1], drv[2]));
        else
            messages->push_back(bv::formatString(
                "Please use an updated version of this application that supports firmware %u.%u.%u, or "
                "downgrade the firmware on your sensor.",
                drv[0], drv[1], drv[2]));
    }
    return false;
}

BuiltInImuTable& BuiltInImuTable::instance()
{
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static BuiltInImuTable table;
    return table;
}

void BuiltInImuTable::add(const std::string& sensorId, const Row& row)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adding an ID that is already present replaces its row.
    m_rows[sensorId] = row;
}

void BuiltInImuTable::remove(const std::string& sensorId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rows.erase(sensorId);
}

// The pose is written only when a row exists; on false the caller's value is untouched. Rows hold
// degrees, so 90 is passed on as about 1.5708 radians.
bool BuiltInImuTable::find(const std::string& sensorId, Pose3f& pose) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_rows.find(sensorId);
    if (it == m_rows.end())
        return false;
    const Row& r = it->second;
    constexpr double kDegrees = M_PI / 180.0;
    pose = poseFromEuler(r.translation[0], r.translation[1], r.translation[2], r.degrees[0] * kDegrees,
                         r.degrees[1] * kDegrees, r.degrees[2] * kDegrees);
    return true;
}

// A half turn about the Y axis, which takes (x, y, z) to (-x, y, -z).
Pose3f mountingRotation()
{
    const BVVector4<float> q = quaternionFromAngleAxis(float(M_PI), BVVector3<float>{0, 1, 0});
    return Pose3f::fromRotationAndTranslation(rotationMatrixFromQuaternion3f(q), {0, 0, 0});
}

ImuExtrinsicsResult computeImuExtrinsics(const KCCalibration* calibration, bool stereoVisibleModel,
                                         const std::string& serial, const std::string& sensorId,
                                         const BuiltInImuTable& table)
{
    ImuExtrinsicsResult result;
    // Sources are tried in order: the device's factory calibration, then the table. The
    // stereo-visible model skips the first, and a version of -1 rules it out for the standard
    // model as well.
    if (!stereoVisibleModel && calibration && calibration->version != -1) {
        const KCCalibration& c = *calibration;
        const Pose3f d = poseFromEuler(c.imu_tx, c.imu_ty, c.imu_tz, c.imu_rx, c.imu_ry, c.imu_rz);
        const KCVisibleCameraCalibration& v0 = c.visibleCameras[0];
        const Pose3f v = poseFromEuler(v0.tx, v0.ty, v0.tz, v0.rx, v0.ry, v0.rz);
        const Pose3f fix = mountingRotation();
        // Multiplying by the half turn on one side and its inverse on the other expresses the same
        // transform in turned axes. A pure translation (1, 2, 3) comes out as (-1, 2, -3).
        result.imuFromDepth = fix * d * fix.inversed();
        // The visible camera's pose is inverted because the chain runs from visible to depth and
        // then from depth to IMU.
        result.imuFromVisible = fix * d * v.inversed() * fix.inversed();
        result.found = true;
        result.logLine = bv::formatString("Found IMU calibration for sensor ID %s (%s / %s) [FROM DEVICE]",
                                          serial.c_str(), poseToString(result.imuFromDepth).c_str(),
                                          poseToString(result.imuFromVisible).c_str());
        return result;
    }
    Pose3f pose;
    if (table.find(sensorId, pose)) {
        result.found = true;
        result.fromTable = true;
        // The table keeps one pose per sensor, so it serves for both depth and visible.
        result.imuFromDepth = pose;
        result.imuFromVisible = pose;
        result.logLine = bv::formatString("Found IMU calibration for sensor ID %s (%s) [FROM PRESET TABLE]",
                                          sensorId.c_str(), poseToString(pose).c_str());
        return result;
    }
    // In both cases found stays false and nothing will be published. Only the standard model
    // reports an error, as the stereo-visible model can still get its calibration from a file.
    if (stereoVisibleModel) {
        result.logLine = bv::formatString(
            "No IMU calibration found for sensor ID %s; it will be loaded later from the device's "
            "calibration file in the documents folder.",
            sensorId.c_str());
    } else {
        result.error = true;
        result.logLine =
            bv::formatString("Could not find IMU calibration for sensor ID %s, assuming identity", sensorId.c_str());
    }
    return result;
}

void publishImuExtrinsics(const ImuExtrinsicsResult& result)
{
    // Without a result the registry keeps whatever it already holds.
    if (!result.found)
        return;
    DeviceCalibrationRecord record;
    record.slot = kRegistrySlot;
    record.kind = kRegistryKind;
    // The order matters to readers of the record: the visible pose comes first, the depth pose
    // second.
    record.firstPose = result.imuFromVisible;
    record.secondPose = result.imuFromDepth;
    record.refined = result.fromTable;
    DeviceCalibrationRegistry::instance().publish(record);
}

Matrix4 matrixFromPose(const Pose3f& pose)
{
    Matrix4 m = Matrix4::identity();
    for (int r = 0; r < 3; ++r) {
        // The matrix is stored column by column, so the element at row 0, column 1 goes to index
        // 4. The translation, kept at 9 to 11 in the pose, fills 12 to 14.
        for (int c = 0; c < 3; ++c)
            m.m[4 * c + r] = pose.r(r, c);
        m.m[12 + r] = pose.m[9 + r];
    }
    return m;
}

bool hasCrossAxisTerms(const double s[9])
{
    // Indices 0, 4 and 8 are the diagonal and are left out. The test is exact, so even a tiny
    // off-diagonal value counts as present.
    return s[1] != 0 || s[2] != 0 || s[3] != 0 || s[5] != 0 || s[6] != 0 || s[7] != 0;
}

std::string crossAxisText(bool gyro, bool accel)
{
    return std::string("Gyro ") + (gyro ? "YES" : "NO") + ". Accel " + (accel ? "YES" : "NO") + ".";
}

ImuScalingRecord makeImuScalingRecord(const float gyroscopeScale[16], const double gyroscopeOffsets[3],
                                      const float accelerometerScale[16], const double accelerometerOffsets[3])
{
    ImuScalingRecord record;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Takes the upper-left 3x3 block of a row-major 4x4 matrix: row 1, column 2 moves from
            // index 6 to index 5.
            record.gyroscopeScale[3 * r + c] = double(gyroscopeScale[4 * r + c]);
            record.accelerometerScale[3 * r + c] = double(accelerometerScale[4 * r + c]);
        }
    for (int i = 0; i < 3; ++i) {
        record.gyroscopeOffsets[i] = gyroscopeOffsets[i];
        record.accelerometerOffsets[i] = accelerometerOffsets[i];
    }
    return record;
}

Matrix4 matrixFromRowMajor(const float values[16])
{
    Matrix4 m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m.m[4 * c + r] = values[4 * r + c];
    return m;
}

std::vector<std::pair<std::string, std::string>> imuScalingReport(const ImuScalingRecord& record)
{
    std::vector<std::pair<std::string, std::string>> lines;
    const double* gyro = record.gyroscopeScale;
    const double* accel = record.accelerometerScale;
    // A single NaN in either matrix marks the scaling as missing. This has to come before the
    // cross-axis test, where NaN would compare unequal to zero and read as a YES.
    const bool missing = std::any_of(gyro, gyro + 9, [](double v) { return std::isnan(v); }) ||
                         std::any_of(accel, accel + 9, [](double v) { return std::isnan(v); });
    if (missing) {
        lines.emplace_back("IMU Scaling", "ERROR: IMU scaling missing in factory calibration.");
        lines.emplace_back("IMU Scaling Cross Axis Present", "ERROR: NO");
        // The diagonals would be NaN; posting them under the same keys would hide the error.
        return lines;
    }
    lines.emplace_back("IMU Scaling", bv::formatString("Gyro: [%.2f, %.2f, %.2f] Accel: [%.2f, %.2f, %.2f]", gyro[0],
                                                       gyro[4], gyro[8], accel[0], accel[4], accel[8]));
    lines.emplace_back("IMU Scaling Cross Axis Present", crossAxisText(hasCrossAxisTerms(gyro), hasCrossAxisTerms(accel)));
    return lines;
}

ImuEventRecord makeAccelerometerRecord(const KCImuSample& sample, bool stereoVisibleModel,
                                       std::shared_ptr<const void> scaling)
{
    return makeRecord(sample, stereoVisibleModel, kStandardGravity, std::move(scaling));
}

ImuEventRecord makeGyroscopeRecord(const KCImuSample& sample, bool stereoVisibleModel,
                                   std::shared_ptr<const void> scaling)
{
    // A divisor of 1 leaves the magnitudes as the driver gave them; the axis signs and the latency
    // shift still apply.
    return makeRecord(sample, stereoVisibleModel, 1.0, std::move(scaling));
}

bool ImuOrderFilter::accept(int sensor, uint64_t deviceTime)
{
    // Only sensors 0 and 1 are tracked; other indices must not reach the two-element arrays, so
    // they are accepted unchecked.
    if (sensor < 0 || sensor > 1)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool had = m_have[sensor];
    const uint64_t previous = m_last[sensor];
    m_have[sensor] = true;
    // Stored before the verdict, so a rejected sample still becomes the reference for the next
    // one. After 5.0 s, a sample at 4.5 s is rejected, and one at 4.6 s is then accepted.
    m_last[sensor] = deviceTime;
    if (!had)
        return true;
    const uint64_t step = deviceTime - previous; // wraps for a step back
    // A step back of n nanoseconds wraps to 2^64 - n, so this rejects steps back of 1 to
    // 1000000001 ns. A larger jump back is accepted, which lets samples through when the device
    // clock starts over; equal times pass too.
    return !(step != 0 && step >= uint64_t(0) - kOrderWindowNs);
}

void ImuOrderFilter::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_have[0] = m_have[1] = false;
    m_last[0] = m_last[1] = 0;
}

TransmissionStatistics& TransmissionStatistics::instance()
{
    static TransmissionStatistics statistics;
    return statistics;
}

bool TransmissionStatistics::add(Stream stream, double latencyMs, double hostTime)
{
    // The negated comparison drops NaN as well as latencies of 10000 ms or more. The stream is
    // checked here because it indexes the array below.
    if (!(latencyMs < kMaxLatencyMs) || stream < 0 || stream >= Count)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    Snapshot& s = m_stats[stream];
    // The first sample seeds both extremes; otherwise the empty snapshot's values would take part
    // in them.
    if (s.count == 0) {
        s.first = hostTime;
        s.minimum = s.maximum = latencyMs;
    }
    s.minimum = std::min(s.minimum, latencyMs);
    s.maximum = std::max(s.maximum, latencyMs);
    // Running mean without a stored sum: 10 and then 20 give 10, then 10 + 10 / 2 = 15. It needs
    // the count from before this sample, so the increment must follow.
    s.average += (latencyMs - s.average) / double(s.count + 1);
    ++s.count;
    s.latest = hostTime;
    return true;
}

TransmissionStatistics::Snapshot TransmissionStatistics::snapshot(Stream stream) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so its fields belong together; a stream out of range
    // gives an empty snapshot.
    return stream >= 0 && stream < Count ? m_stats[stream] : Snapshot();
}

void TransmissionStatistics::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A count of zero makes the next sample seed the minimum, maximum and first time anew.
    for (Snapshot& s : m_stats)
        s = Snapshot();
}

} // namespace KV
