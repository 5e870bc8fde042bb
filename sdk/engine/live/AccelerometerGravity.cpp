/*
 * Keeps a short, time-ordered history of accelerometer readings and answers a query with the mean
 * direction of those around the asked time. add filters, appends and prunes; gravityAt picks and
 * sums readings under the lock, then turns the sum into camera axes and scales it to unit length
 * outside the lock.
 */
#include "engine/live/AccelerometerGravity.h"

#include "tracking/motion/ImuCameraAxes.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace bv {

void AccelerometerGravity::add(double time, double x, double y, double z)
{
    if (!std::isfinite(time) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return;
    const double magnitude = std::sqrt(x * x + y * y + z * z);
    if (!(magnitude > 0.0))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keeps the history sorted by time, on which the pruning at the front relies; a reading with
    // an equal time is kept.
    if (!m_readings.empty() && time < m_readings.back().time)
        return;
    m_readings.push_back({time, {x, y, z}, magnitude});
    ++m_count;
    // Ends at the latest at the reading just added, so the deque is never emptied here.
    while (m_readings.front().time < time - kHistorySeconds)
        m_readings.pop_front();
}

bool AccelerometerGravity::gravityAt(double time, float out[3]) const
{
    if (!std::isfinite(time))
        return false;
    double sum[3] = {0.0, 0.0, 0.0};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_readings.empty())
            return false;
        // The usual magnitude: the median of the kept readings.
        std::vector<double> magnitudes;
        // A copy, because nth_element reorders its input and the history must stay in time order.
        magnitudes.reserve(m_readings.size());
        for (const Reading& r : m_readings)
            magnitudes.push_back(r.magnitude);
        const auto middle = magnitudes.begin() + std::ptrdiff_t(magnitudes.size() / 2);
        std::nth_element(magnitudes.begin(), middle, magnitudes.end());
        // An even count takes the upper middle: 9.7, 9.8, 9.9 and 12 give 9.9, and 12 then fails,
        // being 2.1 away with 1.485 allowed.
        const double usual = *middle;

        size_t taken = 0;
        double newestBefore = -INFINITY;
        for (const Reading& r : m_readings) {
            // Noted before the window and magnitude tests, so a rejected reading still counts for
            // the age check.
            if (r.time <= time)
                newestBefore = std::max(newestBefore, r.time);
            if (r.time < time - kWindowSeconds || r.time > time + kLeadSeconds)
                continue;
            if (std::fabs(r.magnitude - usual) > kMagnitudeTolerance * usual)
                continue;
            // Unit vectors are summed, so a stronger reading weighs no more than a weaker one.
            for (int k = 0; k < 3; ++k)
                sum[k] += r.value[k] / r.magnitude;
            ++taken;
        }
        // With nothing at or before the asked time the age is infinite and the query fails, even
        // if enough later readings passed.
        if (taken < kMinReadings || !(time - newestBefore <= kMaxAgeSeconds))
            return false;
    }
    const BVMatrix3<float> axes = imuToCameraRotation();
    double camera[3];
    for (int row = 0; row < 3; ++row)
        camera[row] = double(axes(row, 0)) * sum[0] + double(axes(row, 1)) * sum[1] + double(axes(row, 2)) * sum[2];
    const double length = std::sqrt(camera[0] * camera[0] + camera[1] * camera[1] + camera[2] * camera[2]);
    // Directions that cancel out leave nothing to normalise.
    if (!(length > 0.0))
        return false;
    for (int k = 0; k < 3; ++k)
        out[k] = float(camera[k] / length);
    return true;
}

int64_t AccelerometerGravity::readingCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

} // namespace bv
