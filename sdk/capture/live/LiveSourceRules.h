#pragma once

// The live sensor source's rules that need no sensor: camera control ranges, the camera type of
// a format list, driver status names, the firmware version check, the IMU extrinsics of a factory
// calibration or of the built-in table, the IMU records of driver samples, and the transmission
// statistics of the latency reports.

#include "base/geometry/Pose3.h"
#include "driver/api/ImuStream.h"
#include "driver/control/Calibration.h"
#include "frames/session/CaptureSessionSample.h"

#include <KV/Matrix4.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace KV {

// The model name that marks the stereo-visible sensor model.
constexpr const char* kStereoVisibleModelName = "Kelvora Core SV";

// A clamped camera setting with the warnings it produced.
struct ClampedControl {
    float exposure = 0;        // seconds
    float gain = 0;            // as written to the device
    int gainStep = 0;          // infrared only: the whole gain 0 to 3
    std::vector<std::string> warnings;
};

// Visible: exposure 0 to 0.03 s, gain 1 to 8.
ClampedControl clampVisibleControl(float exposure, float gain);
// Infrared: exposure 0 to 0.03 s; the gain rounded (gain + 0.5, truncated) and clamped to 0..3,
// written as 2^gain.
ClampedControl clampInfraredControl(float exposure, float gain);
// The whole part of log2 of a device gain, clamped to 0..3.
float infraredGainStepFromDevice(float deviceGain);
// From the formats of stream source 0: the first 8 gives 0, the first 6 gives 1, none -1.
int cameraTypeFromFormats(const uint32_t* formats, uint32_t count);
const char* kcStatusName(int32_t status);

// The firmware's major version must equal the driver's. On a mismatch `messages` gets the two
// error lines.
bool firmwareMatchesDriver(const uint32_t firmware[3], const uint32_t driver[3],
                           std::vector<std::string>* messages);

// The built-in IMU table: sensor identifier to Euler angles (degrees, x y z) and a translation
// (metres). Ships empty; rows may be added (tests do).
class BuiltInImuTable {
public:
    struct Row {
        float degrees[3];
        float translation[3];
    };
    static BuiltInImuTable& instance();
    void add(const std::string& sensorId, const Row& row);
    void remove(const std::string& sensorId);
    bool find(const std::string& sensorId, Pose3f& pose) const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Row> m_rows;
};

// The IMU extrinsics worked out for one sensor.
struct ImuExtrinsicsResult {
    bool found = false;
    bool fromTable = false;
    Pose3f imuFromDepth;
    Pose3f imuFromVisible;
    std::string logLine; // what the source logs (level by `error`)
    bool error = false;
};

// The rotation by 180 degrees about y.
Pose3f mountingRotation();
// Factory calibration first (standard model, version not -1): IMU-from-depth = Rfix·D·Rfix⁻¹,
// IMU-from-visible = Rfix·D·V⁻¹·Rfix⁻¹; else the built-in table row for both.
ImuExtrinsicsResult computeImuExtrinsics(const KCCalibration* calibration, bool stereoVisibleModel,
                                         const std::string& serial, const std::string& sensorId,
                                         const BuiltInImuTable& table);
// Registers a result (slot 2, kind 2) in the device calibration registry.
void publishImuExtrinsics(const ImuExtrinsicsResult& result);
// A pose as a matrix: rotation upper-left, translation last column, (0 0 0 1) last row.
Matrix4 matrixFromPose(const Pose3f& pose);

// The IMU scaling of the stereo-visible model's calibration file, shared with every IMU event its
// source produces (24 doubles; NaN where the file gives none). Scales are 3x3, row by row.
struct ImuScalingRecord {
    double gyroscopeScale[9];
    double gyroscopeOffsets[3];
    double accelerometerScale[9];
    double accelerometerOffsets[3];
};

// From the calibration file's 4x4 scale matrices (row by row; their upper-left blocks) and its
// offsets.
ImuScalingRecord makeImuScalingRecord(const float gyroscopeScale[16], const double gyroscopeOffsets[3],
                                      const float accelerometerScale[16], const double accelerometerOffsets[3]);
// A 4x4 matrix written row by row as a Matrix4.
Matrix4 matrixFromRowMajor(const float values[16]);
// The head-up display lines of the IMU scaling report, as (key, value) in posting order.
std::vector<std::pair<std::string, std::string>> imuScalingReport(const ImuScalingRecord& record);

// Whether a row-major 3x3 scale has any non-zero off-diagonal term.
bool hasCrossAxisTerms(const double scale[9]);
// "Gyro YES. Accel NO." and its siblings.
std::string crossAxisText(bool gyro, bool accel);

// The driver-side IMU records of a sample: acceleration in g (or rates in rad/s) with the axes
// signed by model, the time in seconds of the device clock, the host time, the scaling record.
ImuEventRecord makeAccelerometerRecord(const KCImuSample& sample, bool stereoVisibleModel,
                                       std::shared_ptr<const void> scaling);
ImuEventRecord makeGyroscopeRecord(const KCImuSample& sample, bool stereoVisibleModel,
                                   std::shared_ptr<const void> scaling);

// The IMU sample order filter of one source: a sample 1 ns to 1,000,000,001 ns before the
// previous one of its kind is dropped; equal times and larger steps back pass. Every sample
// replaces the previous time. Reset at each stream start.
class ImuOrderFilter {
public:
    bool accept(int sensor, uint64_t deviceTime);
    void reset();

private:
    std::mutex m_mutex;
    bool m_have[2] = {false, false};
    uint64_t m_last[2] = {0, 0};
};

// Latency statistics of the five streams, shared by every source in the process.
class TransmissionStatistics {
public:
    enum Stream { Infrared = 0, Depth, Accelerometer, Gyroscope, Visible, Count };
    struct Snapshot {
        uint64_t count = 0;
        double average = 0, minimum = 0, maximum = 0; // milliseconds
        double first = 0, latest = 0;                 // host seconds
        double rate() const { return count >= 2 && latest > first ? double(count) / (latest - first) : 0; }
    };
    static TransmissionStatistics& instance();
    // Latencies of 10000 ms or more are ignored (false).
    bool add(Stream stream, double latencyMs, double hostTime);
    Snapshot snapshot(Stream stream) const;
    void reset();

private:
    mutable std::mutex m_mutex;
    Snapshot m_stats[Count];
};

} // namespace KV
