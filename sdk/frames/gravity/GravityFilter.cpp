/*
 * Collects gravity samples in a fixed-size ring and turns them on request into a direction in the
 * depth camera's frame. Each request replays the ring from oldest to newest through an exponential
 * filter, normalises the result and applies the inverse of the slot 0 calibration pose. The mutex
 * covers the ring only and is released before the calibration registry is asked.
 */
#include "frames/gravity/GravityFilter.h"

#include "base/geometry/Rotations.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Without published extrinsics the IMU axes map to the depth camera by Rz(π/2)·Ry(π).
DeviceCalibrationRecord defaultRecord()
{
    DeviceCalibrationRecord record;
    record.slot = 0;
    record.kind = 1;
    record.firstPose = Pose3f::fromRotationAndTranslation(
        rotationMatrixFromEulerAngles3f({0.0f, float(kPi), float(kPi / 2)}), {0.0f, 0.0f, 0.0f});
    record.refined = false;
    return record;
}

} // namespace

GravityFilter::GravityFilter()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    m_samples.fill(GravitySample{nan, nan, nan, -1, 0});
}

void GravityFilter::addSample(const GravitySample& sample)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // In a full ring this index equals m_head, so the oldest sample is overwritten and m_head
    // moves on to the next oldest.
    m_samples[size_t((m_head + m_count) % kCapacity)] = sample;
    if (m_count == kCapacity)
        m_head = (m_head + 1) % kCapacity;
    else
        ++m_count;
}

BVVector3<float> GravityFilter::gravityInDepthCamera() const
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    double gx, gy, gz;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count == 0)
            return {nan, nan, nan};
        const GravitySample& oldest = m_samples[size_t(m_head)];
        // Starting from the oldest sample instead of zero avoids a pull towards zero, and a single
        // sample passes through unchanged.
        gx = oldest.x;
        gy = oldest.y;
        gz = oldest.z;
        const double alpha = kSmoothing;
        const double keep = 1.0f - kSmoothing;
        // The order matters, as later samples weigh more: with a factor of 0.25, x values 0, 1, 1
        // give 0.25 and then 0.4375.
        for (std::int32_t i = 1; i < m_count; ++i) {
            const GravitySample& s = m_samples[size_t((m_head + i) % kCapacity)];
            gx = alpha * s.x + keep * gx;
            gy = alpha * s.y + keep * gy;
            gz = alpha * s.z + keep * gz;
        }
    }
    float x = float(gx), y = float(gy), z = float(gz);
    const float length = std::sqrt(x * x + y * y + z * z);
    x /= length;
    y /= length;
    z /= length;

    DeviceCalibrationRecord record = defaultRecord();
    // The record already holds the default and the return value is not checked, so anything the
    // call leaves unwritten keeps its default.
    DeviceCalibrationRegistry::instance().extrinsicsForSlot(0, &record);
    const Pose3f& pose = record.firstPose;
    const float px = x - pose.m[9], py = y - pose.m[10], pz = z - pose.m[11];
    // Rᵀ·(ĝ − t): column c of R dotted with the offset.
    BVVector3<float> out;
    out.x = pose.m[0] * px + pose.m[1] * py + pose.m[2] * pz;
    out.y = pose.m[3] * px + pose.m[4] * py + pose.m[5] * pz;
    out.z = pose.m[6] * px + pose.m[7] * py + pose.m[8] * pz;
    return out;
}
